// Small text helpers shared by the code base.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::strings {

// The white space of the C locale: blank, tab, line feed, vertical tab,
// form feed, carriage return.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// `text` without the leading and trailing characters that are in `set`.
std::string_view Trim(std::string_view text, std::string_view set = kWhiteSpace);

// All parts of `text` between occurrences of `sep` (one part when it does
// not occur; an empty text gives one empty part).
std::vector<std::string> Split(std::string_view text, std::string_view sep);

// True when `a` and `b` are equal ignoring the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base::strings
