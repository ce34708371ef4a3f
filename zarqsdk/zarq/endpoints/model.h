// The records of the endpoint model: partitions, their regions, services,
// defaults and endpoint entries.
//
// The built-in model is constant data (model_gen_*.cc, written by
// gen_model.py). Its tables hold no pointers: texts are offsets into one text
// pool and rows refer to each other by index, so the tables sit in read-only
// data that loading the program neither relocates nor touches; a page is read
// when a lookup first needs it. A decoded model (decode.h) builds the same
// tables over storage it owns.
//
// Lookups: a service is found through its partition's hash index; the
// services of a partition are sorted by id and the entries of a service by
// (region key, variant), byte order, so an entry is found by one binary
// search. Defaults hold at most four rows.
//
// Thread-safety: the tables are immutable; a region pattern compiles once,
// under its own once-flag, on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// One endpoint description; an empty field is taken from a lower layer. This
// is the form resolution works with; the tables store endpointRow.
struct endpoint {
  std::string_view Hostname;
  textList Protocols;
  credentialScope CredentialScope;
  std::string_view DNSSuffix;
  textList SignatureVersions;
  std::string_view SSLCommonName;
  boxedBool Deprecated = boxedBoolUnset;
};

// The table form. A model's tables hold no pointers (so the built-in tables
// need no relocation when the program loads): texts are offsets into the
// model's text pool, lists are indexes into its list table (0: no list), and
// records refer to each other by index.
struct textRef {
  uint32_t Off = 0;
  uint32_t Len = 0;
};

struct endpointRow {
  textRef Hostname;
  textRef CredentialScopeRegion;
  textRef CredentialScopeService;
  textRef DNSSuffix;
  textRef SSLCommonName;
  uint16_t Protocols = 0;
  uint16_t SignatureVersions = 0;
  int8_t Deprecated = boxedBoolUnset;
};

// A variant in a row: its two flag bits, shifted down by 62.
inline constexpr endpointVariant VariantOf(uint32_t code) { return endpointVariant{code} << 62; }
inline constexpr uint32_t VariantCode(endpointVariant v) { return static_cast<uint32_t>(v >> 62); }

// One row of a service's `serviceEndpoints`, keyed by (Region, Variant).
struct entryRow {
  textRef Region;
  uint32_t Variant = 0;  // VariantCode
  uint32_t Body = 0;     // index into the bodies
};

// One row of an `endpointDefaults`, keyed by (Variant, 0).
struct defaultRow {
  uint32_t Variant = 0;  // VariantCode
  uint32_t Body = 0;
};

struct regionRow {
  textRef ID;
  textRef Description;
};

struct serviceRow {
  textRef ID;
  textRef PartitionEndpoint;
  int32_t IsRegionalized = boxedBoolUnset;
  uint32_t DefaultsFirst = 0;
  uint32_t DefaultsCount = 0;
  uint32_t EntriesChunk = 0;  // the entries of one service sit in one chunk
  uint32_t EntriesFirst = 0;
  uint32_t EntriesCount = 0;  // sorted by (Region, Variant)
};

// A partition's region pattern. The built-in patterns compile on first use;
// a decoded model compiles its patterns while decoding and reports bad ones.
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

// FNV-1a, the hash of the service index.
inline constexpr uint32_t HashText(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The tables of one model.
struct modelData {
  const char* Pool = nullptr;
  std::span<const textList> Lists;  // Lists[0] is the empty list
  std::span<const endpointRow> Bodies;
  std::span<const defaultRow> Defaults;
  std::span<const std::span<const entryRow>> Chunks;
  std::span<const regionRow> Regions;
  std::span<const serviceRow> Services;
  // Per partition, an open-addressing index of its services: a power-of-two
  // number of slots, each 0 (empty) or 1 + the service's position in the
  // partition; a service sits at HashText(id) or in the next slots.
  std::span<const uint16_t> ServiceSlots;

  std::string_view Text(textRef t) const { return {Pool + t.Off, t.Len}; }
  endpoint Body(uint32_t index) const;
};

struct partition {
  textRef ID;
  textRef Name;
  textRef DNSSuffix;
  const regionRegex* RegionRegex = nullptr;
  uint32_t DefaultsFirst = 0, DefaultsCount = 0;
  uint32_t RegionsFirst = 0, RegionsCount = 0;    // sorted by ID
  uint32_t ServicesFirst = 0, ServicesCount = 0;  // sorted by ID
  uint32_t SlotsFirst = 0, SlotsCount = 0;
  const modelData* Model = nullptr;
};

// Views of the rows, with their texts resolved.
struct service {
  std::string_view ID{};
  std::string_view PartitionEndpoint{};
  boxedBool IsRegionalized = boxedBoolUnset;
  std::span<const defaultRow> Defaults{};
  std::span<const entryRow> Endpoints{};
  const modelData* Model = nullptr;
};

struct region {
  std::string_view ID;
  std::string_view Description;
};

struct partitionView {
  std::string_view ID;
  std::string_view Name;
  std::string_view DNSSuffix;
  const regionRegex* RegionRegex = nullptr;
  std::span<const defaultRow> Defaults;
  std::span<const regionRow> Regions;
  std::span<const serviceRow> Services;
  std::span<const uint16_t> Slots;
  const modelData* Model = nullptr;

  explicit partitionView(const partition& p);
  service Service(const serviceRow& row) const;
  region Region(const regionRow& row) const {
    return {Model->Text(row.ID), Model->Text(row.Description)};
  }
};

// Lays the set fields of `e` over `into`: texts when non-empty, lists whole
// when non-empty, Deprecated when not unset.
void mergeIn(endpoint& into, const endpoint& e);

// Lookups; null or empty when absent.
std::optional<service> FindService(const partitionView& p, std::string_view id);
const endpointRow* FindEndpoint(const service& s, std::string_view region, endpointVariant v);
const endpointRow* FindDefault(const modelData& m, std::span<const defaultRow> defaults,
                               endpointVariant v);
const regionRow* FindRegion(const partitionView& p, std::string_view id);

// The built-in model's rows (generated).
namespace generated {
extern const std::span<const partition> kPartitions;
extern const modelData kModel;
// Services whose empty region falls back to their partition endpoint.
extern const std::span<const std::string_view> kGlobalServices;
// The regions in which "ivrix" resolves through its global endpoint.
extern const std::span<const std::string_view> kIvrixLegacyRegions;
// The one region in which "kvarn" does.
extern const std::string_view kKvarnLegacyRegion;
}  // namespace generated

}  // namespace zarq::endpoints
