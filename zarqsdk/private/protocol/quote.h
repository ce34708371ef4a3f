// The quoting rule of header list items and of JSON documents in mode
// EscapeQuoted: a double-quoted text with backslash escapes (\" \\ \a \b \f
// \n \r \t \v, \xhh for other control bytes, DEL and bytes of invalid
// UTF-8, \uhhhh or \Uhhhhhhhh for other non-printable characters), printable
// characters, non-ASCII ones included, unchanged. Unquote undoes it.
//
// Thread-safety: reentrant.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"

namespace zarq::protocol {

std::string Quote(std::string_view text);
// The text inside a quoted text; an error for text that is not one.
std::expected<std::string, zarq::base::Error> Unquote(std::string_view quoted);

}  // namespace zarq::protocol
