/*
 * Builds the container artifacts of a Windows application from its analysis file. StartExtraction
 * parses that file into the process-wide application unit and checks it, then the Windows helper
 * validates the additional applications, makes the artifact folder anew, writes entrypoint.ps1
 * into it and runs the extract script. The helper's steps read the unit again from the shared
 * state instead of receiving it, so it must be filled before they run. Settings and script paths
 * come from the shared start-up state too. The first error ends the sequence and is returned.
 */
#include "baxtrel/extract/extract.h"

#include <filesystem>
#include <system_error>

#include "baxtrel/analyze/analyze.h"
#include "baxtrel/inventory/inventory.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/errors/unmarshal.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/version/version.h"
#include "baxtrel/utils/workspace/workspace.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::extract {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kEntryFileMode = 0644;
// Stands in for a limit of 0 in the settings, which counts as "not set".
constexpr int kDefaultAdditionalAppsLimit = 5;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Returns a copy, and defaults when nothing is loaded, so callers need no null check. Changing the
// copy does not change the run's settings; that takes states::SetCurrentInitConf.
types::InitConfTempl Settings() {
  auto conf = states::CurrentInitConf();
  return conf ? *conf : types::InitConfTempl{};
}

// Built from the current settings on each call, so it follows a change of the workspace. With no
// settings loaded it gets the default workspace value.
workspace::WorkspaceHelper Workspace() { return workspace::WorkspaceHelper{Settings().Ws}; }

// "IIS" for an id that begins with "iis", "Service" for one that begins
// with "service", else none.
std::string TypeFromPrefix(const std::string& app_id) {
  // The comparison is case-sensitive and looks at the start of the id: "iis-12ab" gives "IIS",
  // while "IIS-12ab" gives an empty type.
  if (app_id.starts_with("iis")) return "IIS";
  if (app_id.starts_with("service")) return "Service";
  return "";
}

// PowerShell takes what follows -file as the script and its arguments, so its own options have to
// come first. The switch for terminal niceties is passed as the text "true" or "false".
std::vector<std::string> AdditionalAnalyzeCommandLine(const std::string& name,
                                                      const std::string& app_id,
                                                      const std::string& app_type) {
  const auto& paths = states::Paths();
  const types::InitConfTempl conf = Settings();
  return {paths.PowershellPath,
          "-ExecutionPolicy",
          "Bypass",
          "-file",
          paths.AnalyzeScript,
          "-schemaVersion",
          version::GetSchemaVersion(),
          "-appName",
          name,
          "-appId",
          app_id,
          "-appType",
          app_type,
          "-workspacePath",
          conf.Ws,
          "-disableTermNiceties",
          conf.DisableTermNiceties ? "true" : "false"};
}

