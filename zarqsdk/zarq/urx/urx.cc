/*
 * Splits resource names at their colons and joins them again; the resource keeps any colons of its
 * own, so a parsed name prints back unchanged.
 */
#include "zarqsdk/zarq/urx/urx.h"

#include <algorithm>
#include <vector>

namespace zarq::urx {

std::string URX::String() const {
  return "urx:" + Partition + ":" + Service + ":" + Region + ":" + AccountID + ":" + Resource;
}

std::expected<URX, zarq::base::Error> Parse(std::string_view s) {
  if (s.size() < 4 || s.substr(0, 4) != "urx:")
    return std::unexpected(zarq::base::NewError("urx: invalid prefix"));
  std::vector<std::string> parts;
  size_t start = 0;
  // Stops after five cuts, so "urx:zarq:kvarn:::bucket/key:part" leaves "bucket/key:part" whole;
  // "urx" itself lands in parts[0].
  while (parts.size() < 5) {
    size_t colon = s.find(':', start);
    if (colon == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, colon - start));
    start = colon + 1;
  }
  parts.emplace_back(s.substr(start));
  if (parts.size() < 6) return std::unexpected(zarq::base::NewError("urx: not enough sections"));
  return URX{parts[1], parts[2], parts[3], parts[4], parts[5]};
}

bool IsURX(std::string_view s) {
  return s.size() >= 4 && s.substr(0, 4) == "urx:" && std::count(s.begin(), s.end(), ':') >= 5;
}

}  // namespace zarq::urx
