// Small checks shared by fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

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

}  // namespace fuzzchecks
