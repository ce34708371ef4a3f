// The analysis of one application (analyze.ps1 writes its analysis.json,
// which is read back into the current application record) and of all
// applications of a discovery with their summary, analyze-all-summary.json.
//
// Thread-safety: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "baxtrel/inventory/inventory.h"
#include "baxtrel/utils/interrupt/interrupt.h"
#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/powershell/powershell.h"
#include "baxtrel/utils/types/types.h"
#include "baxtrel/utils/workspace/workspace.h"
#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/binding.h"

namespace baxtrel::analyze {

// <workspace>/<id>/analysis.json of the loaded settings, or the user error
// of an id that is not one path element (workspace::CheckAppId).
workspace::AppPath GetAnalysisJsonPath(const std::string& app_id);

// The names of the catalogue errors that mark an application as one that
// cannot be containerized.
const std::set<std::string>& cannotContainerizeErrors();

// The command line of analyze.ps1 for a main application.
std::vector<std::string> AnalyzeCommandLine(const std::string& app_id,
                                            const types::InventoryInfo& entry);

// Runs a script through the piped PowerShell runner.
class scriptRunner {
 public:
  virtual ~scriptRunner() = default;
  virtual zarq::base::Error ExecAndPipeOutput(const std::vector<std::string>& argv) = 0;
};

// The scripts of a run: none starts once the run has stopped.
class powershellScriptRunner final : public scriptRunner {
 public:
  explicit powershellScriptRunner(interrupt::RunContext run) : run_(std::move(run)) {}
  zarq::base::Error ExecAndPipeOutput(const std::vector<std::string>& argv) override {
    return exec_.ExecAndPipeOutput(run_.Context(), argv);
  }

 private:
  interrupt::RunContext run_;
  powershell::PowershellExec exec_;
};

class analyzeApplicationUtils {
 public:
  virtual ~analyzeApplicationUtils() = default;
  virtual zarq::base::Error analyzeApplication(const std::string& app_id) = 0;
};

class analyzeApplicationImpl final : public analyzeApplicationUtils {
 public:
  analyzeApplicationImpl(std::shared_ptr<workspace::AppDirectoryCreator> dirs,
                         std::shared_ptr<osutil::FileSystem> fs,
                         std::shared_ptr<scriptRunner> runner);
  zarq::base::Error analyzeApplication(const std::string& app_id) override;

 private:
  std::shared_ptr<workspace::AppDirectoryCreator> createAppDirectory_;
  std::shared_ptr<osutil::FileSystem> fs_;
  std::shared_ptr<scriptRunner> runner_;
};

class AnalyzeRunner {
 public:
  virtual ~AnalyzeRunner() = default;
  // Verifies the id, runs the analysis and adds the next steps to the
  // console's end message.
  virtual zarq::base::Error RunAnalyze(const std::string& app_id) = 0;
};

class AnalyzeRunnerImpl final : public AnalyzeRunner {
 public:
  AnalyzeRunnerImpl(std::shared_ptr<analyzeApplicationUtils> utils,
                    std::shared_ptr<inventory::Inventory> verifier);
  // Over the real file system, the scripts of `run` and the inventory.
  static std::shared_ptr<AnalyzeRunnerImpl> New(std::shared_ptr<inventory::Inventory> verifier,
                                                interrupt::RunContext run);
  zarq::base::Error RunAnalyze(const std::string& app_id) override;

 private:
  std::shared_ptr<analyzeApplicationUtils> analyzeApplicationUtils_;
  std::shared_ptr<inventory::Inventory> appIDVerifier_;
};

// The next-step text shown after a successful analysis of `app_id`, whose
// analysis file is `analysis_path`, without a final line feed (the console
// adds it).
std::string NextSteps(const std::string& analysis_path, const std::string& app_id, bool has_ports);

// One application of analyze-all-summary.json.
struct AnalyzeResult {
  std::string ApplicationId;
  std::string Status;
  std::string ErrorType;
  std::string Error;
  std::string AnalyzeFilePath;
  static constexpr std::string_view kTypeName = "AnalyzeResult";
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("application_id", &AnalyzeResult::ApplicationId),
                      zarq::base::json::Field("status", &AnalyzeResult::Status),
                      zarq::base::json::Field("error_type", &AnalyzeResult::ErrorType),
                      zarq::base::json::Field("error", &AnalyzeResult::Error),
                      zarq::base::json::Field("analysis_file", &AnalyzeResult::AnalyzeFilePath));
};

