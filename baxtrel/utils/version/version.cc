/*
 * Decides which of two version texts is older. Parse strips the decorations from a text and splits
 * it into numeric parts and pre-release identifiers; OlderVersionString parses both texts,
 * compares the parts, and turns to ComparePre only when they tie. Splitting keeps empty pieces so
 * that the character checks can reject stray dots. Nothing is kept between calls.
 */
#include "baxtrel/utils/version/version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace baxtrel::version {
namespace {

// The identifiers in pre are views into the text given to Parse, so a Parsed must not outlive that
// text. An empty pre marks a release.
struct Parsed {
  std::vector<uint64_t> parts;
  std::vector<std::string_view> pre;  // dot-separated pre-release identifiers
};

// The empty check is needed because all_of is true for an empty range, which would let "5..1"
// through.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IdentChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Gives one piece more than there are separators: "5." becomes "5" and "", and an empty text
// becomes one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::expected<Parsed, zarq::base::Error> Parse(std::string_view text) {
  // Reports the text as the caller gave it, including a leading v, not the shortened s.
  auto malformed = [&] {
    return std::unexpected(zarq::base::Errorf("Malformed version: %s", text));
  };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // The build suffix is cut before the dash is sought, because it may contain dashes itself: in
  // "1.0+b-1" the dash would otherwise start a pre-release. Its identifiers are checked and then
  // dropped.
  if (const size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : Split(s.substr(plus + 1), '.')) {
      if (!IdentChars(id)) return malformed();
    }
    s = s.substr(0, plus);
  }
  Parsed out;
  // Splits at the first dash, so later ones stay inside identifiers: "1.0-a-b" has the single
  // identifier "a-b".
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
    out.pre = Split(s.substr(dash + 1), '.');
    for (std::string_view id : out.pre) {
      if (!IdentChars(id)) return malformed();
    }
    s = s.substr(0, dash);
  }
  for (std::string_view part : Split(s, '.')) {
    if (!AllDigits(part)) return malformed();
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The part is known to be digits, so the remaining failure is a number too large for 64 bits.
    if (ec != std::errc()) return malformed();
    out.parts.push_back(v);
  }
  return out;
}

// <0, 0, >0 for pre-release identifier lists; an empty list is a release.
int ComparePre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = AllDigits(a[i]), nb = AllDigits(b[i]);
    if (na && nb) {
      // Compare numerically without overflow: longer (without leading zeros) is bigger.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      // With equal lengths and no leading zeros, text order is numeric order. Equal values such as
      // "01" and "1" move on to the next pair.
      if (x != y) return x < y ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers sort first
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  // The shared identifiers tie, so the longer list is the newer one: alpha comes before alpha.1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string GetSchemaVersion() { return std::string(kSchemaVersion); }

std::expected<bool, zarq::base::Error> OlderVersionString(std::string_view a, std::string_view b) {
  auto va = Parse(a);
  if (!va) return std::unexpected(va.error());
  auto vb = Parse(b);
  if (!vb) return std::unexpected(vb.error());
  const size_t n = std::max(va->parts.size(), vb->parts.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < va->parts.size() ? va->parts[i] : 0;
    const uint64_t y = i < vb->parts.size() ? vb->parts[i] : 0;
    // The first differing part decides: for "5.9" and "5.10", 5 ties and 9 < 10 gives true.
    if (x != y) return x < y;
  }
  return ComparePre(va->pre, vb->pre) < 0;
}

}  // namespace baxtrel::version
