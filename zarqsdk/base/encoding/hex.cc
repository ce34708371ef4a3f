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

char* PutHexDigits(char* dst, std::span<const unsigned char> bytes, HexCase letters) {
  const char* pairs = (letters == HexCase::kUpper ? kUpperHexPairs : kLowerHexPairs).data();
  char* put = dst;
  const unsigned char* in = bytes.data();
  size_t n = bytes.size();
  // Sixteen bytes at a time (the compiler's vector types): the high and the
  // low nibbles turned into their digits side by side, then interleaved,
  // high nibble first.
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const unsigned char letter = letters == HexCase::kUpper ? 'A' - '0' - 10 : 'a' - '0' - 10;
  const auto digits = [letter](Bytes nibbles) {
    return nibbles + '0' + (std::bit_cast<Bytes>(nibbles > 9) & letter);
  };
  for (; n >= sizeof(Bytes); in += sizeof(Bytes), n -= sizeof(Bytes), put += 2 * sizeof(Bytes)) {
    Bytes v;
    std::memcpy(&v, in, sizeof v);
    const Bytes high = digits(v >> 4), low = digits(v & 15);
    const Bytes first =
        __builtin_shufflevector(high, low, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const Bytes second = __builtin_shufflevector(high, low, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28,
                                                 13, 29, 14, 30, 15, 31);
    std::memcpy(put, &first, sizeof first);
    std::memcpy(put + sizeof first, &second, sizeof second);
  }
  for (; n > 0; ++in, --n, put += 2) std::memcpy(put, pairs + 2 * *in, 2);
  return put;
}

void AppendHex(std::string& out, std::span<const unsigned char> bytes, HexCase letters) {
  const size_t at = out.size();
  // Written in place: one growth, no filling first. The size handed to the
  // operation may be above the one asked for (the library's growth), so the
  // end is our own.
  const size_t end = at + 2 * bytes.size();
  out.resize_and_overwrite(end, [&](char* text, size_t) {
    PutHexDigits(text + at, bytes, letters);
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
