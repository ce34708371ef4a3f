// The digest of the body a signature covers.
//
// Private to the signer's library: its own sources include this, nothing
// else does, and it is not installed.
#pragma once

#include <array>
#include <expected>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/io.h"

namespace zarq::signer::v4 {

// A SHA-256 digest in lower-case hex.
using HexDigest = std::array<char, 64>;

inline std::string_view HexText(const HexDigest& h) { return {h.data(), h.size()}; }

// The SHA-256 of what remains of `body` from its current position, in one
// streaming pass (exactly the remaining length when it is known), the
// position restored afterwards. A body that cannot be rewound is refused
// (a request's per-attempt view seeks exactly when the payload behind it
// does); a read failure, a body that ends before its stated length and a
// failure to seek fail the digest.
std::expected<HexDigest, zarq::base::Error> HashBody(ReadSeeker& body);

}  // namespace zarq::signer::v4
