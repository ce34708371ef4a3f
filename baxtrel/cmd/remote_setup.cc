// remote-system-setup: the files another machine placed above the program's
// folder are copied (CopyFile) to where every command looks for them, the
// workspace is made and the log started; --uninstall removes the workspace
// of the installed settings with everything in it, then the settings
// folder. A workspace path that is empty, relative, the root or the home
// folder (also through links) is never removed.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "baxtrel/cmd/commands.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/executil/executil.h"
#include "baxtrel/utils/log/cli_logger.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/term/term.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::cmd {
namespace {

constexpr char kCommand[] = "remote-system-setup";
// The settings copy is requested with access for its owner alone, while the inventory and analysis
// copies ask for 0644, readable by everyone.
constexpr mode_t kSettingsMode = 0600;
constexpr mode_t kFileMode = 0644;

// Routes a message by the state of the logger: once the log is initialised it goes there, before
// that it is formatted and written to standard output with a prefix. Failures that come before
// InitApp, such as an unknown program folder, therefore still reach the user, as "[ERROR]: Error
// finding the program's folder: ...".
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

// Gives the failures of setup and uninstall one common outer error, with the specific cause kept
// as its sub-error.
zarq::base::Error SetupError(const zarq::base::Error& cause) {
  return errors::RemoteSetupError()->SetSubError(cause);
}

// Compares device and inode numbers, so two different spellings of one folder count as equal. When
// either Stat fails the answer is false, so a path that does not exist matches nothing here.
bool SameFile(osutil::FileSystem& fs, const std::string& a, const std::string& b) {
  auto x = fs.Stat(a);
  auto y = fs.Stat(b);
  return x && y && x->dev == y->dev && x->ino == y->ino;
}

// Why a workspace may never be removed, or "". `ws` is cleaned.
std::string UnsafeWorkspace(osutil::FileSystem& fs, const std::string& ws) {
  // The empty test has to stay first: front() on an empty string is undefined.
  if (ws.empty()) return "the workspace path is empty";
  if (ws.front() != '/') return "the workspace path is relative";
  if (ws == "/" || SameFile(fs, ws, "/")) return "the workspace is the root folder";
  const char* home = std::getenv("HOME");
  // With HOME unset or empty there is no home folder to compare with. The comparison of cleaned
  // texts still works when Stat fails; SameFile adds the case where two different paths lead to
  // the same folder.
  if (home != nullptr && *home != '\0' &&
      (osutil::CleanPath(home) == ws || SameFile(fs, ws, home))) {
    return "the workspace is the home folder";
  }
  return "";
}

// Uses the error_code form of remove_all, so a failure comes back as an error value instead of an
// exception. A path that is already gone is no failure, and a symbolic link inside the tree is
// removed itself, without its target being followed.
class treeRemoverImpl final : public treeRemover {
 public:
  zarq::base::Error RemoveAll(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return std::make_shared<osutil::PathError>("unlinkat", path, ec.value());
    return nullptr;
  }
};

}  // namespace

// h.fs must be set before the copier and the directory maker, which are built from it and so share
// one file system with the helper's own checks. wsHelper is left alone here, because the workspace
// path is known only after the settings are loaded.
void BindRemoteSetup(remoteSetupCmdHelper& h, const interrupt::RunContext& run) {
  h.osHelper = std::make_shared<osutil::osHelperImpl>();
  h.init = std::make_shared<loggerInit>(run);
  h.fs = osutil::NewOsFs();
  h.fileCopy =
      std::make_shared<executil::execUtilImpl>(std::make_shared<executil::execHelperImpl>(),
                                               std::make_shared<executil::ioHelperImpl>(), h.fs);
  h.remover = std::make_shared<treeRemoverImpl>();
  h.remoteFileIO = std::make_shared<workspace::createAppDirectoryImpl>(h.fs);
}

