// Client-side monitoring settings of a session.
#include "zarqsdk/zarq/csm/csm.h"
#include "zarqsdk/zarq/session/detail/steps.h"

namespace zarq::session {

std::expected<csmConfig, zarq::base::Error> loadCSMConfig(const Context& ctx, const envConfig& env,
                                                          const std::vector<std::string>& files) {
  if (env.CSMEnabled) {
    if (!*env.CSMEnabled) return csmConfig{};
    return csmConfig{
        .Enabled = true, .Host = env.CSMHost, .Port = env.CSMPort, .ClientID = env.CSMClientID};
  }
  auto shared = loadSharedConfig(ctx, kCSMProfileName, files, false);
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

// The monitoring reporter is process-wide: the first session starts it for
// its client id and collector address, later ones must name the same (Start
// refuses anything else, and that refusal fails the session). The reporter's
// two handlers then go to the fronts of this session's Complete and
// CompleteAttempt lists, so every client made from the session reports.
zarq::base::Error enableCSM(request::Handlers& handlers, const csmConfig& cfg,
                            const std::shared_ptr<Logger>& logger) {
  if (logger) logger->Log({"Enabling CSM"});
  auto reporter = csm::Start(cfg.ClientID, csm::AddressWithDefaults(cfg.Host, cfg.Port));
  if (!reporter) return reporter.error();
  (*reporter)->InjectHandlers(handlers);
  return nullptr;
}

}  // namespace zarq::session
