// Tests of every byte of a text sixteen at a time, with the compiler's
// vector types: a caller says what a sound block is, this walks the text.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zarq::base::strings {

// Sixteen bytes as signed lanes: those of 0x80 and above are below every
// ASCII byte, so a range test of ASCII bytes leaves them out.
using Block16 = signed char __attribute__((vector_size(16)));

inline Block16 LoadBlock16(const char* at) {
  Block16 v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// True when every lane of a comparison's result is set.
template <class Mask>
bool AllLanesSet(const Mask& mask) {
  static_assert(sizeof(Mask) == 16);
  uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] & halves[1]) == ~uint64_t{0};
}

// True when `sound(block)` holds for every sixteen-byte block of `s`, the
// last one taken again from the end (overlapping bytes already tested) when
// the length is not a multiple of sixteen. `s` holds at least sixteen bytes;
// a shorter text is the caller's to test byte by byte.
template <class Sound>
bool EveryBlock16(std::string_view s, Sound sound) {
  const size_t n = s.size();
  for (size_t i = 0; i + sizeof(Block16) <= n; i += sizeof(Block16)) {
    if (!sound(LoadBlock16(s.data() + i))) return false;
  }
  return n % sizeof(Block16) == 0 || sound(LoadBlock16(s.data() + n - sizeof(Block16)));
}

}  // namespace zarq::base::strings
