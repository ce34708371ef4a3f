// The CRC-32 of the messages (the one of zlib and ZIP: polynomial 0xEDB88320
// reflected, initial and final inversion), internal to the package.
//
// Pieces of 64 bytes and more are folded with carry-less multiplication
// where the processor has it (x86 PCLMULQDQ, about three times zlib's rate
// here), the last 16 bytes and the rest through tables sliced 16 ways.
// Elsewhere long pieces go to zlib, whose braided code is the fastest over
// long runs but pays for setting up and joining its braids on each call,
// which on a piece of a few hundred bytes costs several times what the bytes
// do; short pieces go through the sliced tables.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zarq::protocol::eventstream {
namespace crc32_internal {

// kTables[0] is the classic byte table; kTables[k][b] is the CRC of byte b
// followed by k zero bytes.
inline constexpr auto kTables = [] {
  std::array<std::array<uint32_t, 256>, 16> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (size_t k = 1; k < t.size(); ++k) {
    for (uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}();

// The first n bytes at p (n <= 8) as a little-endian number.
inline uint64_t Load64Partial(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, n);
  } else {
    for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  }
  return v;
}
inline uint64_t Load64(const unsigned char* p) { return Load64Partial(p, 8); }

// The CRC register (inverted CRC) after the bytes, through the sliced tables.
inline uint32_t TablesUpdate(uint32_t crc, const unsigned char* p, size_t n) {
  const auto& t = kTables;
  for (; n >= 16; p += 16, n -= 16) {
    const uint64_t a = Load64(p) ^ crc;
    const uint64_t b = Load64(p + 8);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^
          t[12][(a >> 24) & 0xFF] ^ t[11][(a >> 32) & 0xFF] ^ t[10][(a >> 40) & 0xFF] ^
          t[9][(a >> 48) & 0xFF] ^ t[8][a >> 56] ^ t[7][b & 0xFF] ^ t[6][(b >> 8) & 0xFF] ^
          t[5][(b >> 16) & 0xFF] ^ t[4][(b >> 24) & 0xFF] ^ t[3][(b >> 32) & 0xFF] ^
          t[2][(b >> 40) & 0xFF] ^ t[1][(b >> 48) & 0xFF] ^ t[0][b >> 56];
  }
  // The rest 8, 4 and 1 bytes at a time: a byte at a time waits for each
  // lookup before the next.
  if (n >= 8) {
    const uint64_t a = Load64(p) ^ crc;
    crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][(a >> 24) & 0xFF] ^
          t[3][(a >> 32) & 0xFF] ^ t[2][(a >> 40) & 0xFF] ^ t[1][(a >> 48) & 0xFF] ^ t[0][a >> 56];
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    const uint32_t a = static_cast<uint32_t>(Load64Partial(p, 4)) ^ crc;
    crc = t[3][a & 0xFF] ^ t[2][(a >> 8) & 0xFF] ^ t[1][(a >> 16) & 0xFF] ^ t[0][a >> 24];
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return crc;
}

// Pieces from this many bytes on go to Long.
inline constexpr size_t kLongFrom = 64;

// The CRC-32 of a piece of at least kLongFrom bytes: folded where the
// processor can, else as Portable does.
uint32_t Long(uint32_t crc, const unsigned char* p, size_t n);
// Without carry-less multiplication: zlib from 512 bytes on, else the tables.
uint32_t Portable(uint32_t crc, const unsigned char* p, size_t n);
// True when Long folds.
bool Folds();

}  // namespace crc32_internal

// The CRC-32 of `crc`'s bytes followed by these (0 for no bytes before).
inline uint32_t Crc32(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (n >= crc32_internal::kLongFrom) return crc32_internal::Long(crc, p, n);
  return ~crc32_internal::TablesUpdate(~crc, p, n);
}

}  // namespace zarq::protocol::eventstream
