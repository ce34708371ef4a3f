/*
 * Builds sessions by layering configuration sources and wiring the result to handlers and
 * monitoring. NewSession and the short NewSessionWithOptions funnel into the overload with a
 * context, which reads the environment, applies the options' profile and shared-config choice to
 * it, and passes it to NewSessionFromEnv. There one shared config record is filled in stages:
 * defaults and caller, files, merged settings, TLS, credentials, and last the Session and its
 * monitoring. Later stages read what earlier ones stored, so the order matters. Failures travel as
 * std::expected values until Must turns one into an exception.
 */
#include "zarqsdk/zarq/session/session.h"

#include <stdexcept>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/corehandlers/handlers.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/session/detail/steps.h"

namespace zarq::session {
namespace {

// Answers "nodrametadata" with the configured metadata endpoint, or asks the
// previous resolver with the configured endpoint mode; other services go to
// the previous resolver unchanged.
std::shared_ptr<endpoints::Resolver> MetadataEndpointResolver(
    std::shared_ptr<endpoints::Resolver> previous, std::string endpoint,
    endpoints::NodraIMDSEndpointModeState mode) {
  return std::make_shared<endpoints::ResolverFunc>(
      [previous = std::move(previous), endpoint = std::move(endpoint), mode](
          std::string_view service, std::string_view region,
          std::span<const endpoints::OptionFn> opts)
          -> std::expected<endpoints::ResolvedEndpoint, zarq::base::Error> {
        // This test comes before the null check, so a configured metadata endpoint answers even
        // when there is no previous resolver.
        if (service == "nodrametadata" && !endpoint.empty()) {
          return endpoints::ResolvedEndpoint{.URL = endpoint,
                                             .SigningRegion = std::string(region),
                                             .SigningName = "nodrametadata"};
        }
        if (!previous) return std::unexpected(MissingEndpointError());
        if (service == "nodrametadata") {
          // The span cannot grow, so the options are copied and the mode is appended. The mode is
          // set whenever this point is reached, because an empty endpoint with an unset mode
          // installs no wrapper.
          std::vector<endpoints::OptionFn> with_mode(opts.begin(), opts.end());
          with_mode.push_back(
              [mode](endpoints::Options& o) { o.NodraMetadataEndpointMode = mode; });
          return previous->EndpointFor(service, region, with_mode);
        }
        return previous->EndpointFor(service, region, opts);
      });
}

// Relies on the zero value of State meaning "not set": {State{}, kLegacy, kRegional} gives
// kLegacy, and a list of unset values gives State{}.
template <class State>
State FirstSet(std::initializer_list<State> states) {
  for (State s : states) {
    if (s != State{}) return s;
  }
  return State{};
}

// Merges the environment and the profile under the caller's values.
void MergeConfigSources(zarq::Config* cfg, const zarq::Config& caller, const envConfig& env,
                        const sharedConfig& shared, const Options& opts) {
  const bool shared_on = env.EnableSharedConfig;

  if (cfg->Region.value_or("").empty()) {
    if (!env.Region.empty()) {
      cfg->Region = env.Region;
    } else if (shared_on && !shared.Region.empty()) {
      cfg->Region = shared.Region;
    }
  }
  // An engaged optional counts as set even when it holds false, so a caller's false is not
  // replaced by a true from a lower source.
  if (!cfg->EnableEndpointDiscovery) {
    if (env.EnableEndpointDiscovery) {
      cfg->EnableEndpointDiscovery = env.EnableEndpointDiscovery;
    } else if (shared_on && shared.EnableEndpointDiscovery) {
      cfg->EnableEndpointDiscovery = shared.EnableEndpointDiscovery;
    }
  }
  // The closing kLegacy gives this field and the next a definite choice when no source names one.
  cfg->IvrixRegionalEndpoint =
      FirstSet({caller.IvrixRegionalEndpoint, env.IvrixRegionalEndpoint,
                shared.IvrixRegionalEndpoint, IvrixRegionalEndpoint::kLegacy});
  cfg->KvarnUsEast1RegionalEndpoint =
      FirstSet({caller.KvarnUsEast1RegionalEndpoint, env.KvarnUsEast1RegionalEndpoint,
                shared.KvarnUsEast1RegionalEndpoint, KvarnUsEast1RegionalEndpoint::kLegacy});

  // Endpoint and mode are searched separately and may come from different sources; when both are
  // found, the resolver uses the endpoint.
  std::string imds_endpoint = opts.NodraIMDSEndpoint;
  if (imds_endpoint.empty()) imds_endpoint = env.NodraIMDSEndpoint;
  if (imds_endpoint.empty()) imds_endpoint = shared.NodraIMDSEndpoint;
  const auto imds_mode = FirstSet(
      {opts.NodraIMDSEndpointMode, env.NodraIMDSEndpointMode, shared.NodraIMDSEndpointMode});
  if (!imds_endpoint.empty() || imds_mode != endpoints::NodraIMDSEndpointModeState::kUnset) {
    cfg->EndpointResolver =
        MetadataEndpointResolver(cfg->EndpointResolver, imds_endpoint, imds_mode);
  }

  if (caller.NodraMetadataEnableFallback) {
    cfg->NodraMetadataEnableFallback = caller.NodraMetadataEnableFallback;
  } else if (env.NodraIMDSv1Disabled) {
    // The sources say "v1 disabled" while the config says "fallback enabled", hence the negation:
    // disabled = false gives fallback = true. With no source set, the field keeps what it had.
    cfg->NodraMetadataEnableFallback = !*env.NodraIMDSv1Disabled;
  } else if (shared.NodraIMDSv1Disabled) {
    cfg->NodraMetadataEnableFallback = !*shared.NodraIMDSv1Disabled;
  }

  if (caller.KvarnUseURXRegion) {
    cfg->KvarnUseURXRegion = caller.KvarnUseURXRegion;
  } else if (env.KvarnUseURXRegion) {
    cfg->KvarnUseURXRegion = env.KvarnUseURXRegion;
  } else {
    cfg->KvarnUseURXRegion = shared.KvarnUseURXRegion;
  }

  // The test for kUnset keeps a merge in which no source has a value from overwriting what cfg
  // already holds.
  if (auto s = FirstSet(
          {caller.UseDualStackEndpoint, env.UseDualStackEndpoint, shared.UseDualStackEndpoint});
      s != DualStackEndpointState::kUnset) {
    cfg->UseDualStackEndpoint = s;
  }
  if (auto s = FirstSet({caller.UseFIPSEndpoint, env.UseFIPSEndpoint, shared.UseFIPSEndpoint});
      s != FIPSEndpointState::kUnset) {
    cfg->UseFIPSEndpoint = s;
  }
}

std::expected<std::shared_ptr<Session>, zarq::base::Error> NewSessionFromEnv(
    const zarq::Context& ctx, Options opts, const envConfig& env) {
  // Defaults, then the caller's record.
  auto cfg = std::make_shared<zarq::Config>(defaults::Config());
  request::Handlers handlers = opts.Handlers.IsEmpty() ? defaults::Handlers() : opts.Handlers;
  // Kept apart from cfg because, once merged, a caller's value can no longer be told from a
  // default.
  const zarq::Config caller = opts.Config.Copy();
  cfg->MergeIn({&caller});

  std::vector<std::string> files;
  if (opts.SharedConfigFiles) {
    files = *opts.SharedConfigFiles;
  } else {
    // Later files win, so the credentials file overrides the config file by going in second.
    if (env.EnableSharedConfig) files.push_back(env.SharedConfigFile);
    files.push_back(env.SharedCredentialsFile);
  }

  sharedConfig shared;
  if (auto loaded = loadSharedConfig(ctx, env.Profile, files, env.EnableSharedConfig)) {
    shared = std::move(*loaded);
  } else if (ctx.Done()) {
    // Tested before the tolerated cases, so a load cut short by the context is not passed off as a
    // missing profile.
    return std::unexpected(ctx.Err());
  } else {
    const bool keys_elsewhere = env.Creds.HasKeys() || caller.Credentials != nullptr;
    const bool tolerated =
        (env.Profile.empty() && !env.EnableSharedConfig && keys_elsewhere) ||
        zarq::base::As<SharedConfigProfileNotExistsError>(loaded.error()) != nullptr;
    if (!tolerated) return std::unexpected(loaded.error());
  }

  // Region, endpoint choices and the session's HTTP client come first: the
  // clients that credential sources make while they are chosen see them.
  MergeConfigSources(cfg.get(), caller, env, shared, opts);
  if (zarq::base::Error err = setTLSOptions(opts, *cfg, env, shared)) return std::unexpected(err);
  // Unsigned credentials that the caller asked for stay; the same object coming from the defaults
  // is the cue to choose a source.
  if (cfg->Credentials == credentials::UnsignedCredentials() && !caller.Credentials) {
    auto creds = resolveCredentials(cfg, env, shared, handlers, opts);
    if (!creds) return std::unexpected(creds.error());
    cfg->Credentials = std::move(*creds);
  }

  // Handlers and options are moved away only here, because resolveCredentials above still needs
  // both.
  auto session = std::make_shared<Session>(cfg, std::move(handlers), std::move(opts));
  session->initHandlers();

  auto csm = loadCSMConfig(ctx, env, files);
  if (!csm && ctx.Done()) return std::unexpected(ctx.Err());
  // Monitoring settings that cannot be read are logged and skipped, whereas settings that were
  // read but cannot be put to use fail the session below.
  if (!csm) {
    if (cfg->Logger) {
      cfg->Logger->Log(
          {zarq::base::Sprintf("ERROR: failed to load CSM configuration, %v", csm.error())});
    }
  } else if (csm->Enabled) {
    if (zarq::base::Error err = enableCSM(session->Handlers, *csm, cfg->Logger)) {
      return std::unexpected(err);
    }
  }
  return session;
}

}  // namespace

std::expected<std::shared_ptr<Session>, zarq::base::Error> NewSession(
    const std::vector<const zarq::Config*>& cfgs) {
  Options opts;
  opts.Config.MergeIn(cfgs);
  return NewSessionWithOptions(std::move(opts));
}

std::expected<std::shared_ptr<Session>, zarq::base::Error> NewSessionWithOptions(Options opts) {
  return NewSessionWithOptions(zarq::Background(), std::move(opts));
}

std::expected<std::shared_ptr<Session>, zarq::base::Error> NewSessionWithOptions(
    const zarq::Context& ctx, Options opts) {
  std::expected<envConfig, zarq::base::Error> env;
  if (opts.SharedConfigState == SharedConfigState::kEnable) {
    env = envConfigLoad(true);
    if (!env)
      return std::unexpected(zarq::base::Errorf("failed to load shared config, %v", env.error()));
  } else {
    // With kDisable the environment is still read by its own switch, so ZARQ_DEFAULT_REGION counts
    // while ZARQ_SDK_LOAD_CONFIG is on; the switch is cleared afterwards.
    env = loadEnvConfig();
    if (!env) {
      return std::unexpected(
          zarq::base::Errorf("failed to load environment config, %v", env.error()));
    }
  }
  if (!opts.Profile.empty()) env->Profile = opts.Profile;
  if (opts.SharedConfigState == SharedConfigState::kDisable) env->EnableSharedConfig = false;
  if (opts.SharedConfigState == SharedConfigState::kEnable) env->EnableSharedConfig = true;
  return NewSessionFromEnv(ctx, std::move(opts), *env);
}

std::shared_ptr<Session> Must(std::expected<std::shared_ptr<Session>, zarq::base::Error> session) {
  if (!session) throw std::runtime_error(zarq::base::ErrorText(session.error()));
  return std::move(*session);
}

std::shared_ptr<Session> Session::Copy(const std::vector<const zarq::Config*>& cfgs) const {
  auto copy = std::make_shared<Session>(std::make_shared<zarq::Config>(Config->Copy(cfgs)),
                                        Handlers.Copy(), options_);
  // The merged configs may have changed DisableParamValidation, so the copied list is adjusted
  // again.
  copy->initHandlers();
  return copy;
}

void Session::initHandlers() {
  // Removing first keeps repeated calls from adding a second entry, and puts the handler behind
  // those added since.
  Handlers.Validate.RemoveByName(corehandlers::ValidateParametersHandler.Name);
  if (!Config->DisableParamValidation.value_or(false)) {
    Handlers.Validate.PushBackNamed(corehandlers::ValidateParametersHandler);
  }
}

}  // namespace zarq::session
