// Lexical path joining and cleaning.
//
// File-system access uses native paths joined with "/"; texts that are data
// of the Windows side (entry names, paths inside records) use "\". Both
// follow the same rules: empty elements are skipped, runs of separators
// become one, "." elements are dropped and ".." removes the element before
// it (at the root it is dropped, in a relative path with nothing left before
// it, it stays). An empty result is ".", except that joining only empty
// elements gives "".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace baxtrel::osutil {

inline constexpr char kSeparator = '/';
inline constexpr char kWindowsSeparator = '\\';

std::string CleanPath(std::string_view path, char sep = kSeparator);
std::string JoinPath(std::initializer_list<std::string_view> elems, char sep = kSeparator);
// The folder part of a path ("." when it has none), cleaned.
std::string DirName(std::string_view path, char sep = kSeparator);

}  // namespace baxtrel::osutil
