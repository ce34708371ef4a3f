// The operations-service client against the fake cloud over loopback: the
// bodies it writes, the regional fail-over and the legacy fall-back.
#include "baxtrel/utils/opsclient/opsclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/term/term.h"
#include "testing/fakezarq/fakezarq.h"
#include "testing/testlog/testlog.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/http/http.h"

namespace baxtrel::opsclient {
namespace {

using namespace std::chrono_literals;
using fakezarq::Fault;
using fakezarq::FaultKind;
using fakezarq::Service;

// Stands in for the profile lookup: it gives the same region whatever the profile, and records
// each profile name it was asked for, so that a test can check whose region the client looked up.
class FixedRegion final : public ZarqProfileHelper {
 public:
  explicit FixedRegion(std::string r) : region(std::move(r)) {}
  std::expected<std::string, zarq::base::Error> GetRegion(const zarq::Context&,
                                                          const std::string& profile) override {
    asked.push_back(profile);
    return region;
  }
  std::string region;
  std::vector<std::string> asked;
};

// Gives each test its own fake cloud on loopback, a captured console and bindings that point at
// both. The bindings, the console and the current settings are process-wide, so TearDown has to
// put them back or the next test would inherit them.
class OpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakezarq::StartLocal();
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    console_ = std::make_shared<term::StringSink>();
    term::SetStdout(console_);
    progress::ResetConsole();
    Bind("eu-west-1");
  }
  void TearDown() override {
    // Empty members keep their defaults, so an empty Bindings undoes whatever Bind installed.
    SetBindings({});
    term::SetStdout(nullptr);
    progress::ResetConsole();
    states::SetCurrentInitConf(nullptr);
  }
  // May be called again within a test to change the region or the client's time limit. Each call
  // installs a new helper, so `helper_->asked` starts empty again. No sender is given, which
  // leaves the default one in place, and so the tests exercise the real signing and HTTP path.
  void Bind(const std::string& region, std::chrono::milliseconds timeout = 5000ms) {
    helper_ = std::make_shared<FixedRegion>(region);
    Bindings b;
    b.profile_helper = helper_;
    const std::string base = fake_->Endpoint() + "/";
    // The region goes into the path because all regions share one loopback server: for eu-west-1
    // the metrics POST arrives at /tvq/eu-west-1/PutMetricData. The separate "tvq/" and "legacy/"
    // prefixes also let a fault hit the regional endpoint alone.
    b.endpoints.regional = base + "tvq/REGION/";
    b.endpoints.legacy = base + "legacy/";
    b.credentials = [](const zarq::Context&, const std::string&)
        -> std::expected<std::shared_ptr<zarq::credentials::Credentials>, zarq::base::Error> {
      auto k = fakezarq::TestCredential();
      return zarq::credentials::NewStaticCredentials(k.access_key_id, k.secret_access_key, "");
    };
    // `timeout` is captured by value because the client factory runs during a send, after Bind has
    // returned.
    b.http_client = [timeout] {
      zarq::http::ClientOptions o;
      o.Timeout = timeout;
      return zarq::http::NewClient(o);
    };
    SetBindings(std::move(b));
  }
  // Where each message went: "<signing name> <region> <path>".
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& m : fake_->OperationsMessages()) {
      out.push_back(m.signing_name + " " + m.region + " " + m.path);
    }
    return out;
  }
  // A body with one run metric, "analyze-run", followed by the invocation metric. A build failure
  // is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function that returns
  // a value; the caller then gets null.
  std::shared_ptr<const std::string> RunBody() {
    auto body = CreateMetricBytes(
        zarq::Background(),
        {{{"metricName", "analyze-run"}, {"serviceName", "baxtrel"}, {"cmd", "x"}}},
        std::chrono::system_clock::from_time_t(1700000000));
    EXPECT_TRUE(body.has_value());
    return body.value_or(nullptr);
  }

  std::unique_ptr<fakezarq::Server> fake_;
  std::shared_ptr<term::StringSink> console_;
  std::shared_ptr<FixedRegion> helper_;
};

