/*
 * Builds the inventory, analyze, analyze-all and remote-system-setup commands and fills the
 * helpers they work with. Each run function holds its helper by reference, so the helper must
 * outlive the command and be bound before the command runs. inventory and analyze pass their work
 * to RunStandardCommand, while analyze-all has a sequence of its own: checks, discovery, the batch
 * over the applications, then the summary. Its metrics are either reported or written to files,
 * depending on one process-wide switch.
 */
#include "baxtrel/cmd/commands.h"

#include <cstdlib>
#include <iostream>
#include <optional>

#include "baxtrel/analyze/analyze.h"
#include "baxtrel/cmd/root.h"
#include "baxtrel/inventory/inventory.h"
#include "baxtrel/upgrade/upgrade.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/interrupt/interrupt.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/term/term.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::cmd {

// Returns the invalid-arguments error whatever command and arguments it is given.
zarq::base::Error NotYetAvailable(cli::Command&, const std::vector<std::string>&) {
  return errors::InvalidArguments();
}

// Call this while building a command, after the option has been defined, as newAnalyzeCmd does. A
// failure is not returned to the caller: it goes to fatalExit with a metric that carries the
// command's name and the explained error.
void MarkRequiredOrExit(cli::Command& cmd, const std::string& name) {
  if (zarq::base::Error e = cmd.MarkFlagRequired(name)) {
    types::MetricInput input;
    input.Cmd = cmd.Name();
    input.Err = ProcessRun().Explain(e);
    input.StartTime = std::chrono::system_clock::now();
    fatalExit(input);
  }
}

namespace {

// The metrics-to-files mode of analyze-all (off unless --client-id is "QJX").
bool& MetricsToFiles() {
  // One value for the whole process. The reference lets RunAnalyzeAll switch it on, and the host
  // below reads it for each application; nothing here switches it off again.
  static bool on = false;
  return on;
}

// What the analyze-all batch asks of the command for each application: the
// log restarted with the application's context, and its run reported to the
// operations service or, in the metrics-to-files mode, into <id>.json of the
// run's metrics folder.
class analyzeAllHostImpl final : public analyze::analyzeAllHost {
 public:
  analyzeAllHostImpl(std::shared_ptr<initializeApp> init,
                     std::shared_ptr<analyzeAllMetrics> metrics)
      : init_(std::move(init)), metrics_(std::move(metrics)) {}

  void InitApp(const std::string& command, const std::string& app_id) override {
    init_->InitApp(command, app_id);
  }

  // A failure to write the file is only logged, so it does not stop the batch over the other
  // applications.
  void ReportAppRun(types::MetricInput& input, const std::string& metrics_folder) override {
    if (!MetricsToFiles()) {
      metrics_->reportMetrics(input);
    } else if (zarq::base::Error e =
                   metrics_->collectAndSaveMetrics(input, metrics_folder, input.AppId + ".json")) {
      log::Errorf("Error saving analyze metrics: %v", e);
    }
  }

