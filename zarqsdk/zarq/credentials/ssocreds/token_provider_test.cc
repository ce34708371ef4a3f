// The single sign-on token cache: reading and its errors, the refresh
// through the OIDC service of the fake cloud, and the rewrite that keeps
// unknown keys and never leaves a partial or temporary file behind.
#include "zarqsdk/zarq/credentials/ssocreds/token_provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "testing/configprovider/configprovider.h"
#include "testing/fakezarq/fakezarq.h"
#include "testing/tempdir/tempdir.h"
#include "zarqsdk/service/ssooidc/client.h"

namespace zarq::credentials::ssocreds {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2026-12-15T12:00:00Z
const system_clock::time_point kNow = system_clock::time_point(1797336000s);

// Sets TZ for the test's duration.
class ScopedTZ {
 public:
  // Holds for the whole process, since TZ is an environment variable. The tzset call makes the C
  // library take up the new zone before a local time is worked out.
  explicit ScopedTZ(const char* tz) {
    // The text is copied into a string because the pointer from getenv may stop being valid once
    // setenv replaces the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A TZ that was unset before is removed again rather than set to an empty text, because the C
  // library treats those two states differently.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A stand-in OIDC client: answers with `reply`, counts calls, and runs
// `during` first (to change the world between read and rewrite).
class StandIn final : public CreateTokenAPIClient {
 public:
  // Starts with no field set, so a case that sets only some of them shows how the provider reports
  // the absent one.
  std::shared_ptr<service::ssooidc::CreateTokenOutput> reply =
      std::make_shared<service::ssooidc::CreateTokenOutput>();
  std::function<void()> during;
  int calls = 0;
  // Ignores its input and pairs the reply with a null error, so a refresh that fails after this
  // call fails on the reply's content or on the rewrite.
  zarq::base::WithError<std::shared_ptr<service::ssooidc::CreateTokenOutput>> CreateToken(
      std::shared_ptr<service::ssooidc::CreateTokenInput>) override {
    ++calls;
    if (during) during();
    return {reply, nullptr};
  }
};

// The error's whole text, or with a `want` ending in "..." its beginning.
void ExpectError(const zarq::base::Error& err, const std::string& want) {
  // A fatal assertion leaves only this helper, which must return void for that. It keeps the lines
  // below from reading through a null error.
  ASSERT_NE(err, nullptr);
  if (want.ends_with("...")) {
    // Cuts off just the three dots: "failed to parse cached SSO token file, ..." still requires
    // the comma and the space after "file".
    EXPECT_TRUE(err->Error().starts_with(want.substr(0, want.size() - 3))) << err->Error();
  } else {
    EXPECT_EQ(err->Error(), want);
  }
}

// Gives each test its own temporary folder and a clock stopped at kNow, so whether a token has
// expired depends only on the text in the cache file.
class TokenCache : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_clock_ = clockSource;
    clockSource = [] { return kNow; };
  }
  void TearDown() override { clockSource = saved_clock_; }

  // Lists one level only, in whatever order the system gives. Comparing the result with a one-name
  // list therefore needs no sorting, but a longer list would.
  std::vector<std::string> Dir() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  tempdir::TempDir dir_;
  std::function<system_clock::time_point()> saved_clock_;
};

TEST_F(TokenCache, ReadErrors) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string error;                   // whole text, or a prefix ending in "..."
  };
  // Separates two stages. Text that is not a JSON object, or a known key with a wrong type or
  // time, fails in parsing. A record that parses but lacks a usable token or expiry, such as
  // "null" or one with the zero time, fails afterwards with the "must contain" text.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt,
       "failed to read cached SSO token file, open " + dir_.Path("t.json") +
           ": no such file or directory"},
      {"malformed JSON", "{\"accessToken\": ", "failed to parse cached SSO token file, ..."},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"accessToken\":\"a\",\"expiresAt\":\"2030-01-01T00:00:00Z\"}",
       "failed to parse cached SSO token file, ..."},
      {"array", "[1]", "failed to parse cached SSO token file, ..."},
      {"null", "null", "cached SSO token must contain accessToken and expiresAt fields"},
      {"access token is a number", R"({"accessToken": 5, "expiresAt": "2030-01-01T00:00:00Z"})",
       "failed to parse cached SSO token file, field \"accessToken\", expect value to be string, "
       "got number"},
      {"access token is null", R"({"accessToken": null})",
       "failed to parse cached SSO token file, field \"accessToken\", expect value to be string, "
       "got null"},
      {"expiry not RFC 3339", R"({"accessToken": "a", "expiresAt": "2030-01-01 00:00:00"})",
       "failed to parse cached SSO token file, field \"expiresAt\", expected RFC3339 timestamp: "
       "..."},
      {"key in another case", R"({"AccessToken": "a", "expiresAt": "2030-01-01T00:00:00Z"})",
       "cached SSO token must contain accessToken and expiresAt fields"},
      {"zero expiry", R"({"accessToken": "a", "expiresAt": "0001-01-01T00:00:00Z"})",
       "cached SSO token must contain accessToken and expiresAt fields"},
      {"no expiry", R"({"accessToken": "a"})",
       "cached SSO token must contain accessToken and expiresAt fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, so that a case without content really finds none.
    // Removing a file that does not exist is not an error here.
    std::filesystem::remove(dir_.Path("t.json"));
    if (c.content) dir_.Write("t.json", *c.content);
    // The client may be null because these cases must all end while the record is read and
    // checked, before a refresh could call it.
    auto p = NewSSOTokenProvider(nullptr, dir_.Path("t.json"));
    auto tok = p->RetrieveBearerToken(Background());
    ASSERT_FALSE(tok.has_value());  // no token
    ExpectError(tok.error(), c.error);
  }
}

