// Resolution over the partition model, and the views.
#include <re2/re2.h>

#include <algorithm>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/endpoints/model.h"

namespace zarq::endpoints {
namespace {

// Service id that EndpointIn answers with a fixed URL when a partition's model does not list it.
// Partition::Services adds the same id, so listing and resolution agree.
constexpr std::string_view kNodraMetadata = "nodrametadata";
// Pseudo region that replaces a legacy region before lookup. It contains only letters and a
// hyphen, so it passes regionLabelPattern like a real region.
constexpr std::string_view kGlobalRegion = "zarq-global";
// The instance metadata service's link-local addresses.
constexpr std::string_view kNodraMetadataIPv4URL = "http://169.254.169.254/latest";
constexpr std::string_view kNodraMetadataIPv6URL = "http://[fd00:7a71::254]/latest";

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The region-label pattern "^[[:alnum:]]([[:alnum:]\-]*[[:alnum:]])?$" (ASCII
// letters and digits with inner hyphens), matched by hand: it runs on every
// resolution.
bool regionLabelPattern(std::string_view region) {
  // The empty test has to come first, because front() and back() are undefined on an empty view.
  // "us-east-1" and "a" pass; "-a", "a-" and "a.b" fail.
  if (region.empty() || !IsAlnum(region.front()) || !IsAlnum(region.back())) return false;
  return std::all_of(region.begin(), region.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

bool Contains(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Tells whether the region must be swapped for kGlobalRegion. Any endpoint variant rules that out,
// and any option value other than kRegional counts as legacy.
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

// Overlays e on into, field by field. An empty field means "not set", so a later layer can replace
// a value but cannot clear it, and lists are replaced whole rather than joined.
void mergeIn(endpoint& into, const endpoint& e) {
  if (!e.Hostname.empty()) into.Hostname = e.Hostname;
  if (!e.Protocols.empty()) into.Protocols = e.Protocols;
  if (!e.CredentialScope.Region.empty()) into.CredentialScope.Region = e.CredentialScope.Region;
  if (!e.CredentialScope.Service.empty()) into.CredentialScope.Service = e.CredentialScope.Service;
  if (!e.DNSSuffix.empty()) into.DNSSuffix = e.DNSSuffix;
  if (!e.SignatureVersions.empty()) into.SignatureVersions = e.SignatureVersions;
  if (!e.SSLCommonName.empty()) into.SSLCommonName = e.SSLCommonName;
  // This field has a separate unset state, so an explicit false in a later layer still overrides a
  // true from an earlier one.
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
  // The order of `preferred` decides, not the order of the list: a list of "http", "https" gives
  // "https" when "https" is preferred first.
  for (std::string_view p : preferred) {
    if (Contains(list, p)) return p;
  }
  return list.front();
}

std::expected<ResolvedEndpoint, zarq::base::Error> resolve(
    const endpoint& e, std::string_view service, std::string_view partition_id,
    std::string_view region, std::string_view dns_suffix, const endpoint& partition_defaults,
    const endpoint& service_defaults, const Options& o) {
  endpoint m;
  // Later merges win, so the order must stay partition defaults, service defaults, then the
  // endpoint's own entry, from the most general to the most specific.
  mergeIn(m, partition_defaults);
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
  // The region becomes part of the host name, so it must be a plain label. The check applies even
  // when the host template has no {region} placeholder.
  if (!regionLabelPattern(region)) {
    return std::unexpected(zarq::base::NewError("invalid region identifier format provided"));
  }
  // A suffix from any merged layer overrides the one the caller passed in.
  if (!m.DNSSuffix.empty()) dns_suffix = m.DNSSuffix;

  // The host name is a template. "{service}.{region}.{dnsSuffix}" with "ivrix", "us-east-1" and
  // "example.com" becomes "ivrix.us-east-1.example.com". Only the first occurrence of each
  // placeholder is replaced.
  std::string host(m.Hostname);
  ReplaceFirst(host, "{service}", service);
  ReplaceFirst(host, "{region}", region);
  ReplaceFirst(host, "{dnsSuffix}", dns_suffix);

  // DisableSSL forces http without consulting the protocol list. Otherwise https wins if listed,
  // and it is also the answer for an empty list.
  std::string_view scheme = o.DisableSSL ? "http" : Pick(m.Protocols, "https", {"https", "http"});
  out.URL.reserve(scheme.size() + 3 + host.size());
  out.URL.append(scheme).append("://").append(host);

  // Deprecation only produces a log line, and only with both the option and a logger set;
  // resolution carries on.
  if (m.Deprecated == boxedTrue && o.LogDeprecated && o.Logger) {
    o.Logger->Log({zarq::base::Sprintf("endpoint identifier %q, url %q marked as deprecated",
                                       region, out.URL)});
  }
  out.SigningMethod = Pick(m.SignatureVersions, "v4", {"v4", "v2"});
  out.PartitionID = partition_id;
  return out;
}

Options MakeOptions(std::span<const OptionFn> opts) {
  Options o;
  o.Set(opts);
  return o;
}

// Resolution in one partition, with the options already built. `looked_up`
// is the service's lookup in this partition when the caller made it.
std::expected<ResolvedEndpoint, zarq::base::Error> EndpointIn(
    const partitionView& p, std::string_view service_id, std::string_view region_arg,
    const Options& o, const std::optional<service>* looked_up = nullptr) {
  // A ResolvedRegion in the options beats the argument. EndpointFor has already made the same
  // substitution, and repeating it changes nothing.
  std::string_view region = o.ResolvedRegion.empty() ? region_arg : o.ResolvedRegion;

  // A null `looked_up` means no lookup was made, while a pointer to an empty optional means the
  // service was looked up and not found. The local copy must outlive s, which points into it.
  const std::optional<service> found_service = looked_up ? *looked_up : FindService(p, service_id);
  const service* s = found_service ? &*found_service : nullptr;
  // The metadata service needs neither a model entry nor a region, so this returns before the
  // region is examined. A partition that lists the service itself takes the normal path.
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
  // An empty service id fails even with ResolveUnknownService set. The error carries the ids this
  // partition does know.
  if (service_id.empty() || (!s && !o.ResolveUnknownService)) {
    std::vector<std::string> known;
    known.reserve(p.Services.size());
    for (const serviceRow& k : p.Services) known.emplace_back(p.Model->Text(k.ID));
    return std::unexpected(std::make_shared<UnknownServiceError>(
        std::string(p.ID), std::string(service_id), std::move(known)));
  }
  // An unknown service that is allowed through gets a record with no defaults and no entries,
  // leaving the partition defaults to supply the host. Model must be set because FindEndpoint
  // dereferences it.
  const service no_service{.Model = p.Model};
  if (!s) s = &no_service;

  // Only services on the global list may omit the region; for others an empty region ends in
  // UnknownEndpointError below.
  if (region.empty() && Contains(generated::kGlobalServices, service_id) &&
      !s->PartitionEndpoint.empty()) {
    region = s->PartitionEndpoint;
  }
  // This runs after the fill-in above so that a region taken from PartitionEndpoint is tested too.
  // From here on, lookup, signing and errors see the replaced region.
  if (isLegacyGlobalRegion(service_id, region, o)) region = kGlobalRegion;

  const endpointVariant variant = o.getEndpointVariant(service_id);

  const modelData& m = *p.Model;
  endpoint service_defaults;
  const endpointRow* sd = FindDefault(m, s->Defaults, variant);
  // Records only a default for the exact variant. The plain default borrowed below must not count
  // as a match when deciding whether the endpoint is known.
  const bool has_service_defaults = sd != nullptr;
  if (sd) {
    // FindDefault returns a pointer into Bodies, so subtracting the start of the array gives back
    // the index that Body() takes.
    service_defaults = m.Body(sd - m.Bodies.data());
  } else if (variant != 0) {
    // A variant without its own default borrows the plain one for protocols, signing and the like.
    // Hostname and suffix are cleared because they describe the plain host, not the variant's.
    if (const endpointRow* plain = FindDefault(m, s->Defaults, 0)) {
      service_defaults = m.Body(plain - m.Bodies.data());
      service_defaults.Hostname = {};
      service_defaults.DNSSuffix = {};
    }
  }
  const endpointRow* pd = FindDefault(m, p.Defaults, variant);
  endpoint partition_defaults;
  if (pd) partition_defaults = m.Body(pd - m.Bodies.data());

  std::string_view dns_suffix;
  if (!service_defaults.DNSSuffix.empty()) {
    dns_suffix = service_defaults.DNSSuffix;
  } else if (variant == 0) {
    // The partition's suffix applies to the plain variant only. For other variants the suffix has
    // to come from a default or entry body.
    dns_suffix = p.DNSSuffix;
  }

  const endpointRow* e = FindEndpoint(*s, region, variant);
  bool found = e != nullptr;
  // A service explicitly marked as not regionalized uses its partition endpoint's entry for every
  // region. `found` is true only if that region was the one asked for, so strict matching still
  // rejects the others. An unset flag counts as regionalized.
  if (!e && s->IsRegionalized == boxedFalse) {
    e = FindEndpoint(*s, s->PartitionEndpoint, variant);
    found = region == s->PartitionEndpoint;
  }

  // An unlisted region is accepted only without strict matching, and only if the service or the
  // partition has a default for this exact variant to build a host from.
  if (region.empty() || (!found && (o.StrictMatching || (!has_service_defaults && !pd)))) {
    std::vector<std::string> known;
    for (const entryRow& k : s->Endpoints) {
      // Only regions offered for the requested variant are listed, since the others would not
      // resolve either.
      if (VariantOf(k.Variant) == variant) known.emplace_back(m.Text(k.Region));
    }
    return std::unexpected(std::make_shared<UnknownEndpointError>(
        std::string(p.ID), std::string(service_id), std::string(region), std::move(known)));
  }
  // With no entry, an empty body is merged, which leaves the defaults unchanged.
  const endpoint entry = e ? m.Body(e - m.Bodies.data()) : endpoint{};
  return resolve(entry, service_id, p.ID, region, dns_suffix, partition_defaults, service_defaults,
                 o);
}

std::expected<ResolvedEndpoint, zarq::base::Error> EndpointIn(const partitionView& p,
                                                              std::string_view service_id,
                                                              std::string_view region,
                                                              std::span<const OptionFn> opts) {
  return EndpointIn(p, service_id, region, MakeOptions(opts));
}

// `s` receives the service's lookup in `p`.
bool canResolveEndpoint(const partitionView& p, std::string_view service_id,
                        std::string_view region, const Options& o, std::optional<service>& s) {
  // Overwrites s on every call, also with an empty result, so after a true return it belongs to
  // this partition.
  s = FindService(p, service_id);
  if (s && FindEndpoint(*s, region, o.getEndpointVariant(service_id))) return true;
  if (o.StrictMatching) return false;
  // The pattern looks at the region alone, so a partition can claim a region even though it does
  // not list the service.
  return p.RegionRegex && p.RegionRegex->MatchString(region);
}

}  // namespace

// --- model lookups ---

regionRegex::~regionRegex() { delete re_; }

// Compiles the pattern on first use. call_once lets concurrent callers share one compilation, and
// the destructor frees the result.
const re2::RE2& regionRegex::Regexp() const {
  std::call_once(once_, [this] {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    re_ = new re2::RE2(re2::StringPiece(pattern_.data(), pattern_.size()), opts);
  });
  return *re_;
}

// A pattern that fails to compile matches nothing instead of raising an error. PartialMatch
// accepts a hit anywhere in the text, so a pattern must carry its own anchors to cover the whole
// region.
bool regionRegex::MatchString(std::string_view text) const {
  const re2::RE2& re = Regexp();
  return re.ok() && re2::RE2::PartialMatch(text, re);
}

// Expands a packed row by turning its handles into text and lists. The index is not checked, so it
// must come from the model's own rows.
endpoint modelData::Body(uint32_t index) const {
  const endpointRow& r = Bodies[index];
  return endpoint{
      .Hostname = Text(r.Hostname),
      .Protocols = Lists[r.Protocols],
      .CredentialScope = {Text(r.CredentialScopeRegion), Text(r.CredentialScopeService)},
      .DNSSuffix = Text(r.DNSSuffix),
      .SignatureVersions = Lists[r.SignatureVersions],
      .SSLCommonName = Text(r.SSLCommonName),
      .Deprecated = static_cast<boxedBool>(r.Deprecated)};
}

// Each First and Count pair selects a slice of an array shared by the model. The pairs must lie
// within those arrays, as subspan does not check them.
partitionView::partitionView(const partition& p)
    : ID(p.Model->Text(p.ID)),
      Name(p.Model->Text(p.Name)),
      DNSSuffix(p.Model->Text(p.DNSSuffix)),
      RegionRegex(p.RegionRegex),
      Defaults(p.Model->Defaults.subspan(p.DefaultsFirst, p.DefaultsCount)),
      Regions(p.Model->Regions.subspan(p.RegionsFirst, p.RegionsCount)),
      Services(p.Model->Services.subspan(p.ServicesFirst, p.ServicesCount)),
      Slots(p.Model->ServiceSlots.subspan(p.SlotsFirst, p.SlotsCount)),
      Model(p.Model) {}

// Entries are stored in several chunks, so the row names a chunk first and then a range within it.
service partitionView::Service(const serviceRow& row) const {
  return service{
      .ID = Model->Text(row.ID),
      .PartitionEndpoint = Model->Text(row.PartitionEndpoint),
      .IsRegionalized = static_cast<boxedBool>(row.IsRegionalized),
      .Defaults = Model->Defaults.subspan(row.DefaultsFirst, row.DefaultsCount),
      .Endpoints = Model->Chunks[row.EntriesChunk].subspan(row.EntriesFirst, row.EntriesCount),
      .Model = Model};
}

std::optional<service> FindService(const partitionView& p, std::string_view id) {
  // Without this return, the mask below would wrap around to the largest size_t.
  if (p.Slots.empty()) return std::nullopt;
  // Masking replaces a modulo, which requires the slot count to be a power of two. With 8 slots
  // the mask is 7, so hash 14 starts at slot 6 and probing continues at 7, then 0.
  const size_t mask = p.Slots.size() - 1;
  for (size_t i = HashText(id) & mask;; i = (i + 1) & mask) {
    const uint16_t slot = p.Slots[i];
    // Zero marks a free slot and ends the probe, so the table must keep at least one free or a
    // search for a missing id would never end. Other values are row indexes plus one: slot value 3
    // means Services[2].
    if (slot == 0) return std::nullopt;
    const serviceRow& row = p.Services[slot - 1];
    if (p.Model->Text(row.ID) == id) return p.Service(row);
  }
}

const endpointRow* FindEndpoint(const service& s, std::string_view region, endpointVariant v) {
  const modelData& m = *s.Model;
  const uint32_t code = VariantCode(v);
  // Binary search needs the entries sorted by region text and then by variant code, the same order
  // this comparison uses.
  auto it = std::lower_bound(s.Endpoints.begin(), s.Endpoints.end(), region,
                             [&](const entryRow& e, std::string_view k) {
                               int c = m.Text(e.Region).compare(k);
                               return c < 0 || (c == 0 && e.Variant < code);
                             });
  // lower_bound gives the first entry not below the key, which may be another region or variant,
  // so both are checked again.
  if (it == s.Endpoints.end() || it->Variant != code || m.Text(it->Region) != region)
    return nullptr;
  return &m.Bodies[it->Body];
}

// Matches the variant exactly and returns null otherwise; falling back to the plain default is
// left to the caller.
const endpointRow* FindDefault(const modelData& m, std::span<const defaultRow> defaults,
                               endpointVariant v) {
  for (const defaultRow& d : defaults) {
    if (d.Variant == VariantCode(v)) return &m.Bodies[d.Body];
  }
  return nullptr;
}

// Relies on the partition's regions being sorted by id. Returns null when the id is absent.
const regionRow* FindRegion(const partitionView& p, std::string_view id) {
  const modelData& m = *p.Model;
  auto it =
      std::lower_bound(p.Regions.begin(), p.Regions.end(), id,
                       [&](const regionRow& r, std::string_view k) { return m.Text(r.ID) < k; });
  return it != p.Regions.end() && m.Text(it->ID) == id ? &*it : nullptr;
}

// --- the partition list ---

std::expected<ResolvedEndpoint, zarq::base::Error> partitions::EndpointFor(
    std::string_view service, std::string_view region, std::span<const OptionFn> opts) const {
  const Options o = MakeOptions(opts);
  if (!o.ResolvedRegion.empty()) region = o.ResolvedRegion;
  // The options are built once: applying the same functions again in the
  // partition would give the same record.
  std::optional<::zarq::endpoints::service> s;
  // List order matters: the first partition that accepts the region wins. Its result is final even
  // if it is an error, such as an unknown service in a partition whose pattern matched.
  for (const partition& p : list_) {
    const partitionView view(p);
    if (canResolveEndpoint(view, service, region, o, s)) {
      return EndpointIn(view, service, region, o, &s);
    }
  }
  // Falls back to the first partition. The lookup in s is not passed on, because it belongs to the
  // last partition tried.
  if (!o.StrictMatching && !list_.empty())
    return EndpointIn(partitionView(list_.front()), service, region, o);
  return std::unexpected(std::make_shared<UnknownEndpointError>(
      "all partitions", std::string(service), std::string(region), std::vector<std::string>{}));
}

// The returned handles point at the elements of list_, so those elements must stay in place for as
// long as a handle is used.
std::vector<Partition> partitions::Partitions() const {
  std::vector<Partition> out;
  out.reserve(list_.size());
  for (const partition& p : list_) out.emplace_back(&p);
  return out;
}

const partitions& DefaultResolver() {
  // A function-local static is built on the first call, and the language makes concurrent first
  // calls wait for it.
  static const partitions builtin(generated::kPartitions);
  return builtin;
}

// The pointer is non-null but has no owner, so use_count() is 0. The object behind it is const, so
// it must not be modified through this pointer.
std::shared_ptr<partitions> DefaultResolverPtr() {
  // Shares nothing and deletes nothing: the built-in list lives for the run.
  return std::shared_ptr<partitions>(std::shared_ptr<void>(),
                                     const_cast<partitions*>(&DefaultResolver()));
}

// --- views ---

std::string Partition::ID() const { return std::string(partitionView(*p_).ID); }
std::string Partition::DNSSuffix() const { return std::string(partitionView(*p_).DNSSuffix); }

// Goes straight to this partition without trying its region pattern or any other partition.
std::expected<ResolvedEndpoint, zarq::base::Error> Partition::EndpointFor(
    std::string_view service, std::string_view region, std::span<const OptionFn> opts) const {
  return EndpointIn(partitionView(*p_), service, region, opts);
}

std::map<std::string, Region> Partition::Regions() const {
  const partitionView v(*p_);
  std::map<std::string, Region> out;
  for (const regionRow& row : v.Regions) {
    const region r = v.Region(row);
    out.emplace(r.ID, Region(r.ID, r.Description, p_));
  }
  return out;
}

std::map<std::string, Service> Partition::Services() const {
  const partitionView v(*p_);
  std::map<std::string, Service> out;
  for (const serviceRow& row : v.Services) {
    const std::string_view id = v.Model->Text(row.ID);
    out.emplace(id, Service(id, p_));
  }
  // The id is added only when the model lacks it, because EndpointIn resolves it in either case.
  if (!out.contains(std::string(kNodraMetadata))) {
    out.emplace(kNodraMetadata, Service(kNodraMetadata, p_));
  }
  return out;
}

std::expected<ResolvedEndpoint, zarq::base::Error> Region::ResolveEndpoint(
    std::string_view service, std::span<const OptionFn> opts) const {
  return EndpointIn(partitionView(*p_), service, id_, opts);
}

std::map<std::string, Service> Region::Services() const {
  const partitionView v(*p_);
  std::map<std::string, Service> out;
  for (const serviceRow& row : v.Services) {
    const service s = v.Service(row);
    // Only a plain entry for this exact region counts. Services that would resolve here through
    // defaults or a partition endpoint are left out.
    if (FindEndpoint(s, id_, 0)) out.emplace(s.ID, Service(s.ID, p_));
  }
  return out;
}

std::expected<ResolvedEndpoint, zarq::base::Error> Service::ResolveEndpoint(
    std::string_view region, std::span<const OptionFn> opts) const {
  return EndpointIn(partitionView(*p_), id_, region, opts);
}

std::map<std::string, Region> Service::Regions() const {
  const partitionView v(*p_);
  std::map<std::string, Region> out;
  const std::optional<service> s = FindService(v, id_);
  // A metadata service handle added by Partition::Services has no model record and so yields an
  // empty map.
  if (!s) return out;
  for (const entryRow& e : s->Endpoints) {
    if (e.Variant != 0) continue;
    // Entry keys missing from the partition's region table, as a pseudo region may be, are skipped
    // here but still appear in Endpoints().
    if (const regionRow* row = FindRegion(v, v.Model->Text(e.Region))) {
      const region r = v.Region(*row);
      out.emplace(r.ID, Region(r.ID, r.Description, p_));
    }
  }
  return out;
}

std::map<std::string, Endpoint> Service::Endpoints() const {
  const partitionView v(*p_);
  std::map<std::string, Endpoint> out;
  const std::optional<service> s = FindService(v, id_);
  if (!s) return out;
  for (const entryRow& e : s->Endpoints) {
    const std::string_view key = v.Model->Text(e.Region);
    // Variants share the region key, so only the plain entry is listed; variants are chosen
    // through options when resolving.
    if (e.Variant == 0) out.emplace(key, Endpoint(key, id_, p_));
  }
  return out;
}

// The entry's key is passed as the region, so a ResolvedRegion in the options can still redirect
// the result elsewhere.
std::expected<ResolvedEndpoint, zarq::base::Error> Endpoint::ResolveEndpoint(
    std::span<const OptionFn> opts) const {
  return EndpointIn(partitionView(*p_), service_id_, id_, opts);
}

}  // namespace zarq::endpoints
