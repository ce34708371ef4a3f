// The process's cryptographically secure random source (OpenSSL's), and the
// random (version 4) UUIDs made from it.
//
// A failing source is an error, never a silent fall-back: nothing is made
// from predictable bytes.
//
// Thread-safety: reentrant; the source is safe for concurrent use.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/errors/error.h"

namespace zarq::crypto {

// Fills `out` from the secure random source: "crypto/rand: failed to read
// random data" when the source fails.
zarq::base::Error RandomBytes(std::span<unsigned char> out);

// A new random UUID in text form (zarq::base::encoding::FormatUUIDv4), or
// the error of RandomBytes.
std::expected<std::string, zarq::base::Error> NewUUIDv4(zarq::base::encoding::HexCase letters);

}  // namespace zarq::crypto
