// Credential resolution of a session: the order of the sources, every
// profile form and its errors. The role, web-identity and single sign-on
// providers are first replaced by a recorder that describes what it was
// asked for, then used as built in, against the fake cloud.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <vector>

#include "testing/fakezarq/fakezarq.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/service/ivrix/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/credentials/processcreds/provider.h"
#include "zarqsdk/zarq/credentials/ssocreds/token_provider.h"
#include "zarqsdk/zarq/session/credentials_roles.h"
#include "zarqsdk/zarq/session/detail/steps.h"
#include "zarqsdk/zarq/session/session_testenv.h"

namespace zarq::session {
namespace {

// The keys of a Credentials, described: the provider name, or the error code.
std::string Describe(const std::shared_ptr<credentials::Credentials>& creds) {
  // Get is what runs the source, so a source that can't deliver shows up here and not when the
  // session is created. The profile "role-env" without keys in the environment, for example,
  // yields "error EmptyStaticCreds".
  auto [v, err] = creds->Get();
  if (err) return "error " + zarqerr::CodeOf(err);
  return v.ProviderName;
}

// Fixed keys whose provider name carries the given text. Describe later returns that text, which
// is how a description travels through a session.
std::shared_ptr<credentials::Credentials> Named(std::string name) {
  return credentials::NewCredentials(std::make_shared<credentials::StaticProvider>(
      credentials::Value{.AccessKeyID = "id", .SecretAccessKey = "secret", .ProviderName = name}));
}

// Answers each source with fixed keys whose provider name tells what was
// asked: the role, its options and (for roles) the source credentials that
// the temporary session signs with.
class RecordingProviders final : public RoleCredentialProviders {
 public:
  CredentialsOrError AssumeRole(Session& s, const AssumeRoleParams& p) override {
    std::string d = "AssumeRole[" + p.RoleURX;
    // Optional parts are written only when they were passed, so an expected string also proves
    // that nothing else was asked for.
    if (!p.RoleSessionName.empty()) d += " sess=" + p.RoleSessionName;
    if (p.ExternalID) d += " ext=" + *p.ExternalID;
    // Printed in whole minutes: 960 seconds become "dur=16m". A duration the session did not pass
    // leaves no trace.
    if (p.Duration) {
      d += " dur=" +
           std::to_string(std::chrono::duration_cast<std::chrono::minutes>(*p.Duration).count()) +
           "m";
    }
    // The token provider is called only for a role with a serial number. Its error, if it has one,
    // is put in angle brackets so that it can't pass for a code.
    if (p.SerialNumber) {
      auto code = p.TokenProvider();
      d += " mfa=" + *p.SerialNumber + "/" +
           (code ? *code : "<" + zarq::base::ErrorText(code.error()) + ">");
    }
    // The source keys are fetched right here, so a chain of roles nests in the text: the
    // description of the inner role follows the "<-" of the outer one. A failing source appears
    // there as "error CODE" and doesn't fail this call.
    return Named(d + " <- " + Describe(s.Config->Credentials) + "]");
  }
  // The region is taken from the session handed in, which shows what had been merged into it by
  // the time the provider was asked. An unset region prints as nothing after "region=".
  CredentialsOrError WebIdentity(Session& s, const WebIdentityParams& p) override {
    return Named("WebIdentity[" + p.RoleURX + " file=" + p.TokenFile +
                 " sess=" + p.RoleSessionName + " region=" + s.Config->Region.value_or("") + "]");
  }
  std::expected<std::string, zarq::base::Error> CachedTokenFilepath(
      const std::string& key) override {
    // A made-up path that depends on the key alone, so "corp" gives "/cache/corp.json" whatever
    // the home directory is. No file is touched.
    return "/cache/" + key + ".json";
  }
  CredentialsOrError SingleSignOn(Session& s, const SingleSignOnParams& p) override {
    std::string d = "SSO[" + p.AccountID + " " + p.RoleName + " " + p.StartURL +
                    " region=" + s.Config->Region.value_or("");
    // The token part appears for a profile that refers to an sso-session section. The older form,
    // with all its settings in the profile itself, has no token source.
    if (p.TokenSource) {
      // The credentials are compared by pointer, so "yes" means that the token session holds the
      // very object UnsignedCredentials() returns.
      d += " token=" + p.TokenSource->CachedTokenFilepath +
           " oidc-region=" + p.TokenSource->OIDCConfig.Region.value_or("") + " oidc-unsigned=" +
           (p.TokenSource->OIDCSession->Config->Credentials == credentials::UnsignedCredentials()
                ? "yes"
                : "no");
    }
    return Named(d + "]");
  }
};

// One profile for each form a source can take. The three dur- profiles lie on both sides of the
// point where a duration starts to be passed on, and "lower-case" differs from a valid
// credential_source only in its first letter.
constexpr char kConfig[] = R"([default]
region = zi-voro-1

[profile keys]
zarq_access_key_id = key-id
zarq_secret_access_key = key-secret

[profile role-over-keys]
role_urx = urx:zarq:iam::1:role/a
source_profile = keys
role_session_name = sess-a
external_id = ext-1

[profile chain]
role_urx = urx:zarq:iam::1:role/b
source_profile = role-over-keys

[profile role-env]
role_urx = urx:zarq:iam::1:role/e
credential_source = Environment

[profile container]
role_urx = urx:zarq:iam::1:role/c
credential_source = PlovoContainer

[profile lower-case]
role_urx = urx:zarq:iam::1:role/l
credential_source = environment

[profile mfa]
role_urx = urx:zarq:iam::1:role/m
source_profile = keys
mfa_serial = urx:zarq:iam::1:mfa/u

[profile dur-900]
role_urx = urx:zarq:iam::1:role/d
source_profile = keys
duration_seconds = 900

[profile dur-959]
role_urx = urx:zarq:iam::1:role/d
source_profile = keys
duration_seconds = 959

[profile dur-960]
role_urx = urx:zarq:iam::1:role/d
source_profile = keys
duration_seconds = 960

[profile role-only]
role_urx = urx:zarq:iam::1:role/o

[profile webid]
web_identity_token_file = /run/token
role_urx = urx:zarq:iam::1:role/w
role_session_name = wsess

[profile over-webid]
role_urx = urx:zarq:iam::1:role/top
source_profile = webid

[profile sso-legacy]
sso_account_id = 111122223333
sso_role_name = reader
sso_start_url = https://start.example.com
sso_region = eu-west-1

[profile sso-no-region]
sso_account_id = 111122223333
sso_role_name = reader
sso_start_url = https://start.example.com

[profile sso-token]
sso_session = corp
sso_account_id = 111122223333
sso_role_name = reader

[sso-session corp]
sso_region = ap-south-1
sso_start_url = https://corp.example.com
)";

// Runs session creation with RecordingProviders in place of the role, web-identity and single
// sign-on providers. Those are set for the process and not for one session, so SetUp keeps what
// was installed in previous_ and TearDown puts it back; otherwise IdentitySourcesTest could meet
// the recorder instead of the real providers.
class ResolveCredentialsTest : public SessionEnvTest {
 protected:
  void SetUp() override {
    SessionEnvTest::SetUp();
    previous_ = SetRoleCredentialProviders(std::make_shared<RecordingProviders>());
    // The credentials file is left empty, so each shared key must come from the config file, whose
    // path the expected texts contain.
    WriteSharedFiles(kConfig, "");
  }
  void TearDown() override {
    SetRoleCredentialProviders(previous_);
    SessionEnvTest::TearDown();
  }

