/*
 * Text helpers that work on bytes. The trimming functions return views into the caller's text and
 * copy nothing, so a result lives only as long as that text; Split returns strings of its own.
 * TrimSpace peels one character at a time off either end, with a forward matcher that the backward
 * one reuses.
 */
#include "zarqsdk/base/strings/strings.h"

namespace zarq::base::strings {

std::string_view Trim(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(set);
  // For "  a b \r\n" first is 2 and last is 4, which gives 3 characters.
  return text.substr(first, last - first + 1);
}

namespace {

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the White_Space character that `s` starts with, or 0.
size_t SpaceAtFront(std::string_view s) {
  // Plain char may be signed, and a negative value would never equal 0xC2.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (IsAsciiSpace(b(0))) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  // The forms below read b(2), so shorter texts must leave here.
  if (s.size() < 3) return 0;
  const unsigned char c0 = b(0), c1 = b(1), c2 = b(2);
  if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the White_Space character that `s` ends with, or 0.
size_t SpaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(static_cast<unsigned char>(s.back()))) return 1;
  // The tail must be one whole character: after "a", E3 80 80 fails as two bytes (80 80) and
  // matches as three.
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (s.size() >= n && SpaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = SpaceAtFront(text)) text.remove_prefix(n);
  while (size_t n = SpaceAtBack(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    // After a separator at the end, start equals the size and the next round adds an empty last
    // part.
    start = at + sep.size();
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace zarq::base::strings