// analyze-all-summary.json.
struct AnalyzeAllResult {
  std::string Q2VTemplateVersion;
  std::string Status;
  std::string Error;
  std::string ErrorType;
  // Null when the discovery failed.
  std::optional<std::vector<AnalyzeResult>> Applications;
  std::string Os;
  std::string RunRequestId;
  static constexpr std::string_view kTypeName = "AnalyzeAllResult";
  static constexpr auto kJsonFields = std::make_tuple(
      zarq::base::json::Field("q2VTemplateVersion", &AnalyzeAllResult::Q2VTemplateVersion),
      zarq::base::json::Field("status", &AnalyzeAllResult::Status),
      zarq::base::json::Field("error", &AnalyzeAllResult::Error),
      zarq::base::json::Field("error_type", &AnalyzeAllResult::ErrorType),
      zarq::base::json::Field("applications", &AnalyzeAllResult::Applications),
      zarq::base::json::Field("os", &AnalyzeAllResult::Os),
      zarq::base::json::Field("run_request-id", &AnalyzeAllResult::RunRequestId));
};

// The summary of a run that ended before its batch gave one: "failure" with
// the error of `cause` and no application list.
AnalyzeAllResult FailedSummary(const interrupt::Outcome& cause, const std::string& run_request_id);

// The batch counters of the latest run, read by the run metrics.
struct RunCounters {
  int analyzed = 0;
  int failed = 0;
  int internal_errors = 0;
  int cannot_containerize = 0;
};
RunCounters& Counters();

class analyzeAllUtil {
 public:
  virtual ~analyzeAllUtil() = default;
  virtual AnalyzeAllResult analyzeAll(const std::string& command, const std::string& run_request_id,
                                      const std::string& metrics_folder) = 0;
  virtual zarq::base::Error saveAnalyzeAllSummary(const AnalyzeAllResult& summary) = 0;
  // Replaces the summary with a failure, "analyze-all has not finished", of
  // the run `run_request_id`: written before the run replaces its first
  // file, so that an earlier run's summary does not stay saying "success"
  // however this run ends, until its own summary is written. None when it
  // was written or when there is no summary to replace (and the folder is
  // not there to hold one).
  virtual zarq::base::Error markAnalyzeAllUnfinished(const std::string& run_request_id) = 0;
};

// What the batch needs of the command that runs it, once per application.
class analyzeAllHost {
 public:
  virtual ~analyzeAllHost() = default;
  // Restarts the log with `command` and the application id as its context.
  virtual void InitApp(const std::string& command, const std::string& app_id) = 0;
  // Reports one application's run; `metrics_folder` is the run's folder for
  // metric files, used when the run writes its metrics into files.
  virtual void ReportAppRun(types::MetricInput& input, const std::string& metrics_folder) = 0;
};

// The batch of a run. When the run stops (its interrupt) the batch stops
// between applications: no further application is taken up, the one that
// ran is recorded with the run's error (also when its script ended well), no
// totals are printed, and the summary is a failure with that error.
class analyzeAllImpl final : public analyzeAllUtil {
 public:
  analyzeAllImpl(std::shared_ptr<osutil::FileSystem> fs, std::shared_ptr<AnalyzeRunner> analyzer,
                 std::shared_ptr<analyzeAllHost> host, interrupt::RunContext run);
  AnalyzeAllResult analyzeAll(const std::string& command, const std::string& run_request_id,
                              const std::string& metrics_folder) override;
  zarq::base::Error saveAnalyzeAllSummary(const AnalyzeAllResult& summary) override;
  zarq::base::Error markAnalyzeAllUnfinished(const std::string& run_request_id) override;

 private:
  std::shared_ptr<osutil::FileSystem> fs_;
  std::shared_ptr<AnalyzeRunner> appAnalyzer_;
  std::shared_ptr<analyzeAllHost> host_;
  interrupt::RunContext run_;
};

}  // namespace baxtrel::analyze
