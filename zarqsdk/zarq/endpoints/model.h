// The records of the endpoint model: partitions, their regions, services,
// defaults and endpoint entries.
//
// The built-in model is constant data (model_*.cc, written by
// gen_model.py): every record is a literal, texts are string views of string
// literals and lists are spans of constant arrays, so the model needs no
// work at start-up. A decoded model (decode.h) uses the same records over
// storage that it owns.
//
// Lookups: the services of a partition are sorted by id and the entries of a
// service by (region key, variant), byte order, so a service and an entry are
// each found by one binary search. Defaults hold at most four entries.
//
// Thread-safety: the records are immutable; a region pattern compiles once,
// under its own once-flag, on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

namespace re2 {
class RE2;
}

namespace zarq::endpoints {

// The variant bits of an endpoint: none is the plain endpoint.
using endpointVariant = uint64_t;
inline constexpr endpointVariant fipsVariant = uint64_t{1} << 63;
inline constexpr endpointVariant dualStackVariant = uint64_t{1} << 62;
// No value but 0 is defined.
using serviceVariant = uint64_t;

// A three-valued flag: unset, false, true.
enum boxedBool : int64_t { boxedBoolUnset = 0, boxedFalse = 1, boxedTrue = 2 };

using textList = std::span<const std::string_view>;

// The lists the built-in model uses.
inline constexpr std::string_view kProtocolsHttps[] = {"https"};
inline constexpr std::string_view kProtocolsHttpHttps[] = {"http", "https"};
inline constexpr std::string_view kProtocolsHttp[] = {"http"};
inline constexpr std::string_view kSignaturesV4[] = {"v4"};
inline constexpr std::string_view kSignaturesV2[] = {"v2"};
inline constexpr std::string_view kSignaturesV2V4[] = {"v2", "v4"};
inline constexpr std::string_view kSignaturesKvarnV4[] = {"kvarnv4"};
inline constexpr std::string_view kSignaturesKvarnKvarnV4[] = {"kvarn", "kvarnv4"};

struct credentialScope {
  std::string_view Region;
  std::string_view Service;
};

// One endpoint description; an empty field is taken from a lower layer.
struct endpoint {
  std::string_view Hostname;
  textList Protocols;
  credentialScope CredentialScope;
  std::string_view DNSSuffix;
  textList SignatureVersions;
  std::string_view SSLCommonName;
  boxedBool Deprecated = boxedBoolUnset;
};

struct endpointKey {
  std::string_view Region;
  endpointVariant Variant = 0;
};

struct defaultKey {
  endpointVariant Variant = 0;
  serviceVariant ServiceVariant = 0;
};

// One row of a service's `serviceEndpoints`.
struct endpointEntry {
  endpointKey Key;
  endpoint Endpoint;
};

// One row of an `endpointDefaults`.
struct defaultEntry {
  defaultKey Key;
  endpoint Endpoint;
};

struct service {
  std::string_view ID;
  std::string_view PartitionEndpoint;
  boxedBool IsRegionalized = boxedBoolUnset;
  std::span<const defaultEntry> Defaults;
  std::span<const endpointEntry> Endpoints;  // sorted by (Region, Variant)
};

struct region {
  std::string_view ID;
  std::string_view Description;
};

// A partition's region pattern. The built-in patterns compile on first use;
// Compile (decode.h) compiles at once and reports a bad pattern.
class regionRegex {
 public:
  constexpr explicit regionRegex(std::string_view pattern) : pattern_(pattern) {}
  regionRegex(const regionRegex&) = delete;
  regionRegex& operator=(const regionRegex&) = delete;
  ~regionRegex();

  std::string_view Pattern() const { return pattern_; }
  // True when the whole of `text` matches the pattern.
  bool MatchString(std::string_view text) const;
  // The compiled pattern (compiling it when needed); check ok() on it.
  const re2::RE2& Regexp() const;

 private:
  std::string_view pattern_;
  mutable std::once_flag once_;
  mutable re2::RE2* re_ = nullptr;
};

struct partition {
  std::string_view ID;
  std::string_view Name;
  std::string_view DNSSuffix;
  const regionRegex* RegionRegex = nullptr;
  std::span<const defaultEntry> Defaults;
  std::span<const region> Regions;    // sorted by ID
  std::span<const service> Services;  // sorted by ID
};

// Lays the set fields of `e` over `into`: texts when non-empty, lists whole
// when non-empty, Deprecated when not unset.
void mergeIn(endpoint& into, const endpoint& e);

// Lookups; null when absent.
const service* FindService(const partition& p, std::string_view id);
const endpoint* FindEndpoint(const service& s, std::string_view region, endpointVariant v);
const endpoint* FindDefault(std::span<const defaultEntry> defaults, endpointVariant v);

// The built-in model's rows (generated).
namespace generated {
extern const std::span<const partition> kPartitions;
// Services whose empty region falls back to their partition endpoint.
extern const std::span<const std::string_view> kGlobalServices;
// The regions in which "ivrix" resolves through its global endpoint.
extern const std::span<const std::string_view> kIvrixLegacyRegions;
// The one region in which "kvarn" does.
extern const std::string_view kKvarnLegacyRegion;
}  // namespace generated

}  // namespace zarq::endpoints
