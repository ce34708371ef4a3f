// Hexadecimal text of bytes: two digits a byte, high nibble first, in lower
// or upper case, and the value of a digit when reading it back.
//
// The per-byte pieces are constexpr and inline so that hot loops (the
// signer's digests, URL escaping) stay free of calls and allocations.
//
// Thread-safety: reentrant; the digit tables are constants.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zarq::base::encoding {

enum class HexCase { kLower, kUpper };

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

constexpr const char* HexDigits(HexCase letters) {
  return letters == HexCase::kUpper ? kUpperHexDigits : kLowerHexDigits;
}

// Writes the two digits of `b` at `dst`; returns the position after them.
constexpr char* PutHexByte(char* dst, unsigned char b, HexCase letters = HexCase::kLower) {
  const char* digits = HexDigits(letters);
  dst[0] = digits[b >> 4];
  dst[1] = digits[b & 15];
  return dst + 2;
}

// Writes the 2 * bytes.size() digits of `bytes` at `dst`; returns the
// position after them.
constexpr char* PutHex(char* dst, std::span<const unsigned char> bytes,
                       HexCase letters = HexCase::kLower) {
  for (unsigned char b : bytes) dst = PutHexByte(dst, b, letters);
  return dst;
}

// PutHex for longer texts (digests): sixteen bytes at a time, not constexpr.
char* PutHexDigits(char* dst, std::span<const unsigned char> bytes,
                   HexCase letters = HexCase::kLower);

inline void AppendHexByte(std::string& out, unsigned char b, HexCase letters = HexCase::kLower) {
  char two[2];
  PutHexByte(two, b, letters);
  out.append(two, 2);
}

// Appends the digits of `bytes` to `out` (one growth of `out`, no other
// allocation).
void AppendHex(std::string& out, std::span<const unsigned char> bytes,
               HexCase letters = HexCase::kLower);
void AppendHex(std::string& out, std::string_view bytes, HexCase letters = HexCase::kLower);

std::string HexEncode(std::span<const unsigned char> bytes, HexCase letters = HexCase::kLower);
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);

// The value of a hexadecimal digit of either case, or -1 for any other
// character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zarq::base::encoding