 private:
  std::shared_ptr<initializeApp> init_;
  std::shared_ptr<analyzeAllMetrics> metrics_;
};

// The analyze-all command: discovery, then every application's analysis,
// then the summary.
zarq::base::Error RunAnalyzeAll(analyzeAllHelper& h) {
  // Must come before the first reading of the switch, which decides both where metrics go and how
  // the run ends.
  if (GlobalOptions().client_id == "QJX") MetricsToFiles() = true;
  const auto start = std::chrono::system_clock::now();
  // One id ties together the metrics folder, the discovery metric, the batch and the summary of
  // this run.
  const std::string request_id = genUuid();
  h.run.initApp->InitAppWithConf("analyze-all", "", GlobalOptions().override_config);
  // Read after the initialisation above; without a current configuration the workspace is an empty
  // string.
  const std::string ws = states::CurrentInitConf() ? states::CurrentInitConf()->Ws : "";
  const std::string metrics_folder = workspace::WorkspaceHelper{ws}.GetMetricsDirectory(request_id);
  // The metric of the whole command. The discovery gets a separate one inside `steps`, with its
  // own start time and error.
  types::MetricInput input;
  input.Cmd = "analyze_all";
  input.StartTime = start;
  input.RequestId = request_id;

  // The summary of a run that ended before its batch wrote one.
  auto failed_summary = [&](const interrupt::Outcome& cause) {
    return analyze::FailedSummary(cause, request_id);
  };
  const interrupt::RunContext& run = h.run.runCtx;
  // The status of the summary this run wrote, if it wrote one.
  std::optional<std::string> written;
  // `written` changes only when the save succeeded, so `work` can rely on it to know what this run
  // left in the summary file.
  auto save = [&](const analyze::AnalyzeAllResult& summary) {
    zarq::base::Error e = h.anaAllUtil->saveAnalyzeAllSummary(summary);
    if (!e) written = summary.Status;
    return e;
  };
  auto steps = [&]() -> zarq::base::Error {
    // Both checks come before the summary file is marked, so a run they refuse returns from
    // `steps` with the file untouched.
    if (zarq::base::Error e = CheckPowerShellVersion(run, *h.psVersionCheck)) return e;
    if (zarq::base::Error e = CheckUpgradeIfAsked(h.run)) return e;
    types::MetricInput discovery;
    discovery.Cmd = "inventory";
    discovery.StartTime = std::chrono::system_clock::now();
    discovery.RequestId = request_id;
    // The discovery and the analyses replace files: until this run writes
    // its summary, the file says that the run has not finished.
    if (zarq::base::Error e = h.anaAllUtil->markAnalyzeAllUnfinished(request_id)) return e;
    // A failed discovery does not return at once: its failure summary is saved here, its metric is
    // recorded below, and only then is the error returned.
    auto text = h.invHelper->StartInventory("", false);
    if (!text) {
      discovery.Err = run.Explain(text.error());
      if (zarq::base::Error e = save(failed_summary(discovery.Err))) return e;
    } else {
      term::Stdout()->Write(*text + "\n");
    }
    if (MetricsToFiles()) {
      if (zarq::base::Error e =
              h.metrics->collectAndSaveMetrics(discovery, metrics_folder, "inventory.json")) {
        log::Errorf("Error saving inventory metrics: %v", e);
        // In the files mode a discovery metric that cannot be saved ends the run, unlike the
        // metric of a single application, which is only logged.
        return e;
      }
    } else {
      h.metrics->reportMetrics(discovery);
    }
    // Stands after the metric so that a failed discovery is recorded too.
    if (!text) return discovery.Err;
    analyze::AnalyzeAllResult summary =
        h.anaAllUtil->analyzeAll("analyze-all", request_id, metrics_folder);
    // The summary is saved before the interrupt is looked at, so a batch that was cut short still
    // leaves one; `work` then replaces it unless its status is "failure".
    if (zarq::base::Error e = save(summary)) return e;
    // An interrupt during the batch becomes an error here, which keeps the success message from
    // being shown.
    if (zarq::base::Error e = run.Err()) return e;
    progress::Waypointf("Analyze-all finished successfully");
    return nullptr;
  };
  // An interrupted run ends as interrupted, and leaves no summary (neither
  // its own nor an earlier run's) that claims success: analyses of this run
  // may have replaced files already.
  auto work = [&]() -> zarq::base::Error {
    const interrupt::Outcome outcome = run.Explain(steps());
    // With nothing written, value_or gives "" and a failure summary is saved. A summary with a
    // status other than "failure" is overwritten, and one that already says "failure" is kept,
    // with its details.
    if (run.Stopped() && written.value_or("") != "failure") {
      if (zarq::base::Error e = save(failed_summary(outcome))) {
        // Only logged, so that the caller still gets the outcome of the interrupted run and not
        // the error of saving its summary.
        log::Errorf("Error saving the summary of the interrupted run: %v", e);
      }
    }
    return outcome;
  };

  if (!MetricsToFiles()) return RunWithErrorHandler(run, *h.run.errHandler, input, work);
  // The files mode catches the run itself, because the handler needs the crash and the metrics
  // folder as well as the metric.
  CaughtRun caught = RunCatching(run, input, work);
  h.run.errHandler->handleMetricAnalyzeAll(input, metrics_folder, caught.crash);
  return run.Explain(caught.err);
}

}  // namespace

