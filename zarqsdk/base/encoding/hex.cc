#include "zarqsdk/base/encoding/hex.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace zarq::base::encoding {
namespace {

// The two digits of every byte value, in one case.
constexpr std::array<char, 512> MakeHexPairs(const char* digits) {
  std::array<char, 512> pairs{};
  for (int b = 0; b < 256; ++b) {
    pairs[2 * b] = digits[b >> 4];
    pairs[2 * b + 1] = digits[b & 15];
  }
  return pairs;
}
constexpr std::array<char, 512> kLowerHexPairs = MakeHexPairs(kLowerHexDigits);
constexpr std::array<char, 512> kUpperHexPairs = MakeHexPairs(kUpperHexDigits);

}  // namespace

void AppendHex(std::string& out, std::span<const unsigned char> bytes, HexCase letters) {
  const char* pairs = (letters == HexCase::kUpper ? kUpperHexPairs : kLowerHexPairs).data();
  const size_t at = out.size();
  // Written in place: one growth, no filling first. The size handed to the
  // operation may be above the one asked for (the library's growth), so the
  // end is our own.
  const size_t end = at + 2 * bytes.size();
  out.resize_and_overwrite(end, [&](char* text, size_t) {
    char* put = text + at;
    const unsigned char* in = bytes.data();
    size_t n = bytes.size();
    // Four bytes at a time (on a little-endian machine): their eight
    // nibbles spread into the bytes of a word (high nibble first), each
    // turned into its digit there.
    const uint64_t letter = letters == HexCase::kUpper ? 'A' - '0' - 10 : 'a' - '0' - 10;
    for (; std::endian::native == std::endian::little && n >= 4; in += 4, n -= 4, put += 8) {
      uint32_t four;
      std::memcpy(&four, in, sizeof four);
      uint64_t w = four;
      w = (w | w << 16) & 0x0000ffff0000ffffULL;
      w = (w | w << 8) & 0x00ff00ff00ff00ffULL;
      w = ((w >> 4) & 0x000f000f000f000fULL) | ((w & 0x000f000f000f000fULL) << 8);
      // 0x01 in every byte whose nibble is 10 or more.
      const uint64_t above9 = ((w + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
      w += 0x3030303030303030ULL + above9 * letter;
      std::memcpy(put, &w, sizeof w);
    }
    for (; n > 0; ++in, --n, put += 2) std::memcpy(put, pairs + 2 * *in, 2);
    return end;
  });
}

void AppendHex(std::string& out, std::string_view bytes, HexCase letters) {
  AppendHex(out, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, letters);
}

std::string HexEncode(std::span<const unsigned char> bytes, HexCase letters) {
  std::string out;
  AppendHex(out, bytes, letters);
  return out;
}

std::string HexEncode(std::string_view bytes, HexCase letters) {
  std::string out;
  AppendHex(out, bytes, letters);
  return out;
}

}  // namespace zarq::base::encoding
