// Client-side monitoring settings of a session.
#include "zarqsdk/zarq/csm/csm.h"
#include "zarqsdk/zarq/session/internal.h"

namespace zarq::session {

std::expected<csmConfig, zarq::base::Error> loadCSMConfig(const envConfig& env,
                                                          const std::vector<std::string>& files) {
  if (env.CSMEnabled) {
    if (!*env.CSMEnabled) return csmConfig{};
    return csmConfig{
        .Enabled = true, .Host = env.CSMHost, .Port = env.CSMPort, .ClientID = env.CSMClientID};
  }
  auto shared = loadSharedConfig(kCSMProfileName, files, false);
  if (!shared) {
    if (zarq::base::As<SharedConfigProfileNotExistsError>(shared.error())) return csmConfig{};
    return std::unexpected(shared.error());
  }
  if (shared->CSMEnabled.value_or(false)) {
    return csmConfig{.Enabled = true,
                     .Host = shared->CSMHost,
                     .Port = shared->CSMPort,
                     .ClientID = shared->CSMClientID};
  }
  return csmConfig{};
}

zarq::base::Error enableCSM(request::Handlers& handlers, const csmConfig& cfg,
                            const std::shared_ptr<Logger>& logger) {
  if (logger) logger->Log({"Enabling CSM"});
  return startClientSideMonitoring(handlers, cfg);
}

// The monitoring reporter is process-wide: started once for a client id and
// an address (AddressWithDefaults of host and port), then it adds its two
// handlers to the fronts of Complete and CompleteAttempt. Without a reporter
// in this build the lists stay as they are.
zarq::base::Error startClientSideMonitoring(request::Handlers& handlers, const csmConfig& cfg) {
  (void)handlers;
  (void)cfg;
  return nullptr;
}

}  // namespace zarq::session
