/*
 * Compares values and records by content, except streams, which are compared by identity.
 * DeepEqual settles missing and unset values and type differences first; SlotsEqual then relies on
 * equal types and recurses through lists, maps and, by way of RecordsEqual, nested records.
 */
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::zarqutil {
namespace {

using shape::ConstValue;
using shape::Kind;

// Declared ahead because it and SlotsEqual call each other.
bool RecordsEqual(const shape::Record& a, const shape::Record& b);

// a and b have the same type.
bool SlotsEqual(ConstValue a, ConstValue b) {
  const bool as = a.IsSet(), bs = b.IsSet();
  if (as != bs) return false;
  if (!as) return true;
  switch (a.kind()) {
    case Kind::kString:
      return shape::AsString(a) == shape::AsString(b);
    case Kind::kInt64:
      return shape::AsInt64(a) == shape::AsInt64(b);
    case Kind::kFloat64:
      return shape::AsFloat64(a) == shape::AsFloat64(b);
    case Kind::kBool:
      return shape::AsBool(a) == shape::AsBool(b);
    case Kind::kTime:
      return shape::AsTime(a) == shape::AsTime(b);
    case Kind::kBytes:
      return shape::AsBytes(a) == shape::AsBytes(b);
    case Kind::kJSONValue:
      return *shape::AsJSONValue(a) == *shape::AsJSONValue(b);
    case Kind::kStream:
      return shape::AsStream(a) == shape::AsStream(b);
    case Kind::kRecord:
      return RecordsEqual(*shape::AsRecord(a), *shape::AsRecord(b));
    case Kind::kList: {
      const size_t n = shape::ListSize(a);
      if (n != shape::ListSize(b)) return false;
      for (size_t i = 0; i < n; ++i) {
        if (!SlotsEqual(shape::ListElem(a, i), shape::ListElem(b, i))) return false;
      }
      return true;
    }
    case Kind::kMap: {
      // Equal sizes are checked first because the loop below indexes eb by positions of ea.
      if (a.type->map->size(a.slot) != b.type->map->size(b.slot)) return false;
      std::vector<std::pair<const std::string*, const void*>> ea, eb;
      shape::ForEachEntry(a, [&](const std::string& k, const void* v) { ea.emplace_back(&k, v); });
      shape::ForEachEntry(b, [&](const std::string& k, const void* v) { eb.emplace_back(&k, v); });
      // Entries are paired by position, which needs ForEachEntry to visit both maps in the same
      // key order.
      for (size_t i = 0; i < ea.size(); ++i) {
        if (*ea[i].first != *eb[i].first) return false;
        if (!SlotsEqual({ea[i].second, a.type->elem}, {eb[i].second, b.type->elem})) return false;
      }
      return true;
    }
  }
  return false;
}

bool RecordsEqual(const shape::Record& a, const shape::Record& b) {
  if (&a == &b) return true;
  const shape::RecordDesc& d = a.Descriptor();
  // Descriptors are compared by address, so equal records must share one descriptor object.
  if (&d != &b.Descriptor()) return false;
  for (const shape::Member& m : d.members) {
    if (!SlotsEqual(shape::MemberValue(a, m), shape::MemberValue(b, m))) return false;
  }
  return true;
}

}  // namespace

bool DeepEqual(ConstValue a, ConstValue b) {
  // Absent means no value at all, or a reference kind that is unset.
  const bool a_absent = !a.IsValid() || (shape::IsReferenceKind(a.kind()) && !a.IsSet());
  const bool b_absent = !b.IsValid() || (shape::IsReferenceKind(b.kind()) && !b.IsSet());
  if (a_absent && b_absent) {
    // No value equals only no value; two unset slots are equal when their types match, so an unset
    // string and an unset integer differ.
    if (!a.IsValid() || !b.IsValid()) return a.IsValid() == b.IsValid();
    return shape::SameType(*a.type, *b.type);
  }
  if (a_absent || b_absent) return false;
  if (!shape::SameType(*a.type, *b.type)) return false;
  return SlotsEqual(a, b);
}

bool DeepEqual(const shape::Record& a, const shape::Record& b) { return RecordsEqual(a, b); }

}  // namespace zarq::zarqutil
