// Small text helpers shared by the code base.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarq::base::strings {

// The white space of the C locale: blank, tab, line feed, vertical tab,
// form feed, carriage return.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// `text` without the leading and trailing characters that are in `set`.
std::string_view Trim(std::string_view text, std::string_view set = kWhiteSpace);

// `text` (UTF-8) without the Unicode White_Space characters at its ends
// (the C locale's white space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). A byte that is not part of a valid UTF-8
// sequence is not white space.
std::string_view TrimSpace(std::string_view text);

// All parts of `text` between occurrences of `sep` (one part when it does
// not occur; an empty text gives one empty part).
std::vector<std::string> Split(std::string_view text, std::string_view sep);

// True when `a` and `b` are equal ignoring the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zarq::base::strings