  // The description of the session's credentials, or "fail CODE: MESSAGE".
  static std::string Resolve(Options opts) {
    // Overrides whatever the caller chose, so that the profiles of the config file are read in
    // each of these tests.
    opts.SharedConfigState = SharedConfigState::kEnable;
    auto s = NewSessionWithOptions(std::move(opts));
    // "fail" stands for a session that could not be created, "error" from Describe for one whose
    // keys could not be fetched. The expected texts rely on the difference.
    if (!s) return "fail " + zarq::base::ErrorText(s.error());
    return Describe((*s)->Config->Credentials);
  }
  static std::string Resolve(const std::string& profile) {
    Options opts;
    opts.Profile = profile;
    return Resolve(std::move(opts));
  }

  std::shared_ptr<RoleCredentialProviders> previous_;
};

TEST_F(ResolveCredentialsTest, ProfileForms) {
  // The provider name of shared keys includes the path of the file they came from, so the
  // comparison also pins down which file was used.
  const std::string keys = "SharedConfigCredentials: " + home_.Path(".zarq/config");
  struct Case {
    std::string profile, want;
  };
  // "chain" shows the nesting: role b is assumed with the keys of role a, which was assumed with
  // the plain keys. Durations of 900 and 959 seconds are not passed on, while 960 arrives as 16
  // minutes. A role without a source, like an unknown profile, doesn't stop creation; it falls
  // back to the default chain, which finds nothing and gives NoCredentialProviders. Bad settings
  // such as a missing sso_region do stop creation.
  const Case cases[] = {
      {"keys", keys},
      {"role-over-keys",
       "AssumeRole[urx:zarq:iam::1:role/a sess=sess-a ext=ext-1 <- " + keys + "]"},
      {"chain",
       "AssumeRole[urx:zarq:iam::1:role/b <- AssumeRole[urx:zarq:iam::1:role/a "
       "sess=sess-a ext=ext-1 <- " +
           keys + "]]"},
      {"role-env", "AssumeRole[urx:zarq:iam::1:role/e <- error EmptyStaticCreds]"},
      {"container",
       "fail SharedConfigErr: PlovoContainer was specified as the credential_source, but "
       "'ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI' was not set"},
      {"lower-case",
       "fail SharedConfigErr: credential source values must be PlovoContainer, "
       "NodraInstanceMetadata, or Environment"},
      {"mfa",
       "fail AssumeRoleTokenProviderNotSetError: assume role with MFA enabled, but "
       "AssumeRoleTokenProvider session option not set."},
      {"dur-900", "AssumeRole[urx:zarq:iam::1:role/d <- " + keys + "]"},
      {"dur-959", "AssumeRole[urx:zarq:iam::1:role/d <- " + keys + "]"},
      {"dur-960", "AssumeRole[urx:zarq:iam::1:role/d dur=16m <- " + keys + "]"},
      {"role-only", "AssumeRole[urx:zarq:iam::1:role/o <- error NoCredentialProviders]"},
      {"webid", "WebIdentity[urx:zarq:iam::1:role/w file=/run/token sess=wsess region=]"},
      {"over-webid",
       "AssumeRole[urx:zarq:iam::1:role/top <- WebIdentity[urx:zarq:iam::1:role/w "
       "file=/run/token sess=wsess region=]]"},
      {"sso-legacy", "SSO[111122223333 reader https://start.example.com region=eu-west-1]"},
      {"sso-no-region",
       "fail profile \"sso-no-region\" is configured to use SSO but is missing required "
       "configuration: sso_region"},
      {"sso-token",
       "SSO[111122223333 reader  region=ap-south-1 token=/cache/corp.json "
       "oidc-region=ap-south-1 oidc-unsigned=yes]"},
      {"absent", "error NoCredentialProviders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    EXPECT_EQ(Resolve(c.profile), c.want);
  }
}

// The environment is changed step by step and each step builds on the variables left by the
// earlier ones, so the checks can't be reordered.
TEST_F(ResolveCredentialsTest, OrderOfSources) {
  const std::string keys = "SharedConfigCredentials: " + home_.Path(".zarq/config");
  Set({{"ZARQ_ACCESS_KEY_ID", "env-id"}, {"ZARQ_SECRET_ACCESS_KEY", "env-secret"}});

  // A profile named in the options goes before the environment's keys.
  EXPECT_EQ(Resolve("keys"), keys);
  // Otherwise the environment's keys, even over the environment's profile.
  Set({{"ZARQ_PROFILE", "keys"}});
  // ZARQ_PROFILE names the same profile as the check above, yet the environment's keys win now:
  // only a profile given in the options goes before them.
  EXPECT_EQ(Resolve(Options{}), "EnvConfigCredentials");
  // credential_source Environment takes them as they are.
  EXPECT_EQ(Resolve("role-env"), "AssumeRole[urx:zarq:iam::1:role/e <- EnvConfigCredentials]");

  // Without keys: the environment's web identity, then the profile.
  unsetenv("ZARQ_ACCESS_KEY_ID");
  // The secret is still set, but without its id it doesn't count as keys, so resolution moves on
  // to the next source.
  Set({{"ZARQ_WEB_IDENTITY_TOKEN_FILE", "/env/token"}});
  // The token file alone selects web identity. The missing role is then an error, and the profile
  // in ZARQ_PROFILE is not tried in its place.
  EXPECT_EQ(Resolve(Options{}), "fail WebIdentityErr: role URX is not set");
  // The region is merged before: the role's client sees it.
  Set({{"ZARQ_ROLE_URX", "urx:zarq:iam::1:role/env"},
       {"ZARQ_ROLE_SESSION_NAME", "es"},
       {"ZARQ_REGION", "eu-west-1"}});
  EXPECT_EQ(Resolve(Options{}),
            "WebIdentity[urx:zarq:iam::1:role/env file=/env/token sess=es region=eu-west-1]");
  // Without the token file the two role variables select nothing, and the profile from
  // ZARQ_PROFILE finally gets its turn.
  unsetenv("ZARQ_WEB_IDENTITY_TOKEN_FILE");
  EXPECT_EQ(Resolve(Options{}), keys);

  // Caller credentials are never replaced.
  Options caller;
  caller.Config.Credentials = credentials::UnsignedCredentials();
  auto s = NewSessionWithOptions(caller);
  ASSERT_TRUE(s.has_value());
  // Compares pointers: the session must hold the caller's own object and not merely equal keys.
  EXPECT_EQ((*s)->Config->Credentials, credentials::UnsignedCredentials());
}

TEST_F(ResolveCredentialsTest, RoleOptions) {
  const std::string keys = "SharedConfigCredentials: " + home_.Path(".zarq/config");
  Options mfa;
  mfa.Profile = "mfa";
  // Having this callback is the whole difference from the "mfa" case of ProfileForms, where
  // creation fails. The serial and the code are joined by a slash in the expected text.
  mfa.AssumeRoleTokenProvider = []() -> std::expected<std::string, zarq::base::Error> {
    return "123456";
  };
  EXPECT_EQ(Resolve(mfa),
            "AssumeRole[urx:zarq:iam::1:role/m mfa=urx:zarq:iam::1:mfa/u/123456 <- " + keys + "]");

  // The options' duration wins over any profile value.
  for (const char* profile : {"dur-900", "dur-960", "keys"}) {
    SCOPED_TRACE(profile);
    Options o;
    // "keys" stands for role-over-keys, a role profile without a duration. The std::string makes
    // this a comparison of text; two const char pointers would be compared by address.
    o.Profile = profile == std::string("keys") ? "role-over-keys" : profile;
    o.AssumeRoleDuration = std::chrono::minutes(20);
    // The profile with 900 seconds, whose duration is otherwise dropped, and the one with 960 must
    // both show 20 minutes. The closing blank is the one before "<-".
    EXPECT_NE(Resolve(o).find(" dur=20m "), std::string::npos);
  }
}

TEST_F(ResolveCredentialsTest, FallbackChainErrors) {
  // Quiet by default; with verbose errors the chain names every source.
  Options verbose;
  // No section has this name. Session creation still succeeds, and the failure appears when the
  // keys are fetched.
  verbose.Profile = "absent";
  verbose.Config.CredentialsChainVerboseErrors = true;
  verbose.SharedConfigState = SharedConfigState::kEnable;
  auto s = NewSessionWithOptions(verbose);
  ASSERT_TRUE(s.has_value());
  auto [v, err] = (*s)->Config->Credentials->Get();
  ASSERT_NE(err, nullptr);
  const std::string text = zarq::base::ErrorText(err);
  EXPECT_TRUE(text.starts_with("NoCredentialProviders: no valid providers in chain")) << text;
  // Only the opening of the text and the entries of two sources are compared, so the remaining
  // entries of the chain may change without breaking the test.
  EXPECT_NE(text.find("EnvAccessKeyNotFound: failed to find credentials in the environment."),
            std::string::npos);
  EXPECT_NE(text.find("SharedCredsLoad: failed to load profile, absent."), std::string::npos);
}

// The built-in role, web-identity and single sign-on providers, against the
// fake cloud on loopback: each session signs GetCallerIdentity with the keys
// its source handed out, and the fake names the identity they belong to.
constexpr char kIdentityConfig[] = R"([profile base]
region = zi-voro-1

[profile mid]
role_urx = urx:zarq:iam::1:role/mid
source_profile = base
role_session_name = mid-sess

[profile top]
role_urx = urx:zarq:iam::1:role/top
source_profile = mid
role_session_name = top-sess

[profile loop-a]
role_urx = urx:zarq:iam::1:role/a
source_profile = loop-b
role_session_name = la

[profile loop-b]
role_urx = urx:zarq:iam::1:role/b
source_profile = loop-a
role_session_name = lb

[profile loop-x]
role_urx = urx:zarq:iam::1:role/x
source_profile = loop-y

[profile loop-y]
role_urx = urx:zarq:iam::1:role/y
source_profile = loop-x

[profile env-role]
role_urx = urx:zarq:iam::1:role/env
credential_source = Environment
role_session_name = env-sess

[profile mfa]
role_urx = urx:zarq:iam::1:role/mfa
source_profile = base
mfa_serial = urx:zarq:iam::1:mfa/u
role_session_name = mfa-sess

[profile webid]
web_identity_token_file = TOKEN_DIR/token
role_urx = urx:zarq:iam::1:role/w
role_session_name = wsess

[profile over-webid]
role_urx = urx:zarq:iam::1:role/over
source_profile = webid
role_session_name = over-sess

[profile sso]
sso_session = corp
sso_account_id = 123456789012
sso_role_name = Deployer

[sso-session corp]
sso_region = zi-voro-1
sso_start_url = https://corp.example.test/start

[profile sso-legacy]
sso_account_id = 123456789012
sso_role_name = Reader
sso_start_url = https://legacy.example.test/start
sso_region = zi-voro-1
)";

// Runs the built-in providers against a fake cloud. SetUp starts the server and writes the shared
// files, Make creates a session that talks to it, and Identity turns the outcome into one line of
// text. The tokens and client names registered with the fake must match those the tests write into
// token and cache files.
class IdentitySourcesTest : public SessionEnvTest {
 protected:
  void SetUp() override {
    SessionEnvTest::SetUp();
    fakezarq::Config fc;
    fc.credentials = {fakezarq::TestCredential()};
    fc.web_identity_tokens = {"web-token-1"};
    fc.sso.clients = {{"client-1", "client-secret-1"}};
    fc.sso.refresh_tokens = {{"refresh-token-1", "client-1"}};
    fc.sso.access_tokens = {{"legacy-access-token-1", std::nullopt}};
    auto fake = fakezarq::StartLocal(fc);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null fake_.
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
    const fakezarq::Credential keys = fakezarq::TestCredential();
    std::string config = kIdentityConfig;
    // 9 is the length of "TOKEN_DIR". The placeholder has to occur in the config text, since
    // replace throws when find reports no match.
    config.replace(config.find("TOKEN_DIR"), 9, home_.path());
    // The keys go into the credentials file, where sections carry no "profile" prefix. loop-a gets
    // keys while loop-x and loop-y get none, which is what separates the two looping cases below.
    WriteSharedFiles(config, "[base]\nzarq_access_key_id = " + keys.access_key_id +
                                 "\nzarq_secret_access_key = " + keys.secret_access_key + "\n" +
                                 "[loop-a]\nzarq_access_key_id = " + keys.access_key_id +
                                 "\nzarq_secret_access_key = " + keys.secret_access_key + "\n");
  }

