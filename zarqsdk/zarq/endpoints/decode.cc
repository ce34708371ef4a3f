/*
 * Turns the JSON text of an endpoint model into flat rows linked by index and wraps them in a
 * resolver. DecodeModel parses the text and gives each partition object to DecodePartition, which
 * calls DecodeService for its services; both read endpoint objects through DecodeWithVariants.
 * Objects are gathered in maps first and then written as contiguous rows, so a parent needs just a
 * first index and a count. One Storage receives everything. Its tables may move while they grow,
 * so rows refer to them by offset or index, and spans over them are taken after the last
 * partition.
 */
#include "zarqsdk/zarq/endpoints/decode.h"

#include <re2/re2.h>

#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/base/strings/strings.h"

namespace zarq::endpoints {
namespace {

using zarq::base::json::Value;

// Everything a decoded model points into. Decoding reads texts into `texts`
// (a deque keeps its elements in place); the finished rows refer to `pool`.
struct Storage {
  // Growth at the end of a deque leaves existing elements where they are. In a vector, short
  // strings kept inside the string object would move and break the views.
  std::deque<std::string> texts;
  std::deque<std::vector<std::string_view>> list_items;
  std::deque<regionRegex> patterns;
  std::string pool;
  // Starts with one empty list, so that index 0 can stand for "no list" in List.
  std::vector<textList> lists{textList{}};
  std::vector<endpointRow> bodies;
  std::vector<defaultRow> defaults;
  std::vector<entryRow> entries;
  std::vector<std::span<const entryRow>> chunks;
  std::vector<regionRow> regions;
  std::vector<serviceRow> services;
  // One hash table per partition, laid end to end. 0 marks a free slot; other values are a
  // service's position in its partition plus one.
  std::vector<uint16_t> slots;
  std::vector<partition> partitions;
  modelData model;

