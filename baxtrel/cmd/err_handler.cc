#include "baxtrel/cmd/err_handler.h"

#include <cstdlib>
#include <iostream>

#include "baxtrel/cmd/root.h"
#include "baxtrel/extract/extract_all.h"
#include "baxtrel/inventory/inventory.h"
#include "baxtrel/metrics/metrics.h"
#include "baxtrel/metrics/supportbundle/supportbundle.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/executil/executil.h"
#include "baxtrel/utils/interrupt/interrupt.h"
#include "baxtrel/utils/log/cli_logger.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/opsclient/opsclient.h"
#include "baxtrel/utils/osutil/osutil.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/term/term.h"
#include "baxtrel/utils/zarqutils/zarqprofile/zarqprofile.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/session/session.h"

namespace baxtrel::cmd {

namespace supportbundle = metrics::supportbundle;

// ---------------------------------------------------------------------------
// Metric reporting over the metrics package

namespace {

// The metrics of a run, sent under its context: an interrupt stops a send in
// flight and starts none. Once the run has stopped, a record goes to the
// local metric files only (a file is no send).
class runMetrics final : public metricsHandler, public q2vCollectMetrics {
 public:
  runMetrics(std::shared_ptr<metrics::metricsHandler> h, interrupt::RunContext run)
      : h_(std::move(h)), run_(std::move(run)) {}
  void ReportMetrics(types::MetricInput& input) override {
    if (run_.Stopped()) {
      h_->SaveMetrics(run_.LocalContext(), input);
    } else {
      h_->ReportMetrics(run_.Context(), input);
    }
  }
  std::vector<MetricTable> CollectMetrics(types::MetricInput& input) override {
    return h_->CollectMetrics(input);
  }

 private:
  std::shared_ptr<metrics::metricsHandler> h_;
  interrupt::RunContext run_;
};

// The body of a metric file: made on this machine, so also once the run
// has stopped.
class runMetricBytes final : public opsClientCreateMetrics {
 public:
  explicit runMetricBytes(interrupt::RunContext run) : run_(std::move(run)) {}
  std::expected<std::string, zarq::base::Error> CreateMetricBytes(
      const std::vector<MetricTable>& tables,
      std::optional<std::chrono::system_clock::time_point> start) override {
    auto body = opsclient::CreateMetricBytes(run_.LocalContext(), tables,
                                             start.value_or(std::chrono::system_clock::now()));
    if (!body) return std::unexpected(body.error());
    return **body;
  }

 private:
  interrupt::RunContext run_;
};

std::shared_ptr<runMetrics> newRunMetrics(std::shared_ptr<osutil::FileSystem> fs,
                                          const interrupt::RunContext& run) {
  metrics::Sources sources;
  sources.options = [] {
    const Options& o = GlobalOptions();
    return metrics::RunOptions{.client_id = o.client_id,
                               .override_config = o.override_config,
                               .output = o.output,
                               .separate_files = o.separate_files};
  };
  sources.extract_all_counters = [] {
    const extract::ExtractAllCounts& c = extract::RunCounters();
    return metrics::ExtractAllCounters{.total = c.extracted,
                                       .succeeded = c.succeeded,
                                       .failed = c.failed,
                                       .internal_errors = c.internal_errors,
                                       .skipped = c.skipped};
  };
  sources.attached_instance_profile = [](const zarq::Context& ctx) {
    zarqutils::zarqprofile::profileHelper helper;
    return helper.GetInstanceProfileAttachedToInstance(ctx);
  };
  return std::make_shared<runMetrics>(
      std::make_shared<metrics::metricsHandler>(
          std::move(fs), std::make_shared<metrics::metricsImpl>(std::make_shared<osutil::util>()),
          std::make_shared<metrics::opsClient>(), std::make_shared<osutil::osHelperImpl>(),
          std::move(sources)),
      run);
}

// The operations-service client's view of the profile helper.
class opsProfileHelper final : public opsclient::ZarqProfileHelper {
 public:
  std::expected<std::string, zarq::base::Error> GetRegion(const zarq::Context& ctx,
                                                          const std::string& profile) override {
    return helper_.GetRegion(ctx, profile);
  }

 private:
  zarqutils::zarqprofile::profileHelper helper_;
};

// ---------------------------------------------------------------------------
// Support bundles over the support-bundle package

class bundleFiles final : public supportBundleFilesHandler {
 public:
  explicit bundleFiles(std::shared_ptr<osutil::FileSystem> fs)
      : collector_(fs, std::make_shared<supportbundle::upgradeLogReaderImpl>(),
                   inventory::InventoryImpl::New(),
                   std::make_shared<supportbundle::additionalAppBundleImpl>(fs)) {}
  std::vector<ReportLogInput> GatherSupportBundleFiles(
      const std::string& app_id, std::optional<std::chrono::system_clock::time_point> start,
      bool with_agent_logs) override {
    return collector_.GatherSupportBundleFiles(app_id, start, with_agent_logs);
  }

