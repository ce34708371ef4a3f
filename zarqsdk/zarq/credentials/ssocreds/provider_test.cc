// The single sign-on credential provider: the legacy token file and its
// errors, the portal answer turned into credentials and their expiry, and
// an sso-session end to end over the fake cloud (expired cached token
// refreshed and written back, role credentials that the fake accepts for a
// signed Kvarn request, no secret in the debug log).
#include "zarqsdk/zarq/credentials/ssocreds/provider.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/configprovider/configprovider.h"
#include "testing/fakezarq/fakezarq.h"
#include "testing/kvarncheck/kvarncheck.h"
#include "testing/tempdir/tempdir.h"
#include "zarqsdk/service/sso/client.h"
#include "zarqsdk/service/ssooidc/client.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials::ssocreds {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;
using testing_configprovider::TestProvider;

// 2026-12-15T12:00:00Z: 20802 days of 86400 s make 1797292800, and 43200 s more reach noon. The
// expiry times in the token files below are chosen around this instant.
const system_clock::time_point kNow = system_clock::time_point(1797336000s);
constexpr char kStartURL[] = "https://start.baxtrel.example.com/start";

// A bearer-token source with a fixed token.
class FixedToken final : public auth::bearer::TokenProvider {
 public:
  explicit FixedToken(std::string v) : value_(std::move(v)) {}
  std::expected<auth::bearer::Token, zarq::base::Error> RetrieveBearerToken(
      const Context&) override {
    return auth::bearer::Token{.Value = value_};
  }

 private:
  std::string value_;
};

// Runs each test with a fixed clock and with the home and token folders inside a temporary folder.
// The three hooks are globals of the process, so they are saved before and put back after each
// test; otherwise a later test would see a lambda that refers to a destroyed fixture.
class SSOProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_clock_ = clockSource;
    saved_dir_ = legacyCacheDirSource;
    saved_home_ = homeDirSource;
    clockSource = [] { return kNow; };
    legacyCacheDirSource = [this]() -> std::expected<std::string, zarq::base::Error> {
      return dir_.Path(".zarq/sso/cache");
    };
    homeDirSource = [this] { return dir_.path(); };
  }
  void TearDown() override {
    clockSource = saved_clock_;
    legacyCacheDirSource = saved_dir_;
    homeDirSource = saved_home_;
  }

  // Starts the fake cloud and points the client configuration at it. Retries are off, so a refused
  // request shows up at once as the error of the one attempt. A test calls this before it makes
  // credentials from cp_.
  void UseFake(fakezarq::Config cfg = {}) {
    auto fake = fakezarq::StartLocal(std::move(cfg));
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    cp_.cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient()).WithMaxRetries(0);
    cp_.endpoint = fake_->Endpoint();
  }

  tempdir::TempDir dir_;
  std::unique_ptr<fakezarq::Server> fake_;
  TestProvider cp_;
  std::function<system_clock::time_point()> saved_clock_;
  std::function<std::expected<std::string, zarq::base::Error>()> saved_dir_;
  std::function<std::string()> saved_home_;
};

