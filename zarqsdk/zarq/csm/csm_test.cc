/*
 * Drives the reporter end to end: a client sends requests to a scripted server or a dead port, the
 * injected handlers push metrics, and a test collector returns the datagrams for comparison. The
 * fixture forgets the process-wide reporter around each test, since Start refuses another id or
 * address while one exists. Tests of the address defaults, the encoding and the full queue need no
 * running sender, so they use the code directly. Datagrams are read in queue order, which puts a
 * call's attempts before the call itself.
 */
#include "zarqsdk/zarq/csm/csm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "testing/slowdown/slowdown.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/csm/csm_testcollector.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::csm {
namespace {

using http::httptest::ScriptedRequest;
using http::httptest::ScriptedResponse;
using http::httptest::ScriptedServer;

using csmtest::Collector;

// The keys of a datagram, in order, and the document.
std::vector<std::string> Keys(const zarq::base::json::Value& doc) {
  std::vector<std::string> out;
  for (const auto& m : doc.members()) out.push_back(m.key);
  return out;
}

// Non-strings get a "#" in front, so the number 200 reads "#200" and cannot pass for the string
// "200"; a missing key gives its own marker instead of a null dereference.
std::string Text(const zarq::base::json::Value& doc, std::string_view key) {
  const zarq::base::json::Value* v = doc.Find(key);
  return v == nullptr ? "<absent>" : v->is_string() ? v->text() : "#" + v->text();
}

int Threads() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

class CsmTest : public ::testing::Test {
 protected:
  // Clears what an earlier test in the process may have left; TearDown does the same for the next.
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }

  // A client of the scripted server whose handler lists report to `rep`.
  std::shared_ptr<client::Client> Client(const std::string& endpoint,
                                         const std::shared_ptr<Reporter>& rep, int max_retries) {
    Config cfg = defaults::Config();
    // max_retries counts repeats only, so 0 means one attempt and 3 means up to four.
    cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient()).WithMaxRetries(max_retries);
    cfg.Credentials = credentials::NewStaticCredentials("AKIDCSM", "secret", "");
    // The delay does nothing, so retries go out without a pause.
    cfg.SleepDelay = [](Duration) {};
    request::Handlers h = defaults::Handlers();
    // With a null rep the client has the default handlers only, which gives the unmonitored client
    // of the timing test.
    if (rep) rep->InjectHandlers(h);
    return client::New(cfg, {.ServiceName = "kvarn", .ServiceID = "Kvarn", .Endpoint = endpoint},
                       h);
  }
};

// The rows cover both defaults, localhost in mixed case, a bracketed IPv6 host and two hosts that
// pass through unchanged.
TEST(AddressWithDefaultsTest, Defaults) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {{"", "", "127.0.0.1:31000"},
               {"LocalHost", "8125", "127.0.0.1:8125"},
               {"::1", "9000", "[::1]:9000"},
               {"collector.test", "", "collector.test:31000"},
               {"10.0.0.2", "1", "10.0.0.2:1"}};
  for (const Case& c : cases) EXPECT_EQ(AddressWithDefaults(c.host, c.port), c.want) << c.host;
}

TEST_F(CsmTest, OneReporterPerProcess) {
  Collector collector;
  auto first = Start("cid", collector.Address());
  ASSERT_TRUE(first.has_value()) << first.error()->Error();
  // Counted after the first Start, whose sender is then included; an equal count later shows that
  // the second Start made no thread.
  const int threads = Threads();
  auto again = Start("cid", collector.Address());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(Threads(), threads);

  auto other = Start("other", collector.Address());
  ASSERT_FALSE(other.has_value());
  ASSERT_NE(other.error(), nullptr);
  EXPECT_EQ(other.error()->Error(),
            "inconsistent client IDs. \"cid\" was expected, but received \"other\"");
  auto moved = Start("cid", "127.0.0.1:1");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error()->Error(), "inconsistent URLs. \"" + collector.Address() +
                                        "\" was expected, but received \"127.0.0.1:1\"");
  // Neither refused call replaced or dropped the reporter.
  EXPECT_EQ(Get(), *first);
}

TEST_F(CsmTest, AnAddressThatCannotBeOpenedDropsTheReporter) {
  // The text splits at its only colon, and ValidPort stops at the "n" before any name lookup.
  auto rep = Start("cid", "127.0.0.1:not-a-port");
  ASSERT_FALSE(rep.has_value());
  auto coded = std::dynamic_pointer_cast<const zarqerr::CodedError>(rep.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), "UDPError");
  EXPECT_EQ(coded->Message(), "Could not connect");
  EXPECT_NE(coded->OrigErr(), nullptr);
  EXPECT_EQ(Get(), nullptr);
  // The next Start makes a fresh one, with another id if it likes.
  Collector collector;
  // A leftover reporter for "cid" would make this call fail with inconsistent client IDs.
  auto fresh = Start("fresh", collector.Address());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, nullptr);
}

