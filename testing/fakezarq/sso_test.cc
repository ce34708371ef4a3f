// The fake's single sign-on services as the program configures them (JSON)
// and as a sandboxed run reaches them (by host name).
#include <gtest/gtest.h>

#include "testing/fakezarq/test_client.h"

namespace fakezarq {
namespace {

using test::HttpRequest;
using test::WireReply;

// Drives the single sign-on services over HTTP, against a fake that is started anew for each test
// from one fixed JSON configuration. All requests go to the same loopback port, and the Host
// header names the service meant. Portal() asks for role credentials with a given token, which
// lets the refresh test take a token issued by OIDC and show that the portal accepts it.
class SsoTest : public test::FakeTest {
 protected:
  void SetUp() override {
    // The negative lifetime makes "stale" expired from the start, with no waiting. The 120 seconds
    // come back as expiresIn in the refresh test.
    auto cfg = ParseConfig(R"({"sso": {
        "access_tokens": [{"token": "good"}, {"token": "stale", "expires_in_seconds": -60}],
        "clients": [{"client_id": "cid", "client_secret": "cs"}],
        "refresh_tokens": [{"token": "rt", "client_id": "cid"}],
        "roles": [{"account_id": "111122223333", "role_name": "Deployer"}],
        "token_lifetime_seconds": 120}})");
    // Has to be fatal, because *cfg is only valid when parsing succeeded.
    ASSERT_TRUE(cfg.has_value()) << zarq::base::ErrorText(cfg.error());
    Start(*cfg);
  }

  WireReply Portal(const std::string& token, const std::string& query) {
    HttpRequest r{.host = "portal.sso.zi-voro-1.zarqapis.test",
                  .path = "/federation/credentials",
                  .query = query};
    // An empty token leaves the header out altogether, so the "no token" case tests an absent
    // header, not an empty one.
    if (!token.empty()) r.headers.push_back({"x-qvo-sso_bearer_token", token});
    return test::Send(port, r);
  }
};

TEST_F(SsoTest, PortalChecksTheBearerTokenAndTheGrantedRoles) {
  struct Case {
    const char* name;
    std::string token, query;
    int status;
    std::string code;
  };
  // "role not granted" depends on the configuration listing a role, since an empty list would
  // grant everything.
  const std::vector<Case> cases = {
      {"granted", "good", "account_id=111122223333&role_name=Deployer", 200, ""},
      {"expired token", "stale", "account_id=111122223333&role_name=Deployer", 401,
       "UnauthorizedException"},
      {"no token", "", "account_id=111122223333&role_name=Deployer", 401, "UnauthorizedException"},
      {"role not granted", "good", "account_id=111122223333&role_name=Admin", 403,
       "ForbiddenException"},
      {"no role", "good", "account_id=111122223333", 400, "InvalidRequestException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReply r = Portal(c.token, c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Header() returns "" for an absent header, so the empty code of the granted case checks that
    // no error type was sent.
    EXPECT_EQ(r.Header("X-Qvon-Errortype"), c.code);
    EXPECT_FALSE(r.Header("X-Qvon-Requestid").empty());
  }
  auto reqs = fake->Requests();
  ASSERT_FALSE(reqs.empty());
  // The first recorded request is the "granted" case.
  EXPECT_EQ(reqs[0].service, Service::kSso);
  EXPECT_EQ(reqs[0].operation, "GetRoleCredentials");
}

TEST_F(SsoTest, RefreshIssuesATokenThePortalAccepts) {
  HttpRequest refresh{.method = "POST",
                      .host = "oidc.zi-voro-1.zarqapis.test",
                      .path = "/token",
                      .headers = {{"Content-Type", "application/json"}},
                      .body =
                          R"({"clientId":"cid","clientSecret":"cs","grantType":"refresh_token",)"
                          R"("refreshToken":"rt"})"};
  WireReply r = test::Send(port, refresh);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["expiresIn"], 120);
  EXPECT_EQ(Portal(body["accessToken"], "account_id=111122223333&role_name=Deployer").status, 200);
  // The refresh token is spent.
  WireReply again = test::Send(port, refresh);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Header("X-Qvon-Errortype"), "InvalidGrantException");

  // A misspelt member, "tokens" for "access_tokens", is expected to fail the parse instead of
  // being ignored.
  EXPECT_FALSE(ParseConfig(R"({"sso": {"tokens": []}})").has_value());
}

}  // namespace
}  // namespace fakezarq
