/*
 * Works on paths as text alone and never asks the file system, so symbolic links are not followed.
 * JoinPath and DirName prepare a text and leave the normalising to CleanPath, which keeps the
 * surviving elements on a stack of views into its input.
 */
#include "baxtrel/utils/osutil/path.h"

#include <vector>

namespace baxtrel::osutil {

std::string CleanPath(std::string_view path, char sep) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == sep;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == sep) ++i;
    size_t j = i;
    while (j < path.size() && path[j] != sep) ++j;
    std::string_view part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be popped by the next one: "a/../../.." pops "a", then keeps two and
      // gives "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems, char sep) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += sep;
    joined.append(e);
  }
  if (joined.empty()) return joined;
  return CleanPath(joined, sep);
}

std::string DirName(std::string_view path, char sep) {
  const size_t slash = path.find_last_of(sep);
  if (slash == std::string_view::npos) return ".";
  // The only separator leads the path, as in "/c"; cleaning the empty text before it would give
  // ".".
  if (slash == 0) return std::string(1, sep);
  return CleanPath(path.substr(0, slash), sep);
}

}  // namespace baxtrel::osutil
