/*
 * Collects the process environment into one envConfig record. loadEnvConfig reads the switch for
 * the shared config and passes it to envConfigLoad, which fills the record group by group through
 * the small helpers above it. An empty variable counts as unset throughout. The first value
 * rejected with an error ends the load, and the partly filled record is dropped. The environment
 * must not be modified by another thread meanwhile, because getenv is not protected against that.
 */
#include "zarqsdk/zarq/session/env_config.h"

#include <cstdlib>
#include <initializer_list>

#include "zarqsdk/base/strings/strings.h"
#include "zarqsdk/internal/shareddefaults/shareddefaults.h"

namespace zarq::session {

namespace {

// The value of the first variable that is set and not empty.
std::string FirstNonEmpty(std::initializer_list<const char*> names) {
  // The order of the names is their precedence. A variable that is set but empty does not hide the
  // next name.
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // Returning a std::string copies the text at once, so the result does not depend on getenv's
    // buffer, which later changes to the environment may invalidate.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string Env(const char* name) { return FirstNonEmpty({name}); }

// The boolean grammar of the two switches: unparsable texts are false.
bool ParseSwitch(std::string_view v) {
  // The match is exact: "tRuE", "yes" and the empty text are all false, so an unset switch is off.
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

zarq::base::Error InvalidValue(const char* name, const std::string& value, std::string_view need) {
  return zarq::base::Errorf("invalid value for environment variable, %s=%s, %s", name, value, need);
}

// A regional-endpoint choice from its variable; unset when the variable is.
template <class State, class Parse>
zarq::base::Error LoadRegionalEndpoint(const char* name, Parse parse, State& out) {
  const std::string value = Env(name);
  // Returns before parsing because the regional parsers reject an empty text. `out` keeps its
  // default here and also when parsing fails.
  if (value.empty()) return nullptr;
  auto state = parse(value);
  if (!state)
    return zarq::base::Errorf("failed to load, %v from env config, %v", name, state.error());
  out = *state;
  return nullptr;
}

// "true" or "false" in any case; other texts fail with `need` in the message,
// or are ignored when `need` is empty.
template <class Out, class Map>
zarq::base::Error LoadTrueFalse(const char* name, std::string_view need, Map map, Out& out) {
  // `map` turns the boolean into the field's own type, so one function serves both optional flags
  // and endpoint states. `out` is written only for a recognized text.
  const std::string value = Env(name);
  if (value.empty()) return nullptr;
  if (zarq::base::strings::EqualFold(value, "true")) {
    out = map(true);
  } else if (zarq::base::strings::EqualFold(value, "false")) {
    out = map(false);
  } else if (!need.empty()) {
    return InvalidValue(name, value, need);
  }
  return nullptr;
}

}  // namespace

std::expected<envConfig, zarq::base::Error> loadEnvConfig() {
  return envConfigLoad(ParseSwitch(Env("ZARQ_SDK_LOAD_CONFIG")));
}

std::expected<envConfig, zarq::base::Error> envConfigLoad(bool enableSharedConfig) {
  envConfig cfg;
  cfg.EnableSharedConfig = enableSharedConfig;

  // 1. Keys, kept only as a whole pair.
  const std::string id = FirstNonEmpty({"ZARQ_ACCESS_KEY_ID", "ZARQ_ACCESS_KEY"});
  // Each half is looked up separately, so ZARQ_ACCESS_KEY_ID may be paired with ZARQ_SECRET_KEY.
  const std::string secret = FirstNonEmpty({"ZARQ_SECRET_ACCESS_KEY", "ZARQ_SECRET_KEY"});
  // With only one half present Creds stays at its default and no error is raised. The session
  // token is read only for a complete pair.
  if (!id.empty() && !secret.empty()) {
    cfg.Creds = credentials::Value{.AccessKeyID = id,
                                   .SecretAccessKey = secret,
                                   .SessionToken = Env("ZARQ_SESSION_TOKEN"),
                                   .ProviderName = kEnvConfigProviderName};
  }

  // 2. Web identity.
  cfg.RoleURX = Env("ZARQ_ROLE_URX");
  cfg.RoleSessionName = Env("ZARQ_ROLE_SESSION_NAME");
  // This path is what makes resolveCredentials choose web identity; the role and session name are
  // then passed along with it.
  cfg.WebIdentityTokenFilePath = Env("ZARQ_WEB_IDENTITY_TOKEN_FILE");

  // 3. Client-side monitoring.
  cfg.csmEnabled = Env("ZARQ_CSM_ENABLED");
  // Three outcomes matter to loadCSMConfig. Unset lets it look into the shared files, true takes
  // host, port and client id from the environment, and any other text, such as "0", turns
  // monitoring off without reading the files.
  if (!cfg.csmEnabled.empty()) cfg.CSMEnabled = ParseSwitch(cfg.csmEnabled);
  cfg.CSMHost = Env("ZARQ_CSM_HOST");
  cfg.CSMPort = Env("ZARQ_CSM_PORT");
  cfg.CSMClientID = Env("ZARQ_CSM_CLIENT_ID");

  // 4. Region and profile; the DEFAULT names only with the shared config.
  if (enableSharedConfig) {
    // The plain name wins over the DEFAULT one. With the shared config off, a lone
    // ZARQ_DEFAULT_REGION leaves Region empty.
    cfg.Region = FirstNonEmpty({"ZARQ_REGION", "ZARQ_DEFAULT_REGION"});
    cfg.Profile = FirstNonEmpty({"ZARQ_PROFILE", "ZARQ_DEFAULT_PROFILE"});
  } else {
    cfg.Region = Env("ZARQ_REGION");
    cfg.Profile = Env("ZARQ_PROFILE");
  }

  // 5. Endpoint discovery.
  cfg.enableEndpointDiscovery = Env("ZARQ_ENABLE_ENDPOINT_DISCOVERY");
  if (!cfg.enableEndpointDiscovery.empty()) {
    // Only the exact text "false" turns discovery off; "FALSE" and "0" turn it on, unlike in
    // ParseSwitch. The field is left alone when the variable is unset.
    cfg.EnableEndpointDiscovery = cfg.enableEndpointDiscovery != "false";
  }

  // 6. Shared files.
  cfg.SharedCredentialsFile = Env("ZARQ_SHARED_CREDENTIALS_FILE");
  // The default file name is asked for only when the variable gives none, so a path set by the
  // user is never replaced.
  if (cfg.SharedCredentialsFile.empty()) {
    cfg.SharedCredentialsFile = internal::shareddefaults::SharedCredentialsFilename();
  }
  cfg.SharedConfigFile = Env("ZARQ_CONFIG_FILE");
  if (cfg.SharedConfigFile.empty()) {
    cfg.SharedConfigFile = internal::shareddefaults::SharedConfigFilename();
  }

  // 7. TLS material.
  cfg.CustomCABundle = Env("ZARQ_CA_BUNDLE");
  cfg.ClientTLSCert = Env("ZARQ_SDK_VESK_CLIENT_TLS_CERT");
  cfg.ClientTLSKey = Env("ZARQ_SDK_VESK_CLIENT_TLS_KEY");

  // 8, 9. Regional endpoints.
  if (auto err =
          LoadRegionalEndpoint("ZARQ_IVRIX_REGIONAL_ENDPOINTS", endpoints::GetIvrixRegionalEndpoint,
                               cfg.IvrixRegionalEndpoint)) {
    return std::unexpected(err);
  }
  if (auto err = LoadRegionalEndpoint("ZARQ_KVARN_US_EAST_1_REGIONAL_ENDPOINT",
                                      endpoints::GetKvarnUsEast1RegionalEndpoint,
                                      cfg.KvarnUsEast1RegionalEndpoint)) {
    return std::unexpected(err);
  }

  // 10. Resource-name region of object-storage requests.
  auto flag = [](bool v) { return std::optional<bool>(v); };
  // The optional keeps "not set" apart from an explicit false. Case does not matter, so "TRUE" is
  // accepted, but "1" fails with the variable's name and value in the message.
  if (auto err = LoadTrueFalse("ZARQ_KVARN_USE_URX_REGION", "need true or false", flag,
                               cfg.KvarnUseURXRegion)) {
    return std::unexpected(err);
  }

  // 11, 12. Instance-metadata endpoint and mode.
  cfg.NodraIMDSEndpoint = Env("ZARQ_NODRA_METADATA_SERVICE_ENDPOINT");
  // An empty mode is skipped, but one of blanks only reaches SetFromString, which trims it and
  // sets the mode to unset.
  if (const std::string mode = Env("ZARQ_NODRA_METADATA_SERVICE_ENDPOINT_MODE"); !mode.empty()) {
    if (auto err = endpoints::SetFromString(cfg.NodraIMDSEndpointMode, mode)) {
      return std::unexpected(zarq::base::Errorf("invalid value for environment variable, %s=%s, %v",
                                                "ZARQ_NODRA_METADATA_SERVICE_ENDPOINT_MODE", mode,
                                                err));
    }
  }

  // 13. Untokened metadata requests; other texts are ignored.
  LoadTrueFalse("ZARQ_NODRA_METADATA_V1_DISABLED", "", flag, cfg.NodraIMDSv1Disabled);

  // 14, 15. Dual-stack and FIPS endpoints.
  auto dual_stack = [](bool v) {
    // Both lambdas return an explicit state. With the variable unset they are not called, so
    // "disabled" stays distinct from a field nobody has set.
    return v ? DualStackEndpointState::kEnabled : DualStackEndpointState::kDisabled;
  };
  if (auto err = LoadTrueFalse("ZARQ_USE_DUALSTACK_ENDPOINT", "need true, false", dual_stack,
                               cfg.UseDualStackEndpoint)) {
    return std::unexpected(err);
  }
  auto fips = [](bool v) { return v ? FIPSEndpointState::kEnabled : FIPSEndpointState::kDisabled; };
  if (auto err =
          LoadTrueFalse("ZARQ_USE_FIPS_ENDPOINT", "need true, false", fips, cfg.UseFIPSEndpoint)) {
    return std::unexpected(err);
  }
  // Reached only when each checked value was accepted, so a caller never sees a record in which a
  // rejected setting was silently left at its default.
  return cfg;
}

}  // namespace zarq::session
