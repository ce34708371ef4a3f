// Small checks shared by fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/binding.h"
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

// How a reader matches a member's key: exactly, or as the record binding
// also does, ignoring the case of ASCII letters.
enum class Keys { kExact, kIgnoringCase };

// The text of a string member of a parsed JSON object: of the last member
// whose key matches `name` as `keys` says, which is the one a reader
// keeps. "" when the document did not parse, is not an object, or that
// member is missing or no string.
inline std::string MemberText(const std::expected<zarq::base::json::Value, zarq::base::Error>& doc,
                              std::string_view name, Keys keys = Keys::kExact) {
  if (!doc || !doc->is_object()) return {};
  const zarq::base::json::Value* v = nullptr;
  for (const zarq::base::json::Member& m : doc->members()) {
    if (keys == Keys::kExact ? m.key == name : zarq::base::json::KeyEqualFold(m.key, name)) {
      v = &m.value;
    }
  }
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

}  // namespace fuzzchecks
