// Making records: every record lives in one allocation with its reference
// count, and all records share one control-block type (defined once, in
// shape.cc). A control block per record type would cost its instantiation
// in compile time and, for each type, a vtable and type information that
// the loader relocates at every start of the program.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "zarqsdk/zarq/shape/record.h"

namespace zarq::shape {

namespace internal {
// Storage for a record of `size` bytes with room for its reference count
// behind it, and the reference that owns both.
void* AllocateRecord(size_t size);
void FreeRecord(void* storage);
std::shared_ptr<Record> ShareRecord(void* storage, size_t size, Record* record);

template <class R, class... A>
std::shared_ptr<Record> EmplaceRecord(A&&... args) {
  static_assert(alignof(R) <= alignof(std::max_align_t));
  void* storage = AllocateRecord(sizeof(R));
  R* r;
  try {
    r = ::new (storage) R(std::forward<A>(args)...);
  } catch (...) {
    FreeRecord(storage);
    throw;
  }
  // The reference destroys the record through its base, whose destructor
  // is virtual.
  return ShareRecord(storage, sizeof(R), r);
}
}  // namespace internal

// A new empty record of type R (the descriptors' `make`).
template <class R>
std::shared_ptr<Record> MakeRecord() {
  return internal::EmplaceRecord<R>();
}

// The same as a reference of its own type.
template <class R>
std::shared_ptr<R> NewRecord() {
  return std::static_pointer_cast<R>(internal::EmplaceRecord<R>());
}

// A new record holding a copy of `from` (a shallow one: lists, maps, nested
// records and streams stay shared).
template <class R>
std::shared_ptr<R> CopyRecord(const R& from) {
  return std::static_pointer_cast<R>(internal::EmplaceRecord<R>(from));
}

}  // namespace zarq::shape
