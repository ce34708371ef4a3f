/*
 * Decides which host a Kvarn request goes to and, for access points and WriteGetObjectResponse,
 * the name and region it is signed for. endpointHandler looks at the input: a plain bucket name
 * moves into the host or stays in the path, while a resource name is checked against the client's
 * partition and region and then routed by its kind. The steps share the request's URL, whose path
 * is still the operation's template, so "/{Bucket}" has to be removed before the template is
 * filled in. Failures are left in r.Error.
 */
#include "zarqsdk/service/kvarn/endpoint.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/kvarnshared/errors.h"
#include "zarqsdk/internal/kvarnshared/urx/resource.h"
#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/private/protocol/host.h"
#include "zarqsdk/service/kvarn/fwd.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::service::kvarn {
namespace {

namespace ks = ::zarq::internal::kvarnshared;
namespace kurx = ::zarq::internal::kvarnshared::urx;

// A host label. The next name serves both as host word and as signing name, the last one just as
// signing name.
constexpr std::string_view kAccelerateLabel = "kvarn-accelerate";
constexpr std::string_view kObjectFuvio = "kvarn-object-fuvio";
constexpr std::string_view kLodra = "kvarn-lodra";

// ---- bucket names ----

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^[a-z0-9][a-z0-9\.\-]{1,61}[a-z0-9]$
bool MatchesDNSPattern(std::string_view name) {
  // The length check comes first because front() and back() need a non-empty name. One character
  // at each end and up to 61 between give the limits 3 and 63.
  if (name.size() < 3 || name.size() > 63) return false;
  if (!IsLowerAlnum(name.front()) || !IsLowerAlnum(name.back())) return false;
  return std::ranges::all_of(name, [](char c) { return IsLowerAlnum(c) || c == '.' || c == '-'; });
}

// ^(\d+\.){3}\d+$
bool LooksLikeIPv4(std::string_view name) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    while (i < name.size() && IsDigit(name[i])) ++i;
    // An empty run means a leading, trailing or doubled dot, or another character where a digit is
    // needed.
    if (i == start) return false;
    ++groups;
    if (i == name.size()) return groups == 4;
    if (name[i] != '.' || groups == 4) return false;
    ++i;
  }
}

// The pattern lets dots stand anywhere inside the name, so "a..b" passes it and needs the separate
// check: it would give an empty host label.
bool dnsCompatibleBucketName(std::string_view name) {
  return MatchesDNSPattern(name) && !LooksLikeIPv4(name) &&
         name.find("..") == std::string_view::npos;
}

// A dot in the bucket would break the certificate match of a TLS host.
bool hostCompatibleBucketName(const http::URL& url, std::string_view name) {
  // A wildcard certificate covers a single label, so "my.bucket" in front of the host would not
  // match it. Over plain HTTP the same name is accepted.
  if (url.Scheme == "https" && name.find('.') != std::string_view::npos) return false;
  return dnsCompatibleBucketName(name);
}

// ---- URL edits ----

void ReplaceAll(std::string& s, std::string_view from) {
  // The search resumes at the place of the removal, because the text behind has moved there. Each
  // round shortens the string, so the loop ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at))
    s.erase(at, from.size());
}

void removeBucketFromPath(http::URL& url) {
  // Both forms of the path are edited so that they stay in step. "/{Bucket}/{Key+}" becomes
  // "/{Key+}", and a bare "/{Bucket}" becomes empty and is set to "/".
  ReplaceAll(url.Path, "/{Bucket}");
  ReplaceAll(url.RawPath, "/{Bucket}");
  if (url.Path.empty()) url.Path = "/";
}

void moveBucketToHost(http::URL& url, std::string_view bucket) {
  // The bucket goes in front of the whole host, so "bkt" and "a.b:80" give "bkt.a.b:80". Its
  // placeholder must then leave the path, or the bucket would be named twice.
  url.Host = std::string(bucket) + "." + url.Host;
  removeBucketFromPath(url);
}

// Returns at least one label: a host without dots comes back whole, and an empty host as one empty
// label.
std::vector<std::string> SplitHost(std::string_view host) {
  std::vector<std::string> labels;
  size_t start = 0;
  for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', start)) {
    labels.emplace_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  labels.emplace_back(host.substr(start));
  return labels;
}