// Call this after BindRunPattern has filled an.run and all.run: the run contexts and
// all.run.initApp are passed on here, so setting them later would not reach the objects already
// built.
void BindWorkflows(inventoryCmdHelper& inv, analyzeHelper& an, analyzeAllHelper& all) {
  inv.inventoryHelper = inventory::InventoryImpl::New();
  an.appAnalyzer = analyze::AnalyzeRunnerImpl::New(inventory::InventoryImpl::New(), an.run.runCtx);
  auto fs = osutil::NewOsFs();
  all.invHelper = inventory::InventoryImpl::New();
  // Must be set before the host below is built, since the host takes its own shared pointer to it.
  // The batch and RunAnalyzeAll then report through the same object.
  all.metrics = newAnalyzeAllMetrics(fs, all.run.runCtx);
  all.anaAllUtil = std::make_shared<analyze::analyzeAllImpl>(
      fs, analyze::AnalyzeRunnerImpl::New(inventory::InventoryImpl::New(), all.run.runCtx),
      std::make_shared<analyzeAllHostImpl>(all.run.initApp, all.metrics), all.run.runCtx);
}

// Gives the logger set-up and the error handler the same run context, so both see the same
// interrupt, and shares one file system among the three objects.
void BindRunPattern(runPatternHelper& pattern, const interrupt::RunContext& run) {
  auto fs = osutil::NewOsFs();
  pattern.runCtx = run;
  pattern.initApp = std::make_shared<loggerInit>(run, fs);
  pattern.errHandler = newErrHandler(fs, run);
  pattern.upgrade = upgrade::NewUpgradeChecker(fs);
}

// The check runs only if a checker is bound and the current configuration asks for it, so call
// this once the configuration is loaded. Nothing that CheckUpgrade may return is used; the one
// error that can come back is that of the run context, for example after an interrupt during the
// check.
zarq::base::Error CheckUpgradeIfAsked(const runPatternHelper& run) {
  auto conf = states::CurrentInitConf();
  if (run.upgrade && conf && conf->UpgradeCheck) run.upgrade->CheckUpgrade(run.runCtx.Context());
  return run.runCtx.Err();
}

std::unique_ptr<cli::Command> newInventoryCmd(inventoryCmdHelper& h) {
  auto c = std::make_unique<cli::Command>(
      "inventory (optional Windows --type [service,iis], Linux --type [java,dotnet]), (optional "
      "--nofilter)");
  c->set_short("Lists all applications that can be containerized.");
  c->set_long(
      "Inventory identifies all applications that can be containerized. Each application is "
      "identified with \na unique application ID as the key with a json value providing a brief "
      "overview of the application.\nUse --type to only identify applications of this type. For "
      "Windows, type may be iis or service. For Linux, type may be java or dotnet.\nUse --nofilter "
      "to bypass the automatic filters.");
  c->set_annotation("group", "Analyze");
  c->set_args(cli::ExactArgs(0));
  auto& f = c->PersistentFlags();
  // Defining the options also writes their defaults, so whatever h.type and h.nofilter held before
  // is replaced by "" and false.
  f.AddString("type", "", "",
              "Only include this type of application. Windows: [iis,service], Linux: [java,dotnet]",
              &h.type);
  f.AddBool("nofilter", "", false, "Bypass automatic filter on entries", &h.nofilter);
  UseCommonTemplates(*c);
  c->set_run([&h](cli::Command& self, const std::vector<std::string>&) -> zarq::base::Error {
    // Carries a refused type out of the callback. The callback returns nullptr after printing the
    // help, so the standard run sees no error, and the last line of this function then returns the
    // invalid-arguments error in place of `err`.
    bool bad_type = false;
    zarq::base::Error err = RunStandardCommand(
        h.run.runCtx, *h.run.initApp, *h.run.errHandler, "inventory", "inventory", "",
        GlobalOptions().override_config, [&](types::MetricInput&) -> zarq::base::Error {
          // Runs inside the callback, after RunStandardCommand has been given the command's
          // configuration override, and before the type is examined.
          if (zarq::base::Error e = CheckUpgradeIfAsked(h.run)) return e;
          if (!h.type.empty() && h.type != "iis" && h.type != "service") {
            // Refused with the help; the run itself is not recorded as failed.
            bad_type = true;
            printHelpMessage(self, errors::InvalidArguments());
            return nullptr;
          }
          auto text = h.inventoryHelper->StartInventory(h.type, h.nofilter);
          // Written on failure too, when the text is empty and only the line feed appears.
          term::Stdout()->Write((text ? *text : std::string()) + "\n");
          return text ? nullptr : text.error();
        });
    return bad_type ? errors::InvalidArguments() : err;
  });
  return c;
}

