// The operations-service client: metric and log bodies, the regional
// endpoint with one fail-over region, version-4 signed POSTs, and the
// legacy endpoint when the regional one fails.
//
// Every send takes a context and is abandoned when the context is done: a
// send asked for after that starts nothing, the POST in flight ends at once
// (its connection dropped, the credentials' fetch too) and no further
// endpoint is tried; the send then returns the cancellation, never a
// time-out (an answer that came in before stands as it is).
//
// Thread-safety: every call builds its own client, body and request;
// SendLogData runs on several threads at once. The bindings (SetBindings)
// are set at start-up or by tests, before any send.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace zarq::credentials {
class Credentials;
}
namespace zarq::http {
class Client;
}

namespace baxtrel::opsclient {

// The region of a cloud profile (the cloud-profile helper answers it), which
// may be looked up under `ctx`.
class ZarqProfileHelper {
 public:
  virtual ~ZarqProfileHelper() = default;
  virtual std::expected<std::string, zarq::base::Error> GetRegion(const zarq::Context& ctx,
                                                                  const std::string& profile) = 0;
};

// One signed POST of a body, abandoned when `ctx` is done.
class TelemetrySenderIface {
 public:
  virtual ~TelemetrySenderIface() = default;
  virtual zarq::base::Error Send(const zarq::Context& ctx, const std::string& url,
                                 std::shared_ptr<const std::string> body,
                                 const std::string& profile, const std::string& region,
                                 const std::string& signing_name) = 0;
};

// The credentials of a cloud profile ("" for the machine's instance profile),
// which may be looked up under `ctx`.
using CredentialsSource =
    std::function<std::expected<std::shared_ptr<zarq::credentials::Credentials>, zarq::base::Error>(
        const zarq::Context& ctx, const std::string& profile)>;

// Where the service lives. "REGION" in the templates stands for the region.
struct Endpoints {
  std::string regional = "https://dravonel-REGION.baxtrel.example.com/";
  // When ENABLE_TVQ_GAMMA_TELEMETRY_ENDPOINT is exactly "true".
  std::string regional_preprod = "https://dravonel-gamma-REGION.baxtrel.example.com/";
  std::string legacy = "https://skarvel-api.baxtrel.example.com/";
  // When TOLVANE_BETA is not empty.
  std::string legacy_beta = "https://skarvel-api-beta.baxtrel.example.com/";
  std::string classic_default_region = "zi-voro-1";
};

// The commercial regions (17) and the opt-in regions (11) of the cloud.
const std::set<std::string>& CommercialRegions();
const std::set<std::string>& OptInRegions();

struct Bindings {
  std::shared_ptr<ZarqProfileHelper> profile_helper;
  // The sender of every request; the default signs with `credentials`.
  std::shared_ptr<TelemetrySenderIface> sender;
  CredentialsSource credentials;
  Endpoints endpoints;
  // Makes the HTTP client of one send (5 s for the whole exchange).
  std::function<std::shared_ptr<zarq::http::Client>()> http_client;
};
// Replaces the process-wide bindings; empty members keep their defaults.
void SetBindings(Bindings b);
Bindings CurrentBindings();

// The PutMetricData body of metric maps (each map's "metricName" and
// "serviceName" entries, the rest dimensions), then the "invocation" metric.
// The digest of the program's file for its token stops being read once
// `ctx` is done, and the answer is then the context's error.
std::expected<std::shared_ptr<const std::string>, zarq::base::Error> CreateMetricBytes(
    const zarq::Context& ctx, const std::vector<std::map<std::string, std::string>>& maps,
    std::chrono::system_clock::time_point start);

// Sends a metrics body: the regional endpoint, else the legacy one with the
// fail-over dimension added to the run metric; abandoned when `ctx` is done
// (neither the fail-over region nor the legacy endpoint is tried then).
zarq::base::Error SendMetricData(const zarq::Context& ctx, std::shared_ptr<const std::string> body,
                                 const std::string& profile);

// Builds and sends the PutLogData body of one log file, abandoned when `ctx`
// is done.
zarq::base::Error SendLogData(const zarq::Context& ctx, const std::string& service_name,
                              const std::string& profile, const std::string& log_name,
                              const std::string& data);

// The pieces, for tests.
namespace internal {
std::string GetTVQEndpoint(const std::string& region);
std::string GetRandomCommercialRegion(const std::string& excluded);
// The legacy form of a metrics body with "new_metrics_endpoint_failure".
std::expected<std::string, zarq::base::Error> AddFailoverErrorToRunMetrics(
    const std::string& body, const zarq::base::Error& err);
std::string GetToken(const zarq::Context& ctx);
}  // namespace internal

// The sender over the bindings' credentials and HTTP client.
std::shared_ptr<TelemetrySenderIface> NewTelemetrySender();

}  // namespace baxtrel::opsclient
