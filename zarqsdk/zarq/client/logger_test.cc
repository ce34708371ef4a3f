// Debug logging end to end: a real client, the JSON protocol's handlers and a
// loopback server; secrets are masked by the records' sensitive marks.
#include <gtest/gtest.h>

#include <mutex>

#include "zarqsdk/private/protocol/jsonrpc/jsonrpc.h"
#include "zarqsdk/service/ivrix/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/zarqutil/testdata/records.h"

namespace zarq::client {
namespace {

using http::httptest::ScriptedRequest;
using http::httptest::ScriptedResponse;
using http::httptest::ScriptedServer;

TEST(DebugLogging, JSONBodiesOfAnySizeAreMaskedByTheRecords) {
  const std::string big_secret = "big-" + std::string(10 << 20, 's');
  ScriptedServer server([&](const ScriptedRequest&) {
    return ScriptedResponse{.headers = {{"Content-Type", "application/json"}},
                            .body = R"({"AccessKeyId":"AK","SecretAccessKey":")" + big_secret +
                                    R"(","SessionToken":"json-session-token"})"};
  });
  std::mutex mu;
  std::string log;
  auto logger = std::make_shared<LoggerFunc>([&](std::span<const zarq::base::strfmt::Arg> values) {
    std::lock_guard lock(mu);
    log += JoinLogValues(values) + "\n";
  });
  zarq::Config cfg = defaults::Config();
  cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient()).WithLogger(logger);
  cfg.WithLogLevel(LogLevelDebugHTTPBody);
  auto handlers = defaults::Handlers();
  handlers.Build.PushBack(protocol::jsonrpc::Build);
  handlers.Unmarshal.PushBack(protocol::jsonrpc::Unmarshal);
  auto c = New(cfg, ClientInfo{.ServiceName = "svc", .Endpoint = server.URL()}, handlers);

  auto in = std::make_shared<zarqutil::testdata::Sample>();
  in->SetName("visible-name").SetSecret("json-request-secret");
  auto out = std::make_shared<service::ivrix::Credentials>();
  auto req = c->NewRequest(request::Operation{.Name = "Op", .HTTPMethod = "POST", .HTTPPath = "/"},
                           in, out);
  ASSERT_EQ(req->Send(), nullptr) << zarq::base::ErrorText(req->Error);
  ASSERT_EQ(out->SecretAccessKey, big_secret);

  std::lock_guard lock(mu);
  const std::string& text = log;
  EXPECT_NE(text.find(R"("Name":"visible-name")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("Secret":"<masked>")"), std::string::npos) << text;
  EXPECT_NE(
      text.find(R"({"AccessKeyId":"AK","SecretAccessKey":"<masked>","SessionToken":"<masked>"})"),
      std::string::npos)
      << text.substr(0, 2000);
  for (const char* secret : {"json-request-secret", "big-sss", "json-session-token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace zarq::client
