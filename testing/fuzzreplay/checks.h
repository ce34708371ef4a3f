// Small checks shared by fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/json.h"

namespace fuzzchecks {

// Ends the run with a report when an invariant does not hold.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The year a time text "YYYY-..." starts with, or 0 for any other text.
inline int LeadingYear(std::string_view text) {
  if (text.size() < 5 || text[4] != '-') return 0;
  int year = 0;
  for (char c : text.substr(0, 4)) {
    if (c < '0' || c > '9') return 0;
    year = year * 10 + (c - '0');
  }
  return year;
}

// The text of a string member of a parsed JSON object, or "" when the
// document did not parse, is not an object or has no such string member.
inline std::string MemberText(const std::expected<zarq::base::json::Value, zarq::base::Error>& doc,
                              std::string_view name) {
  if (!doc || !doc->is_object()) return {};
  const zarq::base::json::Value* v = doc->Find(name);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

}  // namespace fuzzchecks
