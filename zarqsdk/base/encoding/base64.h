// Standard base64 (RFC 4648, with padding).
//
// Thread-safety: reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarq::base::encoding {

std::string Base64Encode(std::string_view data);
// Appends the encoding of `data` to `out` (no intermediate copy).
void Base64EncodeTo(std::string& out, std::string_view data);
// The decoded bytes, or nothing for text that is not padded standard base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace zarq::base::encoding