std::unique_ptr<cli::Command> newAnalyzeCmd(analyzeHelper& h) {
  auto c = std::make_unique<cli::Command>(
      "analyze --application-id <Application ID from inventory command>");
  c->set_short(
      "Analyzes selected application to identify dependencies required for containerization");
  c->set_long(
      "Performs a deep analysis on the selected application and generates a report. The report "
      "provides the analysis as well as options to update containerization parameters.");
  c->set_annotation("group", "Analyze");
  c->set_args(cli::ExactArgs(0));
  // Stored in the global options and not in the helper, so code outside this command can read the
  // id as well.
  c->PersistentFlags().AddString("application-id", "", "", "Application ID from inventory",
                                 &GlobalOptions().application_id);
  // Has to follow the definition of the option it marks.
  MarkRequiredOrExit(*c, "application-id");
  UseCommonTemplates(*c);
  c->set_run([&h](cli::Command&, const std::vector<std::string>&) -> zarq::base::Error {
    // Read when the command runs, after parsing; at the time the command is built the value is
    // still the empty default.
    const std::string& id = GlobalOptions().application_id;
    return RunStandardCommand(
        h.run.runCtx, *h.run.initApp, *h.run.errHandler, "analyze", "analyze", id,
        GlobalOptions().override_config, [&](types::MetricInput&) -> zarq::base::Error {
          // The two checks come first, so no spinner starts for a run that is refused.
          if (zarq::base::Error e = CheckPowerShellVersion(h.run.runCtx, *h.psVersionCheck))
            return e;
          if (zarq::base::Error e = CheckUpgradeIfAsked(h.run)) return e;
          progress::StartSpinnerf("Analyzing application %v", id);
          // An error leaves here without the Donef message, which is for a successful analysis
          // only.
          if (zarq::base::Error e = h.appAnalyzer->RunAnalyze(id)) return e;
          progress::Donef("Analysis successful for application %v", id);
          return nullptr;
        });
  });
  return c;
}

std::unique_ptr<cli::Command> newAnalyzeAllCmd(analyzeAllHelper& h) {
  auto c = std::make_unique<cli::Command>("analyze-all");
  c->set_short(
      "Lists all applications that can be containerized and analyzes all listed applications");
  c->set_long(
      "Analyze-all identifies all applications that can be containerized and performs a deep "
      "analysis on the \n\t\t\tall applications.");
  c->set_args(cli::ExactArgs(0));
  c->set_run([&h](cli::Command&, const std::vector<std::string>&) -> zarq::base::Error {
    // An interrupt stops the batch between its applications and their
    // scripts, and the command ends through its error path.
    interrupt::CancelScope watching;
    // `watching` stays in scope until this call has returned, so it covers the whole run,
    // including the saving of a summary after an interrupt.
    return RunAnalyzeAll(h);
  });
  return c;
}

std::unique_ptr<cli::Command> newRemoteSetupCmd(remoteSetupCmdHelper& h) {
  auto c = std::make_unique<cli::Command>(
      "remote-system-setup (optional --application-id <appId>) (optional --uninstall)");
  c->set_short("Internal Only. Sets up Q2V for remote server.");
  c->set_annotation("group", "Getting Started");
  c->set_args(cli::ExactArgs(0));
  auto& f = c->PersistentFlags();
  // Goes into the helper's own field, unlike the option of the same name of the analyze command,
  // which fills the global one.
  f.AddString("application-id", "", "", "Application ID from inventory", &h.application_id);
  f.AddBool("uninstall", "", false, "Uninstall Q2V on remote server", &h.uninstall);
  c->set_run([&h](cli::Command&, const std::vector<std::string>&) -> zarq::base::Error {
    // Runs without RunStandardCommand, so the error is shown here and then also returned to the
    // caller.
    zarq::base::Error err = h.runRemoteSetup();
    if (err) progress::ErrorMessage(err);
    return err;
  });
  return c;
}

}  // namespace baxtrel::cmd
