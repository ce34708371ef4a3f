/*
 * Copies records member by member, duplicating nested records, lists and maps. Copy and CopyOf
 * enter through CopyRecord, which pairs members by name, and CopyValue recurses back into it for
 * nested records.
 */
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::zarqutil {
namespace {

using shape::ConstValue;
using shape::Kind;
using shape::Value;

void CopyRecord(shape::Record& dst, const shape::Record& src) {
  const shape::RecordDesc& sd = src.Descriptor();
  for (const shape::Member& dm : dst.Descriptor().members) {
    if (!dm.IsExported()) continue;
    const shape::Member* sm = sd.Find(dm.name);
    if (sm == nullptr) continue;
    CopyValue(shape::MemberValue(dst, dm), shape::MemberValue(src, *sm));
  }
}

}  // namespace

void CopyValue(Value d, ConstValue s) {
  // Unset source values leave the destination as it is, so Copy merges into an existing record.
  if (!s.IsValid() || !d.IsValid() || !s.IsSet()) return;
  switch (s.kind()) {
    case Kind::kStream:
      // Streams are shared, never duplicated; a slot of another stream
      // interface takes the stream only when it also is of that interface.
      if (d.kind() == Kind::kStream) d.type->stream->assign(d.slot, shape::AsStream(s));
      return;
    case Kind::kRecord: {
      if (!shape::SameType(*d.type, *s.type)) return;
      // Dropping the old record first makes ensure build a new one, so other holders of the old
      // record see no change.
      d.type->ref->reset(d.slot);
      CopyRecord(*d.type->ref->ensure(d.slot), *shape::AsRecord(s));
      return;
    }
    case Kind::kList: {
      if (!shape::SameType(*d.type, *s.type)) return;
      const size_t n = shape::ListSize(s);
      d.type->list->make(d.slot, n);
      for (size_t i = 0; i < n; ++i) CopyValue(shape::ListElem(d, i), shape::ListElem(s, i));
      return;
    }
    case Kind::kMap: {
      if (!shape::SameType(*d.type, *s.type)) return;
      d.type->map->make(d.slot);
      const shape::TypeDesc* vt = s.type->elem;
      shape::ForEachEntry(s, [&](const std::string& key, void* value) {
        // The key is inserted before its value is copied, so a key with an unset value is kept.
        CopyValue(Value{d.type->map->insert(d.slot, key), d.type->elem}, ConstValue{value, vt});
      });
      return;
    }
    default:
      break;
  }
  // Scalars of different kinds are skipped: an integer does not reach a text member of the same
  // name.
  if (d.kind() == s.kind()) shape::CopyScalar(d, s);
}

zarq::base::Error Copy(shape::Record* dst, const shape::Record& src) {
  if (dst == nullptr) return zarq::base::NewError("Copy dst cannot be nil");
  CopyRecord(*dst, src);
  return nullptr;
}

std::shared_ptr<shape::Record> CopyOf(const shape::Record& src) {
  std::shared_ptr<shape::Record> dst = src.Descriptor().make();
  CopyRecord(*dst, src);
  return dst;
}

}  // namespace zarq::zarqutil
