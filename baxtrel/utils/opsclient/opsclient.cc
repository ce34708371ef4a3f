/*
 * Builds the metric and log bodies and posts them, signed, to the telemetry endpoints. A body goes
 * first to the endpoint of the configured region, then to one other commercial region, and last to
 * the legacy endpoint, each step being taken only when the earlier ones failed. A denied
 * permission skips the second region, and a finished context ends the whole chain. Client chooses
 * the address, region and signing name, while TelemetrySender makes a single request and turns its
 * outcome into an error that Client and the public functions act on. The bindings are shared under
 * a mutex and used as copies.
 */
#include "baxtrel/utils/opsclient/opsclient.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/opsclient/model/model.h"
#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/osutil/osutil.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/credentials/shared_credentials_provider.h"
#include "zarqsdk/zarq/crypto/digest.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/defaults/remote_creds.h"
#include "zarqsdk/zarq/http/errors.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace baxtrel::opsclient {
namespace {

// Besides naming the service in the signature, this value is how TelemetrySender tells a regional
// send from a legacy one.
constexpr const char* kSigningName = "dravonel";
constexpr const char* kLegacySigningName = "skarvel-api";
constexpr size_t kLoggedBodyBytes = 3000;

// Not recursive: nothing that runs while it is held may call SetBindings or CurrentBindings.
std::mutex& BindingsMu() {
  static std::mutex mu;
  return mu;
}
// The live object, to be used only while holding BindingsMu().
Bindings& TheBindings() {
  static Bindings b;
  return b;
}

// Until a cloud session is made for the profile, its keys come from the
// shared files (a named profile) or the machine's remote source.
std::expected<std::shared_ptr<zarq::credentials::Credentials>, zarq::base::Error>
ProfileCredentials(const zarq::Context&, const std::string& profile) {
  if (profile.empty()) {
    return zarq::credentials::NewCredentials(
        zarq::defaults::RemoteCredProvider(zarq::defaults::Config(), zarq::defaults::Handlers()));
  }
  return zarq::credentials::NewCredentials(
      std::make_shared<zarq::credentials::SharedCredentialsProvider>("", profile));
}

std::shared_ptr<zarq::http::Client> DefaultHTTPClient() {
  // The limit holds for one request, and each send asks for its own client. Trying two regions and
  // then the legacy endpoint can thus spend about 3 x 5 = 15 seconds on requests.
  zarq::http::ClientOptions o;
  o.Timeout = std::chrono::seconds(5);
  // The platform's trust store: OpenSSL's SSL_CERT_FILE when it names one,
  // else the system bundle.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    // A file that can't be read is passed over without an error, and the option keeps its default.
    if (auto pem = osutil::ReadBoundedFile(*osutil::NewOsFs(), file)) o.CABundlePEM = *pem;
  }
  return zarq::http::NewClient(o);
}

std::string SecondsSinceEpoch(std::chrono::system_clock::time_point t) {
  // The cast drops the fraction: 1.9 seconds after the epoch gives "1".
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::string GetTime() { return SecondsSinceEpoch(std::chrono::system_clock::now()); }

std::string TodayUTC() {
  // system_clock counts in UTC, so rounding down to whole days gives the UTC date with no time
  // zone involved.
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{days};
  // A date such as 2024-03-05 takes 10 characters and the terminator, and snprintf cuts off
  // anything beyond the buffer.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// False also when no configuration has been set.
bool MetricsFileOn() {
  auto conf = states::CurrentInitConf();
  return conf && conf->MetricsFile;
}

std::string SettingsProfile() {
  auto conf = states::CurrentInitConf();
  return conf ? conf->ZARQProfile : "";
}

// The digest of the running program's file; "" when it can't be read, or
// when `ctx` ends while it is read (the program may be large).
std::string ProgramToken(const zarq::Context& ctx) {
  osutil::osHelperImpl os;
  const std::string path = os.Executable().value_or("");
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || !in) {
    log::Errorf("Failed to open file %v", path);
    return "";
  }
  zarq::crypto::Digest h(zarq::crypto::Algorithm::kSHA256);
  char buf[64 * 1024];
  // The last, short block makes read() fail, and gcount() keeps the loop going for it. A file of
  // 100 KiB gives one block of 64 KiB and one of 36 KiB; one of exactly 64 KiB ends with a second
  // read of 0 bytes.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    // Looked at once per block, so a cancelled context stops the reading within 64 KiB.
    if (ctx.Done()) return "";
    h.Update(std::string_view(buf, static_cast<size_t>(in.gcount())));
    if (in.eof()) break;
  }
  // The normal end of the file sets only the eof and fail bits; bad() means a real read error,
  // after which the digest would cover just part of the program.
  if (in.bad()) {
    log::Errorf("Failed to get token");
    return "";
  }
  return zarq::base::encoding::HexEncode(h.Sum());
}

