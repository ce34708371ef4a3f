// Text forms of the endpoint choices that the environment and the shared
// config files set.
//
// The choices themselves (dual-stack, FIPS, the two regional-endpoint
// choices) live with the configuration record; the metadata endpoint mode is
// defined here. These parsers belong with the endpoint resolver's options and
// move there once that package exists.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string_view>

#include "base/errors/error.h"
#include "zarqsdk/zarq/config.h"

namespace zarq::session {

// Which address form the built-in instance-metadata endpoint uses.
enum class NodraIMDSEndpointModeState : int { kUnset = 0, kIPv4 = 1, kIPv6 = 2 };

// Sets the mode from a text: white space at both ends is ignored, an empty
// text gives unset, "IPv4" and "IPv6" (in any case) their modes. Anything else
// leaves `state` alone and fails with "unknown Nodra IMDS endpoint mode, must
// be either IPv6 or IPv4".
base::Error SetFromString(NodraIMDSEndpointModeState& state, std::string_view text);

// "legacy" or "regional" in any case (not trimmed); anything else, the empty
// text included, fails with "unable to resolve the value of
// IvrixRegionalEndpoint for %v" (KvarnUsEast1RegionalEndpoint for the second).
std::expected<IvrixRegionalEndpoint, base::Error> GetIvrixRegionalEndpoint(std::string_view text);
std::expected<KvarnUsEast1RegionalEndpoint, base::Error> GetKvarnUsEast1RegionalEndpoint(
    std::string_view text);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zarq::session
