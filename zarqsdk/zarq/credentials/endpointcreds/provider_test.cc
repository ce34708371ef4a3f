/*
 * Runs the endpoint credentials provider against a scripted local HTTP server and checks both what
 * it sends and how it reads the answer. A test gives the server a handler with a canned answer,
 * builds a provider for the server's URL through Make, retrieves, and compares the value, the
 * chain of causes or the recorded request. Retrieval is called on the provider itself with no
 * credentials cache in between, so a second call fetches again. Values that a handler shares with
 * its test are held in Guarded.
 */
#include "zarqsdk/zarq/credentials/endpointcreds/provider.h"

#include <gtest/gtest.h>

#include <mutex>

#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials::endpointcreds {
namespace {

using http::httptest::Guarded;
using http::httptest::ScriptedRequest;
using http::httptest::ScriptedResponse;
using http::httptest::ScriptedServer;
using namespace std::chrono_literals;

// Zero retries make the first failure final: a 500 answer is reported at once, and a test may
// count on one recorded request for one retrieval. Options are passed on to NewProviderClient.
std::shared_ptr<Provider> Make(const std::string& endpoint, std::vector<Option> options = {}) {
  Config cfg = defaults::Config();
  cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient()).WithMaxRetries(0);
  return NewProviderClient(cfg, defaults::Handlers(), endpoint, options);
}

TEST(EndpointCredentials, SendsOneGetAndReadsTheDocument) {
  Guarded<std::vector<ScriptedRequest>> seen;
  // The member Other is unknown to the provider and must not fail the decoding. The handler reads
  // body afresh for each request, so assigning to it later in the test changes the next answer.
  Guarded<std::string> body{
      R"({"AccessKeyId":"AK","SecretAccessKey":"SK","Token":"TOK","Other":1})"};
  ScriptedServer server([&](const ScriptedRequest& r) {
    seen->push_back(r);
    return ScriptedResponse{.body = body.Get()};
  });
  // The escaped space has to arrive as %20. Decoding the query and encoding it again could send a
  // plus sign instead.
  auto p = Make(server.URL() + "/creds/path?id=a%20b");
  auto [v, err] = p->Retrieve();
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v.AccessKeyID, "AK");
  EXPECT_EQ(v.SecretAccessKey, "SK");
  EXPECT_EQ(v.SessionToken, "TOK");
  EXPECT_EQ(v.ProviderName, "CredentialsEndpointProvider");
  const auto got = seen.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/creds/path?id=a%20b");
  EXPECT_EQ(got[0].header.Get("Accept"), "application/json");
  EXPECT_FALSE(got[0].header.Has("Authorization"));

  // Without an expiration the keys never expire, even when a later answer
  // carries one.
  EXPECT_FALSE(p->IsExpired());
  // The date is long past, so a provider that took it over would report itself expired in the
  // check below. The first answer had no expiration, and that decision has to outlast this one.
  body = R"({"AccessKeyId":"AK2","SecretAccessKey":"SK2","Expiration":"2000-01-01T00:00:00Z"})";
  ASSERT_EQ(p->Retrieve().err, nullptr);
  EXPECT_FALSE(p->IsExpired());
}

TEST(EndpointCredentials, ExpirationWindowAndAuthorization) {
  Guarded<std::string> auth;
  ScriptedServer server([&](const ScriptedRequest& r) {
    auth = r.header.Get("Authorization");
    return ScriptedResponse{
        .body =
            R"({"AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":"2100-01-01T00:10:00Z"})"};
  });
  auto p = Make(server.URL(), {[](Provider& p) {
                  p.ExpiryWindow = 5min;
                  // The text holds a space and is expected back unchanged: the provider adds no
                  // scheme of its own and does not split or trim the token.
                  p.AuthorizationToken = "Basic tok en";
                }});
  ASSERT_EQ(p->Retrieve().err, nullptr);
  EXPECT_EQ(auth.Get(), "Basic tok en");
  // The answer expires at 00:10:00 and the window takes off 5 minutes, which leaves 00:05:00 UTC,
  // written here as midnight plus 5min.
  EXPECT_EQ(p->ExpiresAt(), std::chrono::sys_days{std::chrono::year{2100} / 1 / 1} + 5min);
  EXPECT_FALSE(p->IsExpired());
}