// Reads and hashes the whole program file on each call, so it is not cheap. The token is empty if
// `ctx` ended meanwhile, so callers must check ctx.Done() before they use the result. An
// unreadable program also gives an empty token, and that body is still sent.
std::shared_ptr<model::RequestMetadata> GetMetadata(const std::string& service,
                                                    const zarq::Context& ctx) {
  auto m = std::make_shared<model::RequestMetadata>();
  m->SetVersion("1")
      .SetService(service)
      .SetToken(ProgramToken(ctx))
      .SetCreated(TodayUTC())
      .SetNamespace("containerization")
      .SetDescription("Metrics for ZARQ Baxtrel CLI");
  return m;
}

// Compares the catalogue name, not the message text, so renaming a catalogue error means changing
// the names passed in here as well.
bool IsCatalogue(const zarq::base::Error& err, std::string_view name) {
  auto e = zarq::base::As<errors::Err>(err);
  return e && e->Name() == name;
}

// The metrics body as the legacy endpoint reads it: its own records, in
// its member order.
struct LegacyDimension {
  std::string Name;
  std::string Value;
  // Name comes first here, while the regional body has Value first.
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("Name", &LegacyDimension::Name),
                      zarq::base::json::Field("Value", &LegacyDimension::Value));
};
struct LegacyMetric {
  std::string metricName;
  std::vector<LegacyDimension> dimensions;
  std::string unit;
  std::string timeStamp;
  int32_t value = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("metricName", &LegacyMetric::metricName),
                      zarq::base::json::Field("dimensions", &LegacyMetric::dimensions),
                      zarq::base::json::Field("unit", &LegacyMetric::unit),
                      zarq::base::json::Field("timeStamp", &LegacyMetric::timeStamp),
                      zarq::base::json::Field("value", &LegacyMetric::value));
};
struct LegacyMetadata {
  // `ns` stands for the JSON member "namespace", which is a C++ keyword and can't name a field.
  std::string token, created, ns, description, version, service;
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("token", &LegacyMetadata::token),
                      zarq::base::json::Field("created", &LegacyMetadata::created),
                      zarq::base::json::Field("namespace", &LegacyMetadata::ns),
                      zarq::base::json::Field("description", &LegacyMetadata::description),
                      zarq::base::json::Field("version", &LegacyMetadata::version),
                      zarq::base::json::Field("service", &LegacyMetadata::service));
};
// Used to read a regional body and write it again for the legacy endpoint. A member added to the
// model's request must be added to these records too, or the rewritten body will lack it.
struct LegacyMetricRequest {
  std::vector<LegacyMetric> metrics;
  LegacyMetadata requestMetadata;
  static constexpr auto kJsonFields = std::make_tuple(
      zarq::base::json::Field("metrics", &LegacyMetricRequest::metrics),
      zarq::base::json::Field("requestMetadata", &LegacyMetricRequest::requestMetadata));
};

// Keeps one copy of the bindings, so the sender and the profile helper stay the same for all tries
// of one send. The copy must come from CurrentBindings, which fills in the sender; it is not
// checked for null here.
class Client {
 public:
  explicit Client(Bindings b) : b_(std::move(b)) {}

