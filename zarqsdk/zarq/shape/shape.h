// Record descriptors: the run-time description of generated records.
//
// Every generated record type has one constant-initialised RecordDesc: its
// name, the record-level tags (those of the marker member `_`: type, payload,
// locationName, xmlURI, xmlPrefix, nopayload) and its members in declaration
// order, which is the order of the model's tables and is never re-sorted
// (generated member tables are made on first use: see MemberList).
// Each Member carries its name, its type (TypeDesc), every field tag as
// key/value pairs, the facts the walkers read most (location, wire name,
// required, minimum, sensitive ...) already parsed from those tags, and a
// function that finds the member's storage in a record.
//
// Storage of each kind (all optional: unset differs from empty):
//   kString    std::optional<std::string>
//   kInt64     std::optional<int64_t>
//   kFloat64   std::optional<double>
//   kBool      std::optional<bool>
//   kTime      std::optional<shape::Time>
//   kBytes     std::optional<std::vector<uint8_t>>
//   kJSONValue std::shared_ptr<zarq::base::json::Value>      (a JSON object)
//   kStream    std::shared_ptr<S>, S a stream interface of zarqsdk/zarq/io.h
//   kRecord    std::shared_ptr<R>, R a generated record
//   kList      std::shared_ptr<std::vector<E>>, E the element's storage
//   kMap       std::shared_ptr<std::map<std::string, V>>, V the value's storage
// Lists, maps, nested records and streams are shared references: a setter
// stores the caller's object itself, so the caller and the record share it.
// Scalars (texts, numbers, flags, times) are owned by the record.
//
// Views: a ConstValue / Value is one storage slot and its TypeDesc; the
// walkers (zarqutil, protocol codecs) use them with the kind-specific
// operations of TypeDesc, so composite kinds are reached without knowing the
// element's C++ type.
//
// Thread-safety: descriptors are immutable constants; views are plain
// pointers and follow the thread rules of the record they point into.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/zarq/shape/record.h"
#include "zarqsdk/zarq/shape/time.h"

namespace zarq {
class Reader;
}
namespace zarq::base::json {
class Value;
}

namespace zarq::shape {

// The field-tag vocabulary.
namespace tag {
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kLocation = "location";
inline constexpr std::string_view kLocationName = "locationName";
inline constexpr std::string_view kLocationNameList = "locationNameList";
inline constexpr std::string_view kLocationNameKey = "locationNameKey";
inline constexpr std::string_view kLocationNameValue = "locationNameValue";
inline constexpr std::string_view kFlattened = "flattened";
inline constexpr std::string_view kQueryName = "queryName";
inline constexpr std::string_view kXmlURI = "xmlURI";
inline constexpr std::string_view kXmlPrefix = "xmlPrefix";
inline constexpr std::string_view kXmlAttribute = "xmlAttribute";
inline constexpr std::string_view kPayload = "payload";
inline constexpr std::string_view kNoPayload = "nopayload";
inline constexpr std::string_view kTimestampFormat = "timestampFormat";
inline constexpr std::string_view kMarshalAs = "marshal-as";
inline constexpr std::string_view kEnum = "enum";
inline constexpr std::string_view kSuppressedJSONValue = "suppressedJSONValue";
inline constexpr std::string_view kIdempotencyToken = "idempotencyToken";
inline constexpr std::string_view kIgnore = "ignore";
inline constexpr std::string_view kJSON = "json";
inline constexpr std::string_view kRequired = "required";
inline constexpr std::string_view kMin = "min";
inline constexpr std::string_view kSensitive = "sensitive";
inline constexpr std::string_view kDeprecated = "deprecated";
inline constexpr std::string_view kHostLabel = "hostLabel";
}  // namespace tag

struct Tag {
  std::string_view key;
  std::string_view value;
};

// A member's (or a record's) tag list. A lookup by key gives the value of the
// first pair with that key; an absent key reads as the empty value.
//
// The pairs are one constant text: per pair the key's length (one byte, not
// zero), the key, the value's length (one byte), the value; a zero byte (the
// text's own terminator) ends the list. A table that refers to a list holds
// one pointer, and the list itself is read-only data the loader never
// touches. Generated lists are written by the record generator; hand-written
// ones are made with EncodeTags.
class Tags {
 public:
  // The end of the pairs.
  struct End {};
  class Iterator {
   public:
    constexpr explicit Iterator(const char* at) : at_(at) {}
    constexpr Tag operator*() const {
      const size_t klen = Len(at_[0]);
      return {{at_ + 1, klen}, {at_ + 2 + klen, Len(at_[1 + klen])}};
    }
    constexpr Iterator& operator++() {
      const size_t klen = Len(at_[0]);
      at_ += 2 + klen + Len(at_[1 + klen]);
      return *this;
    }
    constexpr bool operator==(End) const { return *at_ == 0; }