TEST_F(TokenCache, TimesAndThePathRule) {
  for (const char* ok :
       {"2026-12-15T12:00:00.5Z", "2026-12-15T13:00:00+01:00", "2026-12-15T06:30:00-05:30"}) {
    SCOPED_TRACE(ok);
    auto t = parseRFC3339(ok);
    ASSERT_TRUE(t.has_value()) << zarq::base::ErrorText(t.error());
    // Format writes whole seconds, so ".5" is dropped. The other two texts must come back
    // unchanged, which shows that the parsed offset is kept and not turned into UTC.
    EXPECT_EQ(t->Format(), std::string(ok).find('.') != std::string::npos ? "2026-12-15T12:00:00Z"
                                                                          : std::string(ok));
    // The offset is subtracted from the written time: 13:00 less +01:00 and 06:30 less -05:30 both
    // give 12:00 UTC. The half second goes to nanos and leaves seconds alone.
    EXPECT_EQ(t->seconds, 1797336000);  // all three name the same instant
  }
  // In order: a day that February lacks, hour 24, no offset, a lower-case "t", and a fraction
  // point without digits.
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T12:00:00",
                          "2026-12-15t12:00:00Z", "2026-12-15T12:00:00.Z"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }

  auto saved = homeDirSource;
  homeDirSource = [] { return std::string("/home/u/"); };
  // The home folder ends in a slash, and the path must still have just one slash before ".zarq".
  EXPECT_EQ(StandardCachedTokenFilepath("").value(),
            "/home/u/.zarq/sso/cache/da39a3ee5e6b4b0d3255bfef95601890afd80709.json");
  // Without a home folder the call must fail rather than build a path that starts at the root.
  homeDirSource = [] { return std::string(); };
  auto none = StandardCachedTokenFilepath("dev");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error()->Error(), "unable to get USER's home directory for cached token");
  homeDirSource = saved;
}