 private:
  supportbundle::supportBundleCollector collector_;
};

// The upload under the run's context: an interrupt cancels it.
class bundleUpload final : public metricsUploader {
 public:
  bundleUpload(std::shared_ptr<supportbundle::metricsUpload> upload, interrupt::RunContext run)
      : upload_(std::move(upload)), run_(std::move(run)) {}
  zarq::base::Error UploadSupportBundle(const std::vector<ReportLogInput>& files,
                                        const std::string& profile) override {
    return upload_->UploadSupportBundle(run_.Context(), files, profile);
  }

 private:
  std::shared_ptr<supportbundle::metricsUpload> upload_;
  interrupt::RunContext run_;
};

// The profile checks of an upload, by a profile helper of its own (the
// upload threads share it; it is safe for that).
class bundleProfiles final : public supportbundle::instanceProfileValidator {
 public:
  bool IsInstanceProfileConfigured(const zarq::Context& ctx) override {
    return helper_.IsInstanceProfileConfigured(ctx);
  }
  zarq::base::Error ValidateProfile(const zarq::Context& ctx, const std::string& profile) override {
    return helper_.ValidateProfile(ctx, profile);
  }

 private:
  zarqutils::zarqprofile::profileHelper helper_;
};

std::shared_ptr<bundleUpload> newBundleUpload(std::shared_ptr<osutil::FileSystem> fs,
                                              const interrupt::RunContext& run) {
  return std::make_shared<bundleUpload>(std::make_shared<supportbundle::metricsUpload>(
                                            std::move(fs), std::make_shared<bundleProfiles>(),
                                            std::make_shared<metrics::opsClient>()),
                                        run);
}

}  // namespace

void BindCloudProfile() {
  opsclient::Bindings b = opsclient::CurrentBindings();
  b.profile_helper = std::make_shared<opsProfileHelper>();
  b.credentials = [](const zarq::Context& ctx, const std::string& profile)
      -> std::expected<std::shared_ptr<zarq::credentials::Credentials>, zarq::base::Error> {
    zarqutils::zarqprofile::profileHelper helper;
    auto s = helper.CreateSess(ctx, profile);
    if (!s) return std::unexpected(s.error());
    return (*s)->Config->Credentials;
  };
  opsclient::SetBindings(std::move(b));
}

// ---------------------------------------------------------------------------
// The handlers

void fatalErrorHandlerImpl::handleFatalError(types::MetricInput& input) {
  // Reporting may replace the application id in the record by its digest.
  const std::string app_id = input.AppId;
  progress::ErrorMessage(input.Err);
  if (run_.Stopped()) {
    // An interrupted run stops: its record goes to the local metric files,
    // nothing more to the cloud.
    log::Infof("The run was interrupted: no metrics and no support bundle are sent");
    metricsHandler_->ReportMetrics(input);
    log::Errorf("Exiting due to fatal error: %v", input.Err.error());
    return;
  }
  metricsHandler_->ReportMetrics(input);

  auto entry = std::dynamic_pointer_cast<const errors::Err>(input.Err.error());
  auto conf = states::CurrentInitConf();
  if (run_.Stopped()) {
    // Interrupted while the metrics were sent: no bundle is started.
    log::Infof("The run was interrupted: no support bundle is sent");
  } else if (entry && !entry->IsValidationError() && conf && conf->UploadPerm &&
             (!supportBundleHandler_ || !metricsUploader_)) {
    log::Debugf("No support-bundle collector is bound; no support bundle uploaded");
  } else if (entry && !entry->IsValidationError() && conf && conf->UploadPerm) {
    progress::StartSpinnerf("Uploading logs and supporting artifacts to Baxtrel support");
    std::vector<ReportLogInput> files =
        supportBundleHandler_->GatherSupportBundleFiles(app_id, input.StartTime, false);
    if (zarq::base::Error err = metricsUploader_->UploadSupportBundle(files, "")) {
      // Cancelled by an interrupt: the interrupt is why it did not arrive.
      zarq::base::Error failed = zarq::base::Errorf(
          "failed to upload support bundle to Baxtrel support: %v", run_.Explain(err).error());
      // The display shows no text of an error outside the catalogue: the
      // log keeps why the bundle did not arrive.
      log::Errorf("%v", failed);
      progress::ErrorMessage(failed);
    } else {
      progress::Donef("Successfully uploaded support bundle to Baxtrel support");
    }
  }
  log::Errorf("Exiting due to fatal error: %v", input.Err.error());
}

zarq::base::Error metricsAnalyzeAll::collectAndSaveMetrics(types::MetricInput& input,
                                                           const std::string& folder,
                                                           const std::string& file_name) {
  std::vector<MetricTable> tables = q2vCollectMetrics_->CollectMetrics(input);
  if (tables.empty()) return nullptr;
  auto bytes = opsClientCreateMetrics_->CreateMetricBytes(tables, input.StartTime);
  if (!bytes) {
    log::Errorf("Failed to create metric json %s due to %v", input.Cmd, bytes.error());
    return bytes.error();
  }
  if (zarq::base::Error err = fs_->MkdirAll(folder, 0755)) {
    log::Errorf("failed to create folders %v", folder);
    return err;
  }
  if (zarq::base::Error err =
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
  // Reporting replaces the application id by its digest: the record as it
  // came, for the interrupt's record below.
  types::MetricInput record = input;
  const bool stopped = run_.Stopped();
  // Interrupted while the run was reported: it ends as interrupted, and its
  // last record in the local metric files says so.
  auto record_interrupt = [&] {
    if (stopped || !run_.Stopped()) return;
    record.Err = run_.Explain(nullptr);
    metricsHandler_->ReportMetrics(record);
  };
  if (input.Err) {
    fatalErrorHandler_->handleFatalError(input);
    record_interrupt();
    if (in_flight) std::rethrow_exception(in_flight);
    return;
  }
  if (in_flight) {
    input.Err = run_.Explain(errors::PanicError());
    progress::Errorpointf("Execution Failure with ERROR: %v", PanicValueText(in_flight));
    log::DumpStackTrace();
    fatalErrorHandler_->handleFatalError(input);
    ExitProcess(1);
  }
  if (stopped) {
    // Stopped after its work succeeded: the run ends as interrupted, and its
    // record (local only) says so.
    log::Infof("The run was interrupted: no metrics are sent");
    input.Err = run_.Explain(nullptr);
  }
  metricsHandler_->ReportMetrics(input);
  record_interrupt();
}

void errorHandlerImpl::handleMetricAnalyzeAll(types::MetricInput& input, const std::string& folder,
                                              std::exception_ptr in_flight) {
  if (zarq::base::Error err =
          analyzeAllMetricsHandler_->collectAndSaveMetrics(input, folder, "analyze-all.json")) {
    log::Errorf("Error saving analyze-all metrics: %v", err);
  }
  // This handleMetric is not the command's own exit handler: it does not see
  // the command's crash, which goes on to the top-level catch.
  handleMetric(input);
  if (in_flight) std::rethrow_exception(in_flight);
}

namespace {

std::shared_ptr<fatalErrorHandlerImpl> newFatalErrHandler(std::shared_ptr<osutil::FileSystem> fs,
                                                          const interrupt::RunContext& run) {
  return std::make_shared<fatalErrorHandlerImpl>(
      newRunMetrics(fs, run), std::make_shared<bundleFiles>(fs), newBundleUpload(fs, run), run);
}

}  // namespace

std::shared_ptr<metricsAnalyzeAll> newAnalyzeAllMetrics(std::shared_ptr<osutil::FileSystem> fs,
                                                        const interrupt::RunContext& run) {
  auto collect = newRunMetrics(fs, run);
  return std::make_shared<metricsAnalyzeAll>(std::move(fs), std::move(collect),
                                             std::make_shared<runMetricBytes>(run));
}

std::shared_ptr<errorHandlerImpl> newErrHandler(std::shared_ptr<osutil::FileSystem> fs,
                                                const interrupt::RunContext& run) {
  auto analyze_all = newAnalyzeAllMetrics(fs, run);
  return std::make_shared<errorHandlerImpl>(newFatalErrHandler(fs, run), newRunMetrics(fs, run),
                                            analyze_all, run);
}

CaughtRun RunCatching(const interrupt::RunContext& run, types::MetricInput& input,
                      const std::function<zarq::base::Error()>& work) {
  CaughtRun caught;
  try {
    caught.err = work();
  } catch (...) {
    caught.crash = std::current_exception();
  }
  if (caught.err && !input.Err) input.Err = run.Explain(caught.err);
  return caught;
}

zarq::base::Error RunWithErrorHandler(const interrupt::RunContext& run, errorHandlerIFace& handler,
                                      types::MetricInput& input,
                                      const std::function<zarq::base::Error()>& work) {
  CaughtRun caught = RunCatching(run, input, work);
  handler.handleMetric(input, caught.crash);
  // Interrupted while the run was reported: it ends as interrupted, also
  // when its work had succeeded.
  return run.Explain(caught.err);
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
  newFatalErrHandler(osutil::NewOsFs(), ProcessRun())->handleFatalError(input);
  ExitProcess(255);
}

void ExitProcess(int status) {
  // After an interrupt, what the children started must not outlive the run.
  executil::AwaitStoppedChildren();
  progress::StopSpinner();
  std::cout.flush();
  log::Flush();
  std::_Exit(status);
}

}  // namespace baxtrel::cmd
