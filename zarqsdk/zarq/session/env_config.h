// The SDK's environment variables, read once per session into one record.
//
//   keys            ZARQ_ACCESS_KEY_ID | ZARQ_ACCESS_KEY, ZARQ_SECRET_ACCESS_KEY |
//                   ZARQ_SECRET_KEY, ZARQ_SESSION_TOKEN (kept only as a whole pair)
//   web identity    ZARQ_ROLE_URX, ZARQ_ROLE_SESSION_NAME, ZARQ_WEB_IDENTITY_TOKEN_FILE
//   monitoring      ZARQ_CSM_ENABLED, ZARQ_CSM_HOST, ZARQ_CSM_PORT, ZARQ_CSM_CLIENT_ID
//   region/profile  ZARQ_REGION | ZARQ_DEFAULT_REGION, ZARQ_PROFILE | ZARQ_DEFAULT_PROFILE
//                   (the second names only when the load's shared-config flag is on)
//   files           ZARQ_SHARED_CREDENTIALS_FILE, ZARQ_CONFIG_FILE (default ~/.zarq/...)
//   TLS             ZARQ_CA_BUNDLE, ZARQ_SDK_VESK_CLIENT_TLS_CERT, ZARQ_SDK_VESK_CLIENT_TLS_KEY
//   endpoints       ZARQ_ENABLE_ENDPOINT_DISCOVERY, ZARQ_IVRIX_REGIONAL_ENDPOINTS,
//                   ZARQ_KVARN_US_EAST_1_REGIONAL_ENDPOINT, ZARQ_KVARN_USE_URX_REGION,
//                   ZARQ_USE_DUALSTACK_ENDPOINT, ZARQ_USE_FIPS_ENDPOINT
//   metadata        ZARQ_NODRA_METADATA_SERVICE_ENDPOINT(_MODE), ZARQ_NODRA_METADATA_V1_DISABLED
// "A | B" means the first non-empty of the two; an empty variable counts as
// unset everywhere. The shared-config switch ZARQ_SDK_LOAD_CONFIG is read by
// loadEnvConfig only.
//
// Thread-safety: loading reads the process environment (getenv); the record
// is a plain value.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"

namespace zarq::session {

using endpoints::NodraIMDSEndpointModeState;

inline constexpr char kEnvConfigProviderName[] = "EnvConfigCredentials";

struct envConfig {
  // Keys of the environment, with ProviderName "EnvConfigCredentials"; empty
  // unless both the id and the secret are set.
  credentials::Value Creds;
  std::string Region;
  std::string Profile;
  // The shared-config flag the load was called with (session creation may
  // override it afterwards).
  bool EnableSharedConfig = false;
  std::string SharedCredentialsFile;
  std::string SharedConfigFile;
  // Paths of PEM files.
  std::string CustomCABundle;
  std::string ClientTLSCert;
  std::string ClientTLSKey;
  // Monitoring switch: the raw text, and its reading (unset when empty).
  std::string csmEnabled;
  std::optional<bool> CSMEnabled;
  std::string CSMPort;
  std::string CSMHost;
  std::string CSMClientID;
  // Endpoint discovery: false for exactly "false", true for any other text.
  std::optional<bool> EnableEndpointDiscovery;
  std::string enableEndpointDiscovery;
  std::string WebIdentityTokenFilePath;
  std::string RoleURX;
  std::string RoleSessionName;
  zarq::IvrixRegionalEndpoint IvrixRegionalEndpoint = zarq::IvrixRegionalEndpoint::kUnset;
  zarq::KvarnUsEast1RegionalEndpoint KvarnUsEast1RegionalEndpoint =
      zarq::KvarnUsEast1RegionalEndpoint::kUnset;
  std::optional<bool> KvarnUseURXRegion;
  std::string NodraIMDSEndpoint;
  NodraIMDSEndpointModeState NodraIMDSEndpointMode = NodraIMDSEndpointModeState::kUnset;
  std::optional<bool> NodraIMDSv1Disabled;
  DualStackEndpointState UseDualStackEndpoint = DualStackEndpointState::kUnset;
  FIPSEndpointState UseFIPSEndpoint = FIPSEndpointState::kUnset;
};

// Reads ZARQ_SDK_LOAD_CONFIG (true for "1", "t", "T", "TRUE", "true", "True";
// anything else is false) and loads the record with that flag.
std::expected<envConfig, zarq::base::Error> loadEnvConfig();

// Loads the record with the given shared-config flag. A malformed value stops
// the load with a plain error naming the variable and the value, such as
// "invalid value for environment variable, ZARQ_USE_FIPS_ENDPOINT=1, need true, false".
std::expected<envConfig, zarq::base::Error> envConfigLoad(bool enableSharedConfig);

}  // namespace zarq::session