  // The regional endpoint, with one fail-over region.
  zarq::base::Error SendData(const zarq::Context& ctx, const std::string& path,
                             std::shared_ptr<const std::string> body, const std::string& profile) {
    if (ctx.Done()) return ctx.Err();
    if (!b_.profile_helper) return zarq::base::NewError("no cloud-profile helper is bound");
    auto region = b_.profile_helper->GetRegion(ctx, SettingsProfile());
    if (!region) return region.error();
    std::string r = *region;
    log::Infof("Detecting customer credentials in %s", r);
    // An opt-in region such as "af-south-1" is used as it is; a name in neither set is replaced by
    // a random commercial region.
    if (!CommercialRegions().contains(r) && !OptInRegions().contains(r)) {
      r = internal::GetRandomCommercialRegion("");
      log::Infof("Customer's region is not supported for TVQ. Use %s instead", r);
    }
    log::Debugf("Sending data to telemetry endpoint in region %s", r);
    // The region goes into both the address and the signature, and the two have to agree. The body
    // is passed as a copy of the pointer, not moved, because the second try needs it again.
    zarq::base::Error err =
        b_.sender->Send(ctx, internal::GetTVQEndpoint(r) + path, body, profile, r, kSigningName);
    if (!err) return nullptr;
    // A cancelled send says nothing of this region: no advice, no fail-over.
    if (ctx.Done()) return err;
    // No other region is tried after a denial, but the caller still goes on to the legacy
    // endpoint.
    if (IsCatalogue(err, "TelemetryPermissionDenied")) {
      progress::Console()->Waypointf(
          "We recommend adding the following permissions to your IAM policy to improve the ZARQ "
          "Baxtrel "
          "experience: \"dravonel:PutMetricData\" and \"dravonel:PutLogData\".",
          {});
      return err;
    }
    // The region that just failed is left out of the draw. An opt-in region is not in the
    // commercial set, so after one of those the draw is from the full set.
    const std::string next = internal::GetRandomCommercialRegion(r);
    log::Debugf("fail over to another region endpoint in %s", next);
    return b_.sender->Send(ctx, internal::GetTVQEndpoint(next) + path, body, profile, next,
                           kSigningName);
  }

  zarq::base::Error SendLegacy(const zarq::Context& ctx, const std::string& op,
                               std::shared_ptr<const std::string> body,
                               const std::string& profile) {
    // Any non-empty value selects the beta address, even "0" or "false".
    const char* beta = std::getenv("TOLVANE_BETA");
    const std::string& base = beta && *beta ? b_.endpoints.legacy_beta : b_.endpoints.legacy;
    // The operation name is appended without a separator, so the configured address has to end
    // with one. The signature uses the classic default region, whatever region the settings name.
    return b_.sender->Send(ctx, base + op, std::move(body), profile,
                           b_.endpoints.classic_default_region, kLegacySigningName);
  }

 private:
  Bindings b_;
};

