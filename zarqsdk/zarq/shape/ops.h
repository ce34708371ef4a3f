// The typed operations behind TypeDesc, instantiated by the generated
// descriptor tables (and by the scalar types of shape.cc). Include this only
// in .cc files.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "zarqsdk/zarq/shape/make.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::shape {

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};

// The storage of the member `MP` (a pointer to data member) in a record.
template <auto MP>
void* SlotOf(Record& r) {
  using C = typename MemberPointer<decltype(MP)>::Class;
  return &(static_cast<C&>(r).*MP);
}

template <class R>
struct RefOpsFor {
  using Slot = std::shared_ptr<R>;
  static Record* Get(const void* s) { return static_cast<const Slot*>(s)->get(); }
  static std::shared_ptr<Record> Shared(const void* s) { return *static_cast<const Slot*>(s); }
  static Record* Ensure(void* s) {
    auto& p = *static_cast<Slot*>(s);
    if (!p) p = std::static_pointer_cast<R>(MakeRecord<R>());
    return p.get();
  }
  static void Reset(void* s) { static_cast<Slot*>(s)->reset(); }
  static bool Assign(void* s, const std::shared_ptr<Record>& r) {
    if (r && &r->Descriptor() != &R::kDescriptor) return false;
    *static_cast<Slot*>(s) = std::static_pointer_cast<R>(r);
    return true;
  }
  static constexpr RefOps kOps{&Get, &Shared, &Ensure, &Reset, &Assign};
};

template <class E>
struct ListOpsFor {
  using Slot = std::shared_ptr<std::vector<E>>;
  static bool IsSet(const void* s) { return *static_cast<const Slot*>(s) != nullptr; }
  static size_t Size(const void* s) {
    const auto& p = *static_cast<const Slot*>(s);
    return p ? p->size() : 0;
  }
  static void* At(const void* s, size_t i) { return &(**static_cast<const Slot*>(s))[i]; }
  static void Make(void* s, size_t n) {
    *static_cast<Slot*>(s) = std::make_shared<std::vector<E>>(n);
  }
  static void Reset(void* s) { static_cast<Slot*>(s)->reset(); }
  static void Share(void* d, const void* s) {
    *static_cast<Slot*>(d) = *static_cast<const Slot*>(s);
  }
  static void Resize(void* s, size_t n) {
    auto& p = *static_cast<Slot*>(s);
    if (!p) p = std::make_shared<std::vector<E>>();
    p->resize(n);
  }
  static constexpr ListOps kOps{&IsSet, &Size, &At, &Make, &Reset, &Share, &Resize};
};

template <class V>
struct MapOpsFor {
  using Map = std::map<std::string, V>;
  using Slot = std::shared_ptr<Map>;
  static bool IsSet(const void* s) { return *static_cast<const Slot*>(s) != nullptr; }
  static size_t Size(const void* s) {
    const auto& p = *static_cast<const Slot*>(s);
    return p ? p->size() : 0;
  }
  static void Each(const void* s, void* ctx, void (*fn)(void*, const std::string&, void*)) {
    const auto& p = *static_cast<const Slot*>(s);
    if (!p) return;
    for (auto& [k, v] : *p) fn(ctx, k, const_cast<V*>(&v));
  }
  static void* Insert(void* s, const std::string& key) { return &(**static_cast<Slot*>(s))[key]; }
  static void Make(void* s) { *static_cast<Slot*>(s) = std::make_shared<Map>(); }
  static void Reset(void* s) { static_cast<Slot*>(s)->reset(); }
  static void Share(void* d, const void* s) {
    *static_cast<Slot*>(d) = *static_cast<const Slot*>(s);
  }
  static constexpr MapOps kOps{&IsSet, &Size, &Each, &Insert, &Make, &Reset, &Share};
};

// The type of a nested-record slot of R.
template <class R>
constexpr TypeDesc RecordRefType(const RecordDesc* desc) {
  return TypeDesc{.kind = Kind::kRecord, .record = desc, .ref = &RefOpsFor<R>::kOps};
}

// The type of a list slot whose elements have storage E and type `elem`.
template <class E>
constexpr TypeDesc ListType(const TypeDesc* elem) {
  return TypeDesc{.kind = Kind::kList, .elem = elem, .list = &ListOpsFor<E>::kOps};
}

// The type of a map slot whose values have storage V and type `value`.
template <class V>
constexpr TypeDesc MapType(const TypeDesc* value) {
  return TypeDesc{.kind = Kind::kMap, .elem = value, .map = &MapOpsFor<V>::kOps};
}

}  // namespace zarq::shape
