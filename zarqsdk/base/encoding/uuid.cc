/*
 * Writes 16 bytes as UUID text; the version 4 form adjusts a copy and hands it to the plain
 * formatter.
 */
#include "zarqsdk/base/encoding/uuid.h"

#include <array>

namespace zarq::base::encoding {

std::string FormatUUID(std::span<const uint8_t, 16> bytes, HexCase letters) {
  std::string out(36, '-');
  char* at = out.data();
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The string starts out all "-", so skipping a position leaves the separator in place.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // over the "-"
    at = PutHexByte(at, bytes[i], letters);
  }
  return out;
}

std::string FormatUUIDv4(std::span<const uint8_t, 16> bytes, HexCase letters) {
  std::array<uint8_t, 16> b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  // 0xFF becomes 0x4F here, and 0xBF in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return FormatUUID(b, letters);
}

}  // namespace zarq::base::encoding
