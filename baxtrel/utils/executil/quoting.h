// The Windows command-line quoting rule.
//
// Windows passes a child its arguments as one command line; the child's C
// runtime splits it again. An argument that is empty or holds blanks, tabs
// or double quotes is enclosed in double quotes; inside, each double quote
// is preceded by a backslash, and backslashes that come right before a
// double quote (an embedded one, or the closing one) are doubled. Any other
// argument, and backslashes elsewhere, are written unchanged.
//
// POSIX children receive an argument vector, so this is used only where a
// Windows command line is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace baxtrel::executil {

std::string QuoteWindowsArg(std::string_view arg);

// The arguments, each quoted, separated by single blanks.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace baxtrel::executil
