/*
 * Builds one Windows command line from an argument vector, holding back each run of backslashes
 * until the next character decides how many to write.
 */
#include "baxtrel/utils/executil/quoting.h"

namespace baxtrel::executil {

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // In `a\"b` one backslash precedes the quote: 1 * 2 + 1 = 3 are written, then the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    out += QuoteWindowsArg(argv[i]);
  }
  return out;
}

}  // namespace baxtrel::executil
