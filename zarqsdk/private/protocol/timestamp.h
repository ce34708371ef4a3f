// The timestamp formats of the wire protocols, both ways.
//
//   "rfc822"         Tue, 05 Mar 2024 15:04:05 GMT
//   "iso8601"        2024-03-05T15:04:05.12Z (milliseconds, trailing zeros dropped)
//   "unixTimestamp"  1709651045.12 (seconds as the shortest decimal, no exponent)
//
// Writing converts to UTC and truncates to whole milliseconds. Reading
// accepts the layouts of each format listed in timestamp.cc; a text that
// none reads fails with "unable to parse time string, parse errors:" and a
// line per layout tried. A Unix timestamp reads into the process's local
// zone, with the fraction rounded to milliseconds; one whose whole seconds
// do not fit in 64 bits fails ("value out of range"). Numeric zone offsets
// go up to 23:59 either way.
//
// Default formats of a time member without a `timestampFormat` tag: a REST
// path label or header "rfc822", a query key "iso8601", a JSON body
// "unixTimestamp" (written as a bare number), an XML body or Query form
// "iso8601".
//
// A format name other than the three is a programming error (they come only
// from tags and these defaults): the program stops with "unknown timestamp
// format name, " and the name.
//
// Thread-safety: reentrant.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/shape/time.h"

namespace zarq::protocol {

inline constexpr std::string_view kRFC822TimeFormatName = "rfc822";
inline constexpr std::string_view kISO8601TimeFormatName = "iso8601";
inline constexpr std::string_view kUnixTimeFormatName = "unixTimestamp";

std::string FormatTime(std::string_view format_name, const shape::Time& t);
std::expected<shape::Time, zarq::base::Error> ParseTime(std::string_view format_name,
                                                        std::string_view text);

}  // namespace zarq::protocol
