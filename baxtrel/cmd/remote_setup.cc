// remote-system-setup: the files another machine placed above the program's
// folder are copied to where every command looks for them, the workspace is
// made and the log started; --uninstall removes what the setup put in place.
//
// What the setup creates is kept in a record in the settings folder
// (remote-setup.json): the topmost folder it had to create for the settings
// folder and for the workspace, and the identity (device and inode) of the
// workspace it created. --uninstall removes the workspace only when that
// record says the setup created this very folder, and never a workspace
// that is empty, relative, the root or the home folder; the folders above
// are removed only when they are empty and were created by the setup. So
// settings or files crafted to point the workspace elsewhere (an existing
// folder, "/home/x/..") make the uninstall leave it alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "baxtrel/cmd/commands.h"
#include "baxtrel/inventory/inventory.h"
#include "baxtrel/states/states.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/cli_logger.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/term/term.h"
#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::cmd {
namespace {

constexpr char kCommand[] = "remote-system-setup";
constexpr char kRecordName[] = "remote-setup.json";

// What one or more setups created.
struct remoteSetupRecord {
  std::string ConfigDir;
  std::string ConfigDirCreatedFrom;  // topmost folder created for it; "" for none
  std::string Workspace;
  std::string WorkspaceCreatedFrom;  // "" when the workspace existed before
  int64_t WorkspaceDevice = 0;
  int64_t WorkspaceInode = 0;
  static constexpr std::string_view kTypeName = "cmd.remoteSetupRecord";
  static constexpr auto kJsonFields = std::make_tuple(
      zarq::base::json::Field("configDir", &remoteSetupRecord::ConfigDir),
      zarq::base::json::Field("configDirCreatedFrom", &remoteSetupRecord::ConfigDirCreatedFrom),
      zarq::base::json::Field("workspace", &remoteSetupRecord::Workspace),
      zarq::base::json::Field("workspaceCreatedFrom", &remoteSetupRecord::WorkspaceCreatedFrom),
      zarq::base::json::Field("workspaceDevice", &remoteSetupRecord::WorkspaceDevice),
      zarq::base::json::Field("workspaceInode", &remoteSetupRecord::WorkspaceInode));
};

// Only the workspace member of a settings file.
struct workspaceOnly {
  std::string Ws;
  static constexpr std::string_view kTypeName = "cmd.workspaceOnly";
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("workspace", &workspaceOnly::Ws));
};

template <class... A>
void rssLog(bool error, std::string_view format, const A&... args) {
  if (log::LogInitialised()) {
    if (error) {
      log::Errorf(format, args...);
    } else {
      log::Infof(format, args...);
    }
    return;
  }
  term::Stdout()->Write(std::string(error ? "[ERROR]: " : "[INFO]: ") +
                        zarq::base::Sprintf(format, args...));
}

template <class... A>
void rssErrorLog(std::string_view format, const A&... args) {
  rssLog(true, format, args...);
}

template <class... A>
void rssInfoLog(std::string_view format, const A&... args) {
  rssLog(false, format, args...);
}

zarq::base::Error SetupError(const zarq::base::Error& cause) {
  return errors::RemoteSetupError()->SetSubError(cause);
}

// The highest folder of `path` and its parents that does not exist ("" when
// `path` exists).
std::string TopmostMissing(osutil::FileSystem& fs, const std::string& path) {
  std::string missing;
  std::string p = osutil::CleanPath(path);
  while (true) {
    auto exists = fs.Exists(p);
    if (!exists || *exists) break;
    missing = p;
    std::string parent = osutil::DirName(p);
    if (parent == p) break;
    p = parent;
  }
  return missing;
}

bool Within(const std::string& path, const std::string& top) {
  return path == top || (path.starts_with(top) && path.size() > top.size() &&
                         (top.back() == '/' || path[top.size()] == '/'));
}

// Removes the empty folders above `path` up to `top` (included), as long as
// they are empty.
void RemoveCreatedParents(treeRemover& remover, const std::string& path, const std::string& top) {
  if (top.empty() || !Within(path, top)) return;
  for (std::string p = osutil::DirName(path); Within(p, top); p = osutil::DirName(p)) {
    if (remover.RemoveEmptyDir(p)) return;
    log::Debugf("Removed folder %v", p);
    if (p == top) return;
  }
}

// Why a workspace may never be removed, or "".
std::string UnsafeWorkspace(const std::string& ws) {
  if (ws.empty()) return "the workspace path is empty";
  if (ws.front() != '/') return "the workspace path is relative";
  const std::string clean = osutil::CleanPath(ws);
  if (clean == "/") return "the workspace is the root folder";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0' && osutil::CleanPath(home) == clean) {
    return "the workspace is the home folder";
  }
  return "";
}

std::optional<remoteSetupRecord> ReadRecord(osutil::FileSystem& fs, const std::string& path) {
  auto data = osutil::ReadBoundedFile(fs, path);
  if (!data) return std::nullopt;
  remoteSetupRecord record;
  if (zarq::base::json::Unmarshal(*data, record)) return std::nullopt;
  return record;
}

