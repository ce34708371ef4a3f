/*
 * Checks how the process environment becomes one configuration record. The tests set variables on
 * a cleaned environment, load the record through envConfigLoad or loadEnvConfig, and compare its
 * fields or the text of the error. Loads that must succeed mostly go through MustLoad, which
 * reports a failure and carries on with an empty record. The environment is state shared by the
 * whole process, so what a test sets stays in force for its later loads until it is unset or the
 * fixture is set up again.
 */
#include "zarqsdk/zarq/session/env_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "zarqsdk/zarq/session/session_testenv.h"

namespace zarq::session {
namespace {

// A clean SDK environment with HOME at a fixed path, so that the default
// file locations can be compared.
class EnvConfigTest : public SessionEnvTest {
 protected:
  // HOME is set after the base class has prepared the environment, so this value is the one in
  // force when a test loads. The default paths in ParsedValues depend on it.
  void SetUp() override {
    SessionEnvTest::SetUp();
    setenv("HOME", "/home/tester", 1);
  }
};

// A gtest ASSERT can't be used in a function that returns a value, so a failed load is recorded
// with EXPECT and an empty record is returned. The caller's own checks still run then and may add
// further failures.
envConfig MustLoad(bool shared_config) {
  auto cfg = envConfigLoad(shared_config);
  // error() may only be called when the expected holds no value, hence the conditional.
  EXPECT_TRUE(cfg) << zarq::base::ErrorText(cfg ? nullptr : cfg.error());
  return cfg ? *cfg : envConfig{};
}

TEST_F(EnvConfigTest, KeysAreKeptOnlyAsAPair) {
  Set({{"ZARQ_ACCESS_KEY", "old-id"}, {"ZARQ_SECRET_KEY", "old-secret"}});
  envConfig cfg = MustLoad(false);
  EXPECT_EQ(cfg.Creds.AccessKeyID, "old-id");
  EXPECT_EQ(cfg.Creds.SecretAccessKey, "old-secret");
  EXPECT_EQ(cfg.Creds.SessionToken, "");
  EXPECT_EQ(cfg.Creds.ProviderName, "EnvConfigCredentials");

  // The old names are still set at this point, so this load also shows that the first name of each
  // pair wins when both are non-empty.
  Set({{"ZARQ_ACCESS_KEY_ID", "id"},
       {"ZARQ_SECRET_ACCESS_KEY", "secret"},
       {"ZARQ_SESSION_TOKEN", "token"}});
  cfg = MustLoad(false);
  EXPECT_EQ(cfg.Creds.AccessKeyID, "id");
  EXPECT_EQ(cfg.Creds.SecretAccessKey, "secret");
  EXPECT_EQ(cfg.Creds.SessionToken, "token");

  // Both names of the secret have to go: with only the first removed, "old-secret" would complete
  // the pair. The id and the token remain set, yet the record must drop them together with the
  // provider name.
  unsetenv("ZARQ_SECRET_ACCESS_KEY");
  unsetenv("ZARQ_SECRET_KEY");
  cfg = MustLoad(false);
  EXPECT_EQ(cfg.Creds.AccessKeyID, "");
  EXPECT_EQ(cfg.Creds.SessionToken, "");
  EXPECT_EQ(cfg.Creds.ProviderName, "");
}

TEST_F(EnvConfigTest, DefaultRegionAndProfileNeedTheSharedConfig) {
  Set({{"ZARQ_DEFAULT_REGION", "eu-west-1"}, {"ZARQ_DEFAULT_PROFILE", "dev"}});
  envConfig off = MustLoad(false);
  EXPECT_EQ(off.Region, "");
  EXPECT_EQ(off.Profile, "");
  EXPECT_FALSE(off.EnableSharedConfig);
  envConfig on = MustLoad(true);
  EXPECT_EQ(on.Region, "eu-west-1");
  EXPECT_EQ(on.Profile, "dev");
  EXPECT_TRUE(on.EnableSharedConfig);

  // The new names win; an empty variable counts as unset.
  Set({{"ZARQ_REGION", "us-west-2"}, {"ZARQ_PROFILE", ""}});
  // Set keeps the variables of the earlier call. ZARQ_REGION therefore beats the "eu-west-1" that
  // is still there, while the empty ZARQ_PROFILE lets ZARQ_DEFAULT_PROFILE supply "dev".
  on = MustLoad(true);
  EXPECT_EQ(on.Region, "us-west-2");
  EXPECT_EQ(on.Profile, "dev");
}

// The region is a second witness of the switch: ZARQ_DEFAULT_REGION counts only with the flag on,
// so "T" must give "eu-west-1" and "tRUE" an empty region.
TEST_F(EnvConfigTest, LoadConfigSwitch) {
  Set({{"ZARQ_DEFAULT_REGION", "eu-west-1"}});
  const struct {
    const char* value;
    bool enabled;
  } cases[] = {{"1", true},    {"t", true},    {"T", true},     {"TRUE", true}, {"true", true},
               {"True", true}, {"yes", false}, {"tRUE", false}, {"0", false},   {"", false}};
  for (const auto& c : cases) {
    // The last argument makes setenv replace the value of the previous round. The final case sets
    // the variable to empty text instead of removing it.
    setenv("ZARQ_SDK_LOAD_CONFIG", c.value, 1);
    auto cfg = loadEnvConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->EnableSharedConfig, c.enabled) << c.value;
    EXPECT_EQ(cfg->Region, c.enabled ? "eu-west-1" : "") << c.value;
  }
}

TEST_F(EnvConfigTest, ParsedValues) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::function<void(const envConfig&)> check;
  };
  // Each case pairs the variables to set with a check of the record loaded from them, with the
  // shared-config flag off.
  const Case cases[] = {
      {{{"ZARQ_ENABLE_ENDPOINT_DISCOVERY", "FALSE"}},
       [](const envConfig& c) {
         // Only the exact text "false" switches discovery off, so "FALSE" reads as true. The raw
         // text is kept beside the reading.
         EXPECT_EQ(c.EnableEndpointDiscovery, std::optional<bool>(true));
         EXPECT_EQ(c.enableEndpointDiscovery, "FALSE");
       }},
      {{{"ZARQ_ENABLE_ENDPOINT_DISCOVERY", "false"}},
       [](const envConfig& c) {
         EXPECT_EQ(c.EnableEndpointDiscovery, std::optional<bool>(false));
       }},
      {{},
       [](const envConfig& c) {
         // EXPECT_FALSE on an optional asks whether it is unset. An optional holding false would
         // fail here, so "not given" and "given as false" stay distinct.
         EXPECT_FALSE(c.EnableEndpointDiscovery);
         EXPECT_FALSE(c.KvarnUseURXRegion);
         EXPECT_FALSE(c.CSMEnabled);
         EXPECT_FALSE(c.NodraIMDSv1Disabled);
         EXPECT_EQ(c.UseFIPSEndpoint, FIPSEndpointState::kUnset);
         EXPECT_EQ(c.IvrixRegionalEndpoint, IvrixRegionalEndpoint::kUnset);
         EXPECT_EQ(c.SharedCredentialsFile, "/home/tester/.zarq/credentials");
         EXPECT_EQ(c.SharedConfigFile, "/home/tester/.zarq/config");
       }},
      {{{"ZARQ_SHARED_CREDENTIALS_FILE", "/c"}, {"ZARQ_CONFIG_FILE", "/f"}},
       [](const envConfig& c) {
         EXPECT_EQ(c.SharedCredentialsFile, "/c");
         EXPECT_EQ(c.SharedConfigFile, "/f");
       }},
      {{{"ZARQ_USE_FIPS_ENDPOINT", "TRUE"}, {"ZARQ_USE_DUALSTACK_ENDPOINT", "False"}},
       [](const envConfig& c) {
         // Upper and lower case don't matter for these two, unlike for endpoint discovery above.
         EXPECT_EQ(c.UseFIPSEndpoint, FIPSEndpointState::kEnabled);
         EXPECT_EQ(c.UseDualStackEndpoint, DualStackEndpointState::kDisabled);
       }},
      {{{"ZARQ_KVARN_USE_URX_REGION", "False"}},
       [](const envConfig& c) { EXPECT_EQ(c.KvarnUseURXRegion, std::optional<bool>(false)); }},
      {{{"ZARQ_NODRA_METADATA_SERVICE_ENDPOINT_MODE", "  ipv6 "},
        {"ZARQ_NODRA_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1338"}},
       [](const envConfig& c) {
         // Blanks around the mode and its letter case are ignored. The regional endpoint variables
         // are stricter: " legacy" with a leading blank is an error in MalformedValues.
         EXPECT_EQ(c.NodraIMDSEndpointMode, NodraIMDSEndpointModeState::kIPv6);
         EXPECT_EQ(c.NodraIMDSEndpoint, "http://127.0.0.1:1338");
       }},
      {{{"ZARQ_NODRA_METADATA_V1_DISABLED", "yes"}},
       [](const envConfig& c) { EXPECT_FALSE(c.NodraIMDSv1Disabled); }},
      {{{"ZARQ_NODRA_METADATA_V1_DISABLED", "TRUE"}},
       [](const envConfig& c) { EXPECT_EQ(c.NodraIMDSv1Disabled, std::optional<bool>(true)); }},
      {{{"ZARQ_IVRIX_REGIONAL_ENDPOINTS", "Regional"},
        {"ZARQ_KVARN_US_EAST_1_REGIONAL_ENDPOINT", "LEGACY"}},
       [](const envConfig& c) {
         EXPECT_EQ(c.IvrixRegionalEndpoint, IvrixRegionalEndpoint::kRegional);
         EXPECT_EQ(c.KvarnUsEast1RegionalEndpoint, KvarnUsEast1RegionalEndpoint::kLegacy);
       }},
      {{{"ZARQ_CSM_ENABLED", "T"},
        {"ZARQ_CSM_HOST", "localhost"},
        {"ZARQ_CSM_PORT", "31001"},
        {"ZARQ_CSM_CLIENT_ID", "app"}},
       [](const envConfig& c) {
         EXPECT_EQ(c.CSMEnabled, std::optional<bool>(true));
         EXPECT_EQ(c.CSMHost, "localhost");
         EXPECT_EQ(c.CSMPort, "31001");
         EXPECT_EQ(c.CSMClientID, "app");
       }},
      {{{"ZARQ_CSM_ENABLED", "yes"}},
       [](const envConfig& c) {
         // Unrecognized text reads as false here, whereas the same "yes" in
         // ZARQ_NODRA_METADATA_V1_DISABLED leaves that field unset.
         EXPECT_EQ(c.CSMEnabled, std::optional<bool>(false));
         EXPECT_EQ(c.csmEnabled, "yes");
       }},
      {{{"ZARQ_ROLE_URX", "urx:zarq:iam::1:role/r"},
        {"ZARQ_ROLE_SESSION_NAME", "s"},
        {"ZARQ_WEB_IDENTITY_TOKEN_FILE", "/t"},
        {"ZARQ_CA_BUNDLE", "/ca.pem"},
        {"ZARQ_SDK_VESK_CLIENT_TLS_CERT", "/cert.pem"},
        {"ZARQ_SDK_VESK_CLIENT_TLS_KEY", "/key.pem"}},
       [](const envConfig& c) {
         // The load only copies these values. The test creates none of the named files.
         EXPECT_EQ(c.RoleURX, "urx:zarq:iam::1:role/r");
         EXPECT_EQ(c.RoleSessionName, "s");
         EXPECT_EQ(c.WebIdentityTokenFilePath, "/t");
         EXPECT_EQ(c.CustomCABundle, "/ca.pem");
         EXPECT_EQ(c.ClientTLSCert, "/cert.pem");
         EXPECT_EQ(c.ClientTLSKey, "/key.pem");
       }},
  };
  for (const Case& c : cases) {
    // The fixture is torn down and set up by hand so that no case sees the variables of the one
    // before. The calls stay paired with the SetUp and TearDown that gtest itself makes around the
    // test body.
    TearDown();
    SetUp();
    Set(c.vars);
    c.check(MustLoad(false));
  }
}