TEST_F(TokenCache, RefreshThroughOIDCRewritesTheFileKeepingUnknownKeys) {
  // POSIX counts TZ offsets westward, so "-1" means UTC+1. An offset other than zero shows that
  // the new expiry is written in local time.
  ScopedTZ tz("XYZ-1");  // one hour east of UTC, no summer time
  auto fake = fakezarq::StartLocal();
  ASSERT_TRUE(fake.has_value());
  (*fake)->AddSsoClient({"client-1", "client-secret-1"});
  (*fake)->AddSsoRefreshToken({"refresh-1", "client-1"});
  testing_configprovider::TestProvider cp;
  cp.cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient()).WithMaxRetries(0);
  cp.endpoint = (*fake)->Endpoint();
  auto oidc =
      std::make_shared<CreateTokenClientOf<service::ssooidc::SSOOIDC>>(service::ssooidc::New(cp));

  // The extra keys are picked to break a careless rewrite. "big" does not fit in 64 bits and 1.50
  // would lose its zero as a double. The two "k" keys differ only after a NUL byte, so they would
  // merge if keys were cut there.
  const std::string path =
      dir_.Write("cache.json",
                 "{\"startUrl\":\"https://start.baxtrel.example.com\",\"accessToken\":\"old\","
                 "\"expiresAt\":\"2026-12-15T12:00:00Z\",\"refreshToken\":\"refresh-1\","
                 "\"clientId\":\"client-1\",\"clientSecret\":\"client-secret-1\","
                 "\"zeta\":{\"b\":1,\"a\":[1.50,\"<&>\u2028\"]},\"big\":123456789012345678901,"
                 "\"region\":\"zi-voro-1\",\"k\\u0000a\":1,\"k\\u0000b\":2}",
                 0600);
  auto p = NewSSOTokenProvider(oidc, path);

  // An expiry equal to the clock is still good: no call.
  auto tok = p->RetrieveBearerToken(Background());
  ASSERT_TRUE(tok.has_value()) << zarq::base::ErrorText(tok.error());
  EXPECT_EQ(tok->Value, "old");
  EXPECT_TRUE(tok->CanExpire);
  EXPECT_TRUE((*fake)->Requests().empty());

  // One second past "expiresAt" is the smallest step, in the file's whole seconds, that makes the
  // token expired.
  clockSource = [] { return kNow + 1s; };
  auto fresh = p->RetrieveBearerToken(Background());
  ASSERT_TRUE(fresh.has_value()) << zarq::base::ErrorText(fresh.error());
  EXPECT_NE(fresh->Value, "old");
  // The lifetime of 3600 seconds counts from the replaced clock, not from the old expiry or the
  // real time.
  EXPECT_EQ(fresh->Expires, kNow + 1s + 3600s);

  const std::string text = tempdir::ReadFile(path);
  std::smatch m;
  // The service picks the new refresh token, so it is taken from the file and put into the
  // expected text below. The match points into `text`, which must stay alive and unchanged while
  // `m` is used.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\"refreshToken\":\"([^\"]+)\"")));
  EXPECT_NE(m[1].str(), "refresh-1");
  // Compares the whole file, so key order, spacing and escapes all count. The expiry is 12:00:01
  // UTC plus 3600 seconds, 13:00:01 UTC, written as 14:00:01+01:00. Nested keys are sorted too, so
  // "a" comes before "b" inside "zeta".
  EXPECT_EQ(text,
            "{\"accessToken\":\"" + fresh->Value +
                "\",\"big\":123456789012345678901,\"clientId\":\"client-1\","
                "\"clientSecret\":\"client-secret-1\",\"expiresAt\":\"2026-12-15T14:00:01+01:00\","
                "\"k\\u0000a\":1,\"k\\u0000b\":2,\"refreshToken\":\"" +
                m[1].str() +
                "\",\"region\":\"zi-voro-1\",\"startUrl\":\"https://start.baxtrel.example.com\","
                "\"zeta\":{\"a\":[1.50,\"\\u003c\\u0026\\u003e\\u2028\"],\"b\":1}}\n");
  EXPECT_EQ(tempdir::ModeOf(path), 0600u);
  EXPECT_EQ(Dir(), std::vector<std::string>{"cache.json"});

  // The rewritten file reads back to the same token without a refresh.
  (*fake)->ClearRequests();
  // Also proves that the offset form reads back properly: 14:00:01+01:00 is an hour after the
  // clock, so no request may go out.
  auto again = p->RetrieveBearerToken(Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Value, fresh->Value);
  EXPECT_TRUE((*fake)->Requests().empty());
}

// A lifetime beyond the clock's range is written as the clock's last
// second, and the token is then good: it is not refreshed again.
TEST_F(TokenCache, ALifetimeBeyondTheClockIsWrittenAsFarFuture) {
  ScopedTZ tz("UTC0");
  fakezarq::Config fc;
  fc.sso.clients = {{"client-1", "client-secret-1"}};
  fc.sso.refresh_tokens = {{"refresh-1", "client-1"}};
  // Fits in 64-bit seconds, even with the current time added, but not in a clock that counts
  // 64-bit nanoseconds, which ends about 9.22 billion seconds after 1970.
  fc.sso.token_lifetime = std::chrono::seconds(9'000'000'000'000'000'000);
  auto fake = fakezarq::StartLocal(fc);
  ASSERT_TRUE(fake.has_value());
  testing_configprovider::TestProvider cp;
  cp.cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient()).WithMaxRetries(0);
  cp.endpoint = (*fake)->Endpoint();
  auto oidc =
      std::make_shared<CreateTokenClientOf<service::ssooidc::SSOOIDC>>(service::ssooidc::New(cp));
  const std::string path = dir_.Write(
      "cache.json",
      R"({"accessToken":"old","expiresAt":"2026-12-15T11:00:00Z","refreshToken":"refresh-1",)"
      R"("clientId":"client-1","clientSecret":"client-secret-1"})",
      0600);
  auto p = NewSSOTokenProvider(oidc, path);

  auto fresh = p->RetrieveBearerToken(Background());
  ASSERT_TRUE(fresh.has_value()) << zarq::base::ErrorText(fresh.error());
  EXPECT_NE(fresh->Value, "old");
  const std::string text = tempdir::ReadFile(path);
  // The largest 64-bit nanosecond count is 9223372036.85 seconds after 1970, which is this second
  // once the fraction is dropped.
  EXPECT_NE(text.find("\"expiresAt\":\"2262-04-11T23:47:16Z\""), std::string::npos) << text;

  (*fake)->ClearRequests();
  // An expiry that had wrapped around into the past would cause another refresh here.
  auto again = p->RetrieveBearerToken(Background());
  ASSERT_TRUE(again.has_value()) << zarq::base::ErrorText(again.error());
  EXPECT_EQ(again->Value, fresh->Value);
  EXPECT_TRUE((*fake)->Requests().empty());
}