// Each failure is checked as a chain: a fixed outer error, the same for every row, then its cause
// with the row's code and message, then that cause's own cause where the row names one.
TEST(EndpointCredentials, Errors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string cause_code;
    std::string cause_message;
    std::string inner;  // the code or text of the cause's own cause
  };
  const Case cases[] = {
      {"error document", 403, R"({"code":"AccessDenied","message":"not yours"})", "AccessDenied",
       "not yours", ""},
      {"empty error body", 500, "", "SerializationError", "failed to decode error message",
       "error message missing"},
      {"garbage error body", 404, "<html>", "SerializationError", "failed to decode error message",
       "failed decoding error message"},
      {"empty success body", 200, "", "SerializationError", "failed to decode endpoint credentials",
       ""},
      {"garbage success body", 200, "not json", "SerializationError",
       "failed to decode endpoint credentials", ""},
      {"success body not an object", 200, "[1,2]", "SerializationError",
       "failed to decode endpoint credentials", ""},
      {"bad expiration", 200, R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"later"})",
       "SerializationError", "failed to decode endpoint credentials", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const ScriptedRequest&) {
      return ScriptedResponse{.status = c.status, .body = c.body};
    });
    auto p = Make(server.URL());
    auto [v, err] = p->Retrieve();
    ASSERT_NE(err, nullptr);
    auto top = zarq::base::As<zarqerr::Error>(err);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->Code(), "CredentialsEndpointError");
    EXPECT_EQ(top->Message(), "failed to load credentials");
    // The cast tests the immediate cause itself, so a further error wrapped between the outer one
    // and the expected cause would fail the row.
    auto cause = std::dynamic_pointer_cast<const zarqerr::Error>(top->OrigErr());
    ASSERT_NE(cause, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(cause->Code(), c.cause_code);
    EXPECT_EQ(cause->Message(), c.cause_message);
    // The two rows whose error body cannot be decoded must still tell the HTTP status, 500 and
    // 404, since the body gives the caller nothing to go by.
    if (c.cause_message == "failed to decode error message") {
      auto failure = zarq::base::As<zarqerr::RequestFailure>(top->OrigErr());
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->StatusCode(), c.status);
    }
    // An empty inner skips this check; it does not demand that the cause has no cause. The text is
    // searched for as a part, so wording around it may differ.
    if (!c.inner.empty()) {
      ASSERT_NE(cause->OrigErr(), nullptr);
      EXPECT_NE(zarq::base::ErrorText(cause->OrigErr()).find(c.inner), std::string::npos)
          << zarq::base::ErrorText(cause->OrigErr());
    }
    // A failed retrieval hands out no keys but still names the provider, and leaves it expired so
    // that a cache asks again.
    EXPECT_EQ(v.AccessKeyID, "");
    EXPECT_EQ(v.ProviderName, "CredentialsEndpointProvider");
    EXPECT_TRUE(p->IsExpired());
  }
}

