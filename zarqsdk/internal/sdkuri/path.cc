/*
 * Paths are cleaned as text, without asking a file system, by pushing and popping elements on a
 * stack. PathJoin glues its parts, passes them through CleanPath and puts back the trailing slash
 * lost there.
 */
#include "zarqsdk/internal/sdkuri/path.h"

namespace zarq::internal::sdkuri {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> out;
  size_t i = 0;
  // With <=, a path ending in "/" yields one last empty element, which is skipped.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    std::string elem = path.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // "a/../b" gives "b"; with nothing to remove, "../x" keeps its ".." but "/../x" becomes
      // "/x".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
    } else {
      out.push_back(elem);
    }
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  std::string joined = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined += '/';
    joined += out[k];
  }
  return joined.empty() ? "." : joined;
}

std::string PathJoin(const std::vector<std::string>& parts) {
  if (parts.empty()) return "";
  bool trailing = !parts.back().empty() && parts.back().back() == '/';
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  std::string out = CleanPath(joined);
  // The root already ends in its slash.
  if (trailing && out != "/") out += '/';
  return out;
}

}  // namespace zarq::internal::sdkuri
