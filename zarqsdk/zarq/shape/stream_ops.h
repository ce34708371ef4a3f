// Stream slot operations for the generated descriptor tables. Include this
// only in .cc files.
#pragma once

#include <memory>

#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::shape {

// A stream slot std::shared_ptr<S>; S is one of the stream interfaces
// (Reader, ReadSeeker, ReadCloser, ReadSeekCloser). A reader of another
// interface is stored only when it also is an S.
template <class S>
struct StreamOpsFor {
  using Slot = std::shared_ptr<S>;
  static std::shared_ptr<Reader> Get(const void* s) { return *static_cast<const Slot*>(s); }
  static bool Assign(void* s, const std::shared_ptr<Reader>& r) {
    if (!r) {
      static_cast<Slot*>(s)->reset();
      return true;
    }
    auto typed = std::dynamic_pointer_cast<S>(r);
    if (!typed) return false;
    *static_cast<Slot*>(s) = std::move(typed);
    return true;
  }
  static void Reset(void* s) { static_cast<Slot*>(s)->reset(); }
  static constexpr StreamOps kOps{&Get, &Assign, &Reset};
};

template <class S>
constexpr TypeDesc StreamType(std::string_view name) {
  return TypeDesc{.kind = Kind::kStream, .stream = &StreamOpsFor<S>::kOps, .name = name};
}

}  // namespace zarq::shape
