#include "zarqsdk/private/protocol/eventstream/crc32.h"

#include <zlib.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZARQ_CRC32_FOLD 1
#endif

namespace zarq::protocol::eventstream::crc32_internal {
namespace {

#ifdef ZARQ_CRC32_FOLD

// Folding: the bytes are read as one polynomial over GF(2) in the CRC's
// reflected bit order, and a 128-bit lane A standing d bits before the lane B
// is replaced by A * x^d mod P, which as a 128-bit value is
// lo(A) * K(d + 32) xor hi(A) * K(d - 32) (two carry-less products of 64 by
// 33 bits), with K(n) the reflection of x^n mod P shifted left by one.
// Four lanes run side by side over 64 bytes at a time (d = 512), then they
// fold into one (d = 128), which takes the remaining 16-byte blocks. The
// lane left over holds the remainder of everything before it: its 16 bytes
// through the tables from a register of zero give the CRC register.
constexpr uint64_t kFold512Lo = 0x154442bd4;  // K(544)
constexpr uint64_t kFold512Hi = 0x1c6e41596;  // K(480)
constexpr uint64_t kFold128Lo = 0x1751997d0;  // K(160)
constexpr uint64_t kFold128Hi = 0x0ccaa009e;  // K(96)

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i a, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(a, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The CRC register after the bytes; n >= 64.
__attribute__((target("pclmul,sse2"))) uint32_t FoldUpdate(uint32_t crc, const unsigned char* p,
                                                           size_t n) {
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
  for (; n >= 64; p += 64, n -= 64) {
    x0 = Fold(x0, k512, Load(p));
    x1 = Fold(x1, k512, Load(p + 16));
    x2 = Fold(x2, k512, Load(p + 32));
    x3 = Fold(x3, k512, Load(p + 48));
  }
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
  __m128i x = Fold(Fold(Fold(x0, k128, x1), k128, x2), k128, x3);
  for (; n >= 16; p += 16, n -= 16) x = Fold(x, k128, Load(p));
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  return TablesUpdate(TablesUpdate(0, rest, sizeof rest), p, n);
}

bool HasCarrylessMultiply() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  }();
  return has;
}

#endif

// Pieces from this many bytes on go to zlib when nothing folds.
constexpr size_t kZlibFrom = 512;

}  // namespace

uint32_t Portable(uint32_t crc, const unsigned char* p, size_t n) {
  if (n >= kZlibFrom) return static_cast<uint32_t>(crc32_z(crc, p, n));
  return ~TablesUpdate(~crc, p, n);
}

bool Folds() {
#ifdef ZARQ_CRC32_FOLD
  return HasCarrylessMultiply();
#else
  return false;
#endif
}

uint32_t Long(uint32_t crc, const unsigned char* p, size_t n) {
#ifdef ZARQ_CRC32_FOLD
  if (HasCarrylessMultiply()) return ~FoldUpdate(~crc, p, n);
#endif
  return Portable(crc, p, n);
}

}  // namespace zarq::protocol::eventstream::crc32_internal