// Makes one signed POST per call and has no state of its own. Retries and fall-backs are left to
// the callers, who decide by the error returned.
class TelemetrySender final : public TelemetrySenderIface {
 public:
  zarq::base::Error Send(const zarq::Context& ctx, const std::string& url,
                         std::shared_ptr<const std::string> body, const std::string& profile,
                         const std::string& region, const std::string& signing_name) override {
    // Nothing starts once the send is abandoned.
    if (ctx.Done()) return ctx.Err();
    // Read afresh for each send, so credentials or an HTTP client bound in the meantime are used
    // even by a Client made earlier.
    const Bindings b = CurrentBindings();
    // substr stops at the end of a shorter body, and the view avoids copying a large one.
    log::Debugf("####%s####", std::string_view(*body).substr(0, kLoggedBodyBytes));
    auto parsed = zarq::http::URL::Parse(url);
    if (!parsed) return parsed.error();
    zarq::http::Request req{.Method = "POST", .URL = *parsed, .Ctx = ctx};
    req.Header.Set("Content-Type", "application/json");
    auto creds = b.credentials(ctx, profile);
    if (!creds) {
      log::Errorf("Could not get profile for metrics: %v", creds.error());
      return creds.error();
    }
    // Fetches the keys ahead of signing, so missing or expired ones end the send before any
    // request is made. The same credentials object then goes to the signer.
    if (auto [value, err] = (*creds)->GetWithContext(ctx); err) {
      log::Debugf("Credentials from profile %s error %v", profile, err);
      return err;
    }
    // Fetching credentials can take time, so the context is checked again before signing.
    if (ctx.Done()) return ctx.Err();
    auto reader = std::make_shared<zarq::BytesReader>(*body);
    // Set before signing, so the signer sees the final length.
    req.ContentLength = static_cast<int64_t>(body->size());
    auto signer = zarq::signer::v4::NewSigner(*creds);
    if (auto signed_headers =
            signer.Sign(req, reader, signing_name, region, std::chrono::system_clock::now());
        !signed_headers) {
      return signed_headers.error();
    }
    log::Debugf("Making the HTTP request");
    auto resp = b.http_client()->Do(req);
    if (!resp) {
      // Cancelled, whatever the transport was waiting for: not a time-out.
      if (ctx.Done()) return resp.error();
      // Becomes a catalogue error, so that SendMetricData can recognise it by name.
      if (zarq::http::IsTimeout(resp.error())) {
        // A legacy time-out counts as sent for metrics only (SendMetricData
        // decides); a log that timed out did not arrive.
        if (signing_name == kSigningName) log::Debugf("TVQ endpoint timed out");
        return errors::TelemetryEndpointTimedOut();
      }
      return resp.error();
    }
    const int status = (*resp)->StatusCode;
    // Only the status counts. The body is closed unread, and an error from closing it does not
    // change the outcome.
    if ((*resp)->Body) (void)(*resp)->Body->Close();
    log::Debugf("Received HTTP response %v", status);
    // Success is exactly 200: a 204 would end as "unexpected http response code 204".
    switch (status) {
      case 200:
        return nullptr;
      case 403:
        return errors::TelemetryPermissionDenied();
      case 413:
        return errors::LargePayloadError();
      default:
        return zarq::base::Errorf("unexpected http response code %v", status);
    }
  }
};

}  // namespace

// Serves both as a list of accepted regions and as the pool for random draws. It needs at least
// two names, so that leaving one out still leaves a choice.
const std::set<std::string>& CommercialRegions() {
  static const std::set<std::string> regions = {
      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-south-1", "ap-southeast-1",
      "ap-southeast-2", "ca-central-1",   "eu-central-1",   "eu-north-1", "eu-west-1",
      "eu-west-2",      "eu-west-3",      "sa-east-1",      "us-east-2",  "us-west-1",
      "us-west-2",      "zi-voro-1"};
  return regions;
}

// Accepted when the settings name them, but not drawn at random, as that draw uses only the
// commercial set.
const std::set<std::string>& OptInRegions() {
  static const std::set<std::string> regions = {"af-south-1",     "ap-east-1",      "ap-south-2",
                                                "ap-southeast-3", "ap-southeast-4", "eu-central-2",
                                                "eu-south-1",     "eu-south-2",     "il-central-1",
                                                "me-central-1",   "me-south-1"};
  return regions;
}

void SetBindings(Bindings b) {
  std::lock_guard lock(BindingsMu());
  TheBindings() = std::move(b);
}

// Defaults go into the returned copy; the stored bindings stay unset. The profile helper gets no
// default, which is why SendData checks for it.
Bindings CurrentBindings() {
  std::lock_guard lock(BindingsMu());
  Bindings b = TheBindings();
  if (!b.sender) b.sender = NewTelemetrySender();
  if (!b.credentials) b.credentials = ProfileCredentials;
  if (!b.http_client) b.http_client = DefaultHTTPClient;
  return b;
}

std::shared_ptr<TelemetrySenderIface> NewTelemetrySender() {
  return std::make_shared<TelemetrySender>();
}

