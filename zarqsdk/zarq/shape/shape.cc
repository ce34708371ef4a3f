#include "zarqsdk/zarq/shape/shape.h"

#include <cctype>
#include <cstddef>
#include <memory>
#include <new>

#include "zarqsdk/base/json/json.h"

#include "zarqsdk/zarq/shape/ops.h"

namespace zarq::shape {

namespace internal {
namespace {

// A record and its reference count share one block: the record at its
// start, the count at kCountOffset(size) behind it. The count's allocator
// hands out that room and frees the whole block once the last reference
// (weak ones included) is gone; the deleter only destroys the record.
constexpr size_t CountOffset(size_t size) {
  constexpr size_t a = alignof(std::max_align_t);
  return (size + a - 1) / a * a;
}

template <class T>
struct BlockAllocator {
  using value_type = T;
  void* block;
  size_t offset;

  BlockAllocator(void* b, size_t o) : block(b), offset(o) {}
  // Implicit, as an allocator converts from its rebound forms.
  template <class U>
  BlockAllocator(const BlockAllocator<U>& other)  // NOLINT(google-explicit-constructor)
      : block(other.block), offset(other.offset) {}

  // Called once, for the control block alone.
  T* allocate(size_t) {
    static_assert(sizeof(T) <= kCountRoom && alignof(T) <= alignof(std::max_align_t));
    return reinterpret_cast<T*>(static_cast<char*>(block) + offset);
  }
  void deallocate(T*, size_t) { ::operator delete(block); }
  template <class U>
  bool operator==(const BlockAllocator<U>& other) const {
    return block == other.block;
  }

  // Room for the control block of a reference with this allocator and
  // RecordDestroyer (two counts, its virtual table, the pointer, the
  // allocator's two words).
  static constexpr size_t kCountRoom = 64;
};

struct RecordDestroyer {
  void operator()(Record* r) const { r->~Record(); }
};

}  // namespace

void* AllocateRecord(size_t size) {
  return ::operator new(CountOffset(size) + BlockAllocator<char>::kCountRoom);
}

void FreeRecord(void* storage) { ::operator delete(storage); }

std::shared_ptr<Record> ShareRecord(void* storage, size_t size, Record* record) {
  return std::shared_ptr<Record>(record, RecordDestroyer{},
                                 BlockAllocator<char>(storage, CountOffset(size)));
}

}  // namespace internal

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kInt64:
      return "integer";
    case Kind::kFloat64:
      return "double";
    case Kind::kBool:
      return "boolean";
    case Kind::kTime:
      return "timestamp";
    case Kind::kBytes:
      return "blob";
    case Kind::kJSONValue:
      return "jsonvalue";
    case Kind::kStream:
      return "stream";
    case Kind::kRecord:
      return "structure";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "unknown";
}

bool SameType(const TypeDesc& a, const TypeDesc& b) {
  if (&a == &b) return true;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::kRecord:
      return a.record == b.record;
    case Kind::kStream:
      return a.stream == b.stream;
    case Kind::kList:
    case Kind::kMap:
      return a.elem && b.elem && SameType(*a.elem, *b.elem);
    default:
      return true;
  }
}

constinit const TypeDesc kStringType{.kind = Kind::kString};
constinit const TypeDesc kInt64Type{.kind = Kind::kInt64};
constinit const TypeDesc kFloat64Type{.kind = Kind::kFloat64};
constinit const TypeDesc kBoolType{.kind = Kind::kBool};
constinit const TypeDesc kTimeType{.kind = Kind::kTime};
constinit const TypeDesc kBytesType{.kind = Kind::kBytes};
constinit const TypeDesc kJSONValueType{.kind = Kind::kJSONValue};
constinit const TypeDesc kStringListType = ListType<std::optional<std::string>>(&kStringType);
constinit const TypeDesc kInt64ListType = ListType<std::optional<int64_t>>(&kInt64Type);
constinit const TypeDesc kStringMapType = MapType<std::optional<std::string>>(&kStringType);