  std::string_view Text(std::string s) {
    if (s.empty()) return {};
    return texts.emplace_back(std::move(s));
  }
  // Returns a position instead of a view because the pool may reallocate: with 10 bytes in it,
  // "web" becomes offset 10, size 3.
  textRef Ref(std::string_view s) {
    if (s.empty()) return {};
    textRef r{static_cast<uint32_t>(pool.size()), static_cast<uint32_t>(s.size())};
    pool.append(s);
    return r;
  }
  // The strings themselves stay in `texts`, so that deque is still needed after decoding.
  uint16_t List(textList l) {
    if (l.empty()) return 0;
    lists.push_back(l);
    return static_cast<uint16_t>(lists.size() - 1);
  }
  uint32_t Body(const endpoint& e) {
    bodies.push_back(endpointRow{.Hostname = Ref(e.Hostname),
                                 .CredentialScopeRegion = Ref(e.CredentialScope.Region),
                                 .CredentialScopeService = Ref(e.CredentialScope.Service),
                                 .DNSSuffix = Ref(e.DNSSuffix),
                                 .SSLCommonName = Ref(e.SSLCommonName),
                                 .Protocols = List(e.Protocols),
                                 .SignatureVersions = List(e.SignatureVersions),
                                 .Deprecated = static_cast<int8_t>(e.Deprecated)});
    return static_cast<uint32_t>(bodies.size() - 1);
  }
};

// The maps of one decode, keyed like the model's maps; a later row with the
// same key replaces an earlier one.
using DefaultsMap = std::map<endpointVariant, endpoint>;
using EntriesMap = std::map<std::pair<std::string, endpointVariant>, endpoint>;

zarq::base::Error TypeError(std::string_view key, std::string_view want, const Value& got) {
  return zarq::base::Errorf("endpoint model: %q must be %s, not %s", key, want, got.KindName());
}

// Leaves `out` as it was when the key is missing or null. The text is copied into `st` because the
// parsed document is gone once DecodeModel returns.
zarq::base::Error ReadText(const Value& obj, std::string_view key, Storage& st,
                           std::string_view& out) {
  const Value* v = obj.Find(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) return TypeError(key, "a string", *v);
  out = st.Text(v->text());
  return nullptr;
}

// A missing, null or empty list leaves `out` unchanged; a single item that is not a string fails
// the whole list.
zarq::base::Error ReadList(const Value& obj, std::string_view key, Storage& st, textList& out) {
  const Value* v = obj.Find(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) return TypeError(key, "a list of strings", *v);
  std::vector<std::string_view> items;
  for (const Value& item : v->items()) {
    if (!item.is_string()) return TypeError(key, "a list of strings", item);
    items.push_back(st.Text(item.text()));
  }
  if (!items.empty()) out = st.list_items.emplace_back(std::move(items));
  return nullptr;
}

// The raw JSON text of a scalar value.
std::string RawText(const Value& v) {
  switch (v.type()) {
    case Value::Type::kBool:
      return v.bool_value() ? "true" : "false";
    case Value::Type::kNumber:
      return v.text();
    case Value::Type::kNull:
      return "null";
    default:
      // Strings are written with their quotes, so the JSON string "true" has six characters here
      // and does not match the bare word.
      return zarq::base::json::Write(v);
  }
}

zarq::base::Error DecodeEndpoint(const Value& obj, Storage& st, endpoint& e) {
  if (!obj.is_object()) return TypeError("endpoint", "an object", obj);
  if (auto err = ReadText(obj, "hostname", st, e.Hostname)) return err;
  if (auto err = ReadList(obj, "protocols", st, e.Protocols)) return err;
  if (const Value* cs = obj.Find("credentialScope"); cs && !cs->is_null()) {
    if (!cs->is_object()) return TypeError("credentialScope", "an object", *cs);
    if (auto err = ReadText(*cs, "region", st, e.CredentialScope.Region)) return err;
    if (auto err = ReadText(*cs, "service", st, e.CredentialScope.Service)) return err;
  }
  if (auto err = ReadText(obj, "dnsSuffix", st, e.DNSSuffix)) return err;
  if (auto err = ReadList(obj, "signatureVersions", st, e.SignatureVersions)) return err;
  if (auto err = ReadText(obj, "sslCommonName", st, e.SSLCommonName)) return err;
  // No mark leaves the field at its initial value, so an explicit false stays distinct from an
  // absent one.
  if (const Value* d = obj.Find("deprecated"); d && !d->is_null()) {
    auto b = DecodeBoxedBool(*d);
    if (!b) return b.error();
    e.Deprecated = *b;
  }
  return nullptr;
}

// An endpoint object with its "variants": calls `store(variant, endpoint)`
// for the plain object and for every kept variant.
template <class Store>
zarq::base::Error DecodeWithVariants(const Value& obj, Storage& st, Store store) {
  endpoint base_endpoint;
  if (auto err = DecodeEndpoint(obj, st, base_endpoint)) return err;
  // Stored even when the object is empty, so a region given as {} still gets an entry.
  store(endpointVariant{0}, base_endpoint);
  const Value* variants = obj.Find("variants");
  if (!variants || variants->is_null()) return nullptr;
  if (!variants->is_array()) return TypeError("variants", "a list", *variants);
  for (const Value& v : variants->items()) {
    if (!v.is_object()) return TypeError("variants", "a list of objects", v);
    const Value* tags = v.Find("tags");
    if (tags && !tags->is_null() && !tags->is_array()) return TypeError("tags", "a list", *tags);
    // Tags are combined by OR, so order and repeats do not matter: "fips" with "dualstack" sets
    // both flags.
    endpointVariant flags = 0;
    static const std::vector<Value> kNoTags;
    const std::vector<Value>& items = tags ? tags->items() : kNoTags;
    bool known = !items.empty();  // no tags: the variant is skipped
    for (const Value& t : items) {
      if (!t.is_string()) return TypeError("tags", "a list of strings", t);
      if (zarq::base::strings::EqualFold(t.text(), "fips")) {
        flags |= fipsVariant;
      } else if (zarq::base::strings::EqualFold(t.text(), "dualstack")) {
        flags |= dualStackVariant;
      } else {
        // One unknown tag drops the variant, but the loop goes on so that a later tag of the wrong
        // type is still reported.
        known = false;
      }
    }
    endpoint own;
    // Decoded before the skip below, so a malformed endpoint is an error even in a variant that
    // gets dropped.
    if (auto err = DecodeEndpoint(v, st, own)) return err;
    if (!known) continue;
    // The variant starts from the plain endpoint and keeps, for instance, its protocols. Hostname
    // and DNS suffix are emptied first; otherwise a FIPS variant that names no host would carry
    // the ordinary one.
    endpoint merged = base_endpoint;
    merged.Hostname = {};
    merged.DNSSuffix = {};
    mergeIn(merged, own);
    store(flags, merged);
  }
  return nullptr;
}

zarq::base::Error DecodeDefaults(const Value* obj, Storage& st, DefaultsMap& into) {
  if (!obj || obj->is_null()) return nullptr;
  return DecodeWithVariants(*obj, st, [&](endpointVariant v, const endpoint& e) { into[v] = e; });
}

// Appends the rows of `m`; returns the first row and the count.
std::pair<uint32_t, uint32_t> Flatten(const DefaultsMap& m, Storage& st) {
  // Nothing else appends to `defaults` during the loop, so the rows lie together from `first` on,
  // in order of their flags.
  const auto first = static_cast<uint32_t>(st.defaults.size());
  for (const auto& [v, e] : m) st.defaults.push_back(defaultRow{VariantCode(v), st.Body(e)});
  return {first, static_cast<uint32_t>(m.size())};
}

// Writes the service's defaults and entries to `st` but only fills in `s`; the caller appends the
// service rows.
zarq::base::Error DecodeService(const Value& obj, std::string_view id, Storage& st, serviceRow& s) {
  if (!obj.is_object()) return TypeError("services", "an object of objects", obj);
  s.ID = st.Ref(id);
  std::string_view partition_endpoint;
  if (auto err = ReadText(obj, "partitionEndpoint", st, partition_endpoint)) return err;
  s.PartitionEndpoint = st.Ref(partition_endpoint);
  if (const Value* r = obj.Find("isRegionalized"); r && !r->is_null()) {
    auto b = DecodeBoxedBool(*r);
    if (!b) return b.error();
    s.IsRegionalized = *b;
  }
  DefaultsMap defaults;
  if (auto err = DecodeDefaults(obj.Find("defaults"), st, defaults)) return err;
  std::tie(s.DefaultsFirst, s.DefaultsCount) = Flatten(defaults, st);

  EntriesMap entries;
  if (const Value* eps = obj.Find("endpoints"); eps && !eps->is_null()) {
    if (!eps->is_object()) return TypeError("endpoints", "an object", *eps);
    for (const zarq::base::json::Member& m : eps->members()) {
      auto err = DecodeWithVariants(m.value, st, [&](endpointVariant v, const endpoint& e) {
        entries[{m.key, v}] = e;
      });
      if (err) return err;
    }
  }
  s.EntriesFirst = static_cast<uint32_t>(st.entries.size());
  s.EntriesCount = static_cast<uint32_t>(entries.size());
  for (const auto& [key, e] : entries) {
    st.entries.push_back(entryRow{st.Ref(key.first), VariantCode(key.second), st.Body(e)});
  }
  return nullptr;
}

zarq::base::Error DecodePartition(const Value& obj, Storage& st, partition& p) {
  if (!obj.is_object()) return TypeError("partitions", "a list of objects", obj);
  // Only the address is taken here; DecodeModel fills in the model at the end. The address holds
  // because Storage is allocated once and stays in place.
  p.Model = &st.model;
  for (auto [key, ref] : {std::pair{"partition", &p.ID}, std::pair{"partitionName", &p.Name},
                          std::pair{"dnsSuffix", &p.DNSSuffix}}) {
    std::string_view text;
    if (auto err = ReadText(obj, key, st, text)) return err;
    *ref = st.Ref(text);
  }

  if (const Value* rx = obj.Find("regionRegex"); rx && !rx->is_null()) {
    if (!rx->is_string()) {
      return zarq::base::Errorf("unable to strip quotes from regex, %v", "invalid syntax");
    }
    // Kept in a deque so that the pointer stored in RegionRegex survives when later partitions add
    // patterns.
    const regionRegex& re = st.patterns.emplace_back(st.Text(rx->text()));
    if (!re.Regexp().ok()) {
      return zarq::base::Errorf("unable to unmarshal region regex, %v", re.Regexp().error());
    }
    p.RegionRegex = &re;
  }

  DefaultsMap defaults;
  if (auto err = DecodeDefaults(obj.Find("defaults"), st, defaults)) return err;
  std::tie(p.DefaultsFirst, p.DefaultsCount) = Flatten(defaults, st);

  if (const Value* regs = obj.Find("regions"); regs && !regs->is_null()) {
    if (!regs->is_object()) return TypeError("regions", "an object", *regs);
    std::map<std::string, std::string_view> sorted;
    for (const zarq::base::json::Member& m : regs->members()) {
      if (!m.value.is_object()) return TypeError("regions", "an object of objects", m.value);
      std::string_view desc;
      if (auto err = ReadText(m.value, "description", st, desc)) return err;
      sorted[m.key] = desc;
    }
    p.RegionsFirst = static_cast<uint32_t>(st.regions.size());
    p.RegionsCount = static_cast<uint32_t>(sorted.size());
    for (const auto& [id, desc] : sorted) st.regions.push_back(regionRow{st.Ref(id), st.Ref(desc)});
  }

  if (const Value* svcs = obj.Find("services"); svcs && !svcs->is_null()) {
    if (!svcs->is_object()) return TypeError("services", "an object", *svcs);
    std::map<std::string, const Value*> sorted;
    for (const zarq::base::json::Member& m : svcs->members()) sorted[m.key] = &m.value;
    // A service's rows are written before the next service's, so collect
    // the records and append them together.
    std::vector<serviceRow> rows;
    // Views of the map's keys in the same order as `rows`, so index i means the same service in
    // both.
    std::vector<std::string_view> sorted_ids;
    rows.reserve(sorted.size());
    for (const auto& [id, v] : sorted) {
      serviceRow s;
      if (auto err = DecodeService(*v, id, st, s)) return err;
      rows.push_back(s);
      sorted_ids.push_back(id);
    }
    p.ServicesFirst = static_cast<uint32_t>(st.services.size());
    p.ServicesCount = static_cast<uint32_t>(rows.size());
    st.services.insert(st.services.end(), rows.begin(), rows.end());
    // A slot holds position plus one in 16 bits. With at most 32767 services that value fits, and
    // the table has at most 65536 slots.
    if (rows.size() >= 0x8000) return zarq::base::NewError("endpoint model: too many services");
    // The smallest power of two that is at least twice the number of services: 3 services need 6,
    // so 8 slots. A power of two lets a mask replace the modulo, and the spare slots guarantee
    // that probing ends.
    size_t size = 1;
    while (size < 2 * rows.size()) size *= 2;
    p.SlotsFirst = static_cast<uint32_t>(st.slots.size());
    p.SlotsCount = static_cast<uint32_t>(size);
    // New slots are zero, so free. The resize can move the vector, which is why the pointer is
    // taken after it.
    st.slots.resize(st.slots.size() + size);
    uint16_t* slots = st.slots.data() + p.SlotsFirst;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Linear probing: if an id hashes to slot 7 of 8 and that is taken, slot 0 comes next. A
      // lookup has to use the same hash and steps.
      size_t at = HashText(sorted_ids[i]) & (size - 1);
      while (slots[at] != 0) at = (at + 1) & (size - 1);
      slots[at] = static_cast<uint16_t>(i + 1);
    }
  }
  return nullptr;
}

}  // namespace

