// Percent-encoding of URL paths as the signer and the REST protocols need it.
//
// EscapePath keeps the unreserved bytes (ASCII letters, digits, "-", ".",
// "_", "~") and, unless `encode_sep` is set, "/"; every other byte becomes
// "%" and two upper-case hexadecimal digits. It works on bytes, so a text
// that is already escaped is escaped again ("%20" becomes "%2520"), which is
// what the canonical URI of a signature wants.
//
// Thread-safety: reentrant.
#pragma once

#include <string>
#include <string_view>

namespace zarq::protocol::escape {

std::string EscapePath(std::string_view path, bool encode_sep);

// Appends the escaped form of `path` to `out` (no allocation when `out`
// already has room).
void AppendEscapedPath(std::string& out, std::string_view path, bool encode_sep);

}  // namespace zarq::protocol::escape