TEST_F(OpsClientTest, MetricBodyKeysOrderAndDimensions) {
  auto conf = std::make_shared<types::InitConfTempl>();
  conf->MetricsFile = true;
  conf->ZARQProfile = "ops";
  states::SetCurrentInitConf(conf);
  auto body = CreateMetricBytes(zarq::Background(),
                                {{{"metricName", "app-1"},
                                  {"serviceName", "baxtrel"},
                                  {"cmd", "analyze"},
                                  {"build_hash", "abc"}},
                                 {{"metricName", "app-2"}}},
                                std::chrono::system_clock::from_time_t(1700000000));
  ASSERT_TRUE(body.has_value()) << body.error()->Error();
  auto doc = zarq::base::json::Parse(**body);
  ASSERT_TRUE(doc.has_value());
  const auto& metrics = doc->Find("metrics")->items();
  // Two maps give two metrics, and the invocation metric is appended as the third, at index 2.
  ASSERT_EQ(metrics.size(), 3u);
  // "metricName" and "serviceName" are taken out of the map and do not show up as dimensions. The
  // rest follow the sorted order of std::map, so "build_hash" comes before "cmd" although the test
  // lists them the other way round.
  EXPECT_EQ(
      zarq::base::json::Write(metrics[0]),
      R"({"metricName":"app-1","value":1,"unit":"Count","timeStamp":"1700000000","dimensions":)"
      R"([{"Value":"abc","Name":"build_hash"},{"Value":"analyze","Name":"cmd"}]})");
  EXPECT_EQ(zarq::base::json::Write(*metrics[2].Find("dimensions")),
            R"([{"Value":"remote","Name":"type"}])");
  const auto* meta = doc->Find("requestMetadata");
  EXPECT_EQ(meta->Find("service")->text(), "baxtrel");  // kept from the first map
  EXPECT_EQ(meta->Find("token")->text().size(), 64u);
  EXPECT_EQ(meta->Find("namespace")->text(), "containerization");

  // An empty list is only the invocation, with no service.
  auto empty = CreateMetricBytes(zarq::Background(), {}, std::chrono::system_clock::now());
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE((*empty)->find(R"("service":"")"), std::string::npos);

  // In the second case the service is present, but only in the second map. It is still refused,
  // because the service has to come from the first map.
  const struct {
    std::vector<std::map<std::string, std::string>> maps;
    const char* want;
  } bad[] = {
      {{{{"serviceName", "s"}}}, "Failed to send metrics, no appid was specified"},
      {{{{"metricName", "m"}}, {{"metricName", "n"}, {"serviceName", "s"}}},
       "Failed to send metrics, no service was specified"},
  };
  for (const auto& c : bad) {
    auto r = CreateMetricBytes(zarq::Background(), c.maps, std::chrono::system_clock::now());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->Error(), c.want);
  }
}

TEST_F(OpsClientTest, RegionalEndpointSignedForTheProfileRegion) {
  auto conf = std::make_shared<types::InitConfTempl>();
  conf->ZARQProfile = "settings-profile";
  states::SetCurrentInitConf(conf);
  testlog::ScopedCapture log;
  // The profile in the current settings wins over the argument: "other" is passed, yet the helper
  // is asked only for "settings-profile", and only once.
  EXPECT_EQ(SendMetricData(zarq::Background(), RunBody(), "other"), nullptr);
  EXPECT_EQ(Sent(), std::vector<std::string>{"dravonel eu-west-1 /tvq/eu-west-1/PutMetricData"});
  EXPECT_EQ(helper_->asked, std::vector<std::string>{"settings-profile"});

  // An opt-in region is used as it is; one in neither list is replaced.
  fake_->ClearRequests();
  Bind("me-south-1");
  EXPECT_EQ(SendLogData(zarq::Background(), "baxtrel", "", "log-name", ""), nullptr);
  auto messages = fake_->OperationsMessages();
  ASSERT_EQ(messages.back().region, "me-south-1");
  EXPECT_NE(messages.back().body.find(R"("log":{"logName":"log-name","logData":"",)"),
            std::string::npos);

  Bind("zz-nowhere-1");
  EXPECT_EQ(SendLogData(zarq::Background(), "baxtrel", "", "l", "data"), nullptr);
  // The replacement region is picked at random, so the test reads it back from the signed message
  // and checks that it is a commercial one and the one named in the log.
  const std::string used = fake_->OperationsMessages().back().region;
  EXPECT_TRUE(CommercialRegions().contains(used)) << used;
  EXPECT_TRUE(
      log->Has("INFO", "Customer's region is not supported for TVQ. Use " + used + " instead"));
}