TEST_F(CsmTest, ACallWithTwoRetriesSendsThreeAttemptsAndOneCall) {
  std::atomic<int> seen = 0;
  ScriptedServer server([&](const ScriptedRequest&) {
    ScriptedResponse r;
    // Counts 1 and 2 answer 500 and count 3 answers 200, so the client needs two of its three
    // retries.
    r.status = ++seen <= 2 ? 500 : 200;
    r.headers = {{"X-Qvon-Requestid", "req-" + std::to_string(seen.load())}};
    return r;
  });
  Collector collector;
  auto rep = Start("baxtrel-tests", collector.Address());
  ASSERT_TRUE(rep.has_value());
  auto c = Client(server.URL(), *rep, 3);
  auto req = c->NewRequest({.Name = "GetObject", .HTTPMethod = "GET", .HTTPPath = "/b/k"}, {}, {});
  req->HTTPRequest->Header.Set("User-Agent", "tests/1.0");
  ASSERT_EQ(req->Send(), nullptr);

  // The order MarshalJSON writes; Version belongs to attempts and is missing from the call's list
  // below.
  const std::vector<std::string> attempt_keys = {
      "ClientId", "Api",       "Service",        "Timestamp",
      "Type",     "Version",   "UserAgent",      "AttemptLatency",
      "Region",   "AccessKey", "HttpStatusCode", "XQvonRequestId"};
  for (int i = 0; i < 3; ++i) {
    auto doc = zarq::base::json::Parse(collector.Next());
    ASSERT_TRUE(doc.has_value()) << i;
    std::vector<std::string> keys = attempt_keys;
    // Only the two failed attempts carry an exception, and its keys come last because the status
    // and request id are written earlier.
    if (i < 2) keys.insert(keys.end(), {"ZarqException", "ZarqExceptionMessage"});
    EXPECT_EQ(Keys(*doc), keys) << i;
    EXPECT_EQ(Text(*doc, "Type"), "ApiCallAttempt");
    EXPECT_EQ(Text(*doc, "Version"), "#1");
    EXPECT_EQ(Text(*doc, "ClientId"), "baxtrel-tests");
    EXPECT_EQ(Text(*doc, "Api"), "GetObject");
    EXPECT_EQ(Text(*doc, "Service"), "Kvarn");
    EXPECT_TRUE(Text(*doc, "UserAgent").starts_with("tests/1.0 zarq-sdk-"))
        << Text(*doc, "UserAgent");
    EXPECT_EQ(Text(*doc, "Region"), "zi-voro-1");
    EXPECT_EQ(Text(*doc, "AccessKey"), "AKIDCSM");
    EXPECT_EQ(Text(*doc, "HttpStatusCode"), i < 2 ? "#500" : "#200");
    if (i < 2) {
      // This code is none of the three client-side ones, so it lands in the service's member.
      EXPECT_EQ(Text(*doc, "ZarqException"), "UnknownError");
    }
  }
  auto call = zarq::base::json::Parse(collector.Next());
  ASSERT_TRUE(call.has_value());
  // No exception keys: the last attempt succeeded, so the call ended without an error.
  EXPECT_EQ(Keys(*call), (std::vector<std::string>{"ClientId", "Api", "Service", "Timestamp",
                                                   "Type", "AttemptCount", "Latency", "UserAgent",
                                                   "Region", "XQvonRequestId",
                                                   "FinalHttpStatusCode", "MaxRetriesExceeded"}));
  EXPECT_EQ(Text(*call, "Type"), "ApiCall");
  EXPECT_EQ(Text(*call, "AttemptCount"), "#3");
  EXPECT_EQ(Text(*call, "FinalHttpStatusCode"), "#200");
  // Two retries stay below the limit of 3.
  EXPECT_EQ(Text(*call, "MaxRetriesExceeded"), "#0");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(std::abs(now - *call->Find("Timestamp")->AsInt()), 5000);
  // Waits 100 ms for a fifth datagram, which must not come: three attempts and one call are all.
  EXPECT_EQ(collector.Next(std::chrono::milliseconds(100)), "");
}

