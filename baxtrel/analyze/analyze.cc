/*
 * Runs the analysis script for one application or for a whole inventory and records the outcome.
 * AnalyzeRunnerImpl verifies the id, lets analyzeApplicationImpl run the script and read its
 * result into the shared current application record, and then takes the next steps from that
 * record. analyzeAllImpl repeats this for each loaded application, resetting the record in
 * between, and gathers results, metrics and counters into a summary. Settings, inventory and the
 * current record are process-wide state, so the inventory has to be loaded before either path is
 * used.
 */
#include "baxtrel/analyze/analyze.h"

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/term/term.h"
#include "baxtrel/utils/version/version.h"
#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::analyze {
namespace {

constexpr mode_t kSummaryFileMode = 0644;

// Looks the settings up at each call, so a change of workspace takes effect at once; without
// loaded settings the path is empty.
std::string Workspace() {
  auto conf = states::CurrentInitConf();
  return conf ? conf->Ws : std::string();
}

bool TermNicetiesDisabled() {
  auto conf = states::CurrentInitConf();
  return conf && conf->DisableTermNiceties;
}

}  // namespace

workspace::AppPath GetAnalysisJsonPath(const std::string& app_id) {
  return workspace::WorkspaceHelper{Workspace()}.GetAnalysisJson(app_id);
}

// analyzeAll matches these against the name of a catalogue error. A match is counted as
// "cannot-containerize" and not as a failure, so adding a name here also changes the totals.
const std::set<std::string>& cannotContainerizeErrors() {
  static const std::set<std::string> names = {"AppHasNoPorts"};
  return names;
}

std::vector<std::string> AnalyzeCommandLine(const std::string& app_id,
                                            const types::InventoryInfo& entry) {
  const auto& paths = states::Paths();
  // PowerShell hands everything after -file and its path to the script, so its own options have to
  // come before and the script's after.
  return {paths.PowershellPath,
          "-ExecutionPolicy",
          "Bypass",
          "-file",
          paths.AnalyzeScript,
          "-schemaVersion",
          version::GetSchemaVersion(),
          "-appName",
          entry.GetName(),
          "-appId",
          app_id,
          "-workspacePath",
          Workspace(),
          "-appType",
          entry.AppType,
          "-disableTermNiceties",
          TermNicetiesDisabled() ? "true" : "false"};
}

analyzeApplicationImpl::analyzeApplicationImpl(std::shared_ptr<workspace::AppDirectoryCreator> dirs,
                                               std::shared_ptr<osutil::FileSystem> fs,
                                               std::shared_ptr<scriptRunner> runner)
    : createAppDirectory_(std::move(dirs)), fs_(std::move(fs)), runner_(std::move(runner)) {}

zarq::base::Error analyzeApplicationImpl::analyzeApplication(const std::string& app_id) {
  const auto& loaded = states::LoadedInventory();
  // An unknown id has to be caught here, since at() below would throw for it.
  if (!loaded || !loaded->count(app_id)) return errors::AppIdDoesNotExist();
  const types::InventoryInfo entry = loaded->at(app_id);
  // The application's folder must exist before the script runs, as the script writes its analysis
  // file there.
  if (auto dir = createAppDirectory_->CreateAppDirectory(app_id); !dir) return dir.error();
  log::Debugf("Calling analyze.ps1");
  if (zarq::base::Error e = runner_->ExecAndPipeOutput(AnalyzeCommandLine(app_id, entry))) {
    log::Debugf("Error from analyze.ps1: %v", e);
    return e;
  }
  const workspace::AppPath path = GetAnalysisJsonPath(app_id);
  if (!path) return path.error();
  // A reference to the shared record, not a copy: what is parsed into it is what RunAnalyze reads
  // afterwards.
  types::AppUnitInfo& unit = states::CurrentAppUnit();
  if (zarq::base::Error e = workspace::ParseAnalysisJsonWithFs(*path, unit, *fs_)) {
    log::Debugf("Error parsing Analysis json: %v", e);
    return e;
  }
  progress::Waypointf("Generated analysis data in %v", *path);
  return nullptr;
}

AnalyzeRunnerImpl::AnalyzeRunnerImpl(std::shared_ptr<analyzeApplicationUtils> utils,
                                     std::shared_ptr<inventory::Inventory> verifier)
    : analyzeApplicationUtils_(std::move(utils)), appIDVerifier_(std::move(verifier)) {}