TEST_F(OpsClientTest, FailOverThenLegacyWithTheFailureDimension) {
  // Each fault lasts for exactly the regional attempts expected, and its path prefix spares the
  // legacy endpoint. A 403 goes straight to legacy, while a 500 or an unexpected 204 first tries a
  // second region. One regional attempt too many would succeed, and the signing name checked below
  // would then not be the legacy one.
  const struct {
    Fault fault;
    std::string dimension;
    size_t regional_attempts;
  } cases[] = {
      {{.service = Service::kOperations, .path_prefix = "/tvq/", .times = 1, .status = 403},
       "TelemetryPermissionDenied",
       1},
      {{.service = Service::kOperations, .path_prefix = "/tvq/", .times = 2, .status = 500},
       "unexpected http response code 500",
       2},
      {{.service = Service::kOperations,
        .path_prefix = "/tvq/",
        .times = 2,
        .kind = FaultKind::kStatus,
        .status = 204},
       "unexpected http response code 204",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dimension);
    // Run by hand for every case, on top of gtest's own call, to get a new server and an empty
    // console. Without that, requests from earlier cases would upset the count, and the advice
    // printed for the 403 would still be there when the later cases check that it is absent.
    SetUp();
    fake_->AddFault(c.fault);
    EXPECT_EQ(SendMetricData(zarq::Background(), RunBody(), ""),
              nullptr);  // the legacy endpoint took it
    auto all = fake_->Requests();
    ASSERT_EQ(all.size(), c.regional_attempts + 1);
    // With a single regional attempt, all[1] is already the legacy request, so comparing the paths
    // would prove nothing.
    if (c.regional_attempts == 2) {
      EXPECT_NE(all[0].path, all[1].path);  // the fail-over region is another one
    }
    auto legacy = fake_->OperationsMessages().back();
    EXPECT_EQ(legacy.signing_name, "skarvel-api");
    // The legacy request is signed for `classic_default_region`, which Bind leaves at its default,
    // not for the profile's region.
    EXPECT_EQ(legacy.region, "zi-voro-1");
    EXPECT_EQ(legacy.path, "/legacy/put-metric-data");
    // Legacy order, the failure last among the run metric's dimensions.
    EXPECT_EQ(
        legacy.body.find(
            R"({"metrics":[{"metricName":"analyze-run","dimensions":[{"Name":"cmd","Value":"x"},)"
            R"({"Name":"new_metrics_endpoint_failure","Value":")" +
            c.dimension + "\"}]"),
        0u)
        << legacy.body;
    const bool advised =
        console_->Text().find("\"dravonel:PutMetricData\" and \"dravonel:PutLogData\"") !=
        std::string::npos;
    // The console names the two permissions to grant only after the 403; other failures give no
    // such advice.
    EXPECT_EQ(advised, c.regional_attempts == 1);
    TearDown();
  }
}

