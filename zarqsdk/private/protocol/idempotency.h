// Idempotency tokens: members tagged `idempotencyToken` that the caller left
// unset or empty are sent with a fresh random version-4 UUID (the caller's
// record is not changed).
//
// Thread-safety: reentrant; the random source is safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::protocol {

// True when the member is tagged `idempotencyToken` and is a text that is
// unset or empty.
bool CanSetIdempotencyToken(shape::ConstValue member, const shape::Tags& tags);

// A fresh token from 16 bytes of the secure random source. A failing source
// is an error: no token is made from predictable bytes.
std::expected<std::string, zarq::base::Error> GetIdempotencyToken();

// 16 bytes as an upper-case version-4 UUID: the version bits of byte 6 set
// to 0100, the variant bits of byte 8 to 10, then the groups 8-4-4-4-12.
std::string UUIDVersion4(std::span<const uint8_t, 16> bytes);

}  // namespace zarq::protocol