// An answer is read no further than a document can reach, and a retrieval
// ends within its time limit whatever the endpoint does; the caller's own
// context ends it sooner. Each retrieval is given a context that ends long
// after the limit, so that one the limit fails to end still returns.
TEST(EndpointCredentials, AnswersAreBoundedInSizeAndTime) {
  const std::string doc = R"({"AccessKeyId":"AK","SecretAccessKey":"SK","Token":"TOK"})";
  // Spaces after a JSON document are legal, so the padded text would decode well if read whole.
  // The size limit is the one thing that can fail it.
  const std::string padded = doc + std::string(8 * 1024 * 1024, ' ');
  const std::string error_doc = R"({"code":"AccessDenied","message":"no"})";
  using Fault = ScriptedResponse::Fault;
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::chrono::milliseconds caller_limit;  // 0: only the backstop
    std::string cause;                       // the text the failure's causes hold
  };
  // The first three rows run over the size limit, the last three over a time limit. The padded 403
  // must report its size and not the AccessDenied it begins with, which shows that the limit holds
  // for error answers too.
  const Case cases[] = {
      {"document padded to 8 MiB", {.body = padded}, 0ms, "answer larger than 65536 bytes"},
      {"error document padded to 8 MiB",
       {.status = 403, .body = error_doc + std::string(8 * 1024 * 1024, ' ')},
       0ms,
       "answer larger than 65536 bytes"},
      {"chunked answer without end",
       {.body = doc, .fault = Fault::kEndlessBody},
       0ms,
       "answer larger than 65536 bytes"},
      {"endpoint that never answers", {.body = doc, .delay = 1h}, 0ms, "context deadline exceeded"},
      {"answer that stalls midway",
       {.body = doc, .fault = Fault::kStallBody, .cut_after = 10},
       0ms,
       "context deadline exceeded"},
      {"caller that gives up first",
       {.body = doc, .delay = 1h},
       200ms,
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const ScriptedRequest&) { return c.answer; });
    auto p = Make(server.URL());
    // Six times 5 s gives a backstop of 30 s.
    auto [backstop, stop] = WithTimeout(Background(), kRetrieveTimeout * 6);
    // The caller's limit is nested in the backstop, so the earlier of the two ends the retrieval.
    // WithCancel adds no deadline and serves to give both branches the same pair of results.
    auto [ctx, cancel] =
        c.caller_limit.count() > 0 ? WithTimeout(backstop, c.caller_limit) : WithCancel(backstop);
    const auto start = std::chrono::steady_clock::now();
    auto [v, err] = p->RetrieveWithContext(ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    stop();
    EXPECT_EQ(zarqerr::CodeOf(err), "CredentialsEndpointError") << zarq::base::ErrorText(err);
    EXPECT_NE(zarq::base::ErrorText(err).find(c.cause), std::string::npos)
        << zarq::base::ErrorText(err);
    EXPECT_EQ(v.AccessKeyID, "");
    // The backstop would fail with the same "context deadline exceeded" text, so the elapsed time
    // is what tells them apart. 15 s leaves a slow machine room above the 5 s limit and still lies
    // well below the backstop's 30 s.
    EXPECT_LT(took, kRetrieveTimeout * 3);
    if (c.caller_limit.count() > 0) {
      // With a caller limit of 200 ms the retrieval has to end before the provider's own 5 s could
      // have ended it.
      EXPECT_LT(took, kRetrieveTimeout);
    }
    server.Stop();
  }
  // A document of the largest size is read.
  ScriptedServer server([&](const ScriptedRequest&) {
    // The document is 57 bytes long, so 65479 spaces bring it to exactly 65536: the limit itself
    // is still accepted.
    return ScriptedResponse{.body = doc + std::string(kMaxAnswerSize - doc.size(), ' ')};
  });
  auto [v, err] = Make(server.URL())->Retrieve();
  EXPECT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v.AccessKeyID, "AK");
}

TEST(EndpointCredentials, DebugLogShowsNoSecret) {
  ScriptedServer server([](const ScriptedRequest&) {
    return ScriptedResponse{
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"AccessKeyId":"AK","SecretAccessKey":"s3cr3tkey","Token":"t0ken"})"};
  });
  std::mutex mu;
  std::string log;
  Config cfg = defaults::Config();
  // Body logging is switched on because it is the level at which an answer's keys would otherwise
  // reach the log.
  cfg.WithHTTPClient(http::NewClient())
      .WithLogLevel(LogLevelDebugHTTPBody | LogLevelDebugRequestErrors | LogLevelDebugRetries)
      .WithLogger(std::make_shared<LoggerFunc>([&](std::span<const zarq::base::strfmt::Arg> args) {
        std::lock_guard lock(mu);
        // Taking one element from an empty span is undefined, hence the count of 0 when the logger
        // is called without arguments.
        log += zarq::base::strfmt::Format("%v", args.first(args.empty() ? 0 : 1)) + "\n";
      }));
  auto p = NewProviderClient(cfg, defaults::Handlers(), server.URL(),
                             {[](Provider& p) { p.AuthorizationToken = "auth-t0k3n"; }});
  auto [v, err] = p->Retrieve();
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v.SecretAccessKey, "s3cr3tkey");
  // Without this check an empty log would pass the search for secrets below.
  EXPECT_NE(log.find("RESPONSE"), std::string::npos) << log;
  // The digits inside the values keep them from matching plain words a log may hold, such as the
  // member name Token.
  for (const char* secret : {"s3cr3tkey", "t0ken", "auth-t0k3n"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

// Building a provider without an endpoint succeeds; the failure shows at retrieval, under the same
// outer code as any other.
TEST(EndpointCredentials, EmptyEndpoint) {
  auto [v, err] = Make("")->Retrieve();
  auto top = zarq::base::As<zarqerr::Error>(err);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->Code(), "CredentialsEndpointError");
  EXPECT_EQ(zarqerr::CodeOf(top->OrigErr()), "MissingEndpoint");
}

}  // namespace
}  // namespace zarq::credentials::endpointcreds