// The directory creator and the analysis reader share one file system object, and `run` goes to
// the script runner, which ties the scripts to the run's context.
std::shared_ptr<AnalyzeRunnerImpl> AnalyzeRunnerImpl::New(
    std::shared_ptr<inventory::Inventory> verifier, interrupt::RunContext run) {
  auto fs = osutil::NewOsFs();
  auto utils = std::make_shared<analyzeApplicationImpl>(
      std::make_shared<workspace::createAppDirectoryImpl>(fs), fs,
      std::make_shared<powershellScriptRunner>(std::move(run)));
  return std::make_shared<AnalyzeRunnerImpl>(utils, std::move(verifier));
}

// The first two steps are the same for all applications. The third is a containerize command when
// there are ports, and otherwise the advice to add the id to another application's analysis.
std::string NextSteps(const std::string& analysis_path, const std::string& app_id, bool has_ports) {
  std::string text = "Next Steps:\n";
  text += zarq::base::Sprintf("1. View the application analysis file at %v.\n", analysis_path);
  text += "2. Edit the application analysis file as needed.\n";
  if (has_ports) {
    text += zarq::base::Sprintf(
        "3. Start the containerization process using this command: %v containerize "
        "--application-id %v",
        "baxtrel", app_id);
  } else {
    text += zarq::base::Sprintf(
        "3. Since this application has no listening TCP or UDP ports, Baxtrel doesn't support "
        "containerization of it alone.\n   If desired you can containerize this application along "
        "with another one which does have listening TCP or UDP ports by\n   adding \"%s\" to the "
        "\"additionalApps\" section of analysis.json before containerization.",
        app_id);
  }
  // The console ends every collected line itself.
  return text;
}

zarq::base::Error AnalyzeRunnerImpl::RunAnalyze(const std::string& app_id) {
  // The id names a folder of the workspace: one that cannot is refused
  // before the inventory is read.
  const workspace::AppPath analysis = GetAnalysisJsonPath(app_id);
  if (!analysis) return analysis.error();
  if (zarq::base::Error e = appIDVerifier_->VerifyAppId(app_id)) return e;
  if (zarq::base::Error e = analyzeApplicationUtils_->analyzeApplication(app_id)) return e;
  // Read after the analysis has filled the record. Without analysis info the text for an
  // application without ports is chosen.
  const auto& info = states::CurrentAppUnit().AnalysisInfo;
  progress::AddFinalF(NextSteps(*analysis, app_id, info && info->IsContainerizable()));
  return nullptr;
}

// One object for the whole process. analyzeAll overwrites it when a batch completes, so a batch
// that was stopped leaves the earlier numbers in place.
RunCounters& Counters() {
  static RunCounters counters;
  return counters;
}

analyzeAllImpl::analyzeAllImpl(std::shared_ptr<osutil::FileSystem> fs,
                               std::shared_ptr<AnalyzeRunner> analyzer,
                               std::shared_ptr<analyzeAllHost> host, interrupt::RunContext run)
    : fs_(std::move(fs)),
      appAnalyzer_(std::move(analyzer)),
      host_(std::move(host)),
      run_(std::move(run)) {}

