// The error handler that runs on every way out of a command, and the fatal
// exit.
//
// On an error it shows "Failed", the current step and the error, reports
// the run's metrics and, for an internal catalogue error when the settings
// permit it, gathers and uploads a support bundle. On success it reports the
// metrics. The handlers are made for a run (the command layer's) and report
// under its context: after an interrupt no metric or bundle send starts,
// those in flight are cancelled (fail-over and legacy endpoints included),
// and a run that had succeeded ends with the interrupt's error. The run's
// metric record is written all the same to the local metric files the
// settings and METRICS_LOG ask for (a file is no send), with the error its
// run decided (interrupt::Outcome); a run interrupted while it was
// reported adds the interrupt's record there, so that the last record
// states how the run ended.
// A crash in flight (an exception that escaped the command) is recorded as
// PanicError, shown as "Execution Failure with ERROR: %v", its stack is
// logged at DEBUG, and the process ends with status 1.
//
// Metric reporting and support bundles are reached through the interfaces
// below, bound to the metrics and support-bundle packages.
//
// Thread-safety: everything here runs on the main thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "baxtrel/metrics/supportbundle/supportbundle.h"
#include "baxtrel/utils/interrupt/interrupt.h"
#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/types/types.h"
#include "zarqsdk/base/errors/error.h"

namespace baxtrel::cmd {

// One file of a support bundle: its path, the bundle's time stamp and the
// folder it goes to inside the bundle.
using ReportLogInput = metrics::supportbundle::ReportLogInput;

// A metric table: metric name, reporting service and dimensions.
using MetricTable = std::map<std::string, std::string>;

class metricsHandler {
 public:
  virtual ~metricsHandler() = default;
  virtual void ReportMetrics(types::MetricInput& input) = 0;
};

class supportBundleFilesHandler {
 public:
  virtual ~supportBundleFilesHandler() = default;
  virtual std::vector<ReportLogInput> GatherSupportBundleFiles(
      const std::string& app_id, std::optional<std::chrono::system_clock::time_point> start,
      bool with_agent_logs) = 0;
};

class metricsUploader {
 public:
  virtual ~metricsUploader() = default;
  virtual zarq::base::Error UploadSupportBundle(const std::vector<ReportLogInput>& files,
                                                const std::string& profile) = 0;
};

class q2vCollectMetrics {
 public:
  virtual ~q2vCollectMetrics() = default;
  virtual std::vector<MetricTable> CollectMetrics(types::MetricInput& input) = 0;
  virtual void ReportMetrics(types::MetricInput& input) = 0;
};

class opsClientCreateMetrics {
 public:
  virtual ~opsClientCreateMetrics() = default;
  virtual std::expected<std::string, zarq::base::Error> CreateMetricBytes(
      const std::vector<MetricTable>& tables,
      std::optional<std::chrono::system_clock::time_point> start) = 0;
};

class fatalErrorHandler {
 public:
  virtual ~fatalErrorHandler() = default;
  virtual void handleFatalError(types::MetricInput& input) = 0;
};

class fatalErrorHandlerImpl final : public fatalErrorHandler {
 public:
  fatalErrorHandlerImpl(std::shared_ptr<metricsHandler> metrics,
                        std::shared_ptr<supportBundleFilesHandler> support_bundle,
                        std::shared_ptr<metricsUploader> uploader, interrupt::RunContext run)
      : metricsHandler_(std::move(metrics)),
        supportBundleHandler_(std::move(support_bundle)),
        metricsUploader_(std::move(uploader)),
        run_(std::move(run)) {}
  // Shows the error, reports the run and, for an internal catalogue error
  // with upload permission, uploads a support bundle; once the run has
  // stopped, nothing more is sent. Null support-bundle collaborators skip the
  // upload with a DEBUG line.
  void handleFatalError(types::MetricInput& input) override;

 private:
  std::shared_ptr<metricsHandler> metricsHandler_;
  std::shared_ptr<supportBundleFilesHandler> supportBundleHandler_;
  std::shared_ptr<metricsUploader> metricsUploader_;
  interrupt::RunContext run_;
};

class analyzeAllMetrics {
 public:
  virtual ~analyzeAllMetrics() = default;
  virtual zarq::base::Error collectAndSaveMetrics(types::MetricInput& input,
                                                  const std::string& folder,
                                                  const std::string& file_name) = 0;
  virtual void reportMetrics(types::MetricInput& input) = 0;
};

class metricsAnalyzeAll final : public analyzeAllMetrics {
 public:
  metricsAnalyzeAll(std::shared_ptr<osutil::FileSystem> fs,
                    std::shared_ptr<q2vCollectMetrics> collect,
                    std::shared_ptr<opsClientCreateMetrics> create)
      : fs_(std::move(fs)),
        q2vCollectMetrics_(std::move(collect)),
        opsClientCreateMetrics_(std::move(create)) {}
  // Writes the run's metric request into folder/file_name (folder 0755, file
  // 0644); nothing when there are no metric tables.
  zarq::base::Error collectAndSaveMetrics(types::MetricInput& input, const std::string& folder,
                                          const std::string& file_name) override;
  void reportMetrics(types::MetricInput& input) override;