// The copy of a placed file onto its destination: read whole (a regular file
// of bounded size) and written through a temporary file renamed into place.
zarq::base::Error CopyInto(osutil::FileSystem& fs, const std::string& source,
                           const std::string& target, mode_t mode) {
  auto data = osutil::ReadBoundedFile(fs, source);
  if (!data) return data.error();
  return osutil::ReplaceFile(fs, target, *data, mode);
}

class treeRemoverImpl final : public treeRemover {
 public:
  zarq::base::Error RemoveAll(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return std::make_shared<osutil::PathError>("unlinkat", path, ec.value());
    return nullptr;
  }
  zarq::base::Error RemoveEmptyDir(const std::string& path) override {
    if (::rmdir(path.c_str()) == 0) return nullptr;
    return std::make_shared<osutil::PathError>("rmdir", path, errno);
  }
};

}  // namespace

void BindRemoteSetup(remoteSetupCmdHelper& h) {
  h.osHelper = std::make_shared<osutil::osHelperImpl>();
  h.init = std::make_shared<loggerInit>();
  h.fs = osutil::NewOsFs();
  h.remover = std::make_shared<treeRemoverImpl>();
  h.remoteFileIO = std::make_shared<workspace::createAppDirectoryImpl>(h.fs);
}

zarq::base::Error remoteSetupCmdHelper::runRemoteSetup() {
  if (uninstall) return runRemoteUninstall();
  auto exe = osHelper->Executable();
  if (!exe) {
    rssErrorLog("Error finding the program's folder: %v", exe.error());
    return SetupError(exe.error());
  }
  const std::string source_dir = osutil::DirName(osutil::DirName(*exe));
  const std::string src_conf = osutil::JoinPath({source_dir, "baxtrel.conf"});
  const states::StartupPaths& paths = states::Paths();

  auto exists = fs->Exists(src_conf);
  if (!exists) {
    log::Errorf("Failed to check if %s exist with err %s", src_conf, exists.error());
    return SetupError(exists.error());
  }
  if (!*exists) {
    log::Debugf("Cannot find init file %v to copy", src_conf);
    return nullptr;
  }

  const std::string record_path = osutil::JoinPath({paths.ConfigDir, kRecordName});
  remoteSetupRecord record;
  if (auto old = ReadRecord(*fs, record_path);
      old && old->ConfigDir == osutil::CleanPath(paths.ConfigDir)) {
    record = *old;
  } else {
    record.ConfigDirCreatedFrom = TopmostMissing(*fs, paths.ConfigDir);
  }
  record.ConfigDir = osutil::CleanPath(paths.ConfigDir);
  if (zarq::base::Error err = fs->MkdirAll(paths.ConfigDir, 0755)) {
    rssErrorLog("Error setting up init directory: %v", err);
    return SetupError(err);
  }
  if (zarq::base::Error err = CopyInto(*fs, src_conf, paths.ConfigFile, 0600)) {
    rssErrorLog("Error copying init file to %v: %v", paths.ConfigFile, err);
    return SetupError(errors::CopyFileError(err));
  }

  // Whether the workspace exists is settled before the log start creates
  // its log folder in it.
  std::string ws_created_from;
  {
    workspaceOnly w;
    auto data = osutil::ReadBoundedFile(*fs, paths.ConfigFile);
    if (data && !zarq::base::json::Unmarshal(*data, w) && !w.Ws.empty()) {
      ws_created_from = TopmostMissing(*fs, w.Ws);
    }
  }

  init->InitApp(kCommand, application_id);
  auto conf = states::CurrentInitConf();
  const std::string ws = conf ? conf->Ws : std::string();
  if (!wsHelper) wsHelper = workspace::WorkspaceHelper{ws};
  log::Debugf("Copied init file to %v", paths.ConfigFile);

  const states::InventoryPaths inv = states::CurrentInventoryPaths();
  struct Placed {
    const char* name;
    std::string target;
    const char* copy_error;
  };
  for (const Placed& p :
       {Placed{"inventory.json", inv.InventoryFile, "Error copying inventory file to %v: %v"},
        Placed{"coopInventory.json", inv.CoopInventoryFile,
               "Error copying coop inventory file to %v: %v"}}) {
    const std::string source = osutil::JoinPath({source_dir, p.name});
    auto found = fs->Exists(source);
    if (!found) {
      log::Errorf("Failed to check if %s exist with err %s", source, found.error());
      return SetupError(found.error());
    }
    if (!*found) continue;
    if (std::string_view(p.name) == "inventory.json")
      log::Debugf("Copying inventory file to %v", p.target);
    if (zarq::base::Error err = CopyInto(*fs, source, p.target, 0644)) {
      rssErrorLog(p.copy_error, p.target, err);
      return SetupError(errors::CopyFileError(err));
    }
    log::Debugf("Copied inventory file to %v", p.target);
  }

  if (zarq::base::Error err = fs->MkdirAll(ws, 0755)) {
    rssErrorLog("Error setting up workspace dir: %v", err);
    return SetupError(err);
  }
  // The record keeps an earlier setup's claim on the same workspace folder.
  auto info = fs->Stat(ws);
  const bool same_as_recorded = info && record.Workspace == osutil::CleanPath(ws) &&
                                !record.WorkspaceCreatedFrom.empty() &&
                                record.WorkspaceDevice == static_cast<int64_t>(info->dev) &&
                                record.WorkspaceInode == static_cast<int64_t>(info->ino);
  if (!same_as_recorded) {
    record.Workspace = osutil::CleanPath(ws);
    record.WorkspaceCreatedFrom = ws_created_from;
    record.WorkspaceDevice = info ? static_cast<int64_t>(info->dev) : 0;
    record.WorkspaceInode = info ? static_cast<int64_t>(info->ino) : 0;
  }
  if (zarq::base::Error record_err =
          osutil::ReplaceFile(*fs, record_path, zarq::base::json::Marshal(record), 0600)) {
    rssErrorLog("Error recording the setup in %v: %v", record_path, record_err);
    return SetupError(record_err);
  }

  if (!application_id.empty()) {
    if (!inventory::IsSafeAppId(application_id)) {
      zarq::base::Error bad = errors::InvalidArguments()->SetCustomSubUserError(
          zarq::base::Errorf("application id %q is not a valid folder name", application_id));
      rssErrorLog("Error setting up app dir: %v", bad);
      return SetupError(bad);
    }
    auto dir = remoteFileIO->CreateAppDirectory(application_id);
    if (!dir) {
      rssErrorLog("Error setting up app dir: %v", dir.error());
      return SetupError(dir.error());
    }
    const std::string target = wsHelper->GetAnalysisJson(application_id);
    if (zarq::base::Error err =
            CopyInto(*fs, osutil::JoinPath({source_dir, workspace::kAnalysisFile}), target, 0644)) {
      rssErrorLog("Error copying analysis file to %v: %v", target, err);
      return SetupError(errors::CopyFileError(err));
    }
    log::Debugf("Copied analysis file to %v", target);
  }
  rssInfoLog("Remote server successfully setup!");
  return nullptr;
}