AnalyzeAllResult analyzeAllImpl::analyzeAll(const std::string& command,
                                            const std::string& run_request_id,
                                            const std::string& metrics_folder) {
  // A copy, so the loop does not depend on the loaded inventory staying unchanged while
  // applications are analyzed. With no inventory loaded the batch is empty and ends as a success
  // with zero totals.
  const inventory::AppInventoryInfo apps =
      states::LoadedInventory().value_or(inventory::AppInventoryInfo{});
  const int total = static_cast<int>(apps.size());
  AnalyzeAllResult summary;
  summary.Q2VTemplateVersion = version::GetSchemaVersion();
  summary.Os = "windows";
  // Makes the list present though empty, since an unset one is written as null and stands for a
  // failed discovery.
  summary.Applications.emplace();
  summary.RunRequestId = run_request_id;
  int failed = 0, internal = 0, cannot = 0;
  for (const auto& [id, entry] : apps) {
    if (run_.Stopped()) break;
    term::Stdout()->Write("Analyzing application: " + id + "\n");
    // Clears what the previous application left, so that its analysis data cannot show up under
    // this id.
    states::CurrentAppUnit() = types::AppUnitInfo{};
    host_->InitApp(command, id);
    log::Infof("Analyzing application %v", id);
    types::MetricInput input;
    input.AppId = id;
    input.Cmd = "analyze";
    input.StartTime = std::chrono::system_clock::now();
    input.RequestId = run_request_id;
    AnalyzeResult result;
    result.ApplicationId = id;
    // Explain sees the result even when it is no error, because a run that was stopped meanwhile
    // must be recorded with the run's own error.
    if (const interrupt::Outcome outcome = run_.Explain(appAnalyzer_->RunAnalyze(id))) {
      log::Errorf("Error in running analyze for app %v: %v", id, outcome.error());
      result.Error = outcome.Text();
      result.ErrorType = outcome.Type();
      input.Err = outcome;
      // Errors from outside the catalogue give null here and are counted below as internal
      // failures.
      auto entry_err = std::dynamic_pointer_cast<const errors::Err>(outcome.error());
      if (entry_err && cannotContainerizeErrors().count(entry_err->Name())) {
        result.Status = "cannot-containerize";
        ++cannot;
      } else {
        result.Status = "failure";
        ++failed;
        // Internal failures are a part of `failed`, not a separate group: a validation error
        // raises just `failed`, another failure raises both.
        if (!(entry_err && entry_err->IsValidationError())) ++internal;
      }
    } else {
      result.Status = "success";
      // Relative to the workspace: the id, then the file name.
      result.AnalyzeFilePath =
          osutil::JoinPath({id, workspace::kAnalysisFile}, osutil::kWindowsSeparator);
    }
    host_->ReportAppRun(input, metrics_folder);
    summary.Applications->push_back(std::move(result));
    log::Infof("Finishing analyzing application %v", id);
  }
  // Asks again after the loop, because a stop can come during the last application, when no
  // further loop check would notice it. The results gathered so far stay in the summary.
  if (const interrupt::Outcome stopped = run_.Explain(run_.Err())) {
    summary.Status = "failure";
    summary.Error = stopped.Text();
    summary.ErrorType = stopped.Type();
    return summary;
  }
  // The order is that of the RunCounters fields. With 10 applications, 2 failed and 3 that cannot
  // be containerized, the text below reports 10 - 2 - 3 = 5 that can.
  Counters() = {total, failed, internal, cannot};
  const std::string totals = zarq::base::Sprintf(
      "%d app(s) analyzed. %d app(s) can be containerized. %d app(s) cannot be containerized. %d "
      "app(s) failed",
      total, total - failed - cannot, cannot, failed);
  log::Infof("%v", totals);
  term::Stdout()->Write(totals + "\n");
  // Says that the batch ran to its end; single applications may still have failed, which their own
  // entries tell.
  summary.Status = "success";
  return summary;
}

zarq::base::Error analyzeAllImpl::saveAnalyzeAllSummary(const AnalyzeAllResult& summary) {
  const std::string text = zarq::base::json::Marshal(summary, {.indent = " "});
  const std::string path = workspace::WorkspaceHelper{Workspace()}.GetAnalyzeAllSummaryJson();
  if (zarq::base::Error e = osutil::ReplaceFile(*fs_, path, text, kSummaryFileMode)) {
    log::Errorf("failed to write analyze-all-summary.json due to: %v", e);
    return e;
  }
  return nullptr;
}

// Applications is left unset on purpose of the format: it is written as null, unlike the empty
// list of a batch that found nothing.
AnalyzeAllResult FailedSummary(const interrupt::Outcome& cause, const std::string& run_request_id) {
  AnalyzeAllResult failed;
  failed.Q2VTemplateVersion = version::GetSchemaVersion();
  failed.Status = "failure";
  failed.Error = cause.Text();
  failed.ErrorType = cause.Type();
  failed.Os = "windows";
  failed.RunRequestId = run_request_id;
  return failed;
}

zarq::base::Error analyzeAllImpl::markAnalyzeAllUnfinished(const std::string& run_request_id) {
  zarq::base::Error err = saveAnalyzeAllSummary(FailedSummary(
      run_.Explain(zarq::base::NewError("analyze-all has not finished")), run_request_id));
  if (!err) return nullptr;
  // A summary that is not there claims nothing.
  auto there = fs_->Exists(workspace::WorkspaceHelper{Workspace()}.GetAnalyzeAllSummaryJson());
  // The write error is dropped just when the check itself worked and found no file. If the check
  // fails, an old summary might still be there, so the error is returned.
  return there && !*there ? nullptr : err;
}

}  // namespace baxtrel::analyze