// Turns each map into one metric of value 1 and adds an "invocation" metric at the end, so two
// maps give three metrics. A map with metricName "analyze-run", serviceName "baxtrel" and status
// "0" becomes the metric "analyze-run" with the single dimension status=0. `start` stamps them
// all.
std::expected<std::shared_ptr<const std::string>, zarq::base::Error> CreateMetricBytes(
    const zarq::Context& ctx, const std::vector<std::map<std::string, std::string>>& maps,
    std::chrono::system_clock::time_point start) {
  log::Debugf("create metric Bytes API");
  const std::string stamp = SecondsSinceEpoch(start);
  // Lives outside the loop: the last service name seen goes into the metadata, and a map without
  // one passes if an earlier map had it.
  std::string service;
  std::vector<std::shared_ptr<model::Metric>> metrics;
  for (const auto& m : maps) {
    std::string name;
    std::vector<std::pair<std::string, std::string>> dims;
    for (const auto& [key, value] : m) {
      if (key == "metricName") {
        name = value;
      } else if (key == "serviceName") {
        service = value;
      } else {
        log::Debugf("name %s value %s", key, value);
        dims.emplace_back(key, value);
      }
    }
    std::sort(dims.begin(), dims.end());
    // One map that fails these checks drops the whole batch. The checks run per map, so an empty
    // `maps` passes and gives a body with "invocation" alone.
    if (name.empty())
      return std::unexpected(
          zarq::base::NewError("Failed to send metrics, no appid was specified"));
    if (service.empty())
      return std::unexpected(
          zarq::base::NewError("Failed to send metrics, no service was specified"));
    auto metric = std::make_shared<model::Metric>();
    std::vector<std::shared_ptr<model::Dimension>> list;
    for (auto& [k, v] : dims) {
      auto d = std::make_shared<model::Dimension>();
      d->SetName(k).SetValue(v);
      list.push_back(std::move(d));
    }
    metric->SetMetricName(name).SetTimeStamp(stamp).SetUnit("Count").SetValue(1).SetDimensions(
        std::move(list));
    metrics.push_back(std::move(metric));
  }
  auto type = std::make_shared<model::Dimension>();
  type->SetName("type").SetValue(MetricsFileOn() ? "remote" : "worker");
  auto invocation = std::make_shared<model::Metric>();
  invocation->SetMetricName("invocation")
      .SetTimeStamp(stamp)
      .SetUnit("Count")
      .SetValue(1)
      .SetDimensions({type});
  metrics.push_back(std::move(invocation));
  model::RegisterModel();
  model::PutMetricDataRequest req;
  req.SetRequestMetadata(GetMetadata(service, ctx)).SetMetrics(std::move(metrics));
  // Cut short while the token was read: no body without it.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  return std::make_shared<const std::string>(zarq::base::json::Write(model::ToJSON(req)));
}

// Tries the regional endpoints, then the legacy one with a note of why the regional tries failed.
// Null means sent, or timed out at the legacy endpoint.
zarq::base::Error SendMetricData(const zarq::Context& ctx, std::shared_ptr<const std::string> body,
                                 const std::string& profile) {
  log::Infof("TVQ Telemetry endpoint enabled");
  Client client(CurrentBindings());
  zarq::base::Error err = client.SendData(ctx, "PutMetricData", body, profile);
  if (!err) return nullptr;
  // Cancelled: the legacy endpoint is not tried either.
  if (ctx.Done()) return err;
  log::Debugf("Error received when calling tvq endpoint: %v", err);
  log::Debugf("Fall back to q2v telemetry endpoint");
  // The unchanged body is the fall-back: if the note can't be added, the metrics still go out
  // without it.
  std::shared_ptr<const std::string> legacy = body;
  if (auto modified = internal::AddFailoverErrorToRunMetrics(*body, err); modified) {
    legacy = std::make_shared<const std::string>(std::move(*modified));
  } else {
    log::Errorf("Failed to modified metrics %v", modified.error());
  }
  err = client.SendLegacy(ctx, "put-metric-data", legacy, profile);
  // Only the legacy try can end here, since a time-out in a region has already led to that try.
  // Other errors, and the null of a success, are returned below.
  if (!ctx.Done() && IsCatalogue(err, "TelemetryEndpointTimedOut")) {
    log::Debugf("Metrics export time-out recorded. Continuing...");
    return nullptr;
  }
  return err;
}

