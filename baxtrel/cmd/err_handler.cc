#include "baxtrel/cmd/err_handler.h"

#include <cstdlib>
#include <iostream>

#include "base/strfmt/strfmt.h"
#include "baxtrel/states/states.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/cli_logger.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/term/term.h"

namespace baxtrel::cmd {

// ---------------------------------------------------------------------------
// Stand-ins until metric reporting and support bundles exist

void pendingMetrics::ReportMetrics(types::MetricInput& input) {
  log::Debugf("Metrics reporting is not available in this build; not reporting %v", input.Cmd);
}

std::vector<MetricTable> pendingMetrics::CollectMetrics(types::MetricInput& input) {
  log::Debugf("Metrics collection is not available in this build; no metrics for %v", input.Cmd);
  return {};
}

std::expected<std::string, base::Error> pendingMetricBytes::CreateMetricBytes(
    const std::vector<MetricTable>&, std::optional<std::chrono::system_clock::time_point>) {
  log::Debugf("Metric requests are not available in this build");
  return std::unexpected(base::NewError("metric requests are not available in this build"));
}

// ---------------------------------------------------------------------------
// The handlers

void fatalErrorHandlerImpl::handleFatalError(types::MetricInput& input) {
  // Reporting may replace the application id in the record by its digest.
  const std::string app_id = input.AppId;
  progress::ErrorMessage(input.Err);
  metricsHandler_->ReportMetrics(input);

  auto entry = std::dynamic_pointer_cast<const errors::Err>(input.Err);
  auto conf = states::CurrentInitConf();
  if (entry && !entry->IsValidationError() && conf && conf->UploadPerm &&
      (!supportBundleHandler_ || !metricsUploader_)) {
    log::Debugf("Support bundles are not available in this build; no support bundle uploaded");
  } else if (entry && !entry->IsValidationError() && conf && conf->UploadPerm) {
    progress::StartSpinnerf("Uploading logs and supporting artifacts to Baxtrel support");
    std::vector<ReportLogInput> files =
        supportBundleHandler_->GatherSupportBundleFiles(app_id, input.StartTime, false);
    if (base::Error err = metricsUploader_->UploadSupportBundle(files, "")) {
      progress::ErrorMessage(
          base::Errorf("failed to upload support bundle to Baxtrel support: %v", err));
    } else {
      progress::Donef("Successfully uploaded support bundle to Baxtrel support");
    }
  }
  log::Errorf("Exiting due to fatal error: %v", input.Err);
}

base::Error metricsAnalyzeAll::collectAndSaveMetrics(types::MetricInput& input,
                                                     const std::string& folder,
                                                     const std::string& file_name) {
  std::vector<MetricTable> tables = q2vCollectMetrics_->CollectMetrics(input);
  if (tables.empty()) return nullptr;
  auto bytes = opsClientCreateMetrics_->CreateMetricBytes(tables, input.StartTime);
  if (!bytes) {
    log::Errorf("Failed to create metric json %s due to %v", input.Cmd, bytes.error());
    return bytes.error();
  }
  if (base::Error err = fs_->MkdirAll(folder, 0755)) {
    log::Errorf("failed to create folders %v", folder);
    return err;
  }
  if (base::Error err =
          osutil::ReplaceFile(*fs_, osutil::JoinPath({folder, file_name}), *bytes, 0644)) {
    log::Errorf("failed to write metric json due to: %v", err);
    return err;
  }
  return nullptr;
}

void metricsAnalyzeAll::reportMetrics(types::MetricInput& input) {
  q2vCollectMetrics_->ReportMetrics(input);
}

void errorHandlerImpl::handleMetric(types::MetricInput& input, std::exception_ptr in_flight) {
  if (input.Err) {
    fatalErrorHandler_->handleFatalError(input);
    if (in_flight) std::rethrow_exception(in_flight);
    return;
  }
  if (in_flight) {
    input.Err = errors::PanicError();
    progress::Errorpointf("Execution Failure with ERROR: %v", PanicValueText(in_flight));
    log::DumpStackTrace();
    fatalErrorHandler_->handleFatalError(input);
    ExitProcess(1);
  }
  metricsHandler_->ReportMetrics(input);
}

void errorHandlerImpl::handleMetricAnalyzeAll(types::MetricInput& input, const std::string& folder,
                                              std::exception_ptr in_flight) {
  if (base::Error err =
          analyzeAllMetricsHandler_->collectAndSaveMetrics(input, folder, "analyze-all.json")) {
    log::Errorf("Error saving analyze-all metrics: %v", err);
  }
  // This handleMetric is not the command's own exit handler: it does not see
  // the command's crash, which goes on to the top-level catch.
  handleMetric(input);
  if (in_flight) std::rethrow_exception(in_flight);
}

namespace {

std::shared_ptr<fatalErrorHandlerImpl> newFatalErrHandler(std::shared_ptr<osutil::FileSystem>) {
  // No support-bundle collector or uploader exists yet.
  return std::make_shared<fatalErrorHandlerImpl>(std::make_shared<pendingMetrics>(), nullptr,
                                                 nullptr);
}

}  // namespace

std::shared_ptr<metricsAnalyzeAll> newAnalyzeAllMetrics(std::shared_ptr<osutil::FileSystem> fs) {
  return std::make_shared<metricsAnalyzeAll>(std::move(fs), std::make_shared<pendingMetrics>(),
                                             std::make_shared<pendingMetricBytes>());
}

std::shared_ptr<errorHandlerImpl> newErrHandler(std::shared_ptr<osutil::FileSystem> fs) {
  auto analyze_all = std::make_shared<metricsAnalyzeAll>(fs, std::make_shared<pendingMetrics>(),
                                                         std::make_shared<pendingMetricBytes>());
  return std::make_shared<errorHandlerImpl>(newFatalErrHandler(fs),
                                            std::make_shared<pendingMetrics>(), analyze_all);
}

CaughtRun RunCatching(types::MetricInput& input, const std::function<base::Error()>& work) {
  CaughtRun run;
  try {
    run.err = work();
  } catch (...) {
    run.crash = std::current_exception();
  }
  if (run.err && !input.Err) input.Err = run.err;
  return run;
}

base::Error RunWithErrorHandler(errorHandlerIFace& handler, types::MetricInput& input,
                                const std::function<base::Error()>& work) {
  CaughtRun run = RunCatching(input, work);
  handler.handleMetric(input, run.crash);
  return run.err;
}

std::string PanicValueText(const std::exception_ptr& crash) {
  if (!crash) return "";
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void fatalExit(types::MetricInput& input) {
  newFatalErrHandler(osutil::NewOsFs())->handleFatalError(input);
  ExitProcess(255);
}

void ExitProcess(int status) {
  progress::StopSpinner();
  std::cout.flush();
  log::Flush();
  std::_Exit(status);
}

}  // namespace baxtrel::cmd