   private:
    static constexpr size_t Len(char c) { return static_cast<unsigned char>(c); }
    const char* at_;
  };
  struct Range {
    const char* text;
    constexpr Iterator begin() const { return Iterator(text); }
    constexpr End end() const { return {}; }
  };

  constexpr Tags() = default;
  // `encoded` is a list in the form above (not null); it must outlive the
  // Tags.
  constexpr explicit Tags(const char* encoded) : text_(encoded) {}

  constexpr std::string_view Get(std::string_view key) const {
    for (const Tag t : pairs()) {
      if (t.key == key) return t.value;
    }
    return {};
  }
  // The tag "is set" when its value is not empty.
  constexpr bool IsSet(std::string_view key) const { return !Get(key).empty(); }
  constexpr bool IsTrue(std::string_view key) const { return Get(key) == "true"; }
  constexpr Range pairs() const { return {text_}; }

 private:
  // The empty list by default. Never null: a comparison with null is not a
  // constant expression when null-pointer checks are kept (as the
  // undefined-behaviour sanitizer builds do).
  const char* text_ = "";
};

namespace internal {
template <size_t N>
constexpr size_t EncodedTagsSize(const Tag (&pairs)[N]) {
  size_t n = 1;
  for (const Tag& t : pairs) n += 2 + t.key.size() + t.value.size();
  return n;
}
}  // namespace internal

// The encoded text of a hand-written tag list:
//   constexpr shape::Tag kPairs[] = {{"type", "structure"}};
//   constexpr auto kText = shape::EncodeTags<kPairs>();  // shape::Tags(kText.data())
// Keys are 1..255 bytes, values at most 255 (else it does not compile).
template <const auto& kPairs>
consteval auto EncodeTags() {
  std::array<char, internal::EncodedTagsSize(kPairs)> out{};
  size_t at = 0;
  for (const Tag& t : kPairs) {
    if (t.key.empty() || t.key.size() > 255 || t.value.size() > 255) {
      throw "tag keys are 1..255 bytes, values at most 255";
    }
    out[at++] = static_cast<char>(t.key.size());
    for (char c : t.key) out[at++] = c;
    out[at++] = static_cast<char>(t.value.size());
    for (char c : t.value) out[at++] = c;
  }
  return out;
}

enum class Kind : uint8_t {
  kString,
  kInt64,
  kFloat64,
  kBool,
  kTime,
  kBytes,
  kJSONValue,
  kStream,
  kRecord,
  kList,
  kMap,
};

// "string", "integer", ...: the kind's name in messages and tests.
std::string_view KindName(Kind k);

// Where a member travels (tag `location`); kBody when it has none.
enum class Location : uint8_t { kBody, kURI, kQueryString, kHeader, kHeaders, kStatusCode };

struct TypeDesc;
struct RecordDesc;

// Operations on a nested-record slot, std::shared_ptr<R>.
struct RefOps {
  Record* (*get)(const void* slot);                     // null when unset
  std::shared_ptr<Record> (*shared)(const void* slot);  // the reference itself
  Record* (*ensure)(void* slot);                        // sets a new R when unset
  void (*reset)(void* slot);
  // Stores `r` when its dynamic type is R; false (and nothing stored) otherwise.
  bool (*assign)(void* slot, const std::shared_ptr<Record>& r);
};

// Operations on a list slot, std::shared_ptr<std::vector<E>>.
struct ListOps {
  bool (*is_set)(const void* slot);
  size_t (*size)(const void* slot);
  void* (*at)(const void* slot, size_t i);  // the element's slot
  void (*make)(void* slot, size_t n);       // a new list of n unset elements
  void (*reset)(void* slot);
  void (*share)(void* dst, const void* src);
  // Grows (with unset elements) or shrinks the list in place to n elements;
  // an unset list is made first.
  void (*resize)(void* slot, size_t n);
};

// Operations on a map slot, std::shared_ptr<std::map<std::string, V>>.
struct MapOps {
  bool (*is_set)(const void* slot);
  size_t (*size)(const void* slot);
  // Calls fn(ctx, key, value slot) for each entry in key order.
  void (*each)(const void* slot, void* ctx,
               void (*fn)(void* ctx, const std::string& key, void* value));
  void* (*insert)(void* slot, const std::string& key);  // the entry's value slot
  void (*make)(void* slot);                             // a new empty map
  void (*reset)(void* slot);
  void (*share)(void* dst, const void* src);
};

// Operations on a stream slot, std::shared_ptr<S>.
struct StreamOps {
  std::shared_ptr<Reader> (*get)(const void* slot);  // null when unset
  // Stores `r` when it is an S; false (and nothing stored) otherwise.
  bool (*assign)(void* slot, const std::shared_ptr<Reader>& r);
  void (*reset)(void* slot);
};

// The type of one storage slot.
struct TypeDesc {
  Kind kind;
  const RecordDesc* record = nullptr;  // kRecord
  const TypeDesc* elem = nullptr;      // kList: the element; kMap: the value
  const RefOps* ref = nullptr;         // kRecord
  const ListOps* list = nullptr;       // kList
  const MapOps* map = nullptr;         // kMap
  const StreamOps* stream = nullptr;   // kStream
  std::string_view name = {};          // kStream: the stream interface's name
};

// Structural identity of two slot types (same kind, record and element types).
bool SameType(const TypeDesc& a, const TypeDesc& b);

// The scalar slot types, and lists and maps of them.
extern const TypeDesc kStringType;
extern const TypeDesc kInt64Type;
extern const TypeDesc kFloat64Type;
extern const TypeDesc kBoolType;
extern const TypeDesc kTimeType;
extern const TypeDesc kBytesType;
extern const TypeDesc kJSONValueType;
extern const TypeDesc kStringListType;
extern const TypeDesc kInt64ListType;
extern const TypeDesc kStringMapType;

// Flags parsed from a member's tags.
enum MemberFlag : uint16_t {
  kRequired = 1 << 0,
  kSensitive = 1 << 1,
  kFlattened = 1 << 2,
  kXmlAttribute = 1 << 3,
  kIdempotencyToken = 1 << 4,
  kIgnore = 1 << 5,
  kHostLabel = 1 << 6,
  kDeprecated = 1 << 7,
  kHasMin = 1 << 8,
};

struct Member {
  std::string_view name;
  const TypeDesc* type;
  void* (*slot_of)(Record& r);
  Tags tags;
  // Parsed from the tags.
  Location location = Location::kBody;
  std::string_view wire_name = {};  // locationName, else the member name
  uint16_t flags = 0;
  int64_t min = 0;  // tag `min` (a length for texts and lists, a value for numbers)