  // The key is the name of the sso-session, or the start URL for a profile of the older form.
  // Reader and writer both use this path, so the tests put their tokens where the provider looks
  // for them.
  std::string SSOCache(const std::string& key) {
    return credentials::ssocreds::StandardCachedTokenFilepath(key).value();
  }
  void WriteSSOCache(const std::string& key, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(SSOCache(key)).parent_path());
    // Truncating replaces whatever an earlier case left in the file.
    std::ofstream(SSOCache(key), std::ios::trunc) << content;
  }

  // A session for the profile (empty: none named) over the fake.
  std::expected<std::shared_ptr<Session>, zarq::base::Error> Make(const std::string& profile,
                                                                  Options opts = {}) {
    // These settings overwrite what the caller passed, so opts is only of use for the remaining
    // ones, such as the token provider or the logger.
    opts.Profile = profile;
    opts.SharedConfigState = SharedConfigState::kEnable;
    opts.Config.Endpoint = fake_->Endpoint();
    opts.Config.Region = "zi-voro-1";
    // Without retries each call reaches the fake at most once, which lets the tests compare exact
    // lists of operations.
    opts.Config.MaxRetries = 0;
    return NewSessionWithOptions(std::move(opts));
  }

  // "fail ..." when creation fails, "error ..." when the keys cannot be
  // fetched, else the identity GetCallerIdentity reports for them.
  std::string Identity(const std::string& profile, Options opts = {}) {
    auto s = Make(profile, std::move(opts));
    if (!s) return "fail " + zarq::base::ErrorText(s.error());
    // The keys are fetched when this request is to be signed, so a failing source surfaces as the
    // error of this call and the request itself isn't sent. That is why the refused multi-factor
    // code leaves only AssumeRole in the fake's list.
    auto [out, err] = service::ivrix::New(**s)->GetCallerIdentity(nullptr);
    if (err) return "error " + zarq::base::ErrorText(err);
    return out->Urx.value_or("");
  }