zarq::base::Error remoteSetupCmdHelper::runRemoteUninstall() {
  const states::StartupPaths& paths = states::Paths();
  auto exists = fs->Exists(paths.ConfigFile);
  if (!exists) {
    log::Errorf("Failed to check if %s exist with err %s", paths.ConfigFile, exists.error());
    return SetupError(exists.error());
  }
  if (!*exists) {
    log::Debugf("No init file found. Nothing to uninstall.");
    return nullptr;
  }
  init->InitAppWithLog(kCommand, "", paths.ProgramDir, "");
  auto conf = states::CurrentInitConf();
  const std::string ws = conf ? conf->Ws : std::string();

  if (std::string why = UnsafeWorkspace(ws); !why.empty()) {
    zarq::base::Error err = zarq::base::Errorf("refusing to remove %q: %s", ws, why);
    rssErrorLog("Error deleting workspace dir %v: %v", ws, err);
    return errors::RemoteSetupError()->SetSubError(errors::FileDeleteError(err));
  }
  const std::string clean_ws = osutil::CleanPath(ws);
  const auto record = ReadRecord(*fs, osutil::JoinPath({paths.ConfigDir, kRecordName}));
  auto info = fs->Stat(clean_ws);
  const bool created_by_setup = record && record->Workspace == clean_ws &&
                                !record->WorkspaceCreatedFrom.empty() &&
                                Within(clean_ws, record->WorkspaceCreatedFrom) && info &&
                                record->WorkspaceDevice == static_cast<int64_t>(info->dev) &&
                                record->WorkspaceInode == static_cast<int64_t>(info->ino);
  if (created_by_setup) {
    if (zarq::base::Error err = remover->RemoveAll(clean_ws)) {
      rssErrorLog("Error deleting workspace dir %v: %v", clean_ws, err);
      return errors::RemoteSetupError()->SetSubError(errors::FileDeleteError(err));
    }
    RemoveCreatedParents(*remover, clean_ws, record->WorkspaceCreatedFrom);
    log::Debugf("Removed workspace directory at %v", clean_ws);
  } else {
    log::Infof("Workspace %v was not created by remote-system-setup; leaving it in place",
               clean_ws);
  }

  if (zarq::base::Error err = remover->RemoveAll(paths.ConfigDir)) {
    rssErrorLog("Error deleting init conf dir %v: %v", paths.ConfigDir, err);
    return errors::RemoteSetupError()->SetSubError(errors::FileDeleteError(err));
  }
  if (record && record->ConfigDir == osutil::CleanPath(paths.ConfigDir)) {
    RemoveCreatedParents(*remover, record->ConfigDir, record->ConfigDirCreatedFrom);
  }
  log::Debugf("Removed init conf directory at %v", paths.ConfigDir);
  rssInfoLog("Remote server successfully cleaned up!");
  return nullptr;
}

}  // namespace baxtrel::cmd
