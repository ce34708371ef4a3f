/*
 * Turns a raw query into sorted, decoded pairs and writes them back escaped, with secret values
 * replaced when a mask is given. Parse fills the list and Encode writes it in the order it holds.
 * QueryIsCanonical tells from the raw text alone whether that round trip would change anything,
 * while MaskRawQuery masks encoded text without building a list. Both masking paths ask
 * DebugMask::QueryKey.
 */
#include "zarqsdk/zarq/signer/v4/detail/query.h"

#include <array>
#include <span>

#include "zarqsdk/base/encoding/percent.h"
#include "zarqsdk/zarq/http/sensitive.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::signer::v4 {
namespace {

// Decodes a query component; a "%" that does not start a valid escape is
// kept as it stands, so that no text of the caller's URL is lost.
void AppendQueryUnescaped(std::string& out, std::string_view s) {
  zarq::base::encoding::AppendFormUnescaped(out, s);
}

// Appends `s` percent-encoded as a query component: unreserved bytes stay,
// a blank becomes `space`, every other byte "%XX".
void AppendQueryEscaped(std::string& out, std::string_view s, std::string_view space) {
  zarq::base::encoding::AppendPercentEscaped(out, s, zarq::base::encoding::kUnreserved, space);
}

}  // namespace

bool DebugMask::RecordHeader(std::string_view name) const {
  if (!record) return false;
  for (const shape::Member& m : std::span<const shape::Member>(record->members)) {
    const bool header = m.location == shape::Location::kHeader;
    if (!m.Has(shape::kSensitive) || !(header || m.location == shape::Location::kHeaders)) continue;
    // A kHeader member matches by its whole wire name; a kHeaders member is a map, so its wire
    // name serves as a prefix.
    if (http::SensitiveHeader{.name = m.wire_name, .prefix = !header}.Matches(name)) return true;
  }
  return false;
}

bool DebugMask::Header(std::string_view name) const {
  return http::IsMaskedHeader(name) || RecordHeader(name);
}

bool DebugMask::QueryKey(std::string_view key) const {
  if (key == kSignatureKey || Header(key)) return true;
  if (!record) return false;
  for (const shape::Member& m : std::span<const shape::Member>(record->members)) {
    if (m.Has(shape::kSensitive) && m.location == shape::Location::kQueryString &&
        m.wire_name == key)
      return true;
  }
  return false;
}

// Empty parts are skipped, so "a=1&&b=2" gives two pairs. Splitting comes before decoding, so an
// escaped "&" or "=" stays text of its key or value.
void QueryList::Parse(std::string_view raw) {
  clear();
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    Pair& p = Append();
    AppendQueryUnescaped(p.first, part.substr(0, eq));
    // Only the first "=" splits: "a=b=c" has the value "b=c". A part without one keeps an empty
    // value, and Encode then writes "a" as "a=".
    if (eq != std::string_view::npos) AppendQueryUnescaped(p.second, part.substr(eq + 1));
  }
  // Pairs compare by key, then value. The binary search in Lower relies on the key order.
  std::sort(begin(), end());
}

void QueryList::Encode(std::string& out, std::string_view space, const DebugMask* mask,
                       size_t spare) const {
  size_t plain = 0;
  // The 2 is for "=" and "&". The extra quarter is an estimate for escapes; a text that needs more
  // just makes the string grow.
  for (auto it = begin(); it != end(); ++it) plain += it->first.size() + it->second.size() + 2;
  out.reserve(out.size() + plain + plain / 4 + spare);
  for (auto it = begin(); it != end(); ++it) {
    if (it != begin()) out.push_back('&');
    AppendQueryEscaped(out, it->first, space);
    out.push_back('=');
    if (mask && mask->QueryKey(it->first)) {
      out.append(kMasked);
    } else {
      AppendQueryEscaped(out, it->second, space);
    }
  }
}

// Keys are compared as written, and parts that are empty or lack "=" are copied unchanged, so the
// text keeps its shape.
std::string MaskRawQuery(std::string_view raw, const DebugMask& mask) {
  std::string out;
  while (true) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && mask.QueryKey(part.substr(0, eq))) {
      out.append(part.substr(0, eq + 1)).append(kMasked);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    raw.remove_prefix(amp + 1);
  }
  return out;
}

bool QueryIsCanonical(std::string_view raw) {
  // What each byte is to the query: an unreserved byte, "=", "&" or another.
  enum : unsigned char { kOther, kPlain, kEquals, kAmpersand };
  // The separators are set after the loop so that their classes override whatever the unreserved
  // table gave them.
  static constexpr auto kClass = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
      table[c] = zarq::base::encoding::kUnreserved[c] ? kPlain : kOther;
    }
    table['='] = kEquals;
    table['&'] = kAmpersand;
    return table;
  }();
  if (raw.empty()) return true;
  std::string_view prev_key, prev_value;
  const size_t n = raw.size();
  size_t start = 0, eq = std::string_view::npos;
  for (size_t i = 0;; ++i) {
    while (i < n && kClass[static_cast<unsigned char>(raw[i])] == kPlain) ++i;
    // The end of the text counts as "&", so the last pair is checked like the others. In "a=1&"
    // the final round finds no "=" and returns false.
    const unsigned char c = i < n ? kClass[static_cast<unsigned char>(raw[i])] : +kAmpersand;
    if (c == kOther) return false;
    if (c == kEquals) {
      // A second "=" is text of the value, which is not canonical.
      if (eq != std::string_view::npos) return false;
      eq = i;
      continue;
    }
    // An empty pair (a trailing "&" too) is dropped by encoding.
    if (eq == std::string_view::npos) return false;
    const std::string_view key = raw.substr(start, eq - start);
    const std::string_view value = raw.substr(eq + 1, i - eq - 1);
    // The first pair has no predecessor. Equal neighbours pass, but "b=1&a=2" fails because "a"
    // sorts before "b". Comparing raw text is enough, as unreserved bytes decode to themselves.
    if (start != 0 && (key < prev_key || (key == prev_key && value < prev_value))) return false;
    if (i >= n) return true;
    prev_key = key;
    prev_value = value;
    start = i + 1;
    eq = std::string_view::npos;
  }
}

}  // namespace zarq::signer::v4
