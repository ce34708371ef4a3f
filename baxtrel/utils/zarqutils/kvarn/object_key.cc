/*
 * Builds object-store keys by joining the non-empty elements with "/" and cleaning the join in one
 * pass over a stack of views. ObjectKey does this twice, first for the parts and then for the
 * prefix with the cleaned tail, so a ".." left at the front of the tail still removes the prefix's
 * last element: "runs/x" with {"..", "a"} gives "runs/a".
 */
#include "baxtrel/utils/zarqutils/kvarn/object_key.h"

#include <algorithm>
#include <vector>

namespace baxtrel::zarqutils::kvarn {
namespace {

// The non-empty elements joined with "/", cleaned; "" when all are empty,
// "." when the join cleans to nothing.
std::string JoinSlashed(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return joined;
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> kept;  // views into `joined`
  for (std::string_view rest = joined; !rest.empty();) {
    const size_t slash = std::min(rest.find('/'), rest.size());
    const std::string_view elem = rest.substr(0, slash);
    // The last element has no "/" after it, so slash + 1 would run past the end without the clamp.
    rest.remove_prefix(std::min(slash + 1, rest.size()));
    if (elem == "..") {
      // A kept ".." is not a name to remove, so "../../a" stays whole.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
      }
    } else if (!elem.empty() && elem != ".") {
      kept.push_back(elem);
    }
  }
  std::string key(rooted ? "/" : "");
  for (size_t i = 0; i < kept.size(); ++i) key.append(i == 0 ? "" : "/").append(kept[i]);
  return key.empty() ? "." : key;
}

}  // namespace

std::string ObjectKey(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  const std::string tail = JoinSlashed(parts);
  return prefix.empty() ? tail : JoinSlashed({prefix, tail});
}

}  // namespace baxtrel::zarqutils::kvarn