  std::unique_ptr<fakezarq::Server> fake_;
};

// Matches a whole text, or a prefix when `want` ends in "...".
void ExpectText(const std::string& got, const std::string& want) {
  // Three characters are cut off, so a text ending in four dots keeps one: "pass code...."
  // compares the prefix up to and including "pass code.".
  if (want.ends_with("...")) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

TEST_F(IdentitySourcesTest, EveryBranchReachesItsService) {
  // The fake reports its own account number, not the one in the role: role/top of account 1 comes
  // back as assumed-role/top/top-sess under 123456789012.
  const std::string role = "urx:zarq:ivrix::123456789012:assumed-role/";
  const std::string token_file = home_.Path("token");
  const std::string sso_path = SSOCache("corp");
  // The access token ran out in 2020, but the refresh token and a client registration valid until
  // 2099 are there, so the provider has to renew it before asking for role keys.
  const std::string expired_refreshable =
      R"({"accessToken":"old-access-token-1","expiresAt":"2020-01-01T00:00:00Z",)"
      R"("refreshToken":"refresh-token-1","clientId":"client-1","clientSecret":"client-secret-1",)"
      R"("registrationExpiresAt":"2099-01-01T00:00:00Z",)"
      R"("startUrl":"https://corp.example.test/start"})";
  // The code is captured by value because the returned function is called long after this lambda
  // has ended.
  auto code = [](std::string c) -> TokenProviderFn {
    return [c]() -> std::expected<std::string, zarq::base::Error> { return c; };
  };
  struct Case {
    std::string name, profile;
    std::function<void()> setup;
    TokenProviderFn mfa;
    std::string want;  // as Identity() says it; a trailing "..." compares a prefix
    std::vector<std::string> operations;  // the calls the fake saw, in order
  };
  // The operations show the order of the chain. For "top", mid is assumed with the keys of base,
  // then top with those of mid. For "loop-a", role b is assumed with loop-a's own keys, then role
  // a with those of b, so the identity is a/la. An empty list means the failure came before
  // anything was sent. Files outlive a case, so one that depends on the token or cache file writes
  // or removes it first.
  const std::vector<Case> cases = {
      {"role over a role over keys",
       "top",
       nullptr,
       nullptr,
       role + "top/top-sess",
       {"AssumeRole", "AssumeRole", "GetCallerIdentity"}},
      // A -> B -> A: the second visit of A ends the chain with A's own keys.
      {"looping chain",
       "loop-a",
       nullptr,
       nullptr,
       role + "a/la",
       {"AssumeRole", "AssumeRole", "GetCallerIdentity"}},
      {"looping chain without keys",
       "loop-x",
       nullptr,
       nullptr,
       "fail SharedConfigAssumeRoleError: failed to load assume role for urx:zarq:iam::1:role/y, "
       "source profile loop-x has no shared credentials",
       {}},
      {"role over the environment's keys",
       "env-role",
       [] {
         // These must be keys the fake knows, because AssumeRole is signed with them directly.
         Set({{"ZARQ_ACCESS_KEY_ID", fakezarq::TestCredential().access_key_id},
              {"ZARQ_SECRET_ACCESS_KEY", fakezarq::TestCredential().secret_access_key}});
       },
       nullptr,
       role + "env/env-sess",
       {"AssumeRole", "GetCallerIdentity"}},
      {"multi-factor code",
       "mfa",
       nullptr,
       code("123456"),
       role + "mfa/mfa-sess",
       {"AssumeRole", "GetCallerIdentity"}},
      {"multi-factor code refused",
       "mfa",
       nullptr,
       code("12345x"),
       "error AccessDenied: MultiFactorAuthentication failed with invalid MFA one time pass "
       "code....",
       {"AssumeRole"}},
      {"web identity",
       "webid",
       [&] { std::ofstream(token_file) << "web-token-1"; },
       nullptr,
       role + "w/wsess",
       {"AssumeRoleWithWebIdentity", "GetCallerIdentity"}},
      {"role over a web identity",
       "over-webid",
       [&] { std::ofstream(token_file) << "web-token-1"; },
       nullptr,
       role + "over/over-sess",
       {"AssumeRoleWithWebIdentity", "AssumeRole", "GetCallerIdentity"}},
      {"web identity of the environment",
       "",
       [&] {
         std::ofstream(token_file) << "web-token-1";
         // With no profile named and no keys in the environment, these variables decide the
         // source.
         Set({{"ZARQ_WEB_IDENTITY_TOKEN_FILE", token_file},
              {"ZARQ_ROLE_URX", "urx:zarq:iam::1:role/envweb"},
              {"ZARQ_ROLE_SESSION_NAME", "env-web"}});
       },
       nullptr,
       role + "envweb/env-web",
       {"AssumeRoleWithWebIdentity", "GetCallerIdentity"}},
      // A token file that cannot be used fails the first fetch, not creation.
      {"web identity file missing",
       "webid",
       [&] { std::filesystem::remove(token_file); },
       nullptr,
       "error WebIdentityErr: failed fetching WebIdentity token: \ncaused by: WebIdentityErr: "
       "unable to read file at " +
           token_file + "...",
       {}},
      {"web identity file empty",
       "webid",
       [&] { std::ofstream(token_file) << ""; },
       nullptr,
       "error WebIdentityErr: failed to retrieve credentials...",
       {}},
      {"sso-session with an expired token",
       "sso",
       [&] { WriteSSOCache("corp", expired_refreshable); },
       nullptr,
       role + "Deployer/sso-user",
       {"CreateToken", "GetRoleCredentials", "GetCallerIdentity"}},
      {"sso-session without its cache file",
       "sso",
       [&] { std::filesystem::remove(sso_path); },
       nullptr,
       "error failed to read cached SSO token file, open " + sso_path + "...",
       {}},
      {"sso-session cache of malformed JSON",
       "sso",
       [&] { WriteSSOCache("corp", "{\"accessToken\": "); },
       nullptr,
       "error failed to parse cached SSO token file, ...",
       {}},
      {"sso-session token expired without a refresh token",
       "sso",
       [&] {
         // The same expired token as above but without a refresh token, so it can't be renewed and
         // no request is sent.
         WriteSSOCache("corp",
                       R"({"accessToken":"old-access-token-1","expiresAt":"2020-01-01T00:00:00Z",)"
                       R"("clientId":"client-1","clientSecret":"client-secret-1"})");
       },
       nullptr,
       "error refresh cached SSO token failed, cached SSO token is expired, or not present, and "
       "cannot be refreshed...",
       {}},
      {"legacy sso",
       "sso-legacy",
       [&] {
         // The cache file is named after the start URL here. The token is good until 2099, so the
         // expected calls contain no CreateToken.
         WriteSSOCache("https://legacy.example.test/start",
                       R"({"accessToken":"legacy-access-token-1",)"
                       R"("expiresAt":"2099-01-01T00:00:00Z","region":"zi-voro-1",)"
                       R"("startUrl":"https://legacy.example.test/start"})");
       },
       nullptr,
       role + "Reader/sso-user",
       {"GetRoleCredentials", "GetCallerIdentity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the calls of the previous case, so the list below belongs to this one alone.
    fake_->ClearRequests();
    if (c.setup) c.setup();
    Options opts;
    // Empty for the cases without a multi-factor code.
    opts.AssumeRoleTokenProvider = c.mfa;
    ExpectText(Identity(c.profile, opts), c.want);
    std::vector<std::string> operations;
    for (const auto& r : fake_->Requests()) {
      operations.push_back(r.operation);
      // Every signed call is signed with keys the fake knows.
      if (r.signature != "unsigned") {
        // Calls made without keys are marked "unsigned" and passed over. For the others a valid
        // signature proves that the keys of the previous step were really used.
        EXPECT_EQ(r.signature, "valid") << r.operation;
      }
    }
    EXPECT_EQ(operations, c.operations);
    // Keys or a token file left in the environment could be chosen as the source of a later case.
    // The role variables may stay, since they select nothing without the token file.
    unsetenv("ZARQ_ACCESS_KEY_ID");
    unsetenv("ZARQ_SECRET_ACCESS_KEY");
    unsetenv("ZARQ_WEB_IDENTITY_TOKEN_FILE");
  }

  // The refreshed token went back into the cache, with the keys the code
  // does not know kept and the file's mode as the user had set it.
  fake_->AddSsoRefreshToken({"refresh-token-1", "client-1"});  // the first refresh spent it
  WriteSSOCache("corp", expired_refreshable);
  // The mode is set after the file has been written and before the refresh, so a rewrite that fell
  // back to some default mode would show.
  ASSERT_EQ(::chmod(sso_path.c_str(), 0640), 0);
  // Fatal, because the checks of the file mean nothing unless the refresh succeeded.
  ASSERT_EQ(Identity("sso"), role + "Deployer/sso-user");
  EXPECT_EQ(tempdir::ModeOf(sso_path), 0640u);
  const std::string cache = tempdir::ReadFile(sso_path);
  // The old token must be gone, while the two members checked next must have survived the rewrite.
  EXPECT_EQ(cache.find("old-access-token-1"), std::string::npos) << cache;
  EXPECT_NE(cache.find(R"("registrationExpiresAt":"2099-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_NE(cache.find(R"("startUrl":"https://corp.example.test/start")"), std::string::npos);
}

// Collects the log of three kinds of sources at full debug level and searches it for each secret
// the test can learn. The closing pattern covers the secrets it can't: an XML element may be empty
// or start with "<", and a JSON member must start with "<", so a replacement in angle brackets
// passes and a plain value does not.
TEST_F(IdentitySourcesTest, SecretsStayOutOfTheFullDebugLog) {
  // The logger captures the mutex and the text by reference. Both are declared before the options
  // and the sessions, and so outlive everything that might still log.
  std::mutex mu;
  std::string log;
  Options opts;
  opts.Config.LogLevel = LogLevelDebugSigning | LogLevelDebugHTTPBody | LogLevelDebugRetries |
                         LogLevelDebugRequestErrors | LogLevelDebugEventStreamBody;
  opts.Config.Logger =
      std::make_shared<LoggerFunc>([&](std::span<const zarq::base::strfmt::Arg> v) {
        std::lock_guard lock(mu);
        log += JoinLogValues(v) + "\n";
      });
  std::ofstream(home_.Path("token")) << "web-token-1";
  WriteSSOCache("corp", R"({"accessToken":"old-access-token-1","expiresAt":"2020-01-01T00:00:00Z",)"
                        R"("refreshToken":"refresh-token-1","clientId":"client-1",)"
                        R"("clientSecret":"client-secret-1"})");

  // The secrets known beforehand. The loop adds the keys each session obtained, and the cache file
  // then supplies the renewed tokens.
  std::vector<std::string> secrets = {fakezarq::TestCredential().secret_access_key, "web-token-1",
                                      "old-access-token-1", "refresh-token-1", "client-secret-1"};
  // A chain of two roles, a web identity, and a single sign-on with a refresh: together they send
  // each kind of secret listed above.
  for (const char* profile : {"top", "webid", "sso"}) {
    SCOPED_TRACE(profile);
    auto s = Make(profile, opts);
    ASSERT_TRUE(s.has_value()) << zarq::base::ErrorText(s.error());
    // Makes the session fetch its keys and sign with them, so that both steps are in the log
    // before it is searched.
    auto [out, err] = service::ivrix::New(**s)->GetCallerIdentity(nullptr);
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    // Reads the session's temporary keys, which the fake made up and the test can't know in
    // advance.
    auto [keys, kerr] = (*s)->Config->Credentials->Get();
    ASSERT_EQ(kerr, nullptr);
    secrets.push_back(keys.SecretAccessKey);
    secrets.push_back(keys.SessionToken);
  }
  // The tokens the refresh wrote back.
  const std::string cache = tempdir::ReadFile(SSOCache("corp"));
  for (const char* key : {"accessToken", "refreshToken"}) {
    std::smatch m;
    // For accessToken the pattern is "accessToken":"([^"]+)", and the group holds the text between
    // the quotes. It allows no blanks around the colon, so it depends on the cache being written
    // in compact form.
    const std::regex value(std::string("\"") + key + "\":\"([^\"]+)\"");
    ASSERT_TRUE(std::regex_search(cache, m, value)) << cache;
    secrets.push_back(m[1].str());
  }

  std::lock_guard lock(mu);
  // Proves that the exchanges were logged at all. With an empty log the search for secrets would
  // succeed without showing anything.
  for (const char* seen : {"AssumeRoleWithWebIdentity", "/federation/credentials", "/token"}) {
    EXPECT_NE(log.find(seen), std::string::npos) << "not logged: " << seen;
  }
  for (const std::string& secret : secrets) {
    // An empty text is found in any log, so a secret that was never filled in is reported as such
    // here and not as a leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "logged: " << secret;
  }
  // The keys of the middle role of the chain are never seen by the test: no
  // secret element or member of a body may carry a value.
  EXPECT_FALSE(std::regex_search(
      log, std::regex("<(SecretAccessKey|SessionToken)>[^<]|\"(secretAccessKey|sessionToken|"
                      "accessToken|refreshToken|clientSecret)\":\"[^<]")))
      << log;
}

// Credential processes run as real child processes of the test.
class CredentialProcessTest : public SessionEnvTest {
 protected:
  // The script is written with its execute bits set, and the result is used directly as the
  // credential_process command.
  std::string Script(const std::string& name, const std::string& body) {
    return home_.Write(name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  // The session's keys for a profile with this credential_process, read with
  // the shared config off (the key counts always).
  zarq::base::WithError<credentials::Value> Keys(const std::string& command, Options opts = {}) {
    // The command goes into the credentials file; the config file stays empty.
    WriteSharedFiles("", "[default]\ncredential_process = " + command + "\n");
    auto s = NewSessionWithOptions(std::move(opts));
    // A session that can't be created is returned in the same shape as a failed fetch, with empty
    // keys, so callers check a single error.
    if (!s) return {{}, s.error()};
    return (*s)->Config->Credentials->Get();
  }
};

// The single quotes of the shell keep the JSON's double quotes intact, and the two raw strings
// join into one echo command. The process runs when the keys are fetched, and its members map onto
// the fields of the value.
TEST_F(CredentialProcessTest, OutputBecomesTheKeys) {
  auto [v, err] =
      Keys(Script("ok.sh", R"(echo '{"Version": 1, "AccessKeyId": "proc-id", )"
                           R"("SecretAccessKey": "proc-secret", "SessionToken": "proc-token"}')"));
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v.AccessKeyID, "proc-id");
  EXPECT_EQ(v.SessionToken, "proc-token");
  EXPECT_EQ(v.ProviderName, "ProcessProvider");
}

TEST_F(CredentialProcessTest, Failures) {
  struct Case {
    const char* name;
    std::string body;
    std::string code;
  };
  // The first script prints usable keys and then exits with 3, so the exit status must outweigh
  // the output. In the last one tr turns 20000 zero bytes into the letter x, which gives a long
  // text without line breaks.
  const Case cases[] = {
      {"non-zero exit",
       R"(echo '{"Version": 1, "AccessKeyId": "a", "SecretAccessKey": "b"}'; exit 3)",
       "ProcessProviderExecutionError"},
      {"invalid JSON", "echo 'not json'", "ProcessProviderParseError"},
      {"too much output", "head -c 20000 /dev/zero | tr '\\0' 'x'", "ProcessProviderParseError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file name serves every case; each round overwrites the script of the one before.
    auto [v, err] = Keys(Script("fail.sh", c.body));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(zarqerr::CodeOf(err), c.code) << zarq::base::ErrorText(err);
    // A failure must not hand out half-filled keys, even where the output contained a secret.
    EXPECT_EQ(v.SecretAccessKey, "");
  }
}

TEST_F(CredentialProcessTest, ProviderOptionsOfTheSessionApply) {
  Options opts;
  opts.CredentialsProviderOptions = std::make_shared<CredentialsProviderOptions>();
  opts.CredentialsProviderOptions->ProcessProviderOptions =
      [](credentials::processcreds::ProcessProvider& p) {
        // Applied by the session to the provider it builds for the profile, so the limit holds
        // without the test ever creating a provider.
        p.Timeout = std::chrono::milliseconds(200);
      };
  const auto start = std::chrono::steady_clock::now();
  auto [v, err] = Keys(Script("hang.sh", "sleep 30"), opts);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(zarqerr::CodeOf(err), "ProcessProviderExecutionError") << zarq::base::ErrorText(err);
  // The bound lies between the 200 ms limit and the 30 seconds of the sleep. It leaves room for a
  // slow machine and still proves that the script was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A session used many times runs its credential process again only once
// the keys have expired: an expiry beyond the clock's range is far future or
// long past, never wrapped around.
TEST_F(CredentialProcessTest, ExpiriesOutsideTheClocksRange) {
  struct Case {
    const char* expiration;
    // How many times the script must run for five fetches: once when the keys stay valid, five
    // times when they are expired on arrival.
    int runs;
  };
  // A 64-bit count of nanoseconds from 1970 covers roughly the years 1677 to 2262. On such a clock
  // the first and last dates don't fit, and wrapping around could turn one into the other's
  // result. The years 2099 and 2000 do fit and serve as the plain cases.
  const Case cases[] = {
      {"9999-12-31T23:59:59Z", 1},
      {"2099-01-01T00:00:00Z", 1},
      {"2000-01-01T00:00:00Z", 5},
      {"0001-01-02T00:00:00Z", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiration);
    const std::string runs = home_.Path("runs");
    // The script appends to this file, so it has to go before each case for the count to start at
    // zero.
    std::filesystem::remove(runs);
    // Each run of the script adds one line to the runs file before it prints the keys, which makes
    // the runs countable from outside the process.
    WriteSharedFiles(
        "", "[default]\ncredential_process = " +
                Script("expiring.sh", "echo run >> '" + runs + "'\n" +
                                          R"(echo '{"Version": 1, "AccessKeyId": "proc-id", )"
                                          R"("SecretAccessKey": "proc-secret", "Expiration": ")" +
                                          c.expiration + "\"}'") +
                "\n");
    // One session serves all five fetches, because the keys are remembered by its credentials
    // object.
    auto s = NewSessionWithOptions({});
    ASSERT_TRUE(s.has_value()) << zarq::base::ErrorText(s.error());
    for (int i = 0; i < 5; ++i) {
      auto [v, err] = (*s)->Config->Credentials->Get();
      // Keys that are already expired are still returned without an error; the expiry only makes
      // the next fetch run the process again.
      ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
      EXPECT_EQ(v.AccessKeyID, "proc-id");
    }
    std::string text = tempdir::ReadFile(runs);
    // Each echo ends in one newline, so the number of newlines is the number of runs.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.runs);
  }
}

}  // namespace
}  // namespace zarq::session