// Follows the same route as SendMetricData, with two differences: the legacy endpoint gets the
// body unchanged, and a time-out there is returned as an error.
zarq::base::Error SendLogData(const zarq::Context& ctx, const std::string& service_name,
                              const std::string& profile, const std::string& log_name,
                              const std::string& data) {
  log::Debugf("Sending log data API for %v", log_name);
  // Both names are checked before the costly hashing of the program in GetMetadata.
  if (service_name.empty()) return zarq::base::NewError("serviceName is empty");
  if (log_name.empty()) return zarq::base::NewError("logName is empty");
  model::RegisterModel();
  auto log = std::make_shared<model::Log>();
  log->SetLogName(log_name).SetLogData(data).SetTimeStamp(GetTime());
  model::PutLogDataRequest req;
  req.SetRequestMetadata(GetMetadata(service_name, ctx)).SetLog(std::move(log));
  // The data is written as base64, so every 3 bytes take 4 characters and the body is about a
  // third larger than `data`.
  auto body = std::make_shared<const std::string>(zarq::base::json::Write(model::ToJSON(req)));
  // Cancelled while the body was built (its token may be cut short):
  // nothing is sent.
  if (ctx.Done()) return ctx.Err();
  log::Infof("TVQ Telemetry endpoint enabled");
  Client client(CurrentBindings());
  zarq::base::Error err = client.SendData(ctx, "PutLogData", body, profile);
  if (!err) return nullptr;
  // Cancelled: the legacy endpoint is not tried either.
  if (ctx.Done()) return err;
  log::Debugf("Error received when calling tvq endpoint: %v", err);
  log::Debugf("Fall back to q2v telemetry endpoint");
  return client.SendLegacy(ctx, "put-log-data", body, profile);
}

namespace internal {

// Fills the region into the configured address. SendData appends the operation name directly, so
// that address has to end with its separator.
std::string GetTVQEndpoint(const std::string& region) {
  const Bindings b = CurrentBindings();
  const char* gamma = std::getenv("ENABLE_TVQ_GAMMA_TELEMETRY_ENDPOINT");
  // Only the exact value "true" selects the pre-production address.
  std::string url = gamma && std::string_view(gamma) == "true" ? b.endpoints.regional_preprod
                                                               : b.endpoints.regional;
  // The search goes on after the inserted text, so a region name is not itself searched and the
  // loop ends. With "us-west-2" in "a.REGION.b" the match is at 2 and the next search starts at 2
  // + 9 = 11.
  for (size_t at = url.find("REGION"); at != std::string::npos;
       at = url.find("REGION", at + region.size())) {
    url.replace(at, 6, region);
  }
  return url;
}

// An `excluded` that is not a commercial region removes nothing from the draw.
std::string GetRandomCommercialRegion(const std::string& excluded) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::vector<std::string> choices;
  for (const auto& r : CommercialRegions()) {
    if (r != excluded) choices.push_back(r);
  }
  // The generator is shared by all threads and changes with each draw, so it is used only under
  // the lock. The list of choices is local and needs none.
  std::lock_guard lock(mu);
  // Both bounds are inclusive: 17 regions with one left out give 16 choices, at 0 to 15. An empty
  // list would make size() - 1 wrap around.
  return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(rng)];
}

// Parses the regional body into the legacy records, adds the failure as a dimension and writes it
// in the legacy member order. The order changes even when no metric matches.
std::expected<std::string, zarq::base::Error> AddFailoverErrorToRunMetrics(
    const std::string& body, const zarq::base::Error& err) {
  LegacyMetricRequest req;
  if (auto e = zarq::base::json::Unmarshal(body, req)) {
    log::Errorf("Unmarshal failure: %v", e);
    return std::unexpected(e);
  }
  auto cat = zarq::base::As<errors::Err>(err);
  // The catalogue name is preferred as a short fixed value; other errors give their full text, and
  // no error an empty one.
  const std::string value = cat ? cat->Name() : err ? err->Error() : "";
  for (auto& m : req.metrics) {
    // Only the first metric with "-run" in its name is marked: "analyze-run" matches, "invocation"
    // does not.
    if (m.metricName.find("-run") != std::string::npos) {
      m.dimensions.push_back({"new_metrics_endpoint_failure", value});
      break;
    }
  }
  return zarq::base::json::Marshal(req);
}

std::string GetToken(const zarq::Context& ctx) { return ProgramToken(ctx); }

}  // namespace internal
}  // namespace baxtrel::opsclient