// The order of steps matters: the settings are copied first, loading them gives the workspace and
// inventory paths, and only then can the other files be placed. The first failure returns at once
// and leaves in place what was already copied.
zarq::base::Error remoteSetupCmdHelper::runRemoteSetup() {
  if (uninstall) return runRemoteUninstall();
  auto exe = osHelper->Executable();
  if (!exe) {
    rssErrorLog("Error finding the program's folder: %v", exe.error());
    return SetupError(exe.error());
  }
  // Two steps up from the executable: for /opt/q/bin/baxtrel the first DirName gives /opt/q/bin,
  // the second /opt/q, so the settings are looked for at /opt/q/baxtrel.conf.
  const std::string source_dir = osutil::DirName(osutil::DirName(*exe));
  const std::string src_conf = osutil::JoinPath({source_dir, "baxtrel.conf"});
  const states::StartupPaths& paths = states::Paths();

  auto exists = fs->Exists(src_conf);
  if (!exists) {
    log::Errorf("Failed to check if %s exist with err %s", src_conf, exists.error());
    return SetupError(exists.error());
  }
  // Missing settings count as success with nothing done: no folder is made and the inventories are
  // not looked at.
  if (!*exists) {
    log::Debugf("Cannot find init file %v to copy", src_conf);
    return nullptr;
  }

  if (zarq::base::Error err = fs->MkdirAll(paths.ConfigDir, 0755)) {
    rssErrorLog("Error setting up init directory: %v", err);
    return SetupError(err);
  }
  if (zarq::base::Error err = fileCopy->CopyFile(src_conf, paths.ConfigFile, true, kSettingsMode)) {
    rssErrorLog("Error copying init file to %v: %v", paths.ConfigFile, err);
    return SetupError(errors::CopyFileError(err));
  }

  // Must follow the copy: loggerInit reads paths.ConfigFile and ends the process when it cannot be
  // read or parsed. It also sets the inventory paths used below and starts the log, so later
  // messages go there.
  init->InitApp(kCommand, application_id);
  auto conf = states::CurrentInitConf();
  const std::string ws = conf ? conf->Ws : std::string();
  // A helper that is already set is kept; otherwise it is made here, the first point where the
  // workspace path is known.
  if (!wsHelper) wsHelper = workspace::WorkspaceHelper{ws};
  log::Debugf("Copied init file to %v", paths.ConfigFile);

  const states::InventoryPaths inv = states::CurrentInventoryPaths();
  // One optional file: its name in the source folder, its destination, and the failure format,
  // whose two %v take the target and the error in that order.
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
    // Either inventory may be absent without failing the setup. The analysis file below gets no
    // such check before its copy.
    if (!*found) continue;
    if (std::string_view(p.name) == "inventory.json")
      log::Debugf("Copying inventory file to %v", p.target);
    if (zarq::base::Error err = fileCopy->CopyFile(source, p.target, true, kFileMode)) {
      rssErrorLog(p.copy_error, p.target, err);
      return SetupError(errors::CopyFileError(err));
    }
    log::Debugf("Copied inventory file to %v", p.target);
  }

  if (zarq::base::Error err = fs->MkdirAll(ws, 0755)) {
    rssErrorLog("Error setting up workspace dir: %v", err);
    return SetupError(err);
  }

  // The analysis file is brought over only when an id was given. The application's folder is made
  // before the copy because the target path lies in it.
  if (!application_id.empty()) {
    // The id names the application's folder: the workspace refuses one that
    // is not a single path element before anything is made.
    auto dir = remoteFileIO->CreateAppDirectory(application_id);
    if (!dir) {
      rssErrorLog("Error setting up app dir: %v", dir.error());
      return SetupError(dir.error());
    }
    const workspace::AppPath target = wsHelper->GetAnalysisJson(application_id);
    if (!target) {
      rssErrorLog("Error setting up app dir: %v", target.error());
      return SetupError(target.error());
    }
    if (zarq::base::Error err = fileCopy->CopyFile(
            osutil::JoinPath({source_dir, workspace::kAnalysisFile}), *target, true, kFileMode)) {
      rssErrorLog("Error copying analysis file to %v: %v", *target, err);
      return SetupError(errors::CopyFileError(err));
    }
    log::Debugf("Copied analysis file to %v", *target);
  }
  rssInfoLog("Remote server successfully setup!");
  return nullptr;
}

// The settings are loaded first because they name the workspace, and their folder is removed last:
// if removing the workspace fails, the settings are still there for another attempt. With no
// settings file there is nothing to undo, which counts as success.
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
  // Passing ProgramDir as the log folder replaces the default, the "log" folder inside the
  // workspace, which is about to be removed.
  init->InitAppWithLog(kCommand, "", paths.ProgramDir, "");
  auto conf = states::CurrentInitConf();
  const std::string ws = conf ? conf->Ws : std::string();

  // The cleaned path is the one checked and the one removed: removing
  // "<folder>/.." would remove the folder's parent.
  const std::string clean_ws = ws.empty() ? ws : osutil::CleanPath(ws);
  // A refusal returns before anything is removed, so the settings folder stays too. The message
  // quotes the path as configured, not the cleaned one, so it can be found in the settings.
  if (std::string why = UnsafeWorkspace(*fs, clean_ws); !why.empty()) {
    zarq::base::Error err = zarq::base::Errorf("refusing to remove %q: %s", ws, why);
    rssErrorLog("Error deleting workspace dir %v: %v", ws, err);
    return SetupError(errors::FileDeleteError(err));
  }
  if (zarq::base::Error err = remover->RemoveAll(clean_ws)) {
    rssErrorLog("Error deleting workspace dir %v: %v", clean_ws, err);
    return SetupError(errors::FileDeleteError(err));
  }
  log::Debugf("Removed workspace directory at %v", clean_ws);

  if (zarq::base::Error err = remover->RemoveAll(paths.ConfigDir)) {
    rssErrorLog("Error deleting init conf dir %v: %v", paths.ConfigDir, err);
    return SetupError(errors::FileDeleteError(err));
  }
  log::Debugf("Removed init conf directory at %v", paths.ConfigDir);
  rssInfoLog("Remote server successfully cleaned up!");
  return nullptr;
}

}  // namespace baxtrel::cmd
