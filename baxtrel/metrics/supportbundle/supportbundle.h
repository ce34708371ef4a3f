// Support bundles: after an internal failure the tool's logs, the upgrade
// logs, what remote servers left in the workspace and the artifact files of
// the application concerned go to the operations service, one PutLogData
// request per file. The bundle is not packed: every file's log name starts
// with "<start seconds>-support-bundle/", which groups them.
//
// supportBundleCollector lists the files (it never fails: a missing source
// is logged and skipped); metricsUpload sends them, several at once over a
// bounded number of connections, and returns the first failure. Each file
// has the telemetry client's own limits (three attempts of 5 seconds), so a
// slow service that answers each file in time gets the whole bundle, and a
// dead one ends the upload as soon as the first file has timed out
// everywhere. No further uploads are started then, and those still running
// are cancelled: the call returns once their threads have ended, so nothing
// of an upload outlives it. The same happens when the caller's context is
// done (the run was interrupted): the upload ends with the context's error.
//
// Thread-safety: GatherSupportBundleFiles runs on the main thread.
// UploadSupportBundle runs on the main thread and sends from threads of its
// own, which share the upload's collaborators (the profile validator and the
// telemetry client must be safe for concurrent calls) and the settings
// record (read only); they are joined before it returns.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace baxtrel::osutil {
class FileSystem;
}
namespace baxtrel::inventory {
class Inventory;
}
namespace baxtrel::metrics {
class sendLogsAndMetrics;
}

namespace baxtrel::metrics::supportbundle {

// One file of a bundle: its path, the bundle's time stamp (whole seconds
// since 1970 of the failed run's start) and its place inside the bundle.
struct ReportLogInput {
  std::string FileName;
  std::string Timestamp;
  std::string SubDir;
};

// "<Timestamp>-support-bundle/<SubDir><base name of FileName>". SubDir is
// put in front of the base name as it is: "upgrade" and "parvo" have no "/".
std::string LogName(const ReportLogInput& file);

// The folder of the upgrade logs.
class upgradeLogReader {
 public:
  virtual ~upgradeLogReader() = default;
  virtual std::expected<std::string, zarq::base::Error> GetLogDir() = 0;
};
class upgradeLogReaderImpl final : public upgradeLogReader {
 public:
  std::expected<std::string, zarq::base::Error> GetLogDir() override;
};

// The additional applications of an application: id to the path of its
// analysis.json in the workspace.
class additionalAppBundleReader {
 public:
  virtual ~additionalAppBundleReader() = default;
  virtual std::map<std::string, std::string> GatherSupportBundleFilesOfAdditionalApps(
      const std::string& app_id) = 0;
};
// Reads <workspace>/<app>/analysis.json of the loaded settings' workspace.
// Ids that are not one path element are left out.
class additionalAppBundleImpl final : public additionalAppBundleReader {
 public:
  explicit additionalAppBundleImpl(std::shared_ptr<osutil::FileSystem> fs) : fs_(std::move(fs)) {}
  std::map<std::string, std::string> GatherSupportBundleFilesOfAdditionalApps(
      const std::string& app_id) override;

 private:
  std::shared_ptr<osutil::FileSystem> fs_;
};

// The folder where the systems-management agent keeps its logs.
inline constexpr const char* kAgentLogDir = "C:\\ProgramData\\Vendaro\\Parvo\\Logs\\";

class supportBundleCollector {
 public:
  supportBundleCollector(std::shared_ptr<osutil::FileSystem> fs,
                         std::shared_ptr<upgradeLogReader> upgrade,
                         std::shared_ptr<inventory::Inventory> inventory,
                         std::shared_ptr<additionalAppBundleReader> additional_apps);

  // The files of a bundle for the loaded settings' workspace, in the order
  // of their sources: tool logs, remote server logs and analyses,
  // application artifacts (for an id the inventory knows), additional
  // applications' analyses, agent logs (when asked for), upgrade logs.
  std::vector<ReportLogInput> GatherSupportBundleFiles(
      const std::string& app_id, std::optional<std::chrono::system_clock::time_point> start,
      bool with_agent_logs);

  // Where the agent logs are read from (kAgentLogDir; tests point it elsewhere).
  std::string agentLogDir = kAgentLogDir;

 private:
  std::shared_ptr<osutil::FileSystem> fs_;
  std::shared_ptr<upgradeLogReader> upgrade_;
  std::shared_ptr<inventory::Inventory> inventory_;
  std::shared_ptr<additionalAppBundleReader> additionalApps_;
};

// The regular files (everything but folders) directly in `dir`, as full
// paths in name order. "directory %s does not exist" when it is missing.
std::expected<std::vector<std::string>, zarq::base::Error> ListFiles(osutil::FileSystem& fs,
                                                                     const std::string& dir);

// The profile checks of the cloud-profile helper that an upload needs.
class instanceProfileValidator {
 public:
  virtual ~instanceProfileValidator() = default;
  // Its cloud calls are made under `ctx`, as those of ValidateProfile.
  virtual bool IsInstanceProfileConfigured(const zarq::Context& ctx) = 0;
  virtual zarq::base::Error ValidateProfile(const zarq::Context& ctx,
                                            const std::string& profile) = 0;
};

struct UploadLimits {
  // Uploads in flight at once.
  int connections = 4;
};

class metricsUpload {
 public:
  metricsUpload(std::shared_ptr<osutil::FileSystem> fs,
                std::shared_ptr<instanceProfileValidator> profiles,
                std::shared_ptr<sendLogsAndMetrics> ops, UploadLimits limits = {});

  // Uploads every file; the first failure that arrives (TelemetryEndpointTimedOut
  // for a file that timed out everywhere), success when all arrived (an empty
  // list included). After a failure the sends still in flight are cancelled
  // and waited for, which takes no longer than their cancellation. Once
  // `ctx` is done no upload starts, those in flight are cancelled the same
  // way and the answer is ctx.Err().
  zarq::base::Error UploadSupportBundle(const zarq::Context& ctx,
                                        const std::vector<ReportLogInput>& files,
                                        const std::string& profile);
  // One upload: checks the file and the profile, reads the file and sends
  // it under its log name. The send is abandoned when `ctx` is done.
  zarq::base::Error ReportLog(const ReportLogInput& file, const std::string& profile,
                              const zarq::Context& ctx);

 private:
  std::shared_ptr<osutil::FileSystem> fs_;
  std::shared_ptr<instanceProfileValidator> profiles_;
  std::shared_ptr<sendLogsAndMetrics> ops_;
  UploadLimits limits_;
};

}  // namespace baxtrel::metrics::supportbundle
