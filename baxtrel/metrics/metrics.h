// Usage metrics of a command run: the run, error and feature metric maps of
// a MetricInput, and their report to the operations service (or to the
// metric files of the workspace).
//
// Collecting and reporting never fail the command: problems are logged and
// the metrics left out.
//
// Thread-safety: ReportMetrics and CollectMetrics run on the main thread,
// one at a time; they read the process-wide records of the command layer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baxtrel/utils/types/types.h"
#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace baxtrel::osutil {
class FileSystem;
class OsHelper;
class OsUtil;
}  // namespace baxtrel::osutil

namespace baxtrel::metrics {

using MetricMap = std::map<std::string, std::string>;

// The option values of the run that the metrics read.
struct RunOptions {
  std::string client_id = "baxtrel";  // --client-id
  std::string override_config;        // --override-config
  std::string output;                 // --output
  bool separate_files = false;        // --separate-files
};

// The batch counters of extract-all.
struct ExtractAllCounters {
  int total = 0;
  int succeeded = 0;
  int failed = 0;
  int internal_errors = 0;
  int skipped = 0;
};

// The system-specific part of the run map.
class osSpecificMetrics {
 public:
  virtual ~osSpecificMetrics() = default;
  virtual MetricMap collectOSSpecificRunMetrics(const types::MetricInput& input) = 0;
};

// Host facts (host_os, host_osversion) and the inventory counts.
class metricsImpl final : public osSpecificMetrics {
 public:
  explicit metricsImpl(std::shared_ptr<osutil::OsUtil> host_info)
      : hostInfo(std::move(host_info)) {}
  MetricMap collectOSSpecificRunMetrics(const types::MetricInput& input) override;

 private:
  std::shared_ptr<osutil::OsUtil> hostInfo;
};

// The telemetry client as the metrics and support bundles see it.
class sendLogsAndMetrics {
 public:
  virtual ~sendLogsAndMetrics() = default;
  // Sends one log file; abandoned (its connection dropped, nothing more
  // tried) when `ctx` is done.
  virtual zarq::base::Error SendLogData(const zarq::Context& ctx, const std::string& service_name,
                                        const std::string& profile, const std::string& log_name,
                                        const std::string& data) = 0;
  // Sends a metrics body; abandoned when `ctx` is done (no further endpoint
  // is tried).
  virtual zarq::base::Error SendMetricData(const zarq::Context& ctx,
                                           std::shared_ptr<const std::string> body,
                                           const std::string& profile) = 0;
  // Sends a body built earlier, unchanged, the same way.
  virtual zarq::base::Error SendPregeneratedMetrics(const zarq::Context& ctx,
                                                    const std::string& body,
                                                    const std::string& profile) = 0;
};

// Forwards to the operations-service client.
class opsClient final : public sendLogsAndMetrics {
 public:
  zarq::base::Error SendLogData(const zarq::Context& ctx, const std::string& service_name,
                                const std::string& profile, const std::string& log_name,
                                const std::string& data) override;
  zarq::base::Error SendMetricData(const zarq::Context& ctx,
                                   std::shared_ptr<const std::string> body,
                                   const std::string& profile) override;
  zarq::base::Error SendPregeneratedMetrics(const zarq::Context& ctx, const std::string& body,
                                            const std::string& profile) override;
};

// What the handler reads of the rest of the program; the command layer
// binds the option values, the extract-all counters and the instance-profile
// probe (empty functions read as defaults, zero counters and no profile).
struct Sources {
  std::function<RunOptions()> options;
  std::function<ExtractAllCounters()> extract_all_counters;
  // The name of the instance profile attached to the machine, "" for none,
  // asked under the report's context.
  std::function<std::string(const zarq::Context&)> attached_instance_profile;
  // The body builder (the operations-service client's by default), under
  // the report's context.
  std::function<std::expected<std::shared_ptr<const std::string>, zarq::base::Error>(
      const zarq::Context&, const std::vector<MetricMap>&, std::chrono::system_clock::time_point)>
      create_metric_bytes;
};

class metricsHandler {
 public:
  metricsHandler(std::shared_ptr<osutil::FileSystem> fs, std::shared_ptr<osSpecificMetrics> metrics,
                 std::shared_ptr<sendLogsAndMetrics> ops, std::shared_ptr<osutil::OsHelper> os,
                 Sources sources);

  // The run map, then the error map when there is one, then the feature map
  // when it holds a feature. Replaces the record's AppId by its digest.
  std::vector<MetricMap> CollectMetrics(types::MetricInput& input);
  // Collects, builds the body, and sends it or writes the metric files.
  // Everything that waits on the outside is done under `ctx` (the profile
  // probe, the body's token, the send): no send starts once it is done, and
  // one in flight is abandoned then (fail-over and legacy endpoints
  // included).
  void ReportMetrics(const zarq::Context& ctx, types::MetricInput& input);
  // ReportMetrics without the send, for a run that an interrupt stopped:
  // the metric files the settings and METRICS_LOG ask for are written (a
  // local file is no send), nothing goes to the operations service. `ctx`
  // is for the body's token (the program's digest), read on this machine.
  void SaveMetrics(const zarq::Context& ctx, types::MetricInput& input);

 private:
  void Report(const zarq::Context& ctx, types::MetricInput& input, bool send);
  MetricMap collectRunMetrics(const types::MetricInput& input);
  MetricMap collectFeatureMetrics(const types::MetricInput& input);

  std::shared_ptr<osutil::FileSystem> fs_;
  std::shared_ptr<osSpecificMetrics> metrics_;
  std::shared_ptr<sendLogsAndMetrics> ops_;
  std::shared_ptr<osutil::OsHelper> os_;
  Sources sources_;
};

// The common part of the run map.
MetricMap GenRunMetrics(const types::MetricInput& input, const std::string& service_name,
                        const RunOptions& options);
// The error map of a failed run; nothing on success.
std::optional<MetricMap> CollectErrorMetrics(const types::MetricInput& input);
// The feature entries that come from the current analysis.
MetricMap collectOsSpecificFeatureMetrics(const types::MetricInput& input);
// The trimmed content of <program folder>/../resources/build.manifest.sha256.
std::expected<std::string, zarq::base::Error> determineBuildHash(osutil::OsHelper& os,
                                                                 osutil::FileSystem& fs);
// The first 10 characters of the URL-safe base64 SHA-256 of the id.
std::expected<std::string, zarq::base::Error> hashId(std::string_view id);

}  // namespace baxtrel::metrics