std::string JoinHost(const std::vector<std::string>& labels) {
  std::string out;
  for (const std::string& l : labels) out += (out.empty() ? "" : ".") + l;
  return out;
}

// Replaces the request URL by `endpoint` followed by the operation's path
// template.
zarq::base::Error updateRequestEndpoint(request::Request& r, std::string_view endpoint) {
  // The new URL starts from the path template again and drops all earlier edits, so this has to
  // run before a host prefix is added or the bucket is removed. If parsing fails, the request
  // keeps its old URL.
  auto url = http::URL::Parse(std::string(endpoint) + r.Operation.HTTPPath);
  if (!url) return zarqerr::New("SerializationError", "failed to parse endpoint URL", url.error());
  r.HTTPRequest->URL = std::move(*url);
  return nullptr;
}

// ---- configuration ----

bool hasCustomEndpoint(const request::Request& r) {
  // An endpoint set to the empty string counts as not set.
  return !r.Config.Endpoint.value_or("").empty();
}

bool isUseDualStackEndpoint(const request::Request& r) {
  // The newer state decides when it is set: kDisabled gives false even if UseDualStack is true.
  // The older flag counts only under kUnset.
  switch (r.Config.UseDualStackEndpoint) {
    case DualStackEndpointState::kEnabled:
      return true;
    case DualStackEndpointState::kUnset:
      return r.Config.UseDualStack.value_or(false);
    default:
      return false;
  }
}

bool useAccelerate(const request::Request& r) {
  return r.Config.KvarnUseAccelerate.value_or(false);
}

std::expected<endpoints::ResolvedEndpoint, zarq::base::Error> resolveRegionalEndpoint(
    const request::Request& r, std::string_view region, std::string_view resolved_region,
    std::string_view service) {
  const zarq::Config& cfg = r.Config;
  const endpoints::OptionFn opts[] = {[&](endpoints::Options& o) {
    o.DisableSSL = cfg.DisableSSL.value_or(false);
    o.UseDualStack = cfg.UseDualStack.value_or(false);
    o.UseDualStackEndpoint = cfg.UseDualStackEndpoint;
    o.UseFIPSEndpoint = cfg.UseFIPSEndpoint;
    // Fixed rather than taken from the configuration, so the endpoints resolved here are the
    // regional ones.
    o.KvarnUsEast1RegionalEndpoint = KvarnUsEast1RegionalEndpoint::kRegional;
    o.ResolvedRegion = std::string(resolved_region);
    o.Logger = cfg.Logger;
    o.LogDeprecated = LogLevelMatches(cfg.LogLevel, LogLevelDebugDeprecated);
  }};
  // A resolver in the configuration takes precedence over the default one. The cast gives both
  // branches the same type, so the reference binds to the object itself and not to a copy.
  const endpoints::Resolver& resolver =
      cfg.EndpointResolver ? *cfg.EndpointResolver
                           : static_cast<const endpoints::Resolver&>(endpoints::DefaultResolver());
  return resolver.EndpointFor(service, region, opts);
}

// ---- addressing by bucket ----

// Operations that never use the accelerated endpoint.
bool operationBlacklisted(std::string_view operation) {
  return operation == "ListBuckets" || operation == "CreateBucket" || operation == "DeleteBucket";
}

std::string bucketNameFromReqParams(const request::Request& r) {
  // An input without a bucket, or a missing record, makes the cast null and gives an empty name,
  // which leaves the URL as it is.
  const auto* getter = dynamic_cast<const bucketGetter*>(r.Params.record());
  return getter ? getter->getBucket() : std::string();
}

