// Percent-encoding of bytes ("%XX", upper-case digits) and the lenient
// decoding of form and query components.
//
// Which bytes stay as they are is the caller's choice, given as a ByteSet;
// kUnreserved is the set every URL form shares.
//
// Thread-safety: reentrant; the sets are constants.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zarq::base::encoding {

// One flag per byte value.
using ByteSet = std::array<bool, 256>;

// `set` with the bytes of `bytes` added.
constexpr ByteSet WithBytes(ByteSet set, std::string_view bytes) {
  for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// The unreserved bytes of URLs: ASCII letters, digits, "-", ".", "_", "~".
inline constexpr ByteSet kUnreserved = [] {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) {
    set[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }
  return WithBytes(set, "-._~");
}();

// Appends `s` to `out`, the bytes in `keep` as they are (a run at a time)
// and every other byte as "%XX", except that a blank outside `keep` is
// written as `blank`.
void AppendPercentEscaped(std::string& out, std::string_view s, const ByteSet& keep,
                          std::string_view blank = "%20");

// Appends `s` decoded as a form or query component: "+" is a blank and
// "%XY" the byte XY; a "%" that does not start a valid escape is kept as it
// stands, so no text is lost.
void AppendFormUnescaped(std::string& out, std::string_view s);
std::string FormUnescape(std::string_view s);

}  // namespace zarq::base::encoding