// Compares the raw text, not the value: 1 is true, but 1.0 is an error. Null is an error too, so
// callers that accept it test for it first.
std::expected<boxedBool, zarq::base::Error> DecodeBoxedBool(const Value& v) {
  const std::string raw = RawText(v);
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (raw == t) return boxedTrue;
  }
  for (std::string_view f : kFalse) {
    if (raw == f) return boxedFalse;
  }
  return std::unexpected(zarq::base::Errorf("strconv.ParseBool: parsing %q: invalid syntax", raw));
}

std::expected<std::shared_ptr<partitions>, zarq::base::Error> DecodeModel(
    std::string_view document) {
  auto doc = zarq::base::json::Parse(document);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(TypeError("document", "an object", *doc));
  auto st = std::make_shared<Storage>();
  if (const Value* list = doc->Find("partitions"); list && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(TypeError("partitions", "a list", *list));
    // Sized once before the loop, because DecodePartition writes through a reference to an
    // element.
    st->partitions.resize(list->items().size());
    for (size_t i = 0; i < list->items().size(); ++i) {
      if (auto err = DecodePartition(list->items()[i], *st, st->partitions[i])) {
        return std::unexpected(err);
      }
    }
  }
  // Spans are taken now that no table grows any more; an earlier one would dangle after a
  // reallocation. All entries form a single chunk.
  st->chunks.push_back(st->entries);
  st->model = modelData{.Pool = st->pool.data(),
                        .Lists = st->lists,
                        .Bodies = st->bodies,
                        .Defaults = st->defaults,
                        .Chunks = st->chunks,
                        .Regions = st->regions,
                        .Services = st->services,
                        .ServiceSlots = st->slots};
  std::span<const partition> view = st->partitions;
  // The resolver shares ownership of the storage, since its view and the rows' pointers lead into
  // it.
  return std::make_shared<partitions>(view, std::shared_ptr<const void>(st));
}

}  // namespace zarq::endpoints