TEST_F(SSOProvider, LegacyTokenFile) {
  UseFake();
  // The fake has to know the token, as the good cases go on to ask it for role credentials.
  fake_->AddSsoAccessToken({"legacy-token", std::nullopt});
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool ok;
    bool cause;  // the coded error carries a cause
  };
  // The clock stands at 12:00:00Z, so the first expiry equals now and still passes, while
  // 11:59:59Z is one second too old. A cause is expected where reading or decoding fails, a null
  // expiry included. A record that decodes well but is expired, has no expiry or has an empty
  // token gives the bare coded error.
  const std::vector<Case> cases = {
      {"valid until now", R"({"accessToken":"legacy-token","expiresAt":"2026-12-15T12:00:00Z"})",
       true, false},
      {"key in another case",
       R"({"AccessToken":"legacy-token","expiresAt":"2027-01-01T00:00:00Z"})", true, false},
      {"expired", R"({"accessToken":"legacy-token","expiresAt":"2026-12-15T11:59:59Z"})", false,
       false},
      {"no expiry", R"({"accessToken":"legacy-token"})", false, false},
      {"empty access token", R"({"accessToken":"","expiresAt":"2027-01-01T00:00:00Z"})", false,
       false},
      {"expiry not RFC 3339", R"({"accessToken":"legacy-token","expiresAt":"tomorrow"})", false,
       true},
      {"expiry null", R"({"accessToken":"legacy-token","expiresAt":null})", false, true},
      {"malformed JSON", "{", false, true},
      {"missing file", std::nullopt, false, true},
  };
  const std::string file = getCachedFilePath(kStartURL).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the previous case must go, or the "missing file" case would read the content
    // left by the one before it. Removing a file that does not exist is no error.
    std::filesystem::remove(file);
    if (c.content)
      dir_.Write(".zarq/sso/cache/" + std::filesystem::path(file).filename().string(), *c.content);
    // New credentials for each case, so that no cached value or expiry carries over from the case
    // before.
    auto creds = NewCredentials(cp_, "123456789012", "Reader", kStartURL);
    auto [v, err] = creds->Get();
    if (c.ok) {
      ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
      EXPECT_EQ(v.ProviderName, "SSOProvider");
      EXPECT_TRUE(v.HasKeys());
      continue;
    }
    auto coded = zarq::base::As<zarqerr::Error>(err);
    ASSERT_NE(coded, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(coded->Code(), "SSOProviderInvalidToken");
    EXPECT_EQ(coded->Message(), "the SSO session has expired or is invalid");
    EXPECT_EQ(coded->OrigErr() != nullptr, c.cause);
    EXPECT_EQ(err->Error().find("caused by: ") != std::string::npos, c.cause);
  }

  // The path: SHA-1 of the start URL as configured, derived once.
  EXPECT_NE(getCachedFilePath(kStartURL).value(),
            getCachedFilePath("https://START.baxtrel.example.com/start").value());
  // A trailing slash is part of the hashed text too, so it leads to another file.
  EXPECT_NE(getCachedFilePath(kStartURL).value(),
            getCachedFilePath(std::string(kStartURL) + "/").value());
  // The option runs while the credentials are made and hands out the provider's address. The
  // pointer stays good as long as creds holds the provider.
  Provider* raw = nullptr;
  auto creds =
      NewCredentials(cp_, "123456789012", "Reader", kStartURL, {[&](Provider& p) { raw = &p; }});
  (void)creds->Get();
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->CachedTokenFilepath, file);
  legacyCacheDirSource = []() -> std::expected<std::string, zarq::base::Error> {
    return "/elsewhere";
  };
  // Expire makes the next Get retrieve again. The path was stored by the first retrieval, so the
  // new folder "/elsewhere" must not show up in it.
  creds->Expire();
  (void)creds->Get();
  EXPECT_EQ(raw->CachedTokenFilepath, file);
}

TEST_F(SSOProvider, NoHomeFolderMeansNoLegacyToken) {
  homeDirSource = [] { return std::string(); };
  // Puts back the real folder source in place of the fixture's, because only the real one asks
  // homeDirSource, which now answers with an empty string.
  legacyCacheDirSource = saved_dir_;
  UseFake();
  auto [v, err] = NewCredentials(cp_, "123456789012", "Reader", kStartURL)->Get();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "unable to get USER's home directory for cached token");
}

TEST_F(SSOProvider, ExpiryFollowsThePortalsMilliseconds) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<system_clock::time_point> expires;  // none: an error
  };
  // The first expiry is one hour and 123 ms after kNow, to show that milliseconds survive. An
  // answer without an expiration counts as 0, the clock's epoch. The last case has no credentials
  // at all and must fail with its own error code.
  const std::vector<Case> cases = {
      {"with a remainder",
       R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"S","sessionToken":"T","expiration":1797339600123}})",
       system_clock::time_point(1797339600123ms)},
      {"without expiration", R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"S"}})",
       system_clock::time_point{}},
      // Beyond the clock's range: held at its ends, never wrapped around.
      {"in the year 9999",
       R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"S","expiration":253402300799000}})",
       system_clock::time_point::max()},
      {"in the year 1",
       R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"S","expiration":-62135596800000}})",
       system_clock::time_point::min()},
      {"without role credentials", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to this loop's case, and it also checks that the token from the provider
    // is what reaches the portal in the header.
    http::httptest::ScriptedServer server([&](const http::httptest::ScriptedRequest& r) {
      EXPECT_EQ(r.header.Get("X-Qvo-Sso_bearer_token"), "bearer-1");
      return http::httptest::ScriptedResponse{.body = c.body};
    });
    cp_.cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient()).WithMaxRetries(0);
    cp_.endpoint = server.URL();
    Provider* raw = nullptr;
    // With a token provider no legacy file is read, even without a start URL.
    auto creds = NewCredentials(cp_, "123456789012", "Reader", "", {[&](Provider& p) {
                                  p.TokenProvider = std::make_shared<FixedToken>("bearer-1");
                                  raw = &p;
                                }});
    auto [v, err] = creds->Get();
    if (!c.expires) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(zarq::base::As<zarqerr::Error>(err)->Code(), "SSOProviderInvalidResponse");
      continue;
    }
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(raw->ExpiresAt(), *c.expires);
    // The expected value uses the real clock, not the fixed kNow: the credentials' expiry is not
    // judged by clockSource.
    EXPECT_EQ(raw->IsExpired(), *c.expires < system_clock::now());
    // An empty path shows that the branch for the legacy file was not entered, since that branch
    // would have stored one.
    EXPECT_TRUE(raw->CachedTokenFilepath.empty());
  }
}