TEST_F(CsmTest, ClientErrorsAndLengthLimits) {
  Collector collector;
  // Start keeps the id whole; the cut to 255 is made in each metric.
  const std::string long_id(300, 'c');
  auto rep = Start(long_id, collector.Address());
  ASSERT_TRUE(rep.has_value());
  // Nothing listens on the port: the send fails with "RequestError".
  auto c = Client("http://127.0.0.1:1", *rep, 0);
  // The path of over 700 bytes makes the error text longer than 512 bytes, so that the message
  // limit is reached.
  auto req = c->NewRequest(
      {.Name = "GetObject", .HTTPMethod = "GET", .HTTPPath = "/" + std::string(700, 'k')}, {}, {});
  req->HTTPRequest->Header.Set("User-Agent", std::string(300, 'u'));
  zarq::base::Error sent = req->Send();
  ASSERT_NE(sent, nullptr);
  auto attempt = zarq::base::json::Parse(collector.Next());
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(Text(*attempt, "ClientId"), std::string(255, 'c'));
  EXPECT_EQ(Text(*attempt, "UserAgent"), std::string(256, 'u'));
  EXPECT_EQ(Text(*attempt, "SdkException"), "RequestError");
  EXPECT_EQ(Text(*attempt, "SdkExceptionMessage"), sent->Error().substr(0, 512));
  // Without this the comparison above could pass on an uncut message.
  EXPECT_GT(sent->Error().size(), 512u);
  // A failed send leaves the pipeline's placeholder response, status 0.
  EXPECT_EQ(Text(*attempt, "HttpStatusCode"), "#0");
  EXPECT_EQ(attempt->Find("ZarqException"), nullptr);
  auto call = zarq::base::json::Parse(collector.Next());
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(Text(*call, "FinalSdkException"), "RequestError");
  // No retry was allowed, and 0 reaches the limit of 0.
  EXPECT_EQ(Text(*call, "MaxRetriesExceeded"), "#1");
  EXPECT_EQ(Text(*call, "FinalHttpStatusCode"), "#0");
}

TEST(MetricTest, EncodingEscapesAndTruncation) {
  metric m;
  m.API = "a<b>&c\u2028\u2029";
  m.Region = std::string("bad\xff");
  m.ZarqException = std::string(200, 'e');
  m.FinalSDKExceptionMessage = std::string(600, 'm');
  // Set last but written before ZarqException, since the key order does not follow the
  // assignments.
  m.HTTPStatusCode = 404;
  // Cuts 200 to 128 and 600 to 512; MarshalJSON applies no limits itself.
  m.TruncateFields();
  EXPECT_EQ(m.MarshalJSON(),
            "{\"Api\":\"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\",\"Region\":\"bad\\ufffd\","
            "\"HttpStatusCode\":404,\"ZarqException\":\"" +
                std::string(128, 'e') + "\",\"FinalSdkExceptionMessage\":\"" +
                std::string(512, 'm') + "\"}");
}

TEST(MetricTest, AFullQueueDropsWithoutWaiting) {
  // A reporter whose sender never runs: the queue fills and stays full, so
  // a handler that waited for room would never return, and one that waited
  // even a millisecond a metric would take ten seconds here.
  auto rep = std::make_shared<Reporter>("cid", "127.0.0.1:9");
  request::Request r;
  const auto start = std::chrono::steady_clock::now();
  // The first 100 are queued and the other 9900 dropped.
  for (int i = 0; i < 10000; ++i) rep->sendAPICallMetric(r);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(rep->metrics().Push(metric{}));
  EXPECT_LT(took, std::chrono::seconds(5));
  rep->metrics().Pause();
  EXPECT_TRUE(rep->metrics().IsPaused());
}

TEST_F(CsmTest, NoCollectorListeningCostsACallNothing) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{}; });
  // A port nobody listens on: every datagram is refused.
  int port;
  {
    Collector gone;
    port = std::stoi(gone.Address().substr(10));
  }
  auto rep = Start("cid", "127.0.0.1:" + std::to_string(port));
  // Opening a UDP socket needs no listener; refusals show up at later sends, whose result run
  // ignores.
  ASSERT_TRUE(rep.has_value());
  auto plain = Client(server.URL(), nullptr, 0);
  auto monitored = Client(server.URL(), *rep, 0);
  auto median_call = [&](client::Client& c) {
    std::vector<int64_t> us;
    for (int i = 0; i < 60; ++i) {
      auto req =
          c.NewRequest({.Name = "HeadObject", .HTTPMethod = "HEAD", .HTTPPath = "/b/k"}, {}, {});
      // Taken after NewRequest, so only the send and its handlers are timed.
      const auto t = std::chrono::steady_clock::now();
      EXPECT_EQ(req->Send(), nullptr);
      us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - t)
                       .count());
    }
    std::sort(us.begin(), us.end());
    // Index 30 of 60 sorted times, the upper middle one; a few slow calls do not move it much.
    return us[us.size() / 2];
  };
  // Alternating rounds; the better of each kind is compared.
  int64_t best_plain = INT64_MAX, best_monitored = INT64_MAX;
  for (int round = 0; round < 3; ++round) {
    // Interleaving lets a change in machine load touch both kinds.
    best_plain = std::min(best_plain, median_call(*plain));
    best_monitored = std::min(best_monitored, median_call(*monitored));
  }
  // What this guards against is a call that waits because its datagram is
  // refused (for room in the queue, for the socket, for a retry). Encoding
  // and pushing a metric cost microseconds, which a busy machine stretches
  // to a millisecond or so: the allowance is well above that.
  EXPECT_LT(best_monitored, best_plain * 2 + 5000 * slowdown::kFactor)
      << best_plain << " us against " << best_monitored << " us";
}

}  // namespace
}  // namespace zarq::csm
