#include "baxtrel/metrics/supportbundle/supportbundle.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "baxtrel/inventory/inventory.h"
#include "baxtrel/metrics/metrics.h"
#include "baxtrel/upgrade/upgrade.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/workspace/workspace.h"

namespace baxtrel::metrics::supportbundle {
namespace {

constexpr const char* kInvalidAppId =
    "Application ID provided was invalid. Uploading logs without application artifacts";
constexpr const char* kService = "baxtrel";

std::string Workspace() {
  auto conf = states::CurrentInitConf();
  return conf ? conf->Ws : "";
}

std::string BaseName(const std::string& path) {
  std::string_view p(path);
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  const size_t at = p.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

bool Exists(osutil::FileSystem& fs, const std::string& path) {
  auto e = fs.Exists(path);
  return e && *e;
}

bool IsDir(osutil::FileSystem& fs, const std::string& path) {
  auto info = fs.Stat(path);
  return info && info->IsDir();
}

std::string SecondsSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

std::string LogName(const ReportLogInput& file) {
  return file.Timestamp + "-support-bundle/" + file.SubDir + BaseName(file.FileName);
}

std::expected<std::vector<std::string>, zarq::base::Error> ListFiles(osutil::FileSystem& fs,
                                                                     const std::string& dir) {
  if (!Exists(fs, dir))
    return std::unexpected(zarq::base::Errorf("directory %s does not exist", dir));
  auto names = osutil::ReadDirNames(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> files;
  for (const auto& name : *names) {
    std::string path = osutil::JoinPath({dir, name});
    if (!IsDir(fs, path)) files.push_back(std::move(path));
  }
  return files;
}

std::expected<std::string, zarq::base::Error> upgradeLogReaderImpl::GetLogDir() {
  return upgrade::GetLogDir();
}

std::map<std::string, std::string>
additionalAppBundleImpl::GatherSupportBundleFilesOfAdditionalApps(const std::string& app_id) {
  std::map<std::string, std::string> out;
  const workspace::WorkspaceHelper ws{Workspace()};
  const workspace::AppPath own = ws.GetAnalysisJson(app_id);
  types::AppUnitInfo unit;
  if (!own || workspace::ParseAnalysisJsonWithFs(*own, unit, *fs_)) return out;
  if (!unit.ContainerParams || !unit.ContainerParams->AdditionalApps) return out;
  for (const auto& id : *unit.ContainerParams->AdditionalApps) {
    // The list is the user's to edit: an id that is not one path element
    // gets no path, so names no file outside the workspace.
    workspace::AppPath path = ws.GetAnalysisJson(id);
    if (!path) {
      log::Debugf("Skipping additional application id %q: not a valid application id", id);
      continue;
    }
    out[id] = std::move(*path);
  }
  return out;
}

supportBundleCollector::supportBundleCollector(
    std::shared_ptr<osutil::FileSystem> fs, std::shared_ptr<upgradeLogReader> upgrade,
    std::shared_ptr<inventory::Inventory> inventory,
    std::shared_ptr<additionalAppBundleReader> additional_apps)
    : fs_(std::move(fs)),
      upgrade_(std::move(upgrade)),
      inventory_(std::move(inventory)),
      additionalApps_(std::move(additional_apps)) {}

std::vector<ReportLogInput> supportBundleCollector::GatherSupportBundleFiles(
    const std::string& app_id, std::optional<std::chrono::system_clock::time_point> start,
    bool with_agent_logs) {
  const workspace::WorkspaceHelper ws{Workspace()};
  log::Debugf("Upload support bundle called for appId \"%v\"", app_id);
  const std::string stamp = SecondsSinceEpoch(start.value_or(std::chrono::system_clock::now()));
  std::vector<ReportLogInput> files;
  auto add = [&](std::string path, std::string sub_dir) {
    files.push_back({std::move(path), stamp, std::move(sub_dir)});
  };
  // The id names folders below: only one that is a single path element
  // does (the workspace's paths of any other are errors).
  const workspace::AppPath app_folder = ws.GetArtifactDirectory(app_id);

  // Tool logs.
  const std::string log_dir = osutil::JoinPath({ws.GetWs(), "log"});
  if (auto logs = ListFiles(*fs_, log_dir); !logs) {
    log::Errorf("Failed to get all files in %s", log_dir);
    log::Infof("Failed to add logs: %v", logs.error());
  } else {
    for (auto& path : *logs) {
      const std::string name = BaseName(path);
      if (name.starts_with("baxtrel.log") || name.starts_with("q2v-translate.log"))
        add(std::move(path), "");
    }
  }

  // What remote servers left.
  const std::string remote = osutil::JoinPath({ws.GetWs(), "remote"});
  if (!Exists(*fs_, remote)) {
    log::Debugf("Skip file upload for remote server");
  } else {
    for (const auto& server : osutil::ReadDirNames(remote).value_or(std::vector<std::string>{})) {
      const std::string server_dir = osutil::JoinPath({remote, server});
      const std::string server_logs = osutil::JoinPath({server_dir, "log"});
      if (Exists(*fs_, server_logs)) {
        for (const auto& name :
             osutil::ReadDirNames(server_logs).value_or(std::vector<std::string>{})) {
          add(osutil::JoinPath({server_logs, name}), "remote/" + server + "/");
        }
      }
      if (app_id.empty()) continue;
      // A remote server's folder is laid out like the workspace.
      const workspace::WorkspaceHelper remote_ws{server_dir};
      const workspace::AppPath remote_app = remote_ws.GetArtifactDirectory(app_id);
      if (!remote_app || !Exists(*fs_, *remote_app)) {
        log::Debugf(kInvalidAppId);
      } else {
        // Its copy of the analysis is taken when there is one, as the
        // artifacts are: a missing file would fail the whole upload.
        const std::string analysis = remote_ws.GetAnalysisJson(app_id).value();
        if (Exists(*fs_, analysis)) add(analysis, "remote/" + server + "/" + app_id + "/");
      }
    }
  }

  // The application's artifacts and its additional applications' analyses.
  if (!app_id.empty()) {
    if (!app_folder || inventory_->VerifyAppId(app_id)) {
      log::Debugf(kInvalidAppId);
    } else {
      const std::string& app_dir = *app_folder;
      const std::string candidates[] = {
          ws.GetAnalysisJson(app_id).value(),
          osutil::JoinPath({ws.GetContainerArtifactDirectory(app_id).value(), "Dockerfile"}),
          osutil::JoinPath({app_dir, "deployment.json"}),
          osutil::JoinPath({app_dir, "PlovoDeployment", "plovo-master.yml"}),
          osutil::JoinPath({app_dir, "tarnu_service.yaml"}),
          osutil::JoinPath({app_dir, "tarnu_deployment.yaml"}),
          osutil::JoinPath({app_dir, "tarnu_ingress.yaml"}),
          osutil::JoinPath({app_dir, "TarnuDeployment", "vendaro-tarnu-entrypoint-new-vpc.yaml"}),
          osutil::JoinPath(
              {app_dir, "TarnuDeployment", "vendaro-tarnu-entrypoint-existing-vpc.yaml"}),
          osutil::JoinPath({app_dir, "TarnuDeployment", "vendaro-tarnu-application-workload.yaml"}),
          osutil::JoinPath({app_dir, "pipeline.json"}),
      };
      for (const auto& path : candidates) {
        if (!Exists(*fs_, path)) continue;
        log::Debugf("Adding %v in files to be uploaded in support bundle", BaseName(path));
        add(path, "");
      }
      for (const auto& [id, path] :
           additionalApps_->GatherSupportBundleFilesOfAdditionalApps(app_id)) {
        if (!Exists(*fs_, path)) continue;
        log::Debugf("Adding %v of %v in files to be uploaded in support bundle", BaseName(path),
                    id);
        add(path, "additional-apps/");
      }
    }
  }

  // Logs of other programs: the agent's when asked for, the upgrade's always.
  auto add_folder = [&](const std::string& dir, const char* failure, const char* sub_dir) {
    auto listed = ListFiles(*fs_, dir);
    if (!listed) {
      log::Infof(failure, listed.error());
      return;
    }
    for (auto& path : *listed) {
      log::Debugf("Adding %v to files to be uploaded in support bundle", path);
      add(std::move(path), sub_dir);
    }
  };
  if (with_agent_logs) add_folder(agentLogDir, "Failed to add PARVO logs: %v", "parvo");
  add_folder(upgrade_->GetLogDir().value_or(""), "Failed to add upgrade logs: %v", "upgrade");
  return files;
}

metricsUpload::metricsUpload(std::shared_ptr<osutil::FileSystem> fs,
                             std::shared_ptr<instanceProfileValidator> profiles,
                             std::shared_ptr<sendLogsAndMetrics> ops, UploadLimits limits)
    : fs_(std::move(fs)), profiles_(std::move(profiles)), ops_(std::move(ops)), limits_(limits) {
  limits_.connections = std::max(limits_.connections, 1);
}

namespace {

// One bundle's uploads: the files still to start and the results so far.
// The sending threads and the waiting caller meet here only.
struct UploadRun {
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;  // the next file to start
  size_t done = 0;  // results in
  zarq::base::Error first_err;
  bool abandoned = false;  // the caller has its answer: start nothing more
};

}  // namespace

zarq::base::Error metricsUpload::UploadSupportBundle(const zarq::Context& parent,
                                                     const std::vector<ReportLogInput>& files,
                                                     const std::string& profile) {
  log::Debugf("Concurrently uploading %v logs", files.size());
  if (parent.Done()) return parent.Err();
  if (files.empty()) return nullptr;
  UploadRun run;
  auto [ctx, cancel] = zarq::WithCancel(parent);
  std::vector<std::thread> workers;
  // However the call ends, nothing of the upload outlives it: the sends
  // still in flight are cancelled (their connections dropped) and every
  // thread is joined before the answer goes back.
  struct Abandon {
    UploadRun& run;
    const zarq::CancelFunc& cancel;
    std::vector<std::thread>& workers;
    ~Abandon() {
      {
        std::lock_guard lock(run.mu);
        run.abandoned = true;
      }
      cancel();
      for (auto& t : workers) t.join();
    }
  } abandon{run, cancel, workers};
  const size_t count = std::min(files.size(), static_cast<size_t>(limits_.connections));
  workers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    workers.emplace_back([this, &run, &files, &profile, ctx = ctx] {
      std::unique_lock lock(run.mu);
      // A failure ends the bundle: no thread starts another file after it,
      // even before the caller has woken to its answer.
      while (!run.abandoned && !run.first_err && !ctx.Done() && run.next < files.size()) {
        const ReportLogInput& file = files[run.next++];
        lock.unlock();
        zarq::base::Error err = ReportLog(file, profile, ctx);
        lock.lock();
        ++run.done;
        // A send cut short by the cancellation is neither a failure nor a
        // success of its file: the bundle's answer is already decided.
        if (err && !run.first_err && !run.abandoned) run.first_err = std::move(err);
        run.cv.notify_all();
      }
      // Also when it stops for the caller's cancellation with files left:
      // the caller then wakes to its context.
      run.cv.notify_all();
    });
  }
  // No limit of its own: every send is bounded by the telemetry client's
  // limits, and the first failure (a file that timed out everywhere) ends
  // the wait, so a dead service holds it for one file's attempts.
  // The caller's context ends it too: a cancelled send returns at once, and
  // every sending thread wakes the caller when it has stopped.
  std::unique_lock lock(run.mu);
  run.cv.wait(lock, [&] { return parent.Done() || run.first_err || run.done == files.size(); });
  if (parent.Done()) return parent.Err();
  return run.first_err;
}

zarq::base::Error metricsUpload::ReportLog(const ReportLogInput& file, const std::string& profile,
                                           const zarq::Context& ctx) {
  log::Debugf("Report log called {FileName:%s Timestamp:%s SubDir:%s}", file.FileName,
              file.Timestamp, file.SubDir);
  if (!Exists(*fs_, file.FileName)) {
    return log::NewErrorf("failed to send log %s because it doesn't exist", file.FileName);
  }
  const std::string name = LogName(file);
  std::string chosen = profile;
  if (chosen.empty()) {
    if (auto conf = states::CurrentInitConf()) chosen = conf->ZARQProfile;
  }
  if (chosen.empty() && !profiles_->IsInstanceProfileConfigured(ctx)) {
    return log::NewErrorf("Failed to send log %s due to no profile set yet", file.FileName);
  }
  if (zarq::base::Error err = profiles_->ValidateProfile(ctx, chosen)) return err;
  log::Debugf("Using profile %s", chosen);
  auto data = fs_->ReadFile(file.FileName);
  if (!data) {
    zarq::base::Error err =
        zarq::base::Errorf("Failed to send log %s, %w", file.FileName, data.error());
    log::Errorf("%v", err);
    return err;
  }
  return ops_->SendLogData(ctx, kService, chosen, name, *data);
}

}  // namespace baxtrel::metrics::supportbundle
