// Debug logging end to end: a real client, a protocol's handlers, the
// signer and a loopback server; secrets are masked by the records' sensitive
// marks and by the headers that any model marks sensitive.
#include <gtest/gtest.h>

#include <mutex>

#include "zarqsdk/private/protocol/jsonrpc/jsonrpc.h"
#include "zarqsdk/private/protocol/rest/rest.h"
#include "zarqsdk/private/protocol/rest/testdata/records.h"
#include "zarqsdk/service/ivrix/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/signer/v4/v4.h"
#include "zarqsdk/zarq/zarqutil/testdata/records.h"

namespace zarq::client {
namespace {

using http::httptest::ScriptedRequest;
using http::httptest::ScriptedResponse;
using http::httptest::ScriptedServer;

// Sends one JSON exchange with logging at body level and checks both sides of it: the caller gets
// the secret unharmed, while the log shows the marker in its place.
TEST(DebugLogging, JSONBodiesOfAnySizeAreMaskedByTheRecords) {
  // 10 << 20 is 10,485,760, so the value is that many "s" after "big-". The known prefix lets the
  // search below for "big-sss" catch a leak of as little as the first seven characters.
  const std::string big_secret = "big-" + std::string(10 << 20, 's');
  ScriptedServer server([&](const ScriptedRequest&) {
    return ScriptedResponse{.headers = {{"Content-Type", "application/json"}},
                            .body = R"({"AccessKeyId":"AK","SecretAccessKey":")" + big_secret +
                                    R"(","SessionToken":"json-session-token"})"};
  });
  std::mutex mu;
  std::string log;
  // Joins the log calls into one string, so the searches below cover the request and the response
  // together.
  auto logger = std::make_shared<LoggerFunc>([&](std::span<const zarq::base::strfmt::Arg> values) {
    std::lock_guard lock(mu);
    log += JoinLogValues(values) + "\n";
  });
  zarq::Config cfg = defaults::Config();
  cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient()).WithLogger(logger);
  // Without the body level LogRequest dumps the head alone and LogResponse installs no tee, so
  // there would be no body text to check.
  cfg.WithLogLevel(LogLevelDebugHTTPBody);
  auto handlers = defaults::Handlers();
  // The protocol's handlers go in before New, which copies the lists into the client.
  handlers.Build.PushBack(protocol::jsonrpc::Build);
  handlers.Unmarshal.PushBack(protocol::jsonrpc::Unmarshal);
  auto c = New(cfg, ClientInfo{.ServiceName = "svc", .Endpoint = server.URL()}, handlers);

  auto in = std::make_shared<zarqutil::testdata::Sample>();
  in->SetName("visible-name").SetSecret("json-request-secret");
  auto out = std::make_shared<service::ivrix::Credentials>();
  auto req = c->NewRequest(request::Operation{.Name = "Op", .HTTPMethod = "POST", .HTTPPath = "/"},
                           in, out);
  ASSERT_EQ(req->Send(), nullptr) << zarq::base::ErrorText(req->Error);
  // Compares the full value: the tee that feeds the log must pass the bytes on unchanged and
  // complete.
  ASSERT_EQ(out->SecretAccessKey, big_secret);

  // Taken after Send has returned, because the logger callback locks the same non-recursive mutex.
  std::lock_guard lock(mu);
  const std::string& text = log;
  EXPECT_NE(text.find(R"("Name":"visible-name")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("Secret":"<masked>")"), std::string::npos) << text;
  // The answer is matched as one piece: AccessKeyId stays readable, the two secret members are
  // replaced, and the JSON around them keeps its form. A failure prints the first 2000 characters,
  // not megabytes.
  EXPECT_NE(
      text.find(R"({"AccessKeyId":"AK","SecretAccessKey":"<masked>","SessionToken":"<masked>"})"),
      std::string::npos)
      << text.substr(0, 2000);
  for (const char* secret : {"json-request-secret", "big-sss", "json-session-token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// The part of `text` from `head` to the end of its frame, or "".
std::string Entry(const std::string& text, const std::string& head) {
  const size_t at = text.find(head);
  if (at == std::string::npos) return "";
  // The opening line of a frame has "[" after three dashes, so the long dash run cannot match
  // there and the search stops at the closing line. Without a closing line the entry runs to the
  // end of the text.
  const size_t end = text.find("\n-----------------------------------------------------", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The test model marks the header "x-qvo-sealed" and the header map of the
// prefix "x-qvo-vault-" sensitive (SealInput). Their values are masked in the
// request dump, the signer's debug text and the answer dump, whether the
// request's record holds the members or lacks them (the headers set by hand),
// and in an answer whose record has no such member.
TEST(DebugLogging, SensitiveHeadersAndHeaderMapsAreMaskedInEveryText) {
  // Guards log and sent_vault: the logger callback writes the first, the server callback the
  // second.
  std::mutex mu;
  std::string sent_vault;
  ScriptedServer server([&](const ScriptedRequest& r) {
    {
      std::lock_guard lock(mu);
      sent_vault = r.header.Get("X-Qvo-Vault-Door");
    }
    // Two marked headers and an unmarked one; the label shows that masking is selective.
    return ScriptedResponse{.headers = {{"X-Qvo-Sealed", "answer-sealed-value"},
                                        {"X-Qvo-Vault-Door", "answer-vault-value"},
                                        {"X-Qvo-Label", "answer-label"}}};
  });
  std::string log;
  auto logger = std::make_shared<LoggerFunc>([&](std::span<const zarq::base::strfmt::Arg> values) {
    std::lock_guard lock(mu);
    log += JoinLogValues(values) + "\n";
  });
  zarq::Config cfg = defaults::Config();
  cfg.WithRegion("zi-voro-1")
      .WithHTTPClient(http::NewClient())
      .WithMaxRetries(0)
      .WithCredentials(credentials::NewStaticCredentials("QKIDTEST", "test/secret/key", ""))
      .WithLogger(logger)
      .WithLogLevel(LogLevelDebugSigning | LogLevelDebugHTTPBody);
  auto handlers = defaults::Handlers();
  handlers.Sign.PushBackNamed(signer::v4::SignRequestHandler);
  handlers.Build.PushBackNamed(protocol::rest::BuildHandler);
  handlers.UnmarshalMeta.PushBackNamed(protocol::rest::UnmarshalMetaHandler);
  handlers.Unmarshal.PushBackNamed(protocol::rest::UnmarshalHandler);
  auto c = New(cfg,
               ClientInfo{.ServiceName = "resttest",
                          .Endpoint = server.URL(),
                          .SigningName = "resttest",
                          .SigningRegion = "zi-voro-1"},
               handlers);

  namespace td = protocol::rest::testdata;
  struct Case {
    const char* name;
    std::function<std::shared_ptr<request::Request>()> make;
  };
  // Both cases put the same three header values on the wire by different routes: through the
  // record's members, and set directly on the HTTP request.
  const Case cases[] = {
      {"the record's own members",
       [&] {
         auto in = std::make_shared<td::SealInput>();
         // The map key "Door" is joined to the header prefix, which gives X-Qvo-Vault-Door, the
         // name the server callback reads.
         in->SetSealed("request-sealed-value")
             .SetVault(std::make_shared<std::map<std::string, std::optional<std::string>>>(
                 std::map<std::string, std::optional<std::string>>{
                     {"Door", "request-vault-value"}}))
             .SetLabel("request-label");
         return c->NewRequest({.Name = "Seal", .HTTPMethod = "PUT", .HTTPPath = "/seal"}, in,
                              std::make_shared<td::SealOutput>());
       }},
      {"a record without them",
       [&] {
         // The record has no marked members for these headers, so SensitiveNamesOf contributes
         // nothing for them and the masking has to come from the transport and the signer.
         auto r =
             c->NewRequest({.Name = "Raw", .HTTPMethod = "POST", .HTTPPath = "/raw"},
                           std::make_shared<td::RawInput>(), std::make_shared<td::RawOutput>());
         r->HTTPRequest->Header.Set("X-Qvo-Sealed", "request-sealed-value");
         r->HTTPRequest->Header.Set("X-Qvo-Vault-Door", "request-vault-value");
         r->HTTPRequest->Header.Set("X-Qvo-Label", "request-label");
         return r;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // The inner scope releases the lock before Send; still holding it would block the logger
      // callback.
      std::lock_guard lock(mu);
      log.clear();
    }
    auto req = k.make();
    ASSERT_EQ(req->Send(), nullptr) << zarq::base::ErrorText(req->Error);

    std::lock_guard lock(mu);
    // Masking must change the text alone: the server still receives the real value.
    EXPECT_EQ(sent_vault, "request-vault-value");
    // Searches the whole log, so a leak outside the three entries picked below is found too.
    for (const char* secret : {"request-sealed-value", "request-vault-value", "answer-sealed-value",
                               "answer-vault-value"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
    }
    const std::string op = req->Operation.Name;
    const std::string request = Entry(log, "DEBUG: Request resttest/" + op + " Details:");
    const std::string answer = Entry(log, "DEBUG: Response resttest/" + op + " Details:");
    const std::string signing = Entry(log, "DEBUG: Request Signature:");
    // The line breaks on both sides pin a whole line, so a value that is only partly masked fails.
    for (const char* line :
         {"\r\nX-Qvo-Sealed: <masked>\r\n", "\r\nX-Qvo-Vault-Door: <masked>\r\n"}) {
      EXPECT_NE(request.find(line), std::string::npos) << line << " in:\n" << request;
      EXPECT_NE(answer.find(line), std::string::npos) << line << " in:\n" << answer;
    }
    // The signer's text has its headers in lower case, with no blank after the colon and bare line
    // feeds, hence a second pair of patterns.
    for (const char* line : {"\nx-qvo-sealed:<masked>\n", "\nx-qvo-vault-door:<masked>\n"}) {
      EXPECT_NE(signing.find(line), std::string::npos) << line << " in:\n" << signing;
    }
    // Only the marked headers.
    EXPECT_NE(request.find("\r\nX-Qvo-Label: request-label\r\n"), std::string::npos) << request;
    EXPECT_NE(answer.find("\r\nX-Qvo-Label: answer-label\r\n"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace zarq::client