TEST_F(TokenCache, RefreshFailuresLeaveTheCacheAsItWas) {
  const std::string expired =
      R"({"accessToken":"old","expiresAt":"2026-12-15T11:00:00Z","refreshToken":"r","clientId":"c","clientSecret":"s"})";
  struct Case {
    const char* name;
    std::string content;
    std::function<void(StandIn&, const std::string& path)> setup;
    std::string error;
    // How often CreateToken must have run. Zero shows that a record lacking a refresh field is
    // turned down before the service is asked.
    int calls;
  };
  const std::vector<Case> cases = {
      {"no client secret",
       R"({"accessToken":"old","expiresAt":"2026-12-15T11:00:00Z","refreshToken":"r","clientId":"c"})",
       nullptr,
       "refresh cached SSO token failed, cached SSO token is expired, or not present, and cannot "
       "be refreshed",
       0},
      {"reply without expiry", expired,
       [](StandIn& s, const std::string&) { s.reply->SetAccessToken("a").SetRefreshToken("r2"); },
       "refresh cached SSO token failed, missing required field ExpiresIn", 1},
      {"reply with an empty access token", expired,
       [](StandIn& s, const std::string&) {
         // An access token that is present but empty must count as missing, or the cache would be
         // overwritten with a useless record.
         s.reply->SetAccessToken("").SetRefreshToken("r2").SetExpiresIn(60);
       },
       "refresh cached SSO token failed, missing required field AccessToken", 1},
      {"reply without refresh token", expired,
       [](StandIn& s, const std::string&) { s.reply->SetAccessToken("a").SetExpiresIn(60); },
       "refresh cached SSO token failed, missing required field RefreshToken", 1},
      {"rename fails", expired,
       [](StandIn& s, const std::string& path) {
         // The reply is complete, so the refresh passes the field checks and gets as far as the
         // rewrite.
         s.reply->SetAccessToken("a").SetRefreshToken("r2").SetExpiresIn(60);
         // Between the read and the rewrite the cache path becomes a folder
         // that cannot be renamed over.
         s.during = [path] {
           std::filesystem::remove(path);
           // Creates the cache path as a folder along with its child. A file cannot be renamed
           // over a folder, so the last step of the rewrite fails after the temporary file exists.
           std::filesystem::create_directories(path + "/inside");
         };
       },
       "refresh cached SSO token failed, unable to cache refreshed SSO token, failed to replace "
       "old cached SSO token file, rename ...",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses remove_all because a case may leave a folder with content at this path, which a plain
    // remove would refuse.
    std::filesystem::remove_all(dir_.Path("cache.json"));
    const std::string path = dir_.Write("cache.json", c.content, 0600);
    auto stand_in = std::make_shared<StandIn>();
    if (c.setup) c.setup(*stand_in, path);
    auto tok = NewSSOTokenProvider(stand_in, path)->RetrieveBearerToken(Background());
    ASSERT_FALSE(tok.has_value());  // no token
    ExpectError(tok.error(), c.error);
    EXPECT_EQ(stand_in->calls, c.calls);
    // Where `during` is set, the test itself has replaced the file, so there is no old content to
    // compare.
    if (!stand_in->during) {
      EXPECT_EQ(tempdir::ReadFile(path), c.content);
    }
    // Holds for the rename case as well, because the folder standing at the cache path has the
    // same name.
    EXPECT_EQ(Dir(), std::vector<std::string>{"cache.json"});  // no temporary file is left
  }
}

}  // namespace
}  // namespace zarq::credentials::ssocreds