// For log lines. The blanks are not quoted, so an argument that contains one can no longer be told
// apart; the script runner gets the vector itself.
std::string JoinWithBlanks(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

// Returns the text as a single-quoted PowerShell literal, in which $ and backticks have no special
// meaning. For example, O'Brien becomes 'O''Brien'.
std::string PowerShellLiteral(const std::string& text) {
  // PowerShell ends a single-quoted text at ' and at the typographic single
  // quotes U+2018 to U+201B too; each is escaped by writing it twice.
  std::string out = "'";
  // The text is walked as UTF-8 bytes. U+2018 to U+201B are E2 80 98 to E2 80 9B, so the first two
  // bytes are compared and the third is checked for its range. A sequence cut off at the end of
  // the text fails the length check and is copied byte by byte.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      out += text.substr(i, 3) + text.substr(i, 3);
      // Skips the two remaining bytes of the quote; the loop's own step skips the first.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out + "'";
}

std::string IISEntryPoint(const entryFileParams& p) {
  // The order matters. The log settings are changed before the service starts, one local request
  // then produces a first log entry, and the flush brings it from the buffer to disk, so that
  // Get-Content finds a file to follow. With -Wait that last command does not return by itself,
  // which keeps the script running.
  return "Import-Module WebAdministration\n"
         "$logDir = 'C:\\iislog'\n"
         "$siteName = " +
         PowerShellLiteral(p.AppName) +
         "\n"
         "$sitePath = 'IIS:\\Sites\\' + $siteName\n"
         "Get-ItemProperty -Path $sitePath -Name logFile\n"
         "Set-ItemProperty -Path $sitePath -Name logFile.directory -Value $logDir\n"
         "Set-ItemProperty -Path $sitePath -Name logFile.period -Value 'MaxSize'\n"
         "Set-ItemProperty -Path $sitePath -Name logFile.truncateSize -Value '4294967295'\n"
         "$siteId = (Get-Item -Path $sitePath).id\n"
         "$logFile = $logDir + '\\W3SVC' + $siteId + '\\u_extend1.log'\n"
         "Start-Service W3SVC\n"
         "Invoke-WebRequest -Uri " +
         PowerShellLiteral("http://localhost:" + p.Port) +
         " -UseBasicParsing -OutFile tmpRequest.log\n"
         "Remove-Item tmpRequest.log\n"
         "netsh http flush logbuffer\n"
         "Get-Content -Path $logFile -Tail 1 -Wait";
}

// The script prints the service's past events from the System log, then polls once a second until
// the service is stopped. Record ids mark what was already shown: with 100 as the last id and 104
// as the newest match, it asks for at most 4 events, which is enough because ids in one log
// increase. A newest event about another service leaves the last id unchanged, so the next
// matching event widens the range back to it.
std::string ServiceEntryPoint(const entryFileParams& p) {
  // The name is matched as plain text: a name with regular-expression
  // characters ("(", "$", "+") must neither fail the match nor widen it.
  return "$filter = @{\n"
         "\tLogName = 'System'\n"
         "\tProviderName = 'Service Control Manager'\n"
         "}\n"
         "$serviceName = " +
         PowerShellLiteral(p.AppName) +
         "\n"
         "$pattern = [regex]::Escape($serviceName)\n"
         "$events = Get-WinEvent -FilterHashtable $filter -ErrorAction SilentlyContinue | "
         "Where-Object { $_.Message -match $pattern } | Sort-Object RecordId\n"
         "$events | Format-Table -Property TimeCreated, MachineName, LevelDisplayName, Message "
         "-Wrap\n"
         "$lastId = 0\n"
         "if ($events) {\n"
         "\t$lastId = @($events)[-1].RecordId\n"
         "}\n"
         "do {\n"
         "\tStart-Sleep -Seconds 1\n"
         "\t$newest = Get-WinEvent -FilterHashtable $filter -MaxEvents 1 -ErrorAction "
         "SilentlyContinue | "
         "Where-Object { $_.Message -match $pattern }\n"
         "\t$nextId = $lastId\n"
         "\tif ($newest) {\n"
         "\t\t$nextId = $newest.RecordId\n"
         "\t}\n"
         "\tif ($nextId -gt $lastId) {\n"
         "\t\tGet-WinEvent -FilterHashtable $filter -MaxEvents ($nextId - $lastId) -ErrorAction "
         "SilentlyContinue | "
         "Where-Object { $_.Message -match $pattern } | Sort-Object RecordId | "
         "Format-Table -Property TimeCreated, MachineName, LevelDisplayName, Message -Wrap\n"
         "\t}\n"
         "\t$lastId = $nextId\n"
         "} while ((Get-Service -Name $serviceName).Status -ne 'Stopped')";
}

// One flag for the whole process, off until a caller sets it through the reference.
// extractApplication reads it once, after the entry file is written, so it must be set before
// then.
bool& UploadSwitch() {
  static bool on = false;
  return on;
}

// The base line has 13 elements; an upload adds 4 more, two for the access and two for the bucket.
std::vector<std::string> ExtractCommandLine(const std::string& analysis_path, bool upload,
                                            const std::string& app_id,
                                            const std::string& app_type) {
  const auto& paths = states::Paths();
  const types::InitConfTempl conf = Settings();
  std::vector<std::string> argv = {paths.PowershellPath,
                                   "-ExecutionPolicy",
                                   "Bypass",
                                   "-file",
                                   paths.ExtractScript,
                                   "-inputScript",
                                   analysis_path,
                                   "-workspacePath",
                                   conf.Ws,
                                   "-appId",
                                   app_id,
                                   "-appType",
                                   app_type};
  if (upload) {
    // With an instance profile the script is told the region; otherwise it is given the name of
    // the configured profile. One of the two is passed, never both.
    if (conf.UseInstanceProfile) {
      argv.insert(argv.end(), {"-ipRegion", conf.ProfileRegion});
    } else {
      argv.insert(argv.end(), {"-profileName", conf.ZARQProfile});
    }
    argv.insert(argv.end(), {"-kvarnBucketName", conf.KvarnBucket});
  }
  return argv;
}

// ---------------------------------------------------------------------------
// extractHelperWindows

extractHelperWindows::extractHelperWindows(std::shared_ptr<osutil::FileSystem> fs,
                                           std::shared_ptr<workspace::AppDirectoryCreator> dirs,
                                           std::shared_ptr<analyze::scriptRunner> powershell,
                                           std::shared_ptr<inventory::Inventory> inventory,
                                           interrupt::RunContext run)
    : fs_(std::move(fs)),
      createAppDirectory_(std::move(dirs)),
      powershell_(std::move(powershell)),
      inventory_(std::move(inventory)),
      run_(std::move(run)) {}

// The helper and its directory creator share one file system, and the script runner gets the same
// run as the helper, whose state is checked once the script has ended.
std::shared_ptr<extractHelperWindows> NewExtractHelperWindows(
    std::shared_ptr<osutil::FileSystem> fs, const interrupt::RunContext& run) {
  return std::make_shared<extractHelperWindows>(
      fs, std::make_shared<workspace::createAppDirectoryImpl>(fs),
      std::make_shared<analyze::powershellScriptRunner>(run), inventory::InventoryImpl::New(), run);
}

// The additional applications are checked before the old artifacts are touched, so a refused list
// leaves the previous artifact folder as it was. The entry file comes after the folder is made,
// since it is written into it, and before the script runs.
zarq::base::Error extractHelperWindows::extractApplication(const std::string& analysis_path) {
  log::Debugf("Starting Extraction workflow");
  const types::AppUnitInfo& unit = states::CurrentAppUnit();
  const types::WinAnalysisInfo info =
      unit.AnalysisInfo ? unit.AnalysisInfo->GetWinAnalysisInfo() : types::WinAnalysisInfo{};
  if (zarq::base::Error e = validateAdditionalApps()) return e;

  const workspace::AppPath dir = Workspace().GetContainerArtifactDirectory(info.AppId);
  if (!dir) return dir.error();
  const std::string& artifacts = *dir;
  // Removal is skipped only when the folder is known to be missing. If Stat fails for another
  // reason the path may still exist, so it is removed as well.
  if (auto st = fs_->Stat(artifacts); st || !osutil::IsNotExist(st.error())) {
    // Links are removed, never followed; a failure shows in the creation.
    std::error_code ignored;
    std::filesystem::remove_all(artifacts, ignored);
  }
  // Starts from a new folder, so that files of an earlier extraction cannot mix with the new
  // artifacts.
  if (zarq::base::Error e = fs_->MkdirAll(artifacts, kFolderMode)) {
    return errors::CreateArtDirFailed()->SetSubError(errors::DirCreateError(e));
  }
  log::Debugf("Created directory %v to dump all artifacts", artifacts);

  if (zarq::base::Error e = generateEntryPoint(info.AppType)) return e;
  const bool upload = UploadSwitch();
  if (zarq::base::Error e =
          executeExtractPowershell(analysis_path, upload, info.AppId, info.AppType))
    return e;
  // A script told to stop may still end well: an interrupted run claims
  // nothing.
  if (zarq::base::Error e = run_.Err()) return e;
  progress::Waypointf("Extracted container artifacts for application");
  if (upload) {
    progress::Waypointf("Application archive uploaded to Kvarn");
    progress::AddFinalF(
        "Please initiate containerization using \"%v containerize --input-archive "
        "kvarn://%v/%v/%v.zip\"",
        "baxtrel", Settings().KvarnBucket, info.AppId, info.AppId);
  }
  return nullptr;
}

// Checks the list in its given order and stops at the first id that fails. An additional
// application that has not been analyzed yet is analyzed on the way, so this step can create
// folders and run a script before a later id is refused. No container parameters or no list means
// there is nothing to check.
zarq::base::Error extractHelperWindows::validateAdditionalApps() {
  const types::AppUnitInfo& unit = states::CurrentAppUnit();
  if (!unit.ContainerParams || !unit.ContainerParams->AdditionalApps) return nullptr;
  const std::vector<std::string> apps = *unit.ContainerParams->AdditionalApps;
  const std::string own_id = unit.AnalysisInfo ? unit.AnalysisInfo->AppId : "";
  const std::string own_type = unit.AnalysisInfo ? unit.AnalysisInfo->AppType : "";

  types::InitConfTempl conf = Settings();
  if (conf.AdditionalAppsLimit == 0) {
    conf.AdditionalAppsLimit = kDefaultAdditionalAppsLimit;
    // The default is stored in the shared settings as well, as a new object, since the loaded ones
    // are const. Later readers then see 5 instead of 0.
    states::SetCurrentInitConf(std::make_shared<const types::InitConfTempl>(conf));
  }
  // The limit itself is still allowed: with 5, five applications pass and six are refused.
  if (static_cast<int64_t>(apps.size()) > conf.AdditionalAppsLimit) {
    log::Errorf("Number of additional apps exceeds limit : %v", conf.AdditionalAppsLimit);
    return errors::AdditionalAppsExceedsLimit();
  }
  const workspace::WorkspaceHelper ws{conf.Ws};
  for (const std::string& id : apps) {
    if (id == own_id) return errors::AdditionalAppCircularRef();
    const std::string type = TypeFromPrefix(id);
    // The rule works in one direction: a service cannot take an IIS site along, but an IIS site
    // may take a service. The additional application's type comes from its id, as its analysis
    // file may not exist yet.
    if (own_type == "Service" && type == "IIS") return errors::UnsupportedAdditionalIisSite();
    // The id names folders here and on the remote hosts: one that cannot is
    // refused as an additional application with the workspace's reason.
    const workspace::AppPath analysis = ws.GetAnalysisJson(id);
    if (!analysis) {
      auto refused = zarq::base::As<errors::Err>(analysis.error());
      return errors::InvalidAdditionalAppId()->SetSubError(refused ? refused->SubError()
                                                                   : analysis.error());
    }
    // Any failure refuses the id. The remote lookup merely selects the more helpful of two
    // messages.
    if (zarq::base::Error e = inventory_->VerifyAppId(id)) {
      log::Debugf("Additional app id %v is invalid: %v", id, e);
      if (AppIdFromRemote(id)) return errors::UnsupportedRemoteAppId();
      return errors::InvalidAdditionalAppId();
    }
    const std::string& path = *analysis;
    // Analysis runs only when the file is known to be missing. Another Stat failure goes on to the
    // parse below.
    if (auto st = fs_->Stat(path); !st && osutil::IsNotExist(st.error())) {
      log::Debugf("Analysis file not found: %v. Running analyze on app id: %v", st.error(), id);
      if (auto dir = createAppDirectory_->CreateAppDirectory(id); !dir) return dir.error();
      log::Debugf("Calling analyze.ps1 on app id: %v", id);
      std::string name;
      // The name is optional here: it stays empty when no inventory is loaded or the inventory
      // lacks the id.
      if (const auto& loaded = states::LoadedInventory(); loaded && loaded->count(id)) {
        name = loaded->at(id).GetName();
      }
      if (zarq::base::Error e =
              powershell_->ExecAndPipeOutput(AdditionalAnalyzeCommandLine(name, id, type))) {
        log::Debugf("Error from running analyze.ps1 on app id %v : %v", id, e);
        return e;
      }
      progress::Waypointf("Analyzed additional app %s", id);
      // A newly analyzed application is not parsed here, so the nesting check below applies to
      // analysis files that were there before.
      continue;
    }
    types::AppUnitInfo other;
    if (zarq::base::Error e = workspace::ParseAnalysisJsonWithFs(path, other, *fs_)) return e;
    // Additional applications go one level deep. An empty list in the other file is accepted; one
    // entry is enough to refuse it.
    if (other.ContainerParams && other.ContainerParams->AdditionalApps &&
        !other.ContainerParams->AdditionalApps->empty()) {
      return errors::UnsupportedNestedAdditionalApps();
    }
  }
  return nullptr;
}

// Picks the script by application type and writes it as entrypoint.ps1 in the artifact folder. An
// existing file is removed first, and failing to remove it ends the step.
zarq::base::Error extractHelperWindows::generateEntryPoint(const std::string& app_type) {
  log::Debugf("Generating Entry file");
  const types::AppUnitInfo& unit = states::CurrentAppUnit();
  const types::WinAnalysisInfo info =
      unit.AnalysisInfo ? unit.AnalysisInfo->GetWinAnalysisInfo() : types::WinAnalysisInfo{};
  const workspace::AppPath artifacts = Workspace().GetContainerArtifactDirectory(info.AppId);
  if (!artifacts) return artifacts.error();
  const std::string path = osutil::JoinPath({*artifacts, "entrypoint.ps1"});
  if (auto st = fs_->Stat(path); st || !osutil::IsNotExist(st.error())) {
    if (zarq::base::Error e = fs_->Remove(path)) {
      log::Errorf("Error removing previous entryfile: %v", e);
      return errors::EntryfileGenFailed()->SetSubError(e);
    }
  }
  entryFileParams params;
  const int app_port = unit.ContainerParams ? unit.ContainerParams->AppPort : 0;
  if (app_port != 0) {
    params.Port = std::to_string(app_port);
  } else if (!info.Ports.empty()) {
    params.Port = std::to_string(info.Ports.front().LocalPort);
  }
  std::string text;
  if (app_type == "IIS") {
    params.AppName = info.AppName;
    text = IISEntryPoint(params);
  } else if (app_type == "Service") {
    // A service is looked up by its service name, not by the application name that the IIS branch
    // uses.
    params.AppName = info.ServiceName;
    text = ServiceEntryPoint(params);
  } else {
    log::Errorf("Error creating entryfile, invalid AppType: %v", app_type);
    return errors::EntryfileGenFailed()->SetSubError(
        zarq::base::Errorf("invalid app type %s", app_type));
  }
  // Written whole or not at all, with its final mode. The byte-order mark
  // makes Windows PowerShell read the names as UTF-8, not as the ANSI code
  // page (where bytes of other letters would read as quotes).
  if (zarq::base::Error e =
          osutil::ReplaceFile(*fs_, path, std::string(kUtf8Bom) + text, kEntryFileMode)) {
    log::Errorf("Error creating entryfile: %v", e);
    return errors::EntryfileGenFailed()->SetSubError(e);
  }
  return nullptr;
}

zarq::base::Error extractHelperWindows::executeExtractPowershell(const std::string& analysis_path,
                                                                 bool upload,
                                                                 const std::string& app_id,
                                                                 const std::string& app_type) {
  // The vector goes to the runner unchanged; the joined text is for the log.
  const std::vector<std::string> argv = ExtractCommandLine(analysis_path, upload, app_id, app_type);
  log::Debugf("Invoking extract.ps1 script: \"%s\"", JoinWithBlanks(argv));
  return powershell_->ExecAndPipeOutput(argv);
}

// Tells whether an unknown id belongs to a configured remote host, by looking for the
// application's folder below each host's server directory. A missing, unreadable or malformed
// hosts file means "not remote", so the caller falls back to its general message.
bool extractHelperWindows::AppIdFromRemote(const std::string& app_id) {
  const std::string& path = states::Paths().RemoteHostsFile;
  if (auto st = fs_->Stat(path); !st && osutil::IsNotExist(st.error())) {
    log::Debugf("Config file: %v not found", path);
    return false;
  }
  auto data = osutil::ReadBoundedFile(*fs_, path);
  if (!data) {
    log::Errorf("Failed to read file %v with error %v", path, data.error());
    return false;
  }
  // A reference to the shared host list, so parsing fills it for the whole process and not just
  // for this lookup.
  auto& hosts = states::RemoteHosts();
  if (zarq::base::Error e = errors::UnmarshalJson(&*data, &hosts)) {
    log::Errorf("Failed to convert json file %v with error %v", path, e);
    return false;
  }
  for (const auto& [name, host] : hosts) {
    // A remote server's folder is laid out like the workspace.
    const workspace::AppPath dir =
        workspace::WorkspaceHelper{host.ServerDir}.GetArtifactDirectory(app_id);
    if (!dir) return false;
    auto found = fs_->Exists(*dir);
    // A failed check counts as found, so the lookup ends at the first host whose folder exists or
    // cannot be checked.
    if (!found || *found) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// extract

zarq::base::Error extract::StartExtraction(const std::string& app_id) {
  const workspace::AppPath analysis = Workspace().GetAnalysisJson(app_id);
  if (!analysis) return analysis.error();
  const std::string& path = *analysis;
  log::Infof("Extracting artifacts for application %v...", app_id);
  types::AppUnitInfo& unit = states::CurrentAppUnit();
  // Cleared first, so that fields missing from this file cannot keep values from an earlier parse.
  // The reference leads to the shared unit, which is how the helper sees the result.
  unit = types::AppUnitInfo{};
  if (zarq::base::Error e = workspace::ParseAnalysisJsonWithFs(path, unit, *fs_)) return e;
  // Ports are required for both types, before anything on disk is changed.
  if (!unit.AnalysisInfo || unit.AnalysisInfo->Ports.empty()) return errors::AppHasNoPorts();
  // The file's id names the folder that is made anew: it must be this one.
  if (unit.AnalysisInfo->AppId != app_id) {
    return errors::InvalidJsonValue()->SetCustomSubUserError(
        zarq::base::Errorf("appId %q in %v does not match the application id %q",
                           unit.AnalysisInfo->AppId, path, app_id));
  }
  return extractHelper_->extractApplication(path);
}

std::shared_ptr<extract> New(const std::string& os, std::shared_ptr<osutil::FileSystem> fs,
                             std::shared_ptr<zarq::session::Session>,
                             const interrupt::RunContext& run) {
  std::shared_ptr<extractApplicationHelper> helper;
  // The helper takes its copy of fs here, before the next line moves the pointer away; the two
  // lines cannot be swapped.
  if (os == "windows") helper = NewExtractHelperWindows(fs, run);
  return std::make_shared<extract>(os, std::move(fs), std::move(helper));
}

}  // namespace baxtrel::extract
