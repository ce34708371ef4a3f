// The request pipeline end to end: default handler chain, real client, real
// loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/corehandlers/handlers.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/request/retry.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"
#include "zarqsdk/zarq/zarqutil/testdata/records.h"

namespace zarq {
namespace {

using http::httptest::ScriptedRequest;
using http::httptest::ScriptedResponse;
using http::httptest::ScriptedServer;
using namespace std::chrono_literals;

// Merges extra last, so that what a test sets there, such as its own transport or sleep function,
// replaces the values chosen here.
std::shared_ptr<client::Client> MakeClient(const std::string& endpoint, Config extra = {}) {
  Config cfg = defaults::Config();
  cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient());
  cfg.MergeIn({&extra});
  client::ClientInfo info{.ServiceName = "svc", .Endpoint = endpoint, .SigningRegion = "zi-voro-1"};
  return client::New(cfg, info, defaults::Handlers());
}

request::Operation Op(std::string method = "GET") {
  return request::Operation{.Name = "Op", .HTTPMethod = std::move(method), .HTTPPath = "/x"};
}

// Records the wait chosen before each retry instead of sleeping.
struct DelayLog {
  std::mutex mu;
  std::vector<Duration> delays;
  // The returned function holds a pointer to this log, so the log has to outlive the requests that
  // use it. The tests declare it before the client.
  std::function<void(Duration)> Fn() {
    return [this](Duration d) {
      std::lock_guard lock(mu);
      delays.push_back(d);
    };
  }
};

TEST(Pipeline, RetriesServerErrorsWithinBackoffBounds) {
  std::atomic<int> n = 0;
  ScriptedServer server([&](const ScriptedRequest&) {
    // The old value is kept in i because both comparisons below must see the same number; reading
    // n twice could mix two requests.
    int i = n++;
    return ScriptedResponse{.status = i == 0 ? 500 : i == 1 ? 503 : 200, .body = "done"};
  });
  DelayLog log;
  Config extra;
  // With the wait replaced, the test checks delays of up to two seconds without spending them.
  extra.WithSleepDelay(log.Fn());
  auto c = MakeClient(server.URL(), extra);
  auto req = c->NewRequest(Op(), {}, {});
  EXPECT_EQ(req->Send(), nullptr);
  // Two retries are three attempts: 500, then 503, then 200. RetryCount leaves out the first one.
  EXPECT_EQ(req->RetryCount, 2);
  EXPECT_EQ(req->HTTPResponse->StatusCode, 200);
  // Stops the test here if a delay is missing, since the lines below index both entries.
  ASSERT_EQ(log.delays.size(), 2u);
  EXPECT_GE(log.delays[0], 30ms);  // ordinary retry, n = 0: [30 ms, 60 ms)
  EXPECT_LT(log.delays[0], 60ms);
  EXPECT_GE(log.delays[1], 1000ms);  // 503 counts as throttling, n = 1: 2 x [500 ms, 1 s)
  EXPECT_LT(log.delays[1], 2000ms);
  EXPECT_EQ(n, 3);
}

// The transport is given the request as it is to be sent (no body for the
// empty-body marker, the request's context) on every attempt, and the
// request is left as it was.
TEST(Pipeline, TheTransportGetsTheRequestAsSentAndTheRequestStaysAsItWas) {
  std::atomic<int> n = 0;
  ScriptedServer server([&](const ScriptedRequest& r) {
    // The first request of a round gets 500 and the next 200, so that one retry takes place.
    // Method and body are echoed to show what reached the server.
    return ScriptedResponse{.status = n++ == 0 ? 500 : 200, .body = r.method + " " + r.body};
  });
  // Notes what was seen during the call. A kept pointer to the request would show the restored
  // fields, because AsSent puts them back once the call returns.
  struct Seen {
    bool body, get_body;
    Context ctx;
  };
  // Overrides both ways of sending, so an attempt is recorded whichever one SendHandler picks, and
  // then passes it on to a real client.
  class Recording final : public http::Client {
   public:
    std::shared_ptr<http::Client> next = http::NewClient();
    std::vector<Seen> seen;
    std::expected<std::shared_ptr<http::Response>, zarq::base::Error> Do(
        const http::Request& req) override {
      seen.push_back({req.Body != nullptr, req.GetBody != nullptr, req.Ctx});
      return next->Do(req);
    }
    std::expected<std::shared_ptr<http::Response>, zarq::base::Error> RoundTrip(
        const http::Request& req) override {
      return Do(req);
    }
  };
  auto transport = std::make_shared<Recording>();
  DelayLog log;
  Config extra;
  extra.WithSleepDelay(log.Fn()).WithHTTPClient(transport);
  auto c = MakeClient(server.URL(), extra);
  auto [ctx, cancel] = WithCancel(Background());
  for (const std::string method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    // Starts the round afresh. Without it n would be 2 at the PUT round, the server would answer
    // 200 at once and there would be no retry to look at.
    n = 0;
    transport->seen.clear();
    auto req = c->NewRequest(Op(method), {}, {});
    req->SetContext(ctx);
    if (method == "PUT") req->SetStringBody("payload");
    ASSERT_EQ(req->Send(), nullptr);
    EXPECT_EQ(req->RetryCount, 1);
    auto [text, err] = ReadAll(*req->HTTPResponse->Body);
    // The text comes from the second attempt, the one answered with 200. "PUT payload" shows that
    // the body was sent again in full; GET gives "GET " with nothing after the space.
    EXPECT_EQ(text, method + (method == "PUT" ? " payload" : " "));
    // One entry for the failed attempt and one for the retry. Both must look the same, so the
    // first send may not have changed what the second one starts from.
    ASSERT_EQ(transport->seen.size(), 2u);
    for (const Seen& s : transport->seen) {
      EXPECT_EQ(s.body, method == "PUT");
      EXPECT_EQ(s.get_body, method == "PUT");
      // The context must be the one given to SetContext, not the one the HTTP request was created
      // with.
      EXPECT_TRUE(s.ctx == ctx);
    }
    // The transport saw no body for GET, yet the request has its marker back.
    if (method == "GET") {
      EXPECT_EQ(req->HTTPRequest->Body, request::NoBody());
    }
    EXPECT_NE(req->HTTPRequest->Body, nullptr);
    EXPECT_NE(req->HTTPRequest->GetBody, nullptr);
    EXPECT_TRUE(req->HTTPRequest->Ctx == ctx);
    // After a success nothing may be left that would ask for another attempt.
    EXPECT_FALSE(req->WillRetry());
  }
  // Comes after both rounds, because a cancelled context would end their sends with
  // RequestCanceled.
  cancel();
}

TEST(Pipeline, RealWaitAndRetryAfter) {
  std::atomic<int> n = 0;
  ScriptedServer server([&](const ScriptedRequest&) {
    return n++ == 0 ? ScriptedResponse{.status = 500} : ScriptedResponse{.status = 200};
  });
  // No SleepDelay is set here, so the retry step really waits.
  auto c = MakeClient(server.URL());
  auto req = c->NewRequest(Op(), {}, {});
  // The steady clock is used because changes to the system time do not move it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(req->Send(), nullptr);
  // Only the lower bound of the first wait is checked; a busy machine may take longer than the
  // upper one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(req->RetryCount, 1);

  // Retry-After counts on 429 and 503 only, on top of the capped part.
  auto probe = c->NewRequest(Op(), {}, {});
  // A response made by hand on a request that is not sent. RetryRules is called on it directly,
  // with no retry counted so far.
  probe->HTTPResponse = std::make_shared<http::Response>();
  probe->HTTPResponse->StatusCode = 503;
  probe->HTTPResponse->Header.Set("Retry-After", "2");
  client::DefaultRetryer policy(3);
  Duration d = policy.RetryRules(*probe);
  // The two seconds of the header are added to a throttling wait of 500 ms to 1 s, which gives 2.5
  // s to 3 s.
  EXPECT_GE(d, 2500ms);
  EXPECT_LT(d, 3000ms);
  // With 502 the same header adds nothing, so the delay stays below one second.
  probe->HTTPResponse->StatusCode = 502;
  EXPECT_LT(policy.RetryRules(*probe), 1000ms);
  probe->HTTPResponse->StatusCode = 503;
  // The date form adds nothing either: the delay is again below one second although the status is
  // 503.
  probe->HTTPResponse->Header.Set("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_LT(policy.RetryRules(*probe), 1000ms);
  // A Retry-After past what the delay can hold is clamped to the throttle cap.
  probe->HTTPResponse->Header.Set("Retry-After", "99999999999999999");
  d = policy.RetryRules(*probe);
  // The header's part is cut to 300 s and the wait of 500 ms to 1 s comes on top, so the sum lies
  // between 300.5 s and 301 s.
  EXPECT_GE(d, 300s + 500ms);
  EXPECT_LT(d, 301s);
  client::DefaultRetryer capped(3);
  // A lower cap shows that the limit is taken from the retryer: 3600 s is cut to 10 s, and the
  // wait is added after that.
  capped.MaxThrottleDelay = 10s;
  probe->HTTPResponse->Header.Set("Retry-After", "3600");
  d = capped.RetryRules(*probe);
  EXPECT_GE(d, 10s + 500ms);
  EXPECT_LT(d, 11s);
  // One second is below this cap and stays whole. Added to 500 ms to 1 s it gives 1.5 s to 2 s, so
  // the cap limits the parts and not their sum.
  capped.MaxThrottleDelay = 1500ms;
  probe->HTTPResponse->Header.Set("Retry-After", "1");
  d = capped.RetryRules(*probe);
  EXPECT_GE(d, 1500ms);
  EXPECT_LT(d, 2000ms);
  capped.MaxThrottleDelay = 10s;
  // A huge negative value is limited as well: minus 10 s plus a wait of under 1 s stays below zero
  // but above minus 10 s.
  probe->HTTPResponse->Header.Set("Retry-After", "-99999999999999999");
  EXPECT_LT(capped.RetryRules(*probe), Duration::zero());
  EXPECT_GT(capped.RetryRules(*probe), -10s);
}

// Sets a service error code from the response, as a protocol would.
void CodeFromHeader(request::Request& r) {
  std::string code = r.HTTPResponse->Header.Get("X-Code");
  // Without the header the request keeps the error that the status check gave it.
  if (!code.empty()) {
    r.Error = zarqerr::NewRequestFailure(zarqerr::New(code, "service says no", nullptr),
                                         r.HTTPResponse->StatusCode, "R1");
  }
}

TEST(Pipeline, RetryClassification) {
  ScriptedServer server([](const ScriptedRequest& r) {
    // "/x/ExpiredToken" gives "ExpiredToken". The path needs at least three characters or substr
    // throws; the cases below all start theirs with "/x/".
    std::string code = r.path.substr(3);  // "/x/<code>"
    return ScriptedResponse{.status = 400, .headers = {{"X-Code", code}}};
  });
  http::httptest::ResetServer reset;
  // A negative retries value marks a case whose count is not fixed; it is checked in the last
  // branch of the loop.
  struct Case {
    std::string name;
    std::string endpoint;
    std::string code;
    bool seekable;
    int retries;
    bool throttled;
  } cases[] = {
      {"throttling", server.URL(), "ThrottlingException", true, 3, true},
      {"expired credentials", server.URL(), "ExpiredToken", true, 3, false},
      {"client error", server.URL(), "ValidationError", true, 0, false},
      {"non-seekable body", server.URL(), "ThrottlingException", false, 0, false},
      {"connection reset before any answer", reset.URL(), "", true, -1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DelayLog log;
    Config extra;
    extra.WithSleepDelay(log.Fn());
    auto creds = credentials::NewStaticCredentials("AK", "SK", "");
    extra.WithCredentials(creds);
    // Fills the cache before the send. Without cached keys IsExpired would be true from the start
    // and the check further down would prove nothing.
    ASSERT_EQ(creds->Get().err, nullptr);
    auto c = MakeClient(tc.endpoint, extra);
    // Added behind the default handlers, so that the service's code replaces the general error of
    // the 400 answer before the retry step reads it.
    c->Handlers.UnmarshalError.PushBack(CodeFromHeader);
    request::Operation op{.Name = "Op", .HTTPMethod = "PUT", .HTTPPath = "/x/" + tc.code};
    auto req = c->NewRequest(op, {}, {});
    if (tc.seekable) {
      req->SetStringBody("payload");
    } else {
      // A plain stream cannot be rewound for a second attempt. The code is the same as in the
      // first case, yet no retry is expected.
      req->SetStreamingBody(std::make_shared<NopCloser>(std::make_shared<BytesReader>("payload")));
    }
    zarq::base::Error err = req->Send();
    ASSERT_NE(err, nullptr);
    // Three retries mean four attempts, with the last error handed to the caller.
    if (tc.retries >= 0) {
      EXPECT_EQ(req->RetryCount, tc.retries);
      EXPECT_EQ(zarqerr::CodeOf(err), tc.code);
      if (tc.throttled) {
        ASSERT_FALSE(log.delays.empty());
        // Tells throttling from an ordinary failure, whose first wait lies between 30 ms and 60
        // ms.
        EXPECT_GE(log.delays[0], 500ms);
      }
      if (tc.code == "ExpiredToken") {
        // Shows that the retry step emptied the cached keys after the expiry error.
        EXPECT_TRUE(creds->IsExpired());
      }
    } else {
      // A reset while the answer is read ends the retries; a bare end of the
      // stream or a failed write is retried. Which of them an attempt sees
      // depends on timing, so only the last attempt's error is certain.
      std::string text = err->Error();
      EXPECT_EQ(zarqerr::CodeOf(err), "RequestError");
      // The text decides which check applies. A reset while reading ends the retries at whatever
      // attempt it happens, so the count may be 0 to 3; otherwise the retries must have been used
      // up.
      bool read_reset = text.find("read: connection reset") != std::string::npos;
      if (read_reset) {
        EXPECT_LE(req->RetryCount, 3) << text;
      } else {
        EXPECT_EQ(req->RetryCount, 3) << text;
      }
    }
  }
}

TEST(Pipeline, ErrorClassificationTable) {
  // Builds an error with a code and an optional cause, so a row can nest them: the table tests how
  // code and cause act together.
  auto coded = [](const char* code, zarq::base::Error cause = nullptr) {
    return zarqerr::New(code, "m", cause);
  };
  // Builds the operation error of a failed socket call; the rows differ in the operation and its
  // text.
  auto op_err = [](const char* op, const char* text) {
    return std::make_shared<http::OpError>(
        op, "tcp", "127.0.0.1:1", std::make_shared<http::TransportError>(text, false, false));
  };
  struct Case {
    const char* name;
    zarq::base::Error err;
    bool retryable;
  } cases[] = {
      {"canceled", coded("RequestCanceled", zarq::base::NewError("x")), false},
      {"read reset", coded("RequestError", op_err("read", "read: connection reset by peer")),
       false},
      {"broken pipe", coded("RequestError", op_err("write", "write: broken pipe")), true},
      {"dial", coded("RequestError", op_err("dial", "connect: no route to host")), true},
      {"unknown cause", coded("RequestError", zarq::base::NewError("whatever")), true},
      {"transport cancel", coded("RequestError", http::ErrRequestCanceled()), false},
      {"serialization with timeout cause", coded("SerializationError", coded("RequestTimeout")),
       true},
      {"serialization without cause", coded("SerializationError"), false},
      {"refused",
       coded("RequestError",
             std::make_shared<http::URLError>("Post", "http://h/",
                                              op_err("dial", "connect: connection refused"))),
       true},
      {"expired", coded("ExpiredTokenException"), true},
      {"plain code", coded("AccessDenied"), false},
  };
  // Rows are best read against each other. SerializationError is retryable with RequestTimeout as
  // its cause and not without one, and a failed write is retryable where a reset while reading is
  // not. The name is printed with a failure because the loop has one line for the whole table.
  for (const auto& c : cases) EXPECT_EQ(request::IsErrorRetryable(c.err), c.retryable) << c.name;
  EXPECT_TRUE(request::IsErrorThrottle(coded("NodraThrottledException")));
  // Having "Throttled" in the code is not enough: the longer code above counts and this one does
  // not.
  EXPECT_FALSE(request::IsErrorThrottle(coded("Throttled")));
}

TEST(Pipeline, CancelWhileServerStalls) {
  // The server would answer after a minute (or once it stops).
  constexpr auto kStall = 60s;
  ScriptedServer server([&](const ScriptedRequest&) { return ScriptedResponse{.delay = kStall}; });
  auto c = MakeClient(server.URL());
  auto req = c->NewRequest(Op(), {}, {});
  auto [ctx, cancel] = WithCancel(Background());
  // Set before the send, as the wait for the answer has to watch this context.
  req->SetContext(ctx);
  // Written by the other thread, so it is atomic. It holds the bare tick count of the clock, from
  // which a time point is made again below.
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  std::thread t([c2 = cancel, &cancelled_at] {
    std::this_thread::sleep_for(50ms);
    // Taken just before the cancellation, so that the time measured covers everything that follows
    // from it.
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    c2();
  });
  zarq::base::Error err = req->Send();
  const auto ended = std::chrono::steady_clock::now();
  // Joined before the time is read, and before the variable the thread refers to goes out of
  // scope.
  t.join();
  // Ended by the cancellation, well before the answer.
  const std::chrono::steady_clock::time_point cancelled{
      std::chrono::steady_clock::duration(cancelled_at.load())};
  // Half the stall is 30 s: far more than a slow machine needs, but still well short of the
  // server's answer.
  EXPECT_LT(ended - cancelled, kStall / 2);
  ASSERT_NE(err, nullptr);
  // The whole text is compared to show that the cancellation replaced "send request failed", with
  // the context's own error as the cause.
  EXPECT_EQ(err->Error(), "RequestCanceled: request context canceled\ncaused by: context canceled");
  EXPECT_EQ(req->Retryable, false);
  // A cancelled send may not be tried again.
  EXPECT_EQ(req->RetryCount, 0);
}

TEST(Pipeline, ClosedPortGivesTypedDialError) {
  int port = http::httptest::ClosedPort();
  std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  Config extra;
  // One attempt is enough here; retries would add real waits and end in the same kind of error.
  extra.WithMaxRetries(0);
  auto c = MakeClient(endpoint, extra);
  auto req = c->NewRequest(request::Operation{.Name = "Op", .HTTPMethod = "POST", .HTTPPath = "/"},
                           {}, {});
  zarq::base::Error err = req->Send();
  ASSERT_NE(err, nullptr);
  // The text follows the chain of causes from the outside in: the request error, then the method
  // and URL, then the dial with its address, then the reason given by the system.
  EXPECT_EQ(err->Error(), "RequestError: send request failed\ncaused by: Post \"" + endpoint +
                              "/\": dial tcp 127.0.0.1:" + std::to_string(port) +
                              ": connect: connection refused");
  // The kind of error does allow a retry; what stopped it was the limit of 0.
  EXPECT_TRUE(request::IsErrorRetryable(err));
  // The failed send leaves a placeholder response, so this can be read without a null check.
  EXPECT_EQ(req->HTTPResponse->StatusCode, 0);
}

TEST(Pipeline, ManyThreadsShareOneClient) {
  ScriptedServer server([](const ScriptedRequest& r) { return ScriptedResponse{.body = r.path}; },
                        80);
  auto c = MakeClient(server.URL());
  constexpr int kThreads = 64;
  constexpr int kRequests = 10000;
  // Hands out the request numbers to the threads, while ok counts the replies that came back
  // right.
  std::atomic<int> next = 0;
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // next++ gives a number to exactly one thread. Each thread ends on a number past the limit,
      // so next finishes at 10064, which does no harm.
      for (int i = next++; i < kRequests; i = next++) {
        request::Operation op{
            .Name = "Op", .HTTPMethod = "GET", .HTTPPath = "/r/" + std::to_string(i)};
        auto req = c->NewRequest(op, {}, {});
        // A failed request is skipped without being counted, so it shows up as ok falling short.
        if (req->Send()) continue;
        auto [body, err] = ReadAll(*req->HTTPResponse->Body);
        // The body is read and closed before the thread takes its next number, so that its
        // connection is free for reuse.
        req->HTTPResponse->Body->Close();
        // The server answers with the path, which differs for each request: a reply handed to the
        // wrong thread would not match.
        if (!err && body == "/r/" + std::to_string(i)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kRequests);
  // Equal numbers also show that no request was sent twice.
  EXPECT_EQ(server.requests(), static_cast<size_t>(kRequests));
  // A thread has one request open at a time, so 64 connections are enough when they are reused.
  EXPECT_LE(server.connections(), static_cast<size_t>(kThreads));
  std::printf("connections for %d requests on %d threads: %zu\n", kRequests, kThreads,
              server.connections());
}

class CaptureLogger final : public Logger {
 public:
  using Logger::Log;
  // Takes the lock because the handler threads and the test may use the logger at the same time.
  void Log(std::span<const zarq::base::strfmt::Arg> values) override {
    std::lock_guard lock(mu_);
    text_ += JoinLogValues(values) + "\n";
  }
  // Returns a copy made under the lock, so the caller can search it while logging goes on.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(Pipeline, DebugDumpOfSignedRequestShowsNoSecret) {
  ScriptedServer server([](const ScriptedRequest&) {
    return ScriptedResponse{.headers = {{"Content-Type", "application/json"}},
                            .body = R"({"Name":"AK","Secret":"s3cr3tkey"})"};
  });
  auto logger = std::make_shared<CaptureLogger>();
  Config extra;
  extra.WithLogger(logger).WithLogLevel(LogLevelDebugHTTPBody | LogLevelDebugRequestErrors |
                                        LogLevelDebugRetries);
  auto c = MakeClient(server.URL(), extra);
  // Stands in for a signer and sets headers with known text, which can be searched for in the log
  // afterwards.
  c->Handlers.Sign.PushBackNamed(
      {"v4.SignRequestHandler", [](request::Request& r) {
         r.HTTPRequest->Header.Set("Authorization",
                                   "QVO4-HMAC-SHA256 Credential=AK/x, Signature=5ign4ture");
         r.HTTPRequest->Header.Set("X-Qvo-Security-Token", "sessi0ntoken");
       }});
  // Reads the reply's body as a protocol would.
  c->Handlers.Unmarshal.PushBack([](request::Request& r) { ReadAll(*r.HTTPResponse->Body); });
  // The output record's sensitive marks say what to mask in the body.
  auto req = c->NewRequest(Op("PUT"), {}, std::make_shared<zarqutil::testdata::Sample>());
  req->SetStringBody("hello body");
  ASSERT_EQ(req->Send(), nullptr);
  std::string text = logger->text();
  // These three checks come first because an empty log would pass the search for secrets too.
  EXPECT_NE(text.find("---[ REQUEST POST-SIGN ]"), std::string::npos);
  EXPECT_NE(text.find("hello body"), std::string::npos);
  EXPECT_NE(text.find("---[ RESPONSE ]"), std::string::npos);
  // One secret for each place: the Authorization header, the token header and a field of the
  // reply's body.
  for (const char* secret : {"5ign4ture", "sessi0ntoken", "s3cr3tkey"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

// A request signed more than five minutes ago is signed again before it is
// sent; the note of it goes to the SDK's debug log, never to standard output.
TEST(Pipeline, FailedResigningIsNotSent) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{}; });
  auto logger = std::make_shared<CaptureLogger>();
  Config extra;
  extra.WithLogger(logger).WithLogLevel(LogLevelDebug);
  auto c = MakeClient(server.URL(), extra);
  // Real keys are needed here, because the age check returns at once for the shared unsigned
  // credentials.
  c->Config.Credentials = credentials::NewStaticCredentials("AK", "SK", "");
  int signs = 0;
  // The first signing succeeds but is dated six minutes back, past the limit of five, so the age
  // check signs again. That second signing fails.
  c->Handlers.Sign.PushBack([&](request::Request& r) {
    if (++signs > 1) r.Error = zarqerr::New("SigningError", "no keys", nullptr);
    r.LastSignedAt = std::chrono::system_clock::now() - 6min;
  });
  auto req = c->NewRequest(Op(), {}, {});
  zarq::base::Error err = req->Send();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(zarqerr::CodeOf(err), "SigningError");
  // The failed signing kept the request from reaching the server, and it was not retried either.
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_NE(logger->text().find("request expired, resigning"), std::string::npos);
}

TEST(Pipeline, ValidationAndResponseErrors) {
  // Neither signing region nor region: MissingRegion before anything else.
  Config cfg = defaults::Config();
  // The client info below has neither region nor endpoint, so this also shows that the region
  // error comes first.
  cfg.WithRegion("");
  auto c = client::New(cfg, client::ClientInfo{.ServiceName = "svc"}, defaults::Handlers());
  int validated = 0;
  c->Handlers.Validate.PushBack([&](request::Request&) { ++validated; });
  int completes = 0;
  c->Handlers.Complete.PushBack([&](request::Request&) { ++completes; });
  auto req = c->NewRequest(Op(), {}, {});
  EXPECT_EQ(req->Send(), MissingRegionError());
  // The counter was added behind the endpoint check, whose error stopped the list before it got
  // there.
  EXPECT_EQ(validated, 0);
  // The completion step runs once even when validation fails.
  EXPECT_EQ(completes, 1);

  ScriptedServer server([](const ScriptedRequest& r) {
    return ScriptedResponse{.status = r.path == "/x" ? 404 : 204};
  });
  auto c2 = MakeClient(server.URL());
  auto notfound = c2->NewRequest(Op(), {}, {});
  // No protocol handler reads the body here, so the error of the status check reaches the caller.
  EXPECT_EQ(zarqerr::CodeOf(notfound->Send()), "UnknownError");
  auto nocontent = c2->NewRequest(
      request::Operation{.Name = "Op", .HTTPMethod = "GET", .HTTPPath = "/y"}, {}, {});
  EXPECT_EQ(nocontent->Send(), nullptr);

  // The port "x" is not a number. The client and the request can still be made; the error is
  // returned by Send.
  auto bad = client::New(defaults::Config().WithRegion("r"),
                         client::ClientInfo{.Endpoint = "http://h:x/"}, defaults::Handlers());
  auto badreq = bad->NewRequest(Op(), {}, {});
  EXPECT_EQ(zarqerr::CodeOf(badreq->Send()), "InvalidEndpointURL");
  EXPECT_EQ(badreq->HTTPResponse->StatusCode, 0);
}

TEST(Pipeline, UserAgentAndContentLength) {
  // The server's function writes seen while the test reads it, so both take this lock.
  std::mutex mu;
  ScriptedRequest seen;
  ScriptedServer server([&](const ScriptedRequest& r) {
    std::lock_guard lock(mu);
    seen = r;
    return ScriptedResponse{};
  });
  // Has to be set before the send, since the variable is read when the handler runs. It is removed
  // afterwards so that later tests do not see it.
  setenv("ZARQ_EXECUTION_ENV", "unit", 1);
  auto c = MakeClient(server.URL());
  auto req = c->NewRequest(Op("PUT"), {}, {});
  req->ApplyOptions({request::WithAppendUserAgent("extra/1")});
  req->SetStringBody("12345");
  EXPECT_EQ(req->Send(), nullptr);
  unsetenv("ZARQ_EXECUTION_ENV");
  std::lock_guard lock(mu);
  // The order matters: the SDK's entry first, then the environment, then what the option appended.
  EXPECT_EQ(seen.header.Get("User-Agent"), corehandlers::SDKUserAgent() + " exec-env/unit extra/1");
  EXPECT_EQ(seen.header.Get("Content-Length"), "5");
  EXPECT_EQ(seen.body, "12345");
}

}  // namespace
}  // namespace zarq

namespace zarq {
namespace {

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  // The search goes on one character after the last match, so overlapping ones count: "aa" is
  // found twice in "aaa".
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

int NamedCount(const request::HandlerList& l, const std::string& name) {
  int n = 0;
  // The comparison adds 1 for an equal name and 0 otherwise.
  for (const auto& e : l.entries()) n += e.Name == name;
  return n;
}

TEST(Pipeline, DebugLoggingLevels) {
  std::atomic<int> n = 0;
  ScriptedServer server([&](const ScriptedRequest&) {
    // The counter runs on through the cases. Each takes two requests, so each starts on an even
    // number and gets 500 first, then 200.
    return ScriptedResponse{.status = n++ % 2 == 0 ? 500 : 200, .body = "reply-body"};
  });
  const std::string body_handler = "zarqdk.client.LogResponse.ResponseBody";
  struct Case {
    std::optional<LogLevelType> level;
    // The expected 2 stands for the two attempts; both are logged, not just the last one.
    int request_entries;
    int response_entries;
    bool bodies;
  } cases[] = {{std::nullopt, 0, 0, false},
               {LogLevelDebug, 2, 2, false},
               {LogLevelDebugHTTPBody, 2, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(LogLevelValue(c.level));
    auto logger = std::make_shared<CaptureLogger>();
    Config extra;
    // An empty wait function, so that the retry costs no time.
    extra.WithLogger(logger).WithSleepDelay([](Duration) {});
    extra.LogLevel = c.level;
    auto cl = MakeClient(server.URL(), extra);
    cl->Handlers.Unmarshal.PushBack([](request::Request& r) { ReadAll(*r.HTTPResponse->Body); });
    auto req = cl->NewRequest(Op("PUT"), {}, {});
    req->SetStringBody("request-body");
    ASSERT_EQ(req->Send(), nullptr);
    EXPECT_EQ(req->RetryCount, 1);
    std::string text = logger->text();
    EXPECT_EQ(Count(text, "---[ REQUEST POST-SIGN ]"), c.request_entries);
    EXPECT_EQ(Count(text, "---[ RESPONSE ]"), c.response_entries);
    // The body is logged once for each attempt, and not at all at the plain debug level.
    EXPECT_EQ(Count(text, "request-body"), c.bodies ? 2 : 0);
    EXPECT_EQ(text.find("reply-body") != std::string::npos, c.bodies);
    // The response logger is installed as soon as a level is set, even one without bodies; with no
    // level it is absent from both lists.
    int expected_handlers = c.level ? 1 : 0;
    EXPECT_EQ(NamedCount(req->Handlers.Unmarshal, body_handler), expected_handlers);
    EXPECT_EQ(NamedCount(req->Handlers.UnmarshalError, body_handler), expected_handlers);
  }
}

}  // namespace
}  // namespace zarq