  // Reads the tags into the parsed fields.
  static constexpr Member Make(std::string_view name, const TypeDesc* type,
                               void* (*slot_of)(Record&), Tags tags);
  // The same, never evaluated at compile time: the generated tables use it
  // so that they are made when first asked for (see MemberList).
  static Member Build(std::string_view name, const TypeDesc* type, void* (*slot_of)(Record&),
                      Tags tags) noexcept;

  void* Slot(Record& r) const { return slot_of(r); }
  const void* Slot(const Record& r) const { return slot_of(const_cast<Record&>(r)); }
  Kind kind() const { return type->kind; }
  bool Has(MemberFlag f) const { return (flags & f) != 0; }
  // Members whose names do not begin with a capital letter are internal.
  bool IsExported() const { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }
};

// The members of a record in declaration order: a range over one array,
// reached through a function that returns it.
//
// Generated tables are made on first use, not kept as constant data: each
// member holds pointers, and a table of pointers in a position-independent
// program is written by the loader at every start (one page fault for each
// page of tables), whether the program uses the records or not. The
// function returns a function-local table (made once, safe across threads).
// Loops over the members of one record should take the list once into a
// span (`std::span<const Member> ms = desc.members;`) rather than index it
// repeatedly, which asks the function each time.
class MemberList {
 public:
  using Table = const Member* (*)();