zarq::base::Error updateEndpointForAccelerate(request::Request& r, const std::string& bucket) {
  // With region eu-west-1, bucket "bkt" and host "kvarn.eu-west-1.example.com", the first label
  // becomes "kvarn-accelerate", the region label goes, and the result is
  // "bkt.kvarn-accelerate.example.com". Both checks come before the first edit, so a refused
  // request keeps its URL.
  http::URL& url = r.HTTPRequest->URL;
  if (!hostCompatibleBucketName(url, bucket)) {
    return zarqerr::New(
        "InvalidParameterException",
        zarq::base::Sprintf("bucket name %s is not compatible with Kvarn Accelerate", bucket),
        nullptr);
  }
  std::vector<std::string> labels = SplitHost(url.Host);
  if (labels.size() < 3) {
    return zarqerr::New(
        "InvalidParameterException",
        zarq::base::Sprintf(
            "unable to update endpoint host for Kvarn accelerate, hostname invalid, %s", url.Host),
        nullptr);
  }
  // A first label such as "kvarn-eu-west-1" is replaced whole, which also drops a region joined to
  // it by a dash. Any other first label stays.
  if (labels[0] == "kvarn" || labels[0].starts_with("kvarn-")) labels[0] = kAccelerateLabel;
  const std::string region = r.Config.Region.value_or("");
  // The first and last labels are not candidates. The loop stops at the first match, so one label
  // at most is removed.
  for (size_t i = 1; i + 1 < labels.size(); ++i) {
    if (labels[i] == region) {
      labels.erase(labels.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  url.Host = JoinHost(labels);
  moveBucketToHost(url, bucket);
  return nullptr;
}

void updateEndpointForKvarnConfig(request::Request& r, const std::string& bucket) {
  const bool force_path = r.Config.KvarnForcePathStyle.value_or(false);
  // Acceleration is decided before path style and wins when both are set, with a logged notice.
  // For the excluded operations it is ignored, and they go on to the ordinary rules below.
  if (useAccelerate(r) && !operationBlacklisted(r.Operation.Name)) {
    if (force_path && r.Config.Logger) {
      r.Config.Logger->Log(
          {"ERROR: zarq.Config.KvarnUseAccelerate is not compatible with "
           "zarq.Config.KvarnForcePathStyle, ignoring KvarnForcePathStyle."});
    }
    if (zarq::base::Error err = updateEndpointForAccelerate(r, bucket)) r.Error = err;
    return;
  }
  if (force_path) return;
  // The bucket's location is always asked path style.
  if (r.Operation.Name == "GetBucketLocation") return;
  http::URL& url = r.HTTPRequest->URL;
  // A bucket that cannot be a host label simply stays in the path, whereas under acceleration the
  // same name is an error.
  if (hostCompatibleBucketName(url, bucket)) moveBucketToHost(url, bucket);
}

void updateBucketEndpointFromParams(request::Request& r) {
  const std::string bucket = bucketNameFromReqParams(r);
  if (bucket.empty()) return;
  updateEndpointForKvarnConfig(r, bucket);
}

// ---- access points ----

// How one kind of access point is reached.
struct AccessPointKind {
  std::string_view resolve_service;  // empty: the resource name's service
  std::string_view host_word;        // empty: the resource name's service
  std::string_view host_prefix;
  std::string_view signing_name;  // empty: the resolved endpoint's
  bool sign_for_resource_region;  // else the resolved endpoint's region
};

// The fields are given by position. The empty first one means that the endpoint is looked up under
// the service of the resource name, and the empty fourth that the signing name comes from the
// resolved endpoint.
constexpr AccessPointKind kAccessPoint{"", "kvarn-accesspoint", "{accesspoint}-{accountID}.", "",
                                       false};
constexpr AccessPointKind kObjectFuvioAccessPoint{
    "kvarn", kObjectFuvio, "{accesspoint}-{accountID}.", kObjectFuvio, false};
// The only kind with a third label in its prefix and the only one signed for the region in the
// resource name. Its host word is empty, so the name's own service takes that place.
constexpr AccessPointKind kLodraAccessPoint{"kvarn", "", "{accesspoint}-{accountID}.{lodra}.",
                                            kLodra, true};

std::string ConfiguredRegion(const request::Request& r) { return r.Config.Region.value_or(""); }

zarq::base::Error buildAccessPointEndpoint(request::Request& r, const AccessPointKind& kind,
                                           const ks::ResourcePtr& resource,
                                           const kurx::AccessPointURX& ap,
                                           std::string_view lodra_id) {
  const kurx::URX& name = ap.GetURX();
  const std::string service(kind.resolve_service.empty() ? std::string_view(name.Service)
                                                         : kind.resolve_service);
  // The region is the resource name's and not the client's, since the two may differ when
  // cross-region use is allowed. The lookup is also needed with a custom endpoint, because signing
  // takes values from it.
  auto resolved = resolveRegionalEndpoint(r, name.Region, "", service);
  if (!resolved) {
    return ks::NewFailedToResolveEndpointError(resource, r.ClientInfo.PartitionID, name.Region,
                                               resolved.error());
  }
  const std::string endpoint =
      endpoints::AddScheme(resolved->URL, r.Config.DisableSSL.value_or(false));
  if (!hasCustomEndpoint(r)) {
    if (zarq::base::Error err = updateRequestEndpoint(r, endpoint)) return err;
    std::string& host = r.HTTPRequest->URL.Host;
    // Just the leading service word is exchanged: with "kvarn" resolved for an object access
    // point, "kvarn.eu-west-1.example.com" becomes "kvarn-object-fuvio.eu-west-1.example.com". A
    // custom endpoint keeps its host and gets the prefix alone.
    if (host.starts_with(service)) {
      const std::string_view word =
          kind.host_word.empty() ? std::string_view(name.Service) : kind.host_word;
      host.replace(0, service.size(), word);
    }
  }
  std::map<std::string, std::string> labels{{"accesspoint", ap.AccessPointName},
                                            {"accountID", name.AccountID}};
  if (!lodra_id.empty()) labels.emplace("lodra", std::string(lodra_id));
  // Access point "ap" of account 123456789012 puts "ap-123456789012." before the host. This must
  // follow the host changes above, which expect the service word at the start.
  protocol::HostPrefixBuilder{std::string(kind.host_prefix), [&labels] { return labels; }}.Build(r);

  r.ClientInfo.SigningName =
      kind.signing_name.empty() ? resolved->SigningName : std::string(kind.signing_name);
  r.ClientInfo.SigningRegion =
      kind.sign_for_resource_region ? name.Region : resolved->SigningRegion;

  // The check needs the finished host, because the labels put in front come from the caller's
  // resource name. A failure is therefore reported as an invalid resource name.
  if (zarq::base::Error err =
          protocol::ValidateEndpointHost(r.Operation.Name, r.HTTPRequest->URL.Host)) {
    return ks::NewInvalidURXError(resource, err);
  }
  return nullptr;
}

// The settings that an access point endpoint cannot serve, checked in order.
enum class Refuse { kAccelerate, kDualStack };

zarq::base::Error updateRequestAccessPointEndpoint(request::Request& r, const AccessPointKind& kind,
                                                   std::initializer_list<Refuse> refusals,
                                                   const ks::ResourcePtr& resource,
                                                   const kurx::AccessPointURX& ap,
                                                   std::string_view lodra_id) {
  // With both settings on, the first entry of the list decides which error the caller sees, so the
  // order given in routeResource is part of the behaviour.
  for (Refuse refusal : refusals) {
    if (refusal == Refuse::kAccelerate && useAccelerate(r)) {
      return ks::NewClientConfiguredForAccelerateError(resource, r.ClientInfo.PartitionID,
                                                       ConfiguredRegion(r));
    }
    if (refusal == Refuse::kDualStack && isUseDualStackEndpoint(r)) {
      return ks::NewClientConfiguredForDualStackError(resource, r.ClientInfo.PartitionID,
                                                      ConfiguredRegion(r));
    }
  }
  // The access point's host prefix names the bucket, whatever the
  // configuration says about host prefixes.
  r.Config.DisableEndpointHostPrefix = false;
  if (zarq::base::Error err = buildAccessPointEndpoint(r, kind, resource, ap, lodra_id)) return err;
  // Has to come after the build step, which may set the URL anew with "/{Bucket}" in its path.
  removeBucketFromPath(r.HTTPRequest->URL);
  return nullptr;
}

zarq::base::Error routeResource(request::Request& r, const ks::ResourcePtr& resource) {
  // The other two kinds hold their access point as a member, which is passed on together with the
  // matching AccessPointKind.
  if (const auto* ap = dynamic_cast<const kurx::AccessPointURX*>(resource.get())) {
    // Dual-stack is served by the resolved endpoint.
    return updateRequestAccessPointEndpoint(r, kAccessPoint, {Refuse::kAccelerate}, resource, *ap,
                                            "");
  }
  if (const auto* fuvio =
          dynamic_cast<const kurx::KvarnObjectFuvioAccessPointURX*>(resource.get())) {
    return updateRequestAccessPointEndpoint(r, kObjectFuvioAccessPoint,
                                            {Refuse::kDualStack, Refuse::kAccelerate}, resource,
                                            fuvio->AccessPoint, "");
  }
  if (const auto* lodra = dynamic_cast<const kurx::LodraAccessPointURX*>(resource.get())) {
    // Checked before the shared refusals, so with FIPS and acceleration both on the FIPS error is
    // the one reported.
    if (r.Config.UseFIPSEndpoint == FIPSEndpointState::kEnabled) {
      return ks::NewFIPSConfigurationError(resource, r.ClientInfo.PartitionID, ConfiguredRegion(r));
    }
    return updateRequestAccessPointEndpoint(r, kLodraAccessPoint,
                                            {Refuse::kAccelerate, Refuse::kDualStack}, resource,
                                            lodra->AccessPoint, lodra->GetLodraID());
  }
  return ks::NewInvalidURXError(resource, zarq::base::NewError("unsupported resource type"));
}

void endpoint(request::Request& r) {
  const auto* getter = dynamic_cast<const endpointURXGetter*>(r.Params.record());
  // A bucket field can hold a plain name or a resource name. Without the latter, the request takes
  // the bucket addressing path and the checks below do not apply.
  if (getter == nullptr || !getter->hasEndpointURX()) {
    updateBucketEndpointFromParams(r);
    return;
  }
  auto resource = getter->getEndpointURX();
  if (!resource) {
    // No resource could be parsed, so the error is built without one.
    r.Error = ks::NewInvalidURXError(nullptr, resource.error());
    return;
  }
  const ks::ResourceRequest req{*resource, &r};
  // The partition is compared first and has no opt-out, while a differing region is accepted if
  // the configuration allows it. Both checks precede routing, so a refused request still has its
  // URL and signing values.
  if (req.IsCrossPartition()) {
    r.Error = ks::NewClientPartitionMismatchError(*resource, r.ClientInfo.PartitionID,
                                                  ConfiguredRegion(r));
    return;
  }
  if (!req.AllowCrossRegion() && req.IsCrossRegion()) {
    r.Error =
        ks::NewClientRegionMismatchError(*resource, r.ClientInfo.PartitionID, ConfiguredRegion(r));
    return;
  }
  if (zarq::base::Error err = routeResource(r, *resource)) r.Error = err;
}

// ---- WriteGetObjectResponse ----

void writeGetObjectResponseEndpoint(request::Request& r) {
  // Both settings are refused before anything on the request changes, and dual-stack is reported
  // if both are on.
  if (isUseDualStackEndpoint(r)) {
    r.Error =
        zarqerr::New("ConfigurationError",
                     "client configured for dualstack but not supported for operation", nullptr);
    return;
  }
  if (useAccelerate(r)) {
    r.Error =
        zarqerr::New("ConfigurationError",
                     "client configured for accelerate but not supported for operation", nullptr);
    return;
  }
  // Kept for a custom endpoint, where no lookup is made and the URL stays as it is. Otherwise the
  // resolved region replaces it.
  std::string signing_region = r.ClientInfo.SigningRegion;
  if (!hasCustomEndpoint(r)) {
    auto resolved =
        resolveRegionalEndpoint(r, ConfiguredRegion(r), r.ClientInfo.ResolvedRegion, "kvarn");
    if (!resolved) {
      r.Error = zarqerr::New("SerializationError", "failed to resolve endpoint", resolved.error());
      return;
    }
    signing_region = resolved->SigningRegion;
    if (zarq::base::Error err = updateRequestEndpoint(r, resolved->URL)) {
      r.Error = err;
      return;
    }
    std::string& host = r.HTTPRequest->URL.Host;
    // 5 is the length of "kvarn". The rest of the host follows unchanged, so
    // "kvarn.eu-west-1.example.com" becomes "kvarn-object-fuvio.eu-west-1.example.com".
    if (host.starts_with("kvarn")) host.replace(0, 5, kObjectFuvio);
  }
  // Set on both paths, so a request to a custom endpoint is signed under this name too.
  r.ClientInfo.SigningName = kObjectFuvio;
  r.ClientInfo.SigningRegion = signing_region;
}

}  // namespace

void endpointHandler(request::Request& r) { endpoint(r); }
// Has to run before endpointHandler in the Build list, since it may replace the URL that the
// latter edits.
void buildWriteGetObjectResponseEndpoint(request::Request& r) { writeGetObjectResponseEndpoint(r); }

}  // namespace zarq::service::kvarn
