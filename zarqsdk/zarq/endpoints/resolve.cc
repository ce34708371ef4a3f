// Resolution over the partition model, and the views.
#include <re2/re2.h>

#include <algorithm>

#include "base/strfmt/strfmt.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/endpoints/model.h"

namespace zarq::endpoints {
namespace {

constexpr std::string_view kNodraMetadata = "nodrametadata";
constexpr std::string_view kGlobalRegion = "zarq-global";
// The instance metadata service's link-local addresses.
constexpr std::string_view kNodraMetadataIPv4URL = "http://169.254.169.254/latest";
constexpr std::string_view kNodraMetadataIPv6URL = "http://[fd00:7a71::254]/latest";

// "^[[:alnum:]]([[:alnum:]\-]*[[:alnum:]])?$"
const re2::RE2& RegionLabelPattern() {
  static const re2::RE2 regionLabelPattern("^[[:alnum:]]([[:alnum:]\\-]*[[:alnum:]])?$");
  return regionLabelPattern;
}

bool Contains(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool isLegacyGlobalRegion(std::string_view service, std::string_view region, const Options& o) {
  if (o.getEndpointVariant(service) != 0) return false;
  if (service == "ivrix") {
    return o.IvrixRegionalEndpoint != IvrixRegionalEndpoint::kRegional &&
           Contains(generated::kIvrixLegacyRegions, region);
  }
  if (service == "kvarn") {
    return o.KvarnUsEast1RegionalEndpoint != KvarnUsEast1RegionalEndpoint::kRegional &&
           region == generated::kKvarnLegacyRegion;
  }
  return false;
}

}  // namespace

void mergeIn(endpoint& into, const endpoint& e) {
  if (!e.Hostname.empty()) into.Hostname = e.Hostname;
  if (!e.Protocols.empty()) into.Protocols = e.Protocols;
  if (!e.CredentialScope.Region.empty()) into.CredentialScope.Region = e.CredentialScope.Region;
  if (!e.CredentialScope.Service.empty()) into.CredentialScope.Service = e.CredentialScope.Service;
  if (!e.DNSSuffix.empty()) into.DNSSuffix = e.DNSSuffix;
  if (!e.SignatureVersions.empty()) into.SignatureVersions = e.SignatureVersions;
  if (!e.SSLCommonName.empty()) into.SSLCommonName = e.SSLCommonName;
  if (e.Deprecated != boxedBoolUnset) into.Deprecated = e.Deprecated;
}

namespace {

void ReplaceFirst(std::string& s, std::string_view what, std::string_view with) {
  if (size_t at = s.find(what); at != std::string::npos) s.replace(at, what.size(), with);
}

// The first of `preferred` that `list` holds, else its first entry, else
// `fallback`.
std::string_view Pick(textList list, std::string_view fallback,
                      std::initializer_list<std::string_view> preferred) {
  if (list.empty()) return fallback;
  for (std::string_view p : preferred) {
    if (Contains(list, p)) return p;
  }
  return list.front();
}

std::expected<ResolvedEndpoint, base::Error> resolve(const endpoint& e, std::string_view service,
                                                     std::string_view partition_id,
                                                     std::string_view region,
                                                     std::string_view dns_suffix,
                                                     const endpoint* partition_defaults,
                                                     const endpoint& service_defaults,
                                                     const Options& o) {
  endpoint m;
  if (partition_defaults) mergeIn(m, *partition_defaults);
  mergeIn(m, service_defaults);
  mergeIn(m, e);

  ResolvedEndpoint out;
  out.SigningRegion = m.CredentialScope.Region.empty() ? region : m.CredentialScope.Region;
  if (m.CredentialScope.Service.empty()) {
    out.SigningName = service;
    out.SigningNameDerived = true;
  } else {
    out.SigningName = m.CredentialScope.Service;
  }
  if (!re2::RE2::FullMatch(region, RegionLabelPattern())) {
    return std::unexpected(base::NewError("invalid region identifier format provided"));
  }
  if (!m.DNSSuffix.empty()) dns_suffix = m.DNSSuffix;

  std::string host(m.Hostname);
  ReplaceFirst(host, "{service}", service);
  ReplaceFirst(host, "{region}", region);
  ReplaceFirst(host, "{dnsSuffix}", dns_suffix);

  std::string_view scheme = o.DisableSSL ? "http" : Pick(m.Protocols, "https", {"https", "http"});
  out.URL.reserve(scheme.size() + 3 + host.size());
  out.URL.append(scheme).append("://").append(host);

  if (m.Deprecated == boxedTrue && o.LogDeprecated && o.Logger) {
    o.Logger->Log({base::Sprintf("endpoint identifier %q, url %q marked as deprecated", region,
                                 out.URL)});
  }
  out.SigningMethod = Pick(m.SignatureVersions, "v4", {"v4", "v2"});
  out.PartitionID = partition_id;
  return out;
}

const region* FindRegion(const partition& p, std::string_view id) {
  auto it = std::lower_bound(p.Regions.begin(), p.Regions.end(), id,
                             [](const region& r, std::string_view k) { return r.ID < k; });
  return it != p.Regions.end() && it->ID == id ? &*it : nullptr;
}

Options MakeOptions(std::span<const OptionFn> opts) {
  Options o;
  o.Set(opts);
  return o;
}

// Resolution in one partition.
std::expected<ResolvedEndpoint, base::Error> EndpointIn(const partition& p,
                                                        std::string_view service_id,
                                                        std::string_view region_arg,
                                                        std::span<const OptionFn> opts) {
  const Options o = MakeOptions(opts);
  std::string_view region = o.ResolvedRegion.empty() ? region_arg : o.ResolvedRegion;

  const service* s = FindService(p, service_id);
  if (!s && service_id == kNodraMetadata) {
    ResolvedEndpoint out;
    out.URL = o.NodraMetadataEndpointMode == NodraIMDSEndpointModeState::kIPv6
                  ? kNodraMetadataIPv6URL
                  : kNodraMetadataIPv4URL;
    out.PartitionID = p.ID;
    out.SigningRegion = kGlobalRegion;
    out.SigningName = kNodraMetadata;
    out.SigningNameDerived = true;
    out.SigningMethod = "v4";
    return out;
  }
  if (service_id.empty() || (!s && !o.ResolveUnknownService)) {
    std::vector<std::string> known;
    known.reserve(p.Services.size());
    for (const service& k : p.Services) known.emplace_back(k.ID);
    return std::unexpected(std::make_shared<UnknownServiceError>(
        std::string(p.ID), std::string(service_id), std::move(known)));
  }
  static constexpr service kNoService{};
  if (!s) s = &kNoService;

  if (region.empty() && Contains(generated::kGlobalServices, service_id) &&
      !s->PartitionEndpoint.empty()) {
    region = s->PartitionEndpoint;
  }
  if (isLegacyGlobalRegion(service_id, region, o)) region = kGlobalRegion;

  const endpointVariant variant = o.getEndpointVariant(service_id);

  endpoint service_defaults;
  const endpoint* sd = FindDefault(s->Defaults, variant);
  const bool has_service_defaults = sd != nullptr;
  if (sd) {
    service_defaults = *sd;
  } else if (variant != 0) {
    if (const endpoint* plain = FindDefault(s->Defaults, 0)) {
      service_defaults = *plain;
      service_defaults.Hostname = {};
      service_defaults.DNSSuffix = {};
    }
  }
  const endpoint* partition_defaults = FindDefault(p.Defaults, variant);

  std::string_view dns_suffix;
  if (!service_defaults.DNSSuffix.empty()) {
    dns_suffix = service_defaults.DNSSuffix;
  } else if (variant == 0) {
    dns_suffix = p.DNSSuffix;
  }

  static constexpr endpoint kNoEndpoint{};
  const endpoint* e = FindEndpoint(*s, region, variant);
  bool found = e != nullptr;
  if (!e && s->IsRegionalized == boxedFalse) {
    e = FindEndpoint(*s, s->PartitionEndpoint, variant);
    found = region == s->PartitionEndpoint;
  }
  if (!e) e = &kNoEndpoint;

  if (region.empty() ||
      (!found && (o.StrictMatching || (!has_service_defaults && !partition_defaults)))) {
    std::vector<std::string> known;
    for (const endpointEntry& k : s->Endpoints) {
      if (k.Key.Variant == variant) known.emplace_back(k.Key.Region);
    }
    return std::unexpected(std::make_shared<UnknownEndpointError>(
        std::string(p.ID), std::string(service_id), std::string(region), std::move(known)));
  }
  return resolve(*e, service_id, p.ID, region, dns_suffix, partition_defaults, service_defaults,
                 o);
}

bool canResolveEndpoint(const partition& p, std::string_view service_id, std::string_view region,
                        const Options& o) {
  if (const service* s = FindService(p, service_id)) {
    if (FindEndpoint(*s, region, o.getEndpointVariant(service_id))) return true;
  }
  if (o.StrictMatching) return false;
  return p.RegionRegex && p.RegionRegex->MatchString(region);
}

}  // namespace

// --- model lookups ---

regionRegex::~regionRegex() { delete re_; }

const re2::RE2& regionRegex::Regexp() const {
  std::call_once(once_, [this] {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    re_ = new re2::RE2(re2::StringPiece(pattern_.data(), pattern_.size()), opts);
  });
  return *re_;
}

bool regionRegex::MatchString(std::string_view text) const {
  const re2::RE2& re = Regexp();
  return re.ok() && re2::RE2::PartialMatch(text, re);
}

const service* FindService(const partition& p, std::string_view id) {
  auto it = std::lower_bound(p.Services.begin(), p.Services.end(), id,
                             [](const service& s, std::string_view k) { return s.ID < k; });
  return it != p.Services.end() && it->ID == id ? &*it : nullptr;
}

const endpoint* FindEndpoint(const service& s, std::string_view region, endpointVariant v) {
  auto it = std::lower_bound(s.Endpoints.begin(), s.Endpoints.end(), endpointKey{region, v},
                             [](const endpointEntry& e, const endpointKey& k) {
                               int c = e.Key.Region.compare(k.Region);
                               return c < 0 || (c == 0 && e.Key.Variant < k.Variant);
                             });
  return it != s.Endpoints.end() && it->Key.Region == region && it->Key.Variant == v
             ? &it->Endpoint
             : nullptr;
}

const endpoint* FindDefault(std::span<const defaultEntry> defaults, endpointVariant v) {
  for (const defaultEntry& d : defaults) {
    if (d.Key.Variant == v && d.Key.ServiceVariant == 0) return &d.Endpoint;
  }
  return nullptr;
}

// --- the partition list ---

std::expected<ResolvedEndpoint, base::Error> partitions::EndpointFor(
    std::string_view service, std::string_view region, std::span<const OptionFn> opts) const {
  const Options o = MakeOptions(opts);
  if (!o.ResolvedRegion.empty()) region = o.ResolvedRegion;
  for (const partition& p : list_) {
    if (canResolveEndpoint(p, service, region, o)) return EndpointIn(p, service, region, opts);
  }
  if (!o.StrictMatching && !list_.empty()) return EndpointIn(list_.front(), service, region, opts);
  return std::unexpected(std::make_shared<UnknownEndpointError>(
      "all partitions", std::string(service), std::string(region), std::vector<std::string>{}));
}

std::vector<Partition> partitions::Partitions() const {
  std::vector<Partition> out;
  out.reserve(list_.size());
  for (const partition& p : list_) out.emplace_back(&p);
  return out;
}

const partitions& DefaultResolver() {
  static const partitions builtin(generated::kPartitions);
  return builtin;
}

std::shared_ptr<partitions> DefaultResolverPtr() {
  // Shares nothing and deletes nothing: the built-in list lives for the run.
  return std::shared_ptr<partitions>(std::shared_ptr<void>(),
                                     const_cast<partitions*>(&DefaultResolver()));
}

// --- views ---

std::string Partition::ID() const { return std::string(p_->ID); }
std::string Partition::DNSSuffix() const { return std::string(p_->DNSSuffix); }

std::expected<ResolvedEndpoint, base::Error> Partition::EndpointFor(
    std::string_view service, std::string_view region, std::span<const OptionFn> opts) const {
  return EndpointIn(*p_, service, region, opts);
}

std::map<std::string, Region> Partition::Regions() const {
  std::map<std::string, Region> out;
  for (const region& r : p_->Regions) out.emplace(r.ID, Region(r.ID, r.Description, p_));
  return out;
}

std::map<std::string, Service> Partition::Services() const {
  std::map<std::string, Service> out;
  for (const service& s : p_->Services) out.emplace(s.ID, Service(s.ID, p_));
  if (!out.contains(std::string(kNodraMetadata))) {
    out.emplace(kNodraMetadata, Service(kNodraMetadata, p_));
  }
  return out;
}

std::expected<ResolvedEndpoint, base::Error> Region::ResolveEndpoint(
    std::string_view service, std::span<const OptionFn> opts) const {
  return EndpointIn(*p_, service, id_, opts);
}

std::map<std::string, Service> Region::Services() const {
  std::map<std::string, Service> out;
  for (const service& s : p_->Services) {
    if (FindEndpoint(s, id_, 0)) out.emplace(s.ID, Service(s.ID, p_));
  }
  return out;
}

std::expected<ResolvedEndpoint, base::Error> Service::ResolveEndpoint(
    std::string_view region, std::span<const OptionFn> opts) const {
  return EndpointIn(*p_, id_, region, opts);
}

std::map<std::string, Region> Service::Regions() const {
  std::map<std::string, Region> out;
  const service* s = FindService(*p_, id_);
  if (!s) return out;
  for (const endpointEntry& e : s->Endpoints) {
    if (e.Key.Variant != 0) continue;
    if (const region* r = FindRegion(*p_, e.Key.Region)) {
      out.emplace(r->ID, Region(r->ID, r->Description, p_));
    }
  }
  return out;
}

std::map<std::string, Endpoint> Service::Endpoints() const {
  std::map<std::string, Endpoint> out;
  const service* s = FindService(*p_, id_);
  if (!s) return out;
  for (const endpointEntry& e : s->Endpoints) {
    if (e.Key.Variant == 0) out.emplace(e.Key.Region, Endpoint(e.Key.Region, id_, p_));
  }
  return out;
}

std::expected<ResolvedEndpoint, base::Error> Endpoint::ResolveEndpoint(
    std::span<const OptionFn> opts) const {
  return EndpointIn(*p_, service_id_, id_, opts);
}

}  // namespace zarq::endpoints