TEST_F(EnvConfigTest, MalformedValues) {
  const struct {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"ZARQ_USE_FIPS_ENDPOINT", "1",
       "invalid value for environment variable, ZARQ_USE_FIPS_ENDPOINT=1, need true, false"},
      {"ZARQ_USE_DUALSTACK_ENDPOINT", "yes",
       "invalid value for environment variable, ZARQ_USE_DUALSTACK_ENDPOINT=yes, need true, false"},
      {"ZARQ_KVARN_USE_URX_REGION", "1",
       "invalid value for environment variable, ZARQ_KVARN_USE_URX_REGION=1, need true or false"},
      {"ZARQ_NODRA_METADATA_SERVICE_ENDPOINT_MODE", "IPv5",
       "invalid value for environment variable, ZARQ_NODRA_METADATA_SERVICE_ENDPOINT_MODE=IPv5, "
       "unknown Nodra IMDS endpoint mode, must be either IPv6 or IPv4"},
      {"ZARQ_IVRIX_REGIONAL_ENDPOINTS", "global",
       "failed to load, ZARQ_IVRIX_REGIONAL_ENDPOINTS from env config, unable to resolve the value "
       "of IvrixRegionalEndpoint for global"},
      {"ZARQ_KVARN_US_EAST_1_REGIONAL_ENDPOINT", " legacy",
       "failed to load, ZARQ_KVARN_US_EAST_1_REGIONAL_ENDPOINT from env config, unable to resolve "
       "the value of KvarnUsEast1RegionalEndpoint for  legacy"},
  };
  for (const auto& c : cases) {
    setenv(c.name, c.value, 1);
    auto cfg = envConfigLoad(true);
    // A fatal check, because error() below needs a load that failed.
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error()->Error(), c.want);
    // Without this the bad value would still be present in the next round and could stop that load
    // first.
    unsetenv(c.name);
  }

  // The load stops at the first bad variable in reading order.
  Set({{"ZARQ_USE_FIPS_ENDPOINT", "x"}, {"ZARQ_USE_DUALSTACK_ENDPOINT", "y"}});
  auto cfg = envConfigLoad(false);
  ASSERT_FALSE(cfg);
  // Both variables are bad, and the dual-stack one is reported although the FIPS one comes first
  // in the call to Set: it is the order of reading that decides.
  EXPECT_NE(cfg.error()->Error().find("ZARQ_USE_DUALSTACK_ENDPOINT=y"), std::string::npos);
}

}  // namespace
}  // namespace zarq::session
