// The text form of UUIDs: 16 bytes as 32 hexadecimal digits in groups of
// 8, 4, 4, 4 and 12 joined by "-" (36 characters).
//
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zarqsdk/base/encoding/hex.h"

namespace zarq::base::encoding {

// The bytes as they are.
std::string FormatUUID(std::span<const uint8_t, 16> bytes, HexCase letters);

// The bytes as a random (version 4) UUID: the high four bits of byte 6 set
// to 0100 and the high two bits of byte 8 to 10, the other bits as given.
std::string FormatUUIDv4(std::span<const uint8_t, 16> bytes, HexCase letters);

}  // namespace zarq::base::encoding