TEST_F(OpsClientTest, TimeOuts) {
  // Every answer would come a minute late; the client allows 300 ms.
  Bind("eu-west-1", 300ms);
  // Three POSTs of at most 300 ms each take about 0.9 s, far below the 30 s bound checked after
  // the send, so a slow machine does not fail the test.
  constexpr auto kAnswerAfter = 60s;
  fake_->AddFault({.service = Service::kOperations,
                   .times = -1,
                   .kind = FaultKind::kDelay,
                   .delay = kAnswerAfter});
  testlog::ScopedCapture log;
  // Both regions time out, then the legacy endpoint too: that counts as sent.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendMetricData(zarq::Background(), RunBody(), ""), nullptr);
  // Ended by the limits, not by an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswerAfter / 2);
  EXPECT_TRUE(log->Has("DEBUG", "TVQ endpoint timed out"));
  EXPECT_TRUE(log->Has("DEBUG", "Metrics export time-out recorded. Continuing..."));
  // A log that timed out everywhere did not arrive: that is a failure.
  zarq::base::Error log_err = SendLogData(zarq::Background(), "baxtrel", "", "l", "d");
  ASSERT_NE(log_err, nullptr);
  EXPECT_EQ(zarq::base::As<errors::Err>(log_err)->Name(), "TelemetryEndpointTimedOut");
  auto body =
      internal::AddFailoverErrorToRunMetrics(*RunBody(), errors::TelemetryEndpointTimedOut());
  ASSERT_TRUE(body.has_value());
  // A typed error is reported by its name, whereas an unexpected status, as in the fail-over test,
  // is reported by its text.
  EXPECT_NE(body->find(R"("Value":"TelemetryEndpointTimedOut")"), std::string::npos);
  // A log needs its service and its name.
  EXPECT_EQ(SendLogData(zarq::Background(), "", "", "l", "d")->Error(), "serviceName is empty");
  EXPECT_EQ(SendLogData(zarq::Background(), "s", "", "", "d")->Error(), "logName is empty");
}

TEST_F(OpsClientTest, ASendWhoseContextEndsStopsAtOnceAndTriesNothingElse) {
  // The service would answer every request after a minute, the client
  // allows two: a send that went on would end with that answer.
  constexpr auto kAnswerAfter = 60s;
  Bind("eu-west-1", 2 * kAnswerAfter);
  fake_->AddFault({.service = Service::kOperations,
                   .times = -1,
                   .kind = FaultKind::kDelay,
                   .delay = kAnswerAfter});
  // The first must start no POST at all, the second must break off one under way, and the third
  // does the same through the context's own deadline.
  enum class End { kCancelledBefore, kCancelledInFlight, kDeadlineInFlight };
  const struct {
    const char* name;
    End end;
    std::string want;  // the end of the error's text
  } cases[] = {
      {"cancelled before", End::kCancelledBefore, "context canceled"},
      {"cancelled in flight", End::kCancelledInFlight, "context canceled"},
      // The caller's own deadline is no time-out of the service.
      {"deadline in flight", End::kDeadlineInFlight, "context deadline exceeded"},
  };
  // Long enough for the POST to be on its way first, however busy the
  // machine.
  const auto deadline = 5s;
  // A metric body and a log, each sent under the context.
  const struct {
    const char* name;
    // RunBody builds its body under a background context, so with a cancelled `ctx` the error
    // comes from SendMetricData itself. SendLogData builds its body under `ctx`.
    std::function<zarq::base::Error(const zarq::Context&)> send;
  } sends[] = {
      {"metrics", [this](const zarq::Context& ctx) { return SendMetricData(ctx, RunBody(), ""); }},
      {"log", [](const zarq::Context& ctx) { return SendLogData(ctx, "baxtrel", "", "l", "d"); }},
  };
  for (const auto& send : sends) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(send.name) + ", " + c.name);
      // The arrivals are counted per combination below, so those of the previous one must go
      // first.
      fake_->ClearRequests();
      testlog::ScopedCapture log;
      const auto start = std::chrono::steady_clock::now();
      auto [ctx, cancel] = c.end == End::kDeadlineInFlight
                               ? zarq::WithTimeout(zarq::Background(), deadline)
                               : zarq::WithCancel(zarq::Background());
      // When the context ended: now, once the POST is on its way, or at the deadline.
      std::atomic<std::chrono::steady_clock::time_point> ended{start + deadline};
      if (c.end == End::kCancelledBefore) {
        // Noted before cancelling, so that the measured delay covers the whole time from the
        // cancellation to the return.
        ended = std::chrono::steady_clock::now();
        cancel();
      }
      std::jthread canceller;
      if (c.end == End::kCancelledInFlight) {
        canceller = std::jthread([&, cancel = cancel] {
          // Waits up to 2000 × 5 ms = 10 s for the log line that precedes the POST, then 100 ms
          // more for the request to get on its way. If the line never comes it cancels anyway, and
          // the check for that line below fails.
          for (int i = 0; i < 2000 && !log->Has("DEBUG", "Making the HTTP request"); ++i)
            std::this_thread::sleep_for(5ms);
          std::this_thread::sleep_for(100ms);
          ended = std::chrono::steady_clock::now();
          cancel();
        });
      }
      zarq::base::Error err = send.send(ctx);
      const auto returned = std::chrono::steady_clock::now();
      // Assigning an empty jthread joins the old one, so the thread no longer touches `log` or
      // `ended` when the checks run.
      canceller = {};
      ASSERT_NE(err, nullptr);
      // Only the end is compared, as the client may put its own words before the context's error.
      EXPECT_TRUE(err->Error().ends_with(c.want)) << err->Error();
      // The client's own error type, which a time-out of the service would carry, must not appear,
      // even when the context ended by its deadline.
      EXPECT_EQ(zarq::base::As<errors::Err>(err), nullptr) << err->Error();
      // Far from the held exchange's answer: the send ends as its context does.
      EXPECT_LT(returned - ended.load(), kAnswerAfter / 2);
      EXPECT_EQ(log->Has("DEBUG", "Making the HTTP request"), c.end != End::kCancelledBefore);
      EXPECT_FALSE(log->Has("DEBUG", "fail over to another region endpoint"));
      EXPECT_FALSE(log->Has("DEBUG", "Fall back to q2v telemetry endpoint"));
      EXPECT_FALSE(log->Has("DEBUG", "TVQ endpoint timed out"));
      // At most the one POST that was on its way reached the service.
      EXPECT_LE(fake_->Arrived("PutMetricData") + fake_->Arrived("PutLogData"),
                c.end == End::kCancelledBefore ? 0 : 1);
      cancel();
    }
  }
}