bool ConstValue::IsSet() const {
  if (!type || !slot) return false;
  switch (type->kind) {
    case Kind::kString:
      return AsString(*this).has_value();
    case Kind::kInt64:
      return AsInt64(*this).has_value();
    case Kind::kFloat64:
      return AsFloat64(*this).has_value();
    case Kind::kBool:
      return AsBool(*this).has_value();
    case Kind::kTime:
      return AsTime(*this).has_value();
    case Kind::kBytes:
      return AsBytes(*this).has_value();
    case Kind::kJSONValue:
      return AsJSONValue(*this) != nullptr;
    case Kind::kStream:
      return type->stream->get(slot) != nullptr;
    case Kind::kRecord:
      return type->ref->get(slot) != nullptr;
    case Kind::kList:
      return type->list->is_set(slot);
    case Kind::kMap:
      return type->map->is_set(slot);
  }
  return false;
}

void Value::Reset() const {
  switch (type->kind) {
    case Kind::kString:
      AsString(*this).reset();
      break;
    case Kind::kInt64:
      AsInt64(*this).reset();
      break;
    case Kind::kFloat64:
      AsFloat64(*this).reset();
      break;
    case Kind::kBool:
      AsBool(*this).reset();
      break;
    case Kind::kTime:
      AsTime(*this).reset();
      break;
    case Kind::kBytes:
      AsBytes(*this).reset();
      break;
    case Kind::kJSONValue:
      AsJSONValue(*this).reset();
      break;
    case Kind::kStream:
      type->stream->reset(slot);
      break;
    case Kind::kRecord:
      type->ref->reset(slot);
      break;
    case Kind::kList:
      type->list->reset(slot);
      break;
    case Kind::kMap:
      type->map->reset(slot);
      break;
  }
}

bool IsReferenceKind(Kind k) {
  switch (k) {
    case Kind::kString:
    case Kind::kInt64:
    case Kind::kFloat64:
    case Kind::kBool:
    case Kind::kTime:
    case Kind::kRecord:
      return true;
    default:
      return false;
  }
}

bool CopyScalar(Value d, ConstValue s) {
  switch (s.kind()) {
    case Kind::kString:
      AsString(d) = AsString(s);
      return true;
    case Kind::kInt64:
      AsInt64(d) = AsInt64(s);
      return true;
    case Kind::kFloat64:
      AsFloat64(d) = AsFloat64(s);
      return true;
    case Kind::kBool:
      AsBool(d) = AsBool(s);
      return true;
    case Kind::kTime:
      AsTime(d) = AsTime(s);
      return true;
    case Kind::kBytes:
      AsBytes(d) = AsBytes(s);
      return true;
    case Kind::kJSONValue: {
      const auto& src = AsJSONValue(s);
      AsJSONValue(d) = src ? std::make_shared<zarq::base::json::Value>(*src) : nullptr;
      return true;
    }
    default:
      return false;
  }
}

bool SetZero(Value d) {
  switch (d.kind()) {
    case Kind::kString:
      AsString(d).emplace();
      return true;
    case Kind::kInt64:
      AsInt64(d).emplace();
      return true;
    case Kind::kFloat64:
      AsFloat64(d).emplace();
      return true;
    case Kind::kBool:
      AsBool(d).emplace();
      return true;
    case Kind::kTime:
      AsTime(d).emplace();
      return true;
    default:
      return false;
  }
}

Member Member::Build(std::string_view name, const TypeDesc* type, void* (*slot_of)(Record&),
                     Tags tags) noexcept {
  return Make(name, type, slot_of, tags);
}

const Member* RecordDesc::Find(std::string_view member_name) const {
  for (const Member& m : members) {
    if (m.name == member_name) return &m;
  }
  return nullptr;
}

const Member* RecordDesc::FindForPath(std::string_view component) const {
  if (const Member* m = Find(component)) return m;
  if (component.empty()) return nullptr;
  const auto flip = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  };
  for (const Member& m : members) {
    if (m.name.size() == component.size() && m.name[0] == flip(component[0]) &&
        m.name.substr(1) == component.substr(1)) {
      return &m;
    }
  }
  return nullptr;
}

}  // namespace zarq::shape
