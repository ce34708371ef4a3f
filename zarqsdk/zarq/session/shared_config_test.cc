/*
 * Checks profile loading against INI files in testdata, with the config file read first and the
 * credentials file second. Load and LoadError run loadSharedConfig with a background context and
 * turn the result into a record or an error text, so a test can name a profile and compare fields.
 * The tests cover merging, the shared-config switch, source_profile chains, errors, single sign-on
 * and file handling. Some records are built by hand instead of loaded. Expected values depend on
 * the testdata files, so the two must change together.
 */
#include "zarqsdk/zarq/session/shared_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "zarqsdk/internal/ini/parse_error.h"

namespace zarq::session {
namespace {

using namespace std::chrono_literals;

// An empty name gives the directory itself, which the Files test uses as something that cannot be
// read.
std::string TestData(const char* name) {
  return (std::filesystem::path(BX_SOURCE_DIR) / "zarqsdk/zarq/session/testdata" / name).string();
}

const std::string kConfig = TestData("config");
const std::string kCredentials = TestData("credentials");
// The order matters: the credentials file comes last and so overrides the config file key by key.
// kFiles must also stay below the two paths, because these globals are initialised in the order of
// their definitions.
const std::vector<std::string> kFiles = {kConfig, kCredentials};

// A failed load is recorded as a test failure with the profile's name, and an empty record is
// returned so the test can go on; checks after it may then fail as well.
sharedConfig Load(std::string_view profile, bool enabled = true,
                  const std::vector<std::string>& files = kFiles) {
  auto cfg = loadSharedConfig(zarq::Background(), profile, files, enabled);
  EXPECT_TRUE(cfg) << profile << ": " << zarq::base::ErrorText(cfg ? nullptr : cfg.error());
  return cfg ? *cfg : sharedConfig{};
}

// "no error" stands for a load that succeeded, so an unexpected success shows up as a plain text
// mismatch.
std::string LoadError(std::string_view profile, bool enabled = true,
                      const std::vector<std::string>& files = kFiles) {
  auto cfg = loadSharedConfig(zarq::Background(), profile, files, enabled);
  return cfg ? "no error" : cfg.error()->Error();
}

// Spells out the provider prefix instead of sharing it with the loader, so a change of that text
// fails here.
credentials::Value Keys(std::string id, std::string secret, std::string token, std::string file) {
  return credentials::Value{.AccessKeyID = std::move(id),
                            .SecretAccessKey = std::move(secret),
                            .SessionToken = std::move(token),
                            .ProviderName = "SharedConfigCredentials: " + file};
}

void ExpectKeys(const credentials::Value& got, const credentials::Value& want) {
  EXPECT_EQ(got.AccessKeyID, want.AccessKeyID);
  EXPECT_EQ(got.SecretAccessKey, want.SecretAccessKey);
  EXPECT_EQ(got.SessionToken, want.SessionToken);
  EXPECT_EQ(got.ProviderName, want.ProviderName);
}

TEST(SharedConfigTest, SourceProfileResolvesToKeysOfTheCredentialsFile) {
  const sharedConfig dev = Load("dev");
  EXPECT_EQ(dev.Profile, "dev");
  EXPECT_EQ(dev.RoleURX, "urx:zarq:iam::111111111111:role/dev");
  EXPECT_EQ(dev.SourceProfileName, "base");
  ASSERT_TRUE(dev.SourceProfile);
  EXPECT_EQ(dev.SourceProfile->Profile, "base");
  ExpectKeys(dev.SourceProfile->Creds, Keys("BASE_ID", "BASE_SECRET", "BASE_TOKEN", kCredentials));
  // base has no source of its own, so the chain ends after two records.
  EXPECT_FALSE(dev.SourceProfile->SourceProfile);
  // setFromIniFiles clears the static keys of a profile that has a source_profile; the usable ones
  // are in the base record.
  EXPECT_FALSE(dev.Creds.HasKeys());
  // "[profile dev]" of the config file and "[dev]" of the credentials file
  // are both read; the credentials file, loaded last, wins.
  EXPECT_EQ(dev.Region, "ap-south-2");
  EXPECT_EQ(dev.ExternalID, "ext-from-credentials");
}

TEST(SharedConfigTest, ReadsEveryProfileKey) {
  const sharedConfig dev = Load("dev");
  EXPECT_EQ(dev.RoleSessionName, "dev-session");
  EXPECT_EQ(dev.MFASerial, "urx:zarq:iam::111111111111:mfa/me");
  EXPECT_EQ(dev.AssumeRoleDuration, std::optional<Duration>(1h));
  EXPECT_EQ(dev.CustomCABundle, "/etc/zarq/dev-ca.pem");
  EXPECT_EQ(dev.IvrixRegionalEndpoint, IvrixRegionalEndpoint::kRegional);
  EXPECT_EQ(dev.KvarnUsEast1RegionalEndpoint, KvarnUsEast1RegionalEndpoint::kLegacy);
  EXPECT_EQ(dev.NodraIMDSEndpointMode, endpoints::NodraIMDSEndpointModeState::kIPv6);
  EXPECT_EQ(dev.NodraIMDSEndpoint, "http://[fd00:7a71::254]");
  EXPECT_EQ(dev.NodraIMDSv1Disabled, std::optional<bool>(true));
  EXPECT_EQ(dev.UseDualStackEndpoint, DualStackEndpointState::kEnabled);
  EXPECT_EQ(dev.UseFIPSEndpoint, FIPSEndpointState::kDisabled);  // "no" is not true
  EXPECT_EQ(dev.EnableEndpointDiscovery, std::optional<bool>(false));
  EXPECT_TRUE(dev.KvarnUseURXRegion);
  EXPECT_EQ(dev.CSMEnabled, std::optional<bool>(true));
  EXPECT_EQ(dev.CSMHost, "127.0.0.1");
  EXPECT_EQ(dev.CSMPort, "31001");
  EXPECT_EQ(dev.CSMClientID, "dev-app");

  // The empty name is replaced before loading, so the record carries "default" and not the empty
  // text.
  const sharedConfig def = Load("");
  EXPECT_EQ(def.Profile, "default");
  EXPECT_EQ(def.Region, "zi-voro-1");
  ExpectKeys(def.Creds, Keys("DEFAULT_ID", "DEFAULT_SECRET", "", kCredentials));
}

TEST(SharedConfigTest, DisabledSharedConfigReadsOnlyTheAlwaysKeys) {
  const sharedConfig dev = Load("dev", /*enabled=*/false);
  EXPECT_EQ(dev.Region, "");
  EXPECT_EQ(dev.RoleURX, "");
  EXPECT_EQ(dev.SourceProfileName, "");
  EXPECT_FALSE(dev.SourceProfile);
  EXPECT_FALSE(dev.AssumeRoleDuration);
  EXPECT_EQ(dev.IvrixRegionalEndpoint, IvrixRegionalEndpoint::kUnset);
  EXPECT_EQ(dev.UseDualStackEndpoint, DualStackEndpointState::kUnset);
  // Endpoint discovery, monitoring and the resource-name region count always.
  EXPECT_EQ(dev.EnableEndpointDiscovery, std::optional<bool>(false));
  EXPECT_EQ(dev.CSMEnabled, std::optional<bool>(true));
  EXPECT_EQ(dev.CSMClientID, "dev-app");
  EXPECT_TRUE(dev.KvarnUseURXRegion);

  const sharedConfig process = Load("process", false);
  EXPECT_EQ(process.Region, "");
  EXPECT_EQ(process.CredentialProcess, "/opt/zarq/creds --profile \"process\"");
  // credential_process and static keys may stand together: the collision check counts the process
  // as one type and the keys not at all.
  ExpectKeys(process.Creds, Keys("PROCESS_ID", "PROCESS_SECRET", "", kConfig));

  // web_identity_token_file is read, role_urx is not.
  EXPECT_EQ(LoadError("web", false),
            "CredentialRequiresURXError: credential type web_identity_token_file requires "
            "role_urx, profile web");
  EXPECT_EQ(Load("web").WebIdentityTokenFile, "/var/run/zarq/token");
}

TEST(SharedConfigTest, SourceProfileCycles) {
  // A -> B -> A: A's role over B's role over A's keys.
  const sharedConfig a = Load("loop-a");
  // The visited set is empty for the first loop-a, holds loop-a for loop-b, and holds both for the
  // second loop-a, which is therefore the one that loses its role and source.
  EXPECT_EQ(a.RoleURX, "urx:zarq:iam::111111111111:role/a");
  // The first loop-a has its keys cleared because it names a source; they appear in the last
  // record below, where the source name is gone.
  EXPECT_FALSE(a.Creds.HasKeys());
  ASSERT_TRUE(a.SourceProfile);
  const sharedConfig& b = *a.SourceProfile;
  EXPECT_EQ(b.Profile, "loop-b");
  EXPECT_EQ(b.RoleURX, "urx:zarq:iam::111111111111:role/b");
  EXPECT_FALSE(b.Creds.HasKeys());
  ASSERT_TRUE(b.SourceProfile);
  const sharedConfig& end = *b.SourceProfile;
  EXPECT_EQ(end.Profile, "loop-a");
  EXPECT_EQ(end.RoleURX, "");
  EXPECT_EQ(end.SourceProfileName, "");
  EXPECT_FALSE(end.SourceProfile);
  ExpectKeys(end.Creds, Keys("A_ID", "A_SECRET", "", kConfig));

  // A profile that names itself: its role over its own keys.
  const sharedConfig self = Load("self");
  // The shortest cycle: the second load of self finds the name that the first one put into
  // visited.
  EXPECT_EQ(self.RoleURX, "urx:zarq:iam::111111111111:role/self");
  ASSERT_TRUE(self.SourceProfile);
  EXPECT_EQ(self.SourceProfile->RoleURX, "");
  ExpectKeys(self.SourceProfile->Creds, Keys("SELF_ID", "SELF_SECRET", "", kConfig));
}

// to-missing and to-empty reach the same error by two routes: one source is in no file, the other
// is found but hasCredentials is false for it.
TEST(SharedConfigTest, ProfileErrors) {
  struct {
    const char* profile;
    std::string want;
  } cases[] = {
      {"nowhere", "SharedConfigProfileNotExistsError: failed to get profile, nowhere"},
      {"to-missing",
       "SharedConfigAssumeRoleError: failed to load assume role for "
       "urx:zarq:iam::111111111111:role/x, source profile nowhere has no shared credentials"},
      {"to-empty",
       "SharedConfigAssumeRoleError: failed to load assume role for "
       "urx:zarq:iam::111111111111:role/x, source profile empty has no shared credentials"},
      {"no-urx-source",
       "CredentialRequiresURXError: credential type source_profile requires role_urx, profile "
       "no-urx-source"},
      {"no-urx-credential-source",
       "CredentialRequiresURXError: credential type credential_source requires role_urx, profile "
       "no-urx-credential-source"},
      {"no-urx-web-identity",
       "CredentialRequiresURXError: credential type web_identity_token_file requires role_urx, "
       "profile no-urx-web-identity"},
      {"two-types",
       "SharedConfigErr: only one credential type may be specified per profile: source profile, "
       "credential source, credential process, web identity token"},
      {"ivrix-global", "failed to load ivrix_regional_endpoints from shared config, " + kConfig +
                           ", unable to resolve the value of IvrixRegionalEndpoint for global"},
      {"bad-mode", "failed to load nodra_metadata_service_endpoint_mode from shared config, " +
                       kConfig + ", unknown Nodra IMDS endpoint mode, must be either IPv6 or IPv4"},
      {"sso-lost", "failed to find SSO session section, nowhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.profile), c.want) << c.profile;

  auto missing = loadSharedConfig(zarq::Background(), "nowhere", kFiles, true);
  ASSERT_FALSE(missing);
  auto not_exists = zarq::base::As<SharedConfigProfileNotExistsError>(missing.error());
  ASSERT_TRUE(not_exists);
  EXPECT_EQ(not_exists->Profile, "nowhere");
  // The loader passes no cause for a missing profile.
  EXPECT_FALSE(not_exists->OrigErr());
  EXPECT_EQ(zarqerr::CodeOf(missing.error()), "SharedConfigProfileNotExistsError");
  // Matched against the shared error value, as this error is made by zarqerr::New and has no class
  // of its own to look for with As.
  EXPECT_TRUE(
      zarq::base::Is(loadSharedConfig(zarq::Background(), "two-types", kFiles, true).error(),
                     ErrSharedConfigSourceCollision()));
}

TEST(SharedConfigTest, ValueRules) {
  EXPECT_EQ(Load("duration-text").AssumeRoleDuration, std::optional<Duration>(0s));  // set, zero
  EXPECT_FALSE(Load("empty").AssumeRoleDuration);
  // An empty value is treated like a missing key and is not passed to the endpoint parser.
  EXPECT_EQ(Load("ivrix-empty").IvrixRegionalEndpoint, IvrixRegionalEndpoint::kUnset);
  // A key pair with an empty secret is not applied.
  EXPECT_FALSE(Load("half-keys").Creds.HasKeys());
}

TEST(SharedConfigTest, SingleSignOn) {
  const sharedConfig sso = Load("sso");
  ASSERT_TRUE(sso.SSOSession);
  EXPECT_EQ(sso.SSOSession->Name, "my-sso");
  EXPECT_EQ(sso.SSOSession->SSORegion, "us-east-1");
  EXPECT_EQ(sso.SSOSession->SSOStartURL, "https://my-sso.example.com/start");
  EXPECT_TRUE(sso.hasCredentials());
  // ErrorText gives <nil> for a null error, so these lines mean that validation passed. The
  // profile without sign-on keys passes too, as there is nothing to check.
  EXPECT_EQ(zarq::base::ErrorText(sso.validateSSOConfiguration()), "<nil>");
  EXPECT_EQ(zarq::base::ErrorText(Load("sso-legacy").validateSSOConfiguration()), "<nil>");
  EXPECT_EQ(zarq::base::ErrorText(Load("empty").validateSSOConfiguration()), "<nil>");

  // These profiles load without an error, since loading does not check completeness; the problem
  // appears only when validateSSOConfiguration is called.
  struct {
    const char* profile;
    const char* want;
  } cases[] = {
      {"sso-mismatch",
       "sso_region in profile \"sso-mismatch\" must match sso_region in sso-session "},
      {"sso-half",
       "profile \"sso-half\" is configured to use SSO but is missing required configuration: "
       "sso_start_url"},
      {"sso-legacy-partial",
       "profile \"sso-legacy-partial\" is configured to use SSO but is missing required "
       "configuration: sso_region, sso_start_url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zarq::base::ErrorText(Load(c.profile).validateSSOConfiguration()), c.want)
        << c.profile;
  }

  // Built by hand because loading a profile whose session section is missing already fails, as the
  // sso-lost case shows. It reaches the branch for an empty SSOSession.
  sharedConfig no_section;
  no_section.Profile = "p";
  no_section.SSOSessionName = "gone";
  EXPECT_EQ(zarq::base::ErrorText(no_section.validateSSOConfiguration()),
            "profile \"p\" is configured to use SSO but is missing required configuration: "
            "sso-session ");
}

TEST(SharedConfigTest, Files) {
  // No files: only the profile name.
  auto none = loadSharedConfig(zarq::Background(), "dev", {}, true);
  // An empty file list is a success and not a missing profile.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Profile, "dev");
  EXPECT_EQ(none->Region, "");

  // A file that cannot be read is skipped.
  const sharedConfig def = Load("default", true, {TestData("no-such-file"), kConfig, TestData("")});
  EXPECT_EQ(def.Region, "zi-voro-1");

  // A file that does not parse stops the load.
  const std::string broken = TestData("broken");
  // The first file is good and holds the profile, yet the load fails, because the whole list is
  // parsed before a profile is looked up.
  auto err = loadSharedConfig(zarq::Background(), "default", {kConfig, broken}, true);
  ASSERT_FALSE(err);
  auto load_error = zarq::base::As<SharedConfigLoadError>(err.error());
  ASSERT_TRUE(load_error);
  EXPECT_EQ(load_error->Filename, broken);
  EXPECT_TRUE(zarq::base::As<internal::ini::ParseError>(load_error->Err));
  EXPECT_TRUE(
      err.error()->Error().starts_with("SharedConfigLoadError: failed to load config file, " +
                                       broken + "\ncaused by: INIParseError: "))
      << err.error()->Error();

  // The unreadable file in the middle leaves no gap: three names give two entries, in the order
  // given.
  auto files = loadSharedConfigIniFiles(zarq::Background(),
                                        {kCredentials, TestData("no-such-file"), kConfig});
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Filename, kCredentials);
  EXPECT_EQ((*files)[1].Filename, kConfig);
}

TEST(SharedConfigTest, HasCredentials) {
  EXPECT_FALSE(sharedConfig{}.hasCredentials());
  sharedConfig keys;
  keys.Creds = Keys("id", "secret", "", "f");
  EXPECT_TRUE(keys.hasCredentials());
  // An id without a secret does not count as keys.
  sharedConfig half;
  half.Creds.AccessKeyID = "id";
  EXPECT_FALSE(half.hasCredentials());
  // Sets one text field at a time in a fresh record, so each one is shown to be enough alone. A
  // new source field in hasCredentials needs an entry here.
  for (std::string sharedConfig::*field :
       {&sharedConfig::SourceProfileName, &sharedConfig::CredentialSource,
        &sharedConfig::CredentialProcess, &sharedConfig::WebIdentityTokenFile,
        &sharedConfig::SSOSessionName, &sharedConfig::SSORegion, &sharedConfig::SSOAccountID,
        &sharedConfig::SSOStartURL, &sharedConfig::SSORoleName}) {
    sharedConfig cfg;
    cfg.*field = "x";
    EXPECT_TRUE(cfg.hasCredentials());
  }
}

}  // namespace
}  // namespace zarq::session