  constexpr MemberList() = default;
  // `table` returns an array of `size` members, the same array every time.
  constexpr MemberList(Table table, size_t size) : table_(table), size_(size) {}
  // The list of a constant array (hand-written descriptors).
  template <const auto& kArray>
  static constexpr MemberList Of() {
    return MemberList(&ArrayTable<kArray>, std::size(kArray));
  }

  const Member* data() const { return table_(); }
  const Member* begin() const { return data(); }
  const Member* end() const { return data() + size_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  const Member& operator[](size_t i) const { return data()[i]; }
  operator std::span<const Member>() const { return {data(), size_}; }  // NOLINT

 private:
  static const Member* NoMembers() { return nullptr; }
  template <const auto& kArray>
  static const Member* ArrayTable() {
    return std::data(kArray);
  }

  Table table_ = &NoMembers;
  size_t size_ = 0;
};

struct RecordDesc {
  std::string_view name;
  Tags tags;  // the marker's tags
  MemberList members;
  std::shared_ptr<Record> (*make)();  // a new empty record of this type
  bool validates = false;             // the record has Validate

  std::string_view payload() const { return tags.Get(tag::kPayload); }
  // The member with exactly this name, or null.
  const Member* Find(std::string_view member_name) const;
  // The member a path component names: the exact name, else the name with the
  // case of its first letter changed ("nextToken" finds `NextToken`).
  const Member* FindForPath(std::string_view component) const;
};

// --- Views ---------------------------------------------------------------

// One slot (read-only) and its type. A view without a type is "no value".
struct ConstValue {
  const void* slot = nullptr;
  const TypeDesc* type = nullptr;

  bool IsValid() const { return type != nullptr; }
  Kind kind() const { return type->kind; }
  // Whether the slot holds a value (an optional with a value, a non-null
  // reference).
  bool IsSet() const;
};

struct Value {
  void* slot = nullptr;
  const TypeDesc* type = nullptr;