// Follows one login through all its steps: an expired cache file, a refresh that rewrites it, role
// credentials fetched with the new token, and a request signed with them. The log is recorded
// throughout and searched for secrets at the end.
TEST_F(SSOProvider, SSOSessionEndToEndWithRefreshAndNoSecretsInTheDebugLog) {
  fakezarq::Config cfg;
  cfg.sso.roles.push_back({"123456789012", "Deployer"});
  UseFake(cfg);
  fake_->AddSsoClient({"client-7", "client-secret-7"});
  fake_->AddSsoRefreshToken({"refresh-token-7", "client-7"});
  testing_configprovider::CapturedLog log;
  cp_.cfg.WithLogger(log.Logger())
      .WithLogLevel(LogLevelDebugSigning | LogLevelDebugHTTPBody | LogLevelDebugRetries |
                    LogLevelDebugRequestErrors);

  // As the session sets it up for an sso-session "dev".
  const std::string path = StandardCachedTokenFilepath("dev").value();
  // The helper takes a path below its temporary folder, so the absolute one is made relative
  // first. The token expired at 11:00, an hour before the fixed clock, which forces the refresh.
  // "registrationExpiresAt" is a key the record has no field for.
  dir_.Write(std::filesystem::relative(path, dir_.path()).string(),
             R"({"accessToken":"expired-access-token-7","expiresAt":"2026-12-15T11:00:00Z",)"
             R"("refreshToken":"refresh-token-7","clientId":"client-7",)"
             R"("clientSecret":"client-secret-7","registrationExpiresAt":"2027-03-01T00:00:00Z"})",
             0600);
  auto token_provider = NewSSOTokenProvider(
      std::make_shared<CreateTokenClientOf<service::ssooidc::SSOOIDC>>(service::ssooidc::New(cp_)),
      path);
  auto creds = NewCredentials(cp_, "123456789012", "Deployer", kStartURL, {[&](Provider& p) {
                                p.TokenProvider = token_provider;
                                p.CachedTokenFilepath = path;
                              }});
  auto [v, err] = creds->Get();
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v.ProviderName, "SSOProvider");

  // The file is read after Get, so it holds the refreshed record. The key without a field must
  // have survived the rewrite, and the old access token must be gone.
  const std::string cache = tempdir::ReadFile(path);
  EXPECT_NE(cache.find("\"registrationExpiresAt\":\"2027-03-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(cache.find("expired-access-token-7"), std::string::npos);
  // Reads the new access token back through the provider, for the search of the log below.
  auto bearer = token_provider->RetrieveBearerToken(Background());
  ASSERT_TRUE(bearer.has_value());

  // Drops the requests of the refresh and the role lookup, so that exactly one, the signed one, is
  // left to inspect.
  fake_->ClearRequests();
  ASSERT_EQ(testing_kvarncheck::SignedListBuckets(creds, fake_->Endpoint()), nullptr);
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].signature, "valid");
  EXPECT_EQ(reqs[0].access_key_id, v.AccessKeyID);

  const std::string text = log.Text();
  // These checks come first because the search for secrets would also pass on an empty log. They
  // show that both calls were logged and that bodies were dumped with masked values.
  EXPECT_NE(text.find("/federation/credentials"), std::string::npos) << "debug logging was off";
  EXPECT_NE(text.find("/token"), std::string::npos);
  EXPECT_NE(text.find("<masked>"), std::string::npos) << "bodies were not dumped";
  const std::string key = "\"refreshToken\":\"";
  const size_t at = cache.find(key);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + key.size();
  // Cuts the new refresh token out of the JSON text, from just after the opening quote up to the
  // next quote. It must not be empty: an empty string is found in any text and would be reported
  // as logged.
  const std::string refresh = cache.substr(from, cache.find('"', from) - from);
  ASSERT_FALSE(refresh.empty());
  // Covers the secrets from before the refresh, those issued by it, and the role credentials.
  for (const std::string& secret : {std::string("expired-access-token-7"),
                                    std::string("refresh-token-7"), std::string("client-secret-7"),
                                    bearer->Value, refresh, v.SecretAccessKey, v.SessionToken}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "logged: " << secret;
  }
}

}  // namespace
}  // namespace zarq::credentials::ssocreds