 private:
  std::shared_ptr<osutil::FileSystem> fs_;
  std::shared_ptr<q2vCollectMetrics> q2vCollectMetrics_;
  std::shared_ptr<opsClientCreateMetrics> opsClientCreateMetrics_;
};

class errorHandlerIFace {
 public:
  virtual ~errorHandlerIFace() = default;
  // Runs on every way out of a command. `in_flight` is the crash that
  // escaped the command, if any: with an error already recorded the error is
  // handled and the crash rethrown (it goes on to the top-level catch);
  // otherwise the crash is reported as PanicError and the process ends with
  // status 1.
  virtual void handleMetric(types::MetricInput& input, std::exception_ptr in_flight = nullptr) = 0;
  // The metric-file form of analyze-all: saves the metrics into
  // folder/analyze-all.json, then runs handleMetric without the crash, which
  // is rethrown afterwards.
  virtual void handleMetricAnalyzeAll(types::MetricInput& input, const std::string& folder,
                                      std::exception_ptr in_flight = nullptr) = 0;
};

class errorHandlerImpl final : public errorHandlerIFace {
 public:
  errorHandlerImpl(std::shared_ptr<fatalErrorHandler> fatal,
                   std::shared_ptr<metricsHandler> metrics,
                   std::shared_ptr<analyzeAllMetrics> analyze_all, interrupt::RunContext run)
      : fatalErrorHandler_(std::move(fatal)),
        metricsHandler_(std::move(metrics)),
        analyzeAllMetricsHandler_(std::move(analyze_all)),
        run_(std::move(run)) {}
  void handleMetric(types::MetricInput& input, std::exception_ptr in_flight = nullptr) override;
  void handleMetricAnalyzeAll(types::MetricInput& input, const std::string& folder,
                              std::exception_ptr in_flight = nullptr) override;

 private:
  std::shared_ptr<fatalErrorHandler> fatalErrorHandler_;
  std::shared_ptr<metricsHandler> metricsHandler_;
  std::shared_ptr<analyzeAllMetrics> analyzeAllMetricsHandler_;
  interrupt::RunContext run_;
};

// The metric-file helper of analyze-all with the start-up bindings, for `run`.
std::shared_ptr<metricsAnalyzeAll> newAnalyzeAllMetrics(std::shared_ptr<osutil::FileSystem> fs,
                                                        const interrupt::RunContext& run);

// Binds the operations-service client to the cloud profile helper: the
// region and the credentials of the settings' profile come from its session,
// under the context of each send.
void BindCloudProfile();

// A new error handler with the start-up bindings, over `fs`, for `run`.
std::shared_ptr<errorHandlerImpl> newErrHandler(std::shared_ptr<osutil::FileSystem> fs,
                                                const interrupt::RunContext& run);

// What a command's work ended with: its error, or the crash that escaped it.
struct CaughtRun {
  zarq::base::Error err;
  std::exception_ptr crash;
};
// Runs the work, catching a crash; an error it returns is recorded in
// `input` (unless one is there already) as `run` explains it.
CaughtRun RunCatching(const interrupt::RunContext& run, types::MetricInput& input,
                      const std::function<zarq::base::Error()>& work);

// Runs a command's work with the error handler on every way out: an error
// the work returns is recorded in `input` (unless one is there already); an
// exception that escapes it is the crash handleMetric handles. Returns the
// run's outcome: the work's error, or the run's once it has stopped (also
// when the work succeeded).
zarq::base::Error RunWithErrorHandler(const interrupt::RunContext& run, errorHandlerIFace& handler,
                                      types::MetricInput& input,
                                      const std::function<zarq::base::Error()>& work);

// The text of a crash's value ("%v" of it).
std::string PanicValueText(const std::exception_ptr& crash);

// Shows and reports the error of `input` with a fresh fatal-error handler
// for the process's run and ends the process with status 255. For a command
// that cannot be built.
[[noreturn]] void fatalExit(types::MetricInput& input);

// Ends the process with `status` after the console and the log are flushed
// (the spinner stopped, the log synced, closed and rotated) and, after an
// interrupt, the children's process groups have emptied or been killed
// (executil::AwaitStoppedChildren).
[[noreturn]] void ExitProcess(int status);

}  // namespace baxtrel::cmd