  operator ConstValue() const { return {slot, type}; }  // NOLINT(google-explicit-constructor)
  bool IsValid() const { return type != nullptr; }
  Kind kind() const { return type->kind; }
  bool IsSet() const { return ConstValue(*this).IsSet(); }
  // Unsets the slot.
  void Reset() const;
};

// Kinds held as an optional value or a reference to a record: unset is a
// null reference (as opposed to lists, maps, byte lists and streams).
bool IsReferenceKind(Kind k);
// For the scalar kinds (texts, numbers, flags, times, byte lists, JSON
// documents): `d` takes a copy of what `s` holds; both have the same kind.
// False, and nothing done, for other kinds.
bool CopyScalar(Value d, ConstValue s);
// For the kinds held by reference except records: sets the zero value ("",
// 0, false, the zero time). False, and nothing done, for other kinds.
bool SetZero(Value d);

inline ConstValue MemberValue(const Record& r, const Member& m) { return {m.Slot(r), m.type}; }
inline Value MemberValue(Record& r, const Member& m) { return {m.Slot(r), m.type}; }

// Typed access to scalar slots (the view's kind must match).
inline const std::optional<std::string>& AsString(ConstValue v) {
  return *static_cast<const std::optional<std::string>*>(v.slot);
}
inline std::optional<std::string>& AsString(Value v) {
  return *static_cast<std::optional<std::string>*>(v.slot);
}
inline const std::optional<int64_t>& AsInt64(ConstValue v) {
  return *static_cast<const std::optional<int64_t>*>(v.slot);
}
inline std::optional<int64_t>& AsInt64(Value v) {
  return *static_cast<std::optional<int64_t>*>(v.slot);
}
inline const std::optional<double>& AsFloat64(ConstValue v) {
  return *static_cast<const std::optional<double>*>(v.slot);
}
inline std::optional<double>& AsFloat64(Value v) {
  return *static_cast<std::optional<double>*>(v.slot);
}
inline const std::optional<bool>& AsBool(ConstValue v) {
  return *static_cast<const std::optional<bool>*>(v.slot);
}
inline std::optional<bool>& AsBool(Value v) { return *static_cast<std::optional<bool>*>(v.slot); }
inline const std::optional<Time>& AsTime(ConstValue v) {
  return *static_cast<const std::optional<Time>*>(v.slot);
}
inline std::optional<Time>& AsTime(Value v) { return *static_cast<std::optional<Time>*>(v.slot); }
inline const std::optional<std::vector<uint8_t>>& AsBytes(ConstValue v) {
  return *static_cast<const std::optional<std::vector<uint8_t>>*>(v.slot);
}
inline std::optional<std::vector<uint8_t>>& AsBytes(Value v) {
  return *static_cast<std::optional<std::vector<uint8_t>>*>(v.slot);
}
inline const std::shared_ptr<zarq::base::json::Value>& AsJSONValue(ConstValue v) {
  return *static_cast<const std::shared_ptr<zarq::base::json::Value>*>(v.slot);
}
inline std::shared_ptr<zarq::base::json::Value>& AsJSONValue(Value v) {
  return *static_cast<std::shared_ptr<zarq::base::json::Value>*>(v.slot);
}

// Composite slots.
inline const Record* AsRecord(ConstValue v) { return v.type->ref->get(v.slot); }
inline Record* AsRecord(Value v) { return v.type->ref->get(v.slot); }
inline size_t ListSize(ConstValue v) { return v.type->list->size(v.slot); }
inline ConstValue ListElem(ConstValue v, size_t i) {
  return {v.type->list->at(v.slot, i), v.type->elem};
}
inline Value ListElem(Value v, size_t i) { return {v.type->list->at(v.slot, i), v.type->elem}; }
inline std::shared_ptr<Reader> AsStream(ConstValue v) { return v.type->stream->get(v.slot); }

// Calls fn(key, value) for each entry of a map slot, in key order.
template <class F>
void ForEachEntry(ConstValue map, F&& fn) {
  map.type->map->each(map.slot, &fn, [](void* ctx, const std::string& key, void* value) {
    (*static_cast<F*>(ctx))(key, value);
  });
}

// --- Member construction (constexpr, used by the generated tables) --------

namespace internal {
constexpr int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  bool neg = false;
  size_t i = 0;
  if (!s.empty() && s[0] == '-') neg = true, i = 1;
  for (; i < s.size(); ++i) v = v * 10 + (s[i] - '0');
  return neg ? -v : v;
}
}  // namespace internal

constexpr Member Member::Make(std::string_view name, const TypeDesc* type,
                              void* (*slot_of)(Record&), Tags tags) {
  Member m{name, type, slot_of, tags};
  const std::string_view loc = tags.Get(tag::kLocation);
  if (loc == "uri") {
    m.location = Location::kURI;
  } else if (loc == "querystring") {
    m.location = Location::kQueryString;
  } else if (loc == "header") {
    m.location = Location::kHeader;
  } else if (loc == "headers") {
    m.location = Location::kHeaders;
  } else if (loc == "statusCode") {
    m.location = Location::kStatusCode;
  }
  m.wire_name = tags.IsSet(tag::kLocationName) ? tags.Get(tag::kLocationName) : name;
  if (tags.IsTrue(tag::kRequired)) m.flags |= kRequired;
  if (tags.IsTrue(tag::kSensitive)) m.flags |= kSensitive;
  if (tags.IsTrue(tag::kFlattened)) m.flags |= kFlattened;
  if (tags.IsTrue(tag::kXmlAttribute)) m.flags |= kXmlAttribute;
  if (tags.IsSet(tag::kIdempotencyToken)) m.flags |= kIdempotencyToken;
  if (tags.IsSet(tag::kIgnore)) m.flags |= kIgnore;
  if (tags.IsTrue(tag::kHostLabel)) m.flags |= kHostLabel;
  if (tags.IsTrue(tag::kDeprecated)) m.flags |= kDeprecated;
  if (tags.IsSet(tag::kMin)) {
    m.flags |= kHasMin;
    m.min = internal::ParseInt(tags.Get(tag::kMin));
  }
  return m;
}

}  // namespace zarq::shape