TEST(OpsClientPieces, RegionsAndEndpoints) {
  EXPECT_EQ(CommercialRegions().size(), 17u);
  EXPECT_EQ(OptInRegions().size(), 11u);
  // Repeated because the choice is random: an even draw among all 17 regions would miss a given
  // one 50 times running with a chance of (16/17)^50, about 5%, so a single draw would show
  // little.
  for (int i = 0; i < 50; ++i) {
    const std::string r = internal::GetRandomCommercialRegion("eu-west-1");
    EXPECT_TRUE(CommercialRegions().contains(r));
    EXPECT_NE(r, "eu-west-1");
  }
  Bindings b;
  // The placeholder appears twice to check that every occurrence is replaced, not just the first.
  b.endpoints.regional = "https://REGION.x/REGION/";
  SetBindings(b);
  EXPECT_EQ(internal::GetTVQEndpoint("eu-west-1"), "https://eu-west-1.x/eu-west-1/");
  // Set after the bindings, yet it takes effect on the next call, since the variable is read each
  // time. `regional_preprod` was left at its default, hence the expected host.
  setenv("ENABLE_TVQ_GAMMA_TELEMETRY_ENDPOINT", "true", 1);
  EXPECT_EQ(internal::GetTVQEndpoint("r"), "https://dravonel-gamma-r.baxtrel.example.com/");
  // The environment is shared by the whole process: left set, it would make later tests in the
  // same run use the pre-production template instead of the loopback one from Bind.
  unsetenv("ENABLE_TVQ_GAMMA_TELEMETRY_ENDPOINT");
  SetBindings({});
}

}  // namespace
}  // namespace baxtrel::opsclient
