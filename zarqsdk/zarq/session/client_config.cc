// What a session gives each service client: a private configuration and
// handler lists, the endpoint, and the region and name to sign for.
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/session/session.h"

namespace zarq::session {
namespace {

// Moves past the inserted text after each replacement, so `to` may contain `from` without being
// replaced again. `from` must not be empty: it would be found at every position and the loop would
// not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string normalizeRegion(zarq::Config& cfg) {
  std::string region = cfg.Region.value_or("");
  if (region.find("-fips") == std::string::npos && region.find("fips-") == std::string::npos) {
    return {};
  }
  // For "fips-zi-fips-voro-1-fips" the three steps give "fips-zi-voro-1-fips", "fips-zi-voro-1"
  // and "zi-voro-1". The inner marker leaves one dash behind so that its neighbours stay
  // separated.
  ReplaceAll(region, "-fips-", "-");
  ReplaceAll(region, "-fips", "");
  ReplaceAll(region, "fips-", "");
  cfg.UseFIPSEndpoint = FIPSEndpointState::kEnabled;
  return region;
}

std::expected<endpoints::ResolvedEndpoint, zarq::base::Error> Session::resolveEndpoint(
    const std::string& service, const std::string& region, const std::string& resolved_region,
    const zarq::Config& cfg) const {
  // A configured endpoint wins and the resolver is not asked, so partition and signing name stay
  // empty and the signing region is the region as configured.
  if (const std::string endpoint = cfg.Endpoint.value_or(""); !endpoint.empty()) {
    return endpoints::ResolvedEndpoint{
        .URL = endpoints::AddScheme(endpoint, cfg.DisableSSL.value_or(false)),
        .SigningRegion = region};
  }
  if (!cfg.EndpointResolver) return std::unexpected(MissingEndpointError());
  // Holds references to cfg and resolved_region, so it is valid only during the EndpointFor call
  // below.
  const endpoints::OptionFn opt = [&cfg, &resolved_region](endpoints::Options& o) {
    o.DisableSSL = cfg.DisableSSL.value_or(false);
    o.UseDualStack = cfg.UseDualStack.value_or(false);
    o.UseDualStackEndpoint = cfg.UseDualStackEndpoint;
    o.UseFIPSEndpoint = cfg.UseFIPSEndpoint;
    o.IvrixRegionalEndpoint = cfg.IvrixRegionalEndpoint;
    o.KvarnUsEast1RegionalEndpoint = cfg.KvarnUsEast1RegionalEndpoint;
    o.ResolveUnknownService = true;
    o.ResolvedRegion = resolved_region;
    o.Logger = cfg.Logger;
    o.LogDeprecated = LogLevelMatches(cfg.LogLevel, LogLevelDebugDeprecated);
  };
  return cfg.EndpointResolver->EndpointFor(service, region, {opt});
}

client::Config Session::ClientConfig(const std::string& service,
                                     const std::vector<const zarq::Config*>& cfgs) {
  // The copy comes first because normalizeRegion writes to the configuration and the deferred
  // handler goes into the lists; neither may reach the session itself.
  std::shared_ptr<Session> s = Copy(cfgs);
  const std::string resolved_region = normalizeRegion(*s->Config);
  const std::string region = s->Config->Region.value_or("");

  auto resolved = s->resolveEndpoint(service, region, resolved_region, *s->Config);
  if (!resolved) {
    // Reported by every request that has no endpoint of its own by then.
    s->Handlers.Validate.PushBack([err = resolved.error()](request::Request& r) {
      if (!r.ClientInfo.Endpoint.empty()) return;
      r.Error = err;
    });
  }
  // After a failed resolution every endpoint field is empty, which is what the deferred handler
  // looks for.
  const endpoints::ResolvedEndpoint ep = resolved.value_or(endpoints::ResolvedEndpoint{});
  return client::Config{.Config = s->Config,
                        .Handlers = std::move(s->Handlers),
                        .PartitionID = ep.PartitionID,
                        .Endpoint = ep.URL,
                        .SigningRegion = ep.SigningRegion,
                        .SigningName = ep.SigningName,
                        .ResolvedRegion = resolved_region,
                        .SigningNameDerived = ep.SigningNameDerived};
}

// Never asks a resolver and defers no error. Without a configured endpoint both the endpoint and
// the signing region come back empty, while the resolved region is still filled in.
client::Config Session::ClientConfigNoResolveEndpoint(
    const std::vector<const zarq::Config*>& cfgs) const {
  std::shared_ptr<Session> s = Copy(cfgs);
  const std::string resolved_region = normalizeRegion(*s->Config);
  std::string endpoint, signing_region;
  if (const std::string configured = s->Config->Endpoint.value_or(""); !configured.empty()) {
    endpoint = endpoints::AddScheme(configured, s->Config->DisableSSL.value_or(false));
    signing_region = s->Config->Region.value_or("");
  }
  return client::Config{.Config = s->Config,
                        .Handlers = std::move(s->Handlers),
                        .PartitionID = "",
                        .Endpoint = std::move(endpoint),
                        .SigningRegion = std::move(signing_region),
                        .SigningName = "",
                        .ResolvedRegion = resolved_region,
                        .SigningNameDerived = false};
}

}  // namespace zarq::session
