// Writing the signer's texts in place: pieces (texts, characters, the hex
// digits of a digest) appended with one growth of the text, and copies into
// room made before.
//
// Private to the signer's library: its own sources include this, nothing
// else does, and it is not installed.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/zarq/signer/v4/keycache.h"

namespace zarq::signer::v4 {

// Makes `s` the text `v` (which is not a part of `s`), in its room when it
// has enough: inline, where assign goes through the library's general case.
inline void AssignText(std::string& s, std::string_view v) {
  s.resize_and_overwrite(v.size(), [v](char* text, size_t) {
    std::memcpy(text, v.data(), v.size());
    return v.size();
  });
}

// Empties `s` for the next signing of its thread, keeping its room unless a
// large request made it large.
inline void ClearKeepingRoom(std::string& s) {
  if (s.capacity() > 16 * 1024) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// Copies `s` to `at`; returns the position after it.
inline char* Put(char* at, std::string_view s) {
  std::memcpy(at, s.data(), s.size());
  return at + s.size();
}

// A digest as a piece of AppendAll: its lower-case hex digits.
struct HexOf {
  const Digest& digest;
};

// A piece of AppendAll: a text, one character (written without a call) or
// the digits of a digest.
inline size_t PieceSize(char) { return 1; }
inline size_t PieceSize(std::string_view s) { return s.size(); }
inline size_t PieceSize(HexOf h) { return 2 * h.digest.size(); }
inline char* PutPiece(char* at, char c) {
  *at = c;
  return at + 1;
}
inline char* PutPiece(char* at, std::string_view s) {
  std::memcpy(at, s.data(), s.size());
  return at + s.size();
}
inline char* PutPiece(char* at, HexOf h) {
  return zarq::base::encoding::PutHexDigits(at, h.digest);
}

// Appends the pieces (texts, characters and digests) to `out` with one
// growth, written in place, and keeps room for `spare` bytes more after
// them, so that appending those moves nothing. Inline, so that the pieces'
// sizes are added where they are known.
template <class... Pieces>
[[gnu::always_inline]] inline void AppendAllWithSpare(std::string& out, size_t spare,
                                                      const Pieces&... pieces) {
  const size_t add = (PieceSize(pieces) + ...);
  const size_t at = out.size();
  out.resize_and_overwrite(at + add + spare, [&](char* text, size_t) {
    char* put = text + at;
    ((put = PutPiece(put, pieces)), ...);
    return at + add;
  });
}

template <class... Pieces>
[[gnu::always_inline]] inline void AppendAll(std::string& out, const Pieces&... pieces) {
  AppendAllWithSpare(out, 0, pieces...);
}

}  // namespace zarq::signer::v4
