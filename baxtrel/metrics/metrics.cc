/*
 * Turns the record of one command run into up to three flat text maps (run, error, feature), packs
 * them into a JSON body and sends it or writes it to the workspace. ReportMetrics and SaveMetrics
 * both go through Report, which calls CollectMetrics and then the body builder from the Sources.
 * CollectMetrics first swaps the application id for its digest, because the metric names built
 * later carry it. The maps read process-wide state such as the settings, the loaded inventory, the
 * current analysis and the batch counters. Failures are logged here and not returned to the
 * command.
 */
#include "baxtrel/metrics/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "baxtrel/analyze/analyze.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/opsclient/opsclient.h"
#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/osutil/osutil.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/version/version.h"
#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/base/strings/strings.h"
#include "zarqsdk/zarq/crypto/digest.h"

namespace baxtrel::metrics {
namespace {

constexpr const char* kService = "baxtrel";
constexpr const char* kBuildHashFile = "build.manifest.sha256";

// "<cmd><infix>" or "<cmd><infix>-<digest>" for a run of one application.
std::string MetricName(const types::MetricInput& in, std::string_view infix) {
  std::string name = in.Cmd + std::string(infix);
  // The id has to be the digest already; CollectMetrics puts it there first. Cmd "analyze" with
  // digest D and infix "-run" gives "analyze-run-D".
  if (!in.AppId.empty()) name += "-" + in.AppId;
  return name;
}

// Appends one line to a file, creating it with 0644.
zarq::base::Error AppendLine(const std::string& path, std::string_view text, bool* opened) {
  // O_APPEND puts each write at the current end of the file, even when another process appends
  // too; the mode is still narrowed by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  *opened = fd >= 0;
  if (fd < 0) return std::make_shared<osutil::PathError>("open", path, errno);
  std::string line(text);
  line += '\n';
  zarq::base::Error err;
  // write may take only part of the line: after 40 of 100 bytes the next round offers the
  // remaining 60. EINTR repeats the same part, while a result of 0 ends the loop as an error so
  // that it cannot spin.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = std::make_shared<osutil::PathError>("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Once opened, the descriptor is closed even after a failed write, and that earlier error takes
  // precedence over one from close.
  if (::close(fd) != 0 && !err) err = std::make_shared<osutil::PathError>("close", path, errno);
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// The telemetry client

zarq::base::Error opsClient::SendLogData(const zarq::Context& ctx, const std::string& service_name,
                                         const std::string& profile, const std::string& log_name,
                                         const std::string& data) {
  return opsclient::SendLogData(ctx, service_name, profile, log_name, data);
}
zarq::base::Error opsClient::SendMetricData(const zarq::Context& ctx,
                                            std::shared_ptr<const std::string> body,
                                            const std::string& profile) {
  return opsclient::SendMetricData(ctx, std::move(body), profile);
}
zarq::base::Error opsClient::SendPregeneratedMetrics(const zarq::Context& ctx,
                                                     const std::string& body,
                                                     const std::string& profile) {
  // The client takes the body with shared ownership, so the caller's text is copied into an object
  // of its own.
  return opsclient::SendMetricData(ctx, std::make_shared<const std::string>(body), profile);
}

// ---------------------------------------------------------------------------
// Collection

std::expected<std::string, zarq::base::Error> hashId(std::string_view id) {
  // The 32 digest bytes give 44 base64 characters, of which the last is padding; the first 10
  // carry 60 bits and never reach it.
  std::string text =
      zarq::base::encoding::Base64Encode(zarq::crypto::AsText(zarq::crypto::Sha256(id)));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text.substr(0, 10);
}

MetricMap GenRunMetrics(const types::MetricInput& in, const std::string& service_name,
                        const RunOptions& options) {
  MetricMap m;
  m["cli_version"] = std::string(version::kCliVersion);
  m["metricName"] = MetricName(in, "-run");
  if (!in.RequestId.empty()) m["request_id"] = in.RequestId;
  m["client-id"] = options.client_id;
  m["serviceName"] = service_name;
  m["cmd"] = in.Cmd;
  if (!in.Message.empty()) m["message"] = in.Message;
  m["status"] = in.Err ? "Failed" : "Success";
  // Up to three levels describe the failure: the type, the catalogue entry's name and its
  // sub-error. A catalogue entry without a sub-error adds no error_message; an error of another
  // kind is recorded as "UnnamedError" with its full text.
  if (in.Err) {
    m["error_type"] = in.Err.Type();
    if (auto entry = std::dynamic_pointer_cast<const errors::Err>(in.Err.error())) {
      m["error_sub_type"] = entry->Name();
      if (const auto& sub = entry->SubError()) {
        m["error_sub_type2"] = sub->Name();
        m["error_message"] = sub->Error();
      }
    } else {
      m["error_sub_type"] = "UnnamedError";
      m["error_message"] = in.Err.Text();
    }
  }
  // Whole milliseconds of wall-clock time: 1.5 s gives "1500". A clock set back during the run can
  // give a negative number.
  if (in.StartTime) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now() - *in.StartTime);
    m["duration"] = std::to_string(ms.count());
  }
  return m;
}

std::optional<MetricMap> CollectErrorMetrics(const types::MetricInput& in) {
  if (!in.Err) return std::nullopt;
  MetricMap m;
  m["serviceName"] = kService;
  m["metricName"] = MetricName(in, "-error");
  auto entry = std::dynamic_pointer_cast<const errors::Err>(in.Err.error());
  const std::string type = in.Err.Type();
  // For Cmd "init" and type T the two entries are "init-error" = T and "init-T" = the catalogue
  // entry's name.
  m[in.Cmd + "-error"] = type;
  m[in.Cmd + "-" + type] = entry ? entry->Name() : "UnnamedError";
  return m;
}

MetricMap metricsImpl::collectOSSpecificRunMetrics(const types::MetricInput&) {
  MetricMap m;
  if (const auto& inventory = states::LoadedInventory()) {
    int iis = 0, services = 0;
    for (const auto& [_, info] : *inventory) {
      if (info.AppType == "IIS") ++iis;
      if (info.AppType == "Service") ++services;
    }
    if (iis > 0) m["num_inventoried_iis_sites"] = std::to_string(iis);
    if (services > 0) m["num_inventoried_services"] = std::to_string(services);
  }
  // Both the source of host facts and its answer may be missing; the host keys are then left out.
  if (hostInfo) {
    if (auto facts = hostInfo->GetMetricHostInfo()) {
      m["host_os"] = facts->HostOs;
      m["host_osversion"] = facts->HostOsVersion;
    }
  }
  return m;
}

std::expected<std::string, zarq::base::Error> determineBuildHash(osutil::OsHelper& os,
                                                                 osutil::FileSystem& fs) {
  auto dir = osutil::GetExecutableDir(os);
  if (!dir)
    return std::unexpected(zarq::base::Errorf("err determining executable dir: %w", dir.error()));
  const std::string path = osutil::JoinPath({*dir, "..", "resources", kBuildHashFile});
  auto text = fs.ReadFile(path);
  if (!text) {
    // A missing file gets its own short text, since collectRunMetrics puts the error text in
    // build_hash in place of the hash.
    if (osutil::IsNotExist(text.error()))
      return std::unexpected(zarq::base::Errorf("couldn't find %s", kBuildHashFile));
    return std::unexpected(zarq::base::Errorf("err reading %s: %w", kBuildHashFile, text.error()));
  }
  return std::string(zarq::base::strings::TrimSpace(*text));
}

MetricMap collectOsSpecificFeatureMetrics(const types::MetricInput& in) {
  MetricMap m;
  // These two keys are set before anything can throw; CollectMetrics relies on them when it takes
  // three or more keys as a map worth reporting.
  m["serviceName"] = kService;
  m["metricName"] = MetricName(in, "-feature");
  try {
    if (in.Cmd == "analyze") {
      const auto& info = states::CurrentAppUnit().AnalysisInfo;
      if (info && !info->DiscoveredWebApps.empty()) m[in.Cmd + "-webapps-detected"] = "enabled";
      if (info && info->SiteUsesWindowsAuth) m[in.Cmd + "-gmsa-detected"] = "enabled";
    }
  } catch (const std::exception& e) {
    log::Errorf("Failed to gather some feature metrics: %v", std::string(e.what()));
    log::DumpStackTrace();
    // As a third key this also carries the map past the size test in CollectMetrics, so the
    // failure is reported even when no feature was found.
    m["collectFailure"] = e.what();
  }
  return m;
}

metricsHandler::metricsHandler(std::shared_ptr<osutil::FileSystem> fs,
                               std::shared_ptr<osSpecificMetrics> metrics,
                               std::shared_ptr<sendLogsAndMetrics> ops,
                               std::shared_ptr<osutil::OsHelper> os, Sources sources)
    : fs_(std::move(fs)),
      metrics_(std::move(metrics)),
      ops_(std::move(ops)),
      os_(std::move(os)),
      sources_(std::move(sources)) {
  // Calling an empty std::function throws, so gaps are filled once here and the other methods call
  // the sources without a test.
  if (!sources_.options) sources_.options = [] { return RunOptions{}; };
  if (!sources_.extract_all_counters)
    sources_.extract_all_counters = [] { return ExtractAllCounters{}; };
  if (!sources_.attached_instance_profile)
    sources_.attached_instance_profile = [](const zarq::Context&) { return std::string(); };
  if (!sources_.create_metric_bytes) sources_.create_metric_bytes = opsclient::CreateMetricBytes;
}

MetricMap metricsHandler::collectRunMetrics(const types::MetricInput& in) {
  MetricMap m = metrics_->collectOSSpecificRunMetrics(in);
  if (auto hash = determineBuildHash(*os_, *fs_)) {
    m["build_hash"] = *hash;
  } else {
    log::Errorf("Failed to determine build hash: %s", hash.error());
    m["build_hash"] = hash.error()->Error();
  }
  auto n = [](int v) { return std::to_string(v); };
  if (in.Cmd == "inventory") {
    const auto& inventory = states::LoadedInventory();
    m["num_inventoried_apps"] = n(inventory ? static_cast<int>(inventory->size()) : 0);
  } else if (in.Cmd == "analyze_all") {
    const analyze::RunCounters& c = analyze::Counters();
    m["num_applications_analyzed"] = n(c.analyzed);
    m["num_analyze_errors"] = n(c.failed);
    m["num_analyze_internal_errors"] = n(c.internal_errors);
    m["num_cannot_be_containerized"] = n(c.cannot_containerize);
    // Derived, not counted: 10 analyzed, 2 failed and 3 that cannot be containerized leave 5.
    // Internal errors take no part in the difference.
    m["num_can_be_containerized"] = n(c.analyzed - c.failed - c.cannot_containerize);
  } else if (in.Cmd == "extract_all") {
    const ExtractAllCounters c = sources_.extract_all_counters();
    m["num_total_applications"] = n(c.total);
    m["num_extract_succeeded"] = n(c.succeeded);
    m["num_extract_failed"] = n(c.failed);
    m["num_extract_internal_errors"] = n(c.internal_errors);
    m["num_extract_application_skipped"] = n(c.skipped);
  }
  return m;
}

MetricMap metricsHandler::collectFeatureMetrics(const types::MetricInput& in) {
  MetricMap m = collectOsSpecificFeatureMetrics(in);
  const RunOptions opts = sources_.options();
  auto conf = states::CurrentInitConf();
  // Keys are the command plus a suffix, such as "extract-sse-kms"; a feature that is off gets no
  // key at all.
  auto on = [&](const std::string& suffix) { m[in.Cmd + suffix] = "enabled"; };
  if (!opts.override_config.empty()) on("-override-config");
  if (in.Cmd == "init" && conf) {
    if (conf->UseInstanceProfile) on("-use-instance-profile");
    if (!conf->UploadPerm) on("-dont-upload-logs");
    if (conf->DCT) on("-docker-content-trust");
  }
  if (in.Cmd == "extract" || in.Cmd == "extract_all") {
    if (opts.separate_files) on("-separate-files");
    if (opts.output == "kvarn") on("-output-kvarn");
    if (conf && !conf->SseKmsUrx.empty()) on("-sse-kms");
  }
  return m;
}

std::vector<MetricMap> metricsHandler::CollectMetrics(types::MetricInput& in) {
  auto conf = states::CurrentInitConf();
  if (!conf) return {};
  if (!in.AppId.empty()) {
    // Done before the permission check below, so the caller's record holds the digest even when
    // nothing is collected. The step is not repeatable: a second pass over the same record would
    // hash the digest.
    auto digest = hashId(in.AppId);
    if (!digest) {
      log::Errorf("Error creating hash: %v", digest.error());
      return {};
    }
    in.AppId = *digest;
  }
  if (!conf->MetricsPerm) return {};
  log::Debugf("Collecting metrics..");
  MetricMap run = collectRunMetrics(in);
  // GenRunMetrics is merged last and wins where a key occurs twice.
  for (auto& [k, v] : GenRunMetrics(in, kService, sources_.options())) run[k] = std::move(v);
  std::vector<MetricMap> out{std::move(run)};
  if (auto err = CollectErrorMetrics(in)) out.push_back(std::move(*err));
  // serviceName and metricName are in the map without any feature, so a third key means a feature
  // or a collectFailure.
  if (MetricMap feature = collectFeatureMetrics(in); feature.size() >= 3)
    out.push_back(std::move(feature));
  return out;
}

void metricsHandler::ReportMetrics(const zarq::Context& ctx, types::MetricInput& in) {
  Report(ctx, in, /*send=*/true);
}

void metricsHandler::SaveMetrics(const zarq::Context& ctx, types::MetricInput& in) {
  Report(ctx, in, /*send=*/false);
}

// The order matters: collect, check for a profile, build the body, write the files, send. A stop
// at one step skips the later ones, so without a profile or an instance profile even the local
// files are not written.
void metricsHandler::Report(const zarq::Context& ctx, types::MetricInput& in, bool send) {
  std::vector<MetricMap> maps = CollectMetrics(in);
  if (maps.empty()) return;
  auto conf = states::CurrentInitConf();
  const std::string profile = conf ? conf->ZARQProfile : "";
  if (profile.empty()) {
    // A record that is only saved asks nothing of the outside: it may be
    // written under a context that no interrupt ends.
    const bool instance =
        conf ? conf->UseInstanceProfile : send && !sources_.attached_instance_profile(ctx).empty();
    if (!instance) {
      log::Errorf("Failed to send metrics %s due to no profile set yet", in.Cmd);
      return;
    }
  }
  log::Debugf("Using profile %s to send metrics", profile);
  auto body = sources_.create_metric_bytes(ctx, maps,
                                           in.StartTime.value_or(std::chrono::system_clock::now()));
  if (!body) {
    // A failure under a done context is a consequence of the stop, so it is logged as information
    // and not as an error.
    if (ctx.Done()) {
      log::Infof("Metrics %s not sent: the run was stopped", in.Cmd);
    } else {
      log::Errorf("Failed to create metric json %s due to %v", in.Cmd, body.error());
    }
    return;
  }
  const std::string workspace = conf ? conf->Ws : "";
  // Only the exact text "true" turns this on. The file grows by one line per report, and the
  // method goes on to the steps below whatever the result.
  if (const char* v = std::getenv("METRICS_LOG"); v && std::string_view(v) == "true") {
    const std::string path = osutil::JoinPath({workspace, "metrics.log"});
    bool opened = false;
    zarq::base::Error err = AppendLine(path, **body, &opened);
    if (!opened) {
      log::Errorf("failed to open existing local metrics file: %v", err);
    } else if (err) {
      log::Errorf("failed to append metrics to local file: %v", err);
    } else {
      log::Debugf("Successfully saved metrics json to file: %s", path);
    }
  }
  // Unlike the log, this file is replaced and holds one body. It also takes the place of the send:
  // the return below is reached whether or not the write succeeded.
  if (conf && conf->MetricsFile) {
    const std::string path = osutil::JoinPath({workspace, "metrics.json"});
    if (zarq::base::Error err = osutil::ReplaceFile(*fs_, path, **body, 0644)) {
      log::Errorf("failed to persist metrics json blob to local file: %v", err);
    } else {
      log::Debugf("Successfully saved metrics json to file: %s", path);
    }
    return;
  }
  // SaveMetrics ends here, after the files. The context is asked again because an interrupt may
  // have arrived during the steps above.
  if (!send || ctx.Done()) {
    log::Infof("Metrics %s not sent: the run was stopped", in.Cmd);
    return;
  }
  // The client receives a share in the body, so the text is not copied and stays alive for as long
  // as the client holds it.
  if (zarq::base::Error err = ops_->SendMetricData(ctx, *body, profile)) {
    if (ctx.Done()) {
      log::Infof("Sending metrics %s was abandoned: the run was stopped", in.Cmd);
    } else {
      log::Errorf("Failed to send metrics %s due to %v", in.Cmd, err);
    }
  } else {
    log::Debugf("Successfully sent metrics for %s under profile %s", in.Cmd, profile);
  }
}

}  // namespace baxtrel::metrics
