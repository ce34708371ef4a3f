#include "zarqsdk/zarq/signer/v4/v4.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/encoding/percent.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/base/strings/blocks.h"
#include "zarqsdk/base/strings/strings.h"
#include "zarqsdk/private/protocol/escape/escape.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/crypto/digest.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/shape/shape.h"
#include "zarqsdk/zarq/signer/v4/keycache.h"
#include "zarqsdk/zarq/signer/v4/rules.h"

namespace zarq::signer::v4 {
namespace {

using namespace std::string_view_literals;

// Header names as the header table stores them (canonical), so that the table
// is searched without canonicalising the key on every call.
constexpr std::string_view kAuthorizationName = "Authorization";
constexpr std::string_view kContentSha256Name = "X-Qvo-Content-Sha256";
constexpr std::string_view kSecurityTokenName = "X-Qvo-Security-Token";
constexpr std::string_view kDateName = "X-Qvo-Date";
constexpr std::string_view kHostName = "Host";

constexpr std::string_view kScopeTerminator = "zarq4_request";
constexpr std::string_view kMasked = "<masked>";
constexpr std::string_view kSignatureKey = "X-Qvo-Signature";
constexpr std::string_view kSecurityTokenKey = "X-Qvo-Security-Token";

// The seven query keys of a presigned URL.
constexpr std::array<std::string_view, 7> kPresignKeys = {
    "X-Qvo-Algorithm", kSignatureKey,      kSecurityTokenKey,     "X-Qvo-Date",
    "X-Qvo-Expires",   "X-Qvo-Credential", "X-Qvo-SignedHeaders",
};

constexpr std::string_view kLogFormat =
    "DEBUG: Request Signature:\n---[ CANONICAL STRING  ]-----------------------------\n%s\n"
    "---[ STRING TO SIGN ]--------------------------------\n%s%s\n"
    "-----------------------------------------------------";
constexpr std::string_view kSignedURLFormat =
    "\n---[ SIGNED URL ]------------------------------------\n%s";

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A query key whose value must not appear in debug text.
bool IsSecretQueryKey(std::string_view key) {
  return key == kSignatureKey || http::IsSecretHeader(http::CanonicalHeaderKey(key));
}

// What the debug text masks: the fixed list of secret headers and query
// keys, and the header and query members that the record the request was
// made from marks sensitive (the request dumps mask the same).
struct DebugMask {
  const shape::RecordDesc* record = nullptr;

  // A member of `record` marked sensitive that travels in header `name`
  // (compared without regard to case), or in a header of a prefix map.
  bool SensitiveHeader(std::string_view name) const {
    if (!record) return false;
    for (const shape::Member& m : std::span<const shape::Member>(record->members)) {
      if (!m.Has(shape::kSensitive)) continue;
      if (m.location == shape::Location::kHeader &&
          zarq::base::strings::EqualFold(m.wire_name, name))
        return true;
      if (m.location == shape::Location::kHeaders && name.size() >= m.wire_name.size() &&
          zarq::base::strings::EqualFold(m.wire_name, name.substr(0, m.wire_name.size())))
        return true;
    }
    return false;
  }
  bool Header(std::string_view name) const {
    return http::IsSecretHeader(http::CanonicalHeaderKey(name)) || SensitiveHeader(name);
  }
  // A presign hoists headers into the query, so a sensitive header's name is
  // a sensitive query key too.
  bool QueryKey(std::string_view key) const {
    if (IsSecretQueryKey(key) || SensitiveHeader(key)) return true;
    if (!record) return false;
    for (const shape::Member& m : std::span<const shape::Member>(record->members)) {
      if (m.Has(shape::kSensitive) && m.location == shape::Location::kQueryString &&
          m.wire_name == key)
        return true;
    }
    return false;
  }
};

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

// The query of the request being signed: decoded (key, value) pairs kept in
// byte order of their keys. The values of one key keep their list order:
// byte order for the values parsed from the URL (Parse sorts them), the
// order given for the values a signing step sets (a hoisted header's, in
// the order they were added to the header). Pairs that leave the list stay
// behind its end with their texts' room, so that the signings of a thread
// stop allocating.
class QueryList {
 public:
  using Pair = std::pair<std::string, std::string>;
  using Iter = std::vector<Pair>::iterator;
  using ConstIter = std::vector<Pair>::const_iterator;

  // Parses a raw query, the values of each key sorted into byte order. Every
  // pair is kept: a ";" or a "%" that starts no escape is text of the key or
  // value, never a reason to drop the pair.
  void Parse(std::string_view raw) {
    clear();
    while (!raw.empty()) {
      size_t amp = raw.find('&');
      std::string_view part = raw.substr(0, amp);
      raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      Pair& p = Append();
      AppendQueryUnescaped(p.first, part.substr(0, eq));
      if (eq != std::string_view::npos) AppendQueryUnescaped(p.second, part.substr(eq + 1));
    }
    std::sort(begin(), end());
  }

  // The first value of `key`, or null.
  const std::string* First(std::string_view key) const {
    auto it = Lower(key);
    return it != end() && it->first == key ? &it->second : nullptr;
  }

  void Del(std::string_view key) { Replace(key, 0); }

  void Set(std::string_view key, std::string_view value) { SetEmpty(key).assign(value); }

  // Makes `key` have one empty value and returns it, to be written in place.
  std::string& SetEmpty(std::string_view key) {
    auto at = Replace(key, 1);
    at->first.assign(key);
    at->second.clear();
    return at->second;
  }

  // Makes `values`, in their order, the values of `key`.
  void SetAll(std::string_view key, const std::vector<std::string>& values) {
    auto at = Replace(key, values.size());
    for (const auto& v : values) {
      at->first.assign(key);
      at->second.assign(v);
      ++at;
    }
  }

  // "k=v&k=w&...", keys and values escaped; a blank as `space`. With `mask`
  // secret values are masked. `spare` is room kept for what the caller
  // appends afterwards.
  void Encode(std::string& out, std::string_view space, const DebugMask* mask = nullptr,
              size_t spare = 0) const {
    size_t plain = 0;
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

  // Empties the list; the values are wiped (they may hold a security token).
  void clear() {
    for (auto it = begin(); it != end(); ++it) {
      crypto::Wipe(it->second.data(), it->second.size());
      it->first.clear();
      it->second.clear();
    }
    size_ = 0;
  }

 private:
  Iter begin() { return pairs_.begin(); }
  Iter end() { return pairs_.begin() + static_cast<std::ptrdiff_t>(size_); }
  ConstIter begin() const { return pairs_.begin(); }
  ConstIter end() const { return pairs_.begin() + static_cast<std::ptrdiff_t>(size_); }

  ConstIter Lower(std::string_view key) const {
    return std::lower_bound(begin(), end(), key,
                            [](const Pair& p, std::string_view k) { return p.first < k; });
  }

  // A pair at the end of the list, empty, reusing a spare one when there is.
  Pair& Append() {
    if (size_ == pairs_.size()) pairs_.emplace_back();
    Pair& p = pairs_[size_++];
    p.first.clear();
    p.second.clear();
    return p;
  }

  // Makes the values of `key` exactly `n` pairs in its place and returns the
  // first of them (their texts are to be assigned).
  Iter Replace(std::string_view key, size_t n) {
    const size_t lo = static_cast<size_t>(Lower(key) - begin());
    size_t have = 0;
    while (lo + have < size_ && pairs_[lo + have].first == key) ++have;
    if (have > n) {
      // The extra pairs move behind the end.
      std::rotate(begin() + static_cast<std::ptrdiff_t>(lo + n),
                  begin() + static_cast<std::ptrdiff_t>(lo + have), end());
      size_ -= have - n;
    } else if (have < n) {
      const size_t add = n - have;
      for (size_t i = 0; i < add; ++i) Append();
      // The new pairs move from the end into place.
      std::rotate(begin() + static_cast<std::ptrdiff_t>(lo + have),
                  end() - static_cast<std::ptrdiff_t>(add), end());
    }
    return begin() + static_cast<std::ptrdiff_t>(lo);
  }

  std::vector<Pair> pairs_;
  size_t size_ = 0;
};

// Masks the values of secret keys in an encoded query ("k=v&...").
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

// True when `raw` is already the canonical query of its own pairs: every
// pair "key=value" of unreserved bytes only, in byte order of key and then
// value. Parsing and encoding it again would give the same text.
bool QueryIsCanonical(std::string_view raw) {
  // What each byte is to the query: an unreserved byte, "=", "&" or another.
  enum : unsigned char { kOther, kPlain, kEquals, kAmpersand };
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
    if (start != 0 && (key < prev_key || (key == prev_key && value < prev_value))) return false;
    if (i >= n) return true;
    prev_key = key;
    prev_value = value;
    start = i + 1;
    eq = std::string_view::npos;
  }
}

// Makes `s` the text `v` (which is not a part of `s`), in its room when it
// has enough: inline, where assign goes through the library's general case.
void AssignText(std::string& s, std::string_view v) {
  s.resize_and_overwrite(v.size(), [v](char* text, size_t) {
    std::memcpy(text, v.data(), v.size());
    return v.size();
  });
}

// The entries of the request's header table that the signing reads or
// writes, found in one pass that also checks every entry as the transport
// would, except the values a header signing replaces whole before anything
// is sent (the Authorization and X-Qvo-Date of an earlier signing). Entries
// added later (std::map keeps its iterators) are found through the same
// iterators.
struct KnownHeaders {
  using Map = http::Header::Map;

  // `k` is the name `name` (a constant, so that the comparison is inlined).
  static bool Is(std::string_view k, std::string_view name) {
    return k.size() == name.size() && std::memcmp(k.data(), name.data(), name.size()) == 0;
  }

  Map* map = nullptr;
  Map::iterator authorization, content_sha256, security_token, date;
  bool sendable = true;  // every name a token, every value free of control bytes

  void Find(Map& m, bool header_signing) {
    map = &m;
    authorization = content_sha256 = security_token = date = m.end();
    sendable = true;
    for (auto it = m.begin(); it != m.end(); ++it) {
      const std::string_view k = it->first;
      // The names of the signing are sound names.
      bool known = true;
      if (Is(k, kAuthorizationName)) {
        authorization = it;
      } else if (Is(k, kContentSha256Name)) {
        content_sha256 = it;
      } else if (Is(k, kSecurityTokenName)) {
        security_token = it;
      } else if (Is(k, kDateName)) {
        date = it;
      } else {
        known = IsIgnoredHeader(k) || Is(k, kHostName);
      }
      if (!sendable) continue;
      sendable = known || http::ValidHeaderFieldName(k);
      if (header_signing && (it == authorization || it == date)) continue;
      for (const auto& v : it->second) sendable = sendable && http::ValidHeaderFieldValue(v);
    }
  }

  // The first value of an entry, or "".
  std::string_view Value(Map::iterator it) const {
    return it == map->end() || it->second.empty() ? std::string_view() : it->second.front();
  }

  // The one value of an entry, made when missing, to be written in place
  // (its old text is overwritten, reusing its room).
  std::string& Slot(Map::iterator& it, std::string_view canonical) {
    if (it == map->end()) it = map->try_emplace(std::string(canonical)).first;
    if (it->second.size() != 1) it->second.resize(1);
    return it->second.front();
  }

  void Set(Map::iterator& it, std::string_view canonical, std::string_view value) {
    AssignText(Slot(it, canonical), value);
  }
};

// Copies `s` to `at` and notes in `spaced` whether it holds a space, in one
// pass over its bytes: sixteen at a time (the compiler's vector types), the
// last sixteen again from the end; a text shorter than that byte by byte.
// Returns the position after the copy.
char* PutNotingSpaces(char* at, std::string_view s, bool& spaced) {
  using Bytes = char __attribute__((vector_size(16)));
  const char* from = s.data();
  const size_t n = s.size();
  if (n < sizeof(Bytes)) {
    for (size_t i = 0; i < n; ++i) {
      at[i] = from[i];
      spaced = spaced || from[i] == ' ';
    }
    return at + n;
  }
  Bytes seen{};
  const auto copy = [&](size_t i) {
    Bytes v;
    std::memcpy(&v, from + i, sizeof v);
    std::memcpy(at + i, &v, sizeof v);
    seen |= v == ' ';
  };
  for (size_t i = 0; i + sizeof(Bytes) <= n; i += sizeof(Bytes)) copy(i);
  if (n % sizeof(Bytes) != 0) copy(n - sizeof(Bytes));
  uint64_t halves[2];
  std::memcpy(halves, &seen, sizeof halves);
  spaced = spaced || (halves[0] | halves[1]) != 0;
  return at + n;
}

// Strips the spaces at both ends of [from, end) and folds every run of
// spaces inside it to one (only the space character counts), in place;
// returns the new end. The caller knows that the text holds a space.
char* StripExcessSpaces(char* from, char* end) {
  char* read = from;
  while (read < end && *read == ' ') ++read;
  while (end > read && end[-1] == ' ') --end;
  char* write = from;
  bool after_space = false;
  for (; read < end; ++read) {
    char c = *read;
    if (c == ' ' && after_space) continue;
    after_space = c == ' ';
    *write++ = c;
  }
  return write;
}

// A header value without the white space at its ends. Most values begin and
// end with a printable ASCII byte and are taken as they stand.
std::string_view TrimValue(std::string_view v) {
  auto plain = [](char c) { return c > ' ' && c < 0x7f; };
  if (!v.empty() && plain(v.front()) && plain(v.back())) return v;
  return zarq::base::strings::TrimSpace(v);
}

// Whether `a` comes after `b` in byte order, compared in place eight bytes
// at a time (read big-end first, so that a word compares as its bytes do).
bool ComesAfter(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    if (x != y) return __builtin_bswap64(x) > __builtin_bswap64(y);
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) > static_cast<unsigned char>(b[i]);
  }
  return a.size() > b.size();
}

// Copies `s` to `at`; returns the position after it.
char* Put(char* at, std::string_view s) {
  std::memcpy(at, s.data(), s.size());
  return at + s.size();
}

// Copies `s` to `put` with its ASCII letters made small; returns the
// position after it.
char* PutLowerASCII(char* put, std::string_view s) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  };
  // Eight bytes at a time, the last eight again from the end (lowering is
  // the same the second time): in each byte the high bit is set where its
  // low seven bits are at least "A" and not above "Z" and the byte is ASCII,
  // and moved to 0x20, the bit that makes the letter small.
  const size_t n = s.size();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) put[i] = lower(s[i]);
    return put + n;
  }
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const auto lower_word = [&](size_t i) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    const uint64_t low7 = w & 0x7f * kOnes;
    const uint64_t from_a = low7 + (0x80 - 'A') * kOnes;
    const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kOnes;
    w |= (from_a & ~past_z & ~w & 0x80 * kOnes) >> 2;
    std::memcpy(put + i, &w, sizeof w);
  };
  for (size_t i = 0; i + 8 <= n; i += 8) lower_word(i);
  if (n % 8 != 0) lower_word(n - 8);
  return put + n;
}

// A digest as a piece of AppendAll: its lower-case hex digits.
struct HexOf {
  const Digest& digest;
};

// A piece of AppendAll: a text, one character (written without a call) or
// the digits of a digest.
inline size_t PieceSize(char) { return 1; }
inline size_t PieceSize(std::string_view s) { return s.size(); }
inline size_t PieceSize(HexOf h) { return 2 * h.digest.size(); }
inline char* PutPiece(char* at, char c) {
  *at = c;
  return at + 1;
}
inline char* PutPiece(char* at, std::string_view s) {
  std::memcpy(at, s.data(), s.size());
  return at + s.size();
}
inline char* PutPiece(char* at, HexOf h) {
  return zarq::base::encoding::PutHexDigits(at, h.digest);
}

// Appends the pieces (texts, characters and digests) to `out` with one
// growth, written in place, and keeps room for `spare` bytes more after
// them, so that appending those moves nothing.
template <class... Pieces>
void AppendAllWithSpare(std::string& out, size_t spare, const Pieces&... pieces) {
  const size_t add = (PieceSize(pieces) + ...);
  const size_t at = out.size();
  out.resize_and_overwrite(at + add + spare, [&](char* text, size_t) {
    char* put = text + at;
    ((put = PutPiece(put, pieces)), ...);
    return at + add;
  });
}

template <class... Pieces>
void AppendAll(std::string& out, const Pieces&... pieces) {
  AppendAllWithSpare(out, 0, pieces...);
}

// True when every byte of `s` is unreserved (a letter, a digit, "-", ".",
// "_" or "~") or "/", so that escaping a path leaves it as it is: sixteen
// bytes at a time (the compiler's vector types), the last sixteen again from
// the end; a text shorter than that byte by byte.
bool IsUnreservedOrSlash(std::string_view s) {
  if (s.size() < sizeof(zarq::base::strings::Block16)) {
    return std::all_of(s.begin(), s.end(), [](char c) {
      return c == '/' || zarq::base::encoding::kUnreserved[static_cast<unsigned char>(c)];
    });
  }
  return zarq::base::strings::EveryBlock16(s, [](zarq::base::strings::Block16 v) {
    const zarq::base::strings::Block16 lower = v | 0x20;
    return zarq::base::strings::AllLanesSet(((lower >= 'a') & (lower <= 'z')) |
                                            ((v >= '0') & (v <= '9')) | ((v >= '-') & (v <= '/')) |
                                            (v == '_') | (v == '~'));
  });
}

// True when the URL escaping of a path leaves every byte of it as it is.
bool PathNeedsNoEscaping(std::string_view path) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
      table[c] =
          (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    }
    return table;
  }();
  return std::all_of(path.begin(), path.end(),
                     [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
}

using LongTime = std::array<char, 16>;

// The two digits of 0 to 99.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

char* PutTwoDigits(char* at, unsigned value) {
  std::memcpy(at, kDigitPairs.data() + 2 * value, 2);
  return at + 2;
}

// "20060102T150405Z" (UTC). The date changes once a day: each thread keeps
// the last one it wrote.
LongTime FormatLongTime(TimePoint t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  struct Date {
    std::chrono::sys_days day{std::chrono::days::min()};
    std::array<char, 8> text{};
  };
  thread_local Date last;
  if (last.day != day) {
    const std::chrono::year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    char* put = last.text.data();
    if (year >= 0 && year <= 9999) {
      put = PutTwoDigits(put, static_cast<unsigned>(year / 100));
      put = PutTwoDigits(put, static_cast<unsigned>(year % 100));
    } else {
      // Outside four digits: the last four, as a fixed width keeps them.
      int value = year;
      for (int i = 3; i >= 0; --i, value /= 10) put[i] = static_cast<char>('0' + value % 10);
      put += 4;
    }
    put = PutTwoDigits(put, static_cast<unsigned>(ymd.month()));
    PutTwoDigits(put, static_cast<unsigned>(ymd.day()));
    last.day = day;
  }
  const auto secs =
      static_cast<unsigned>(std::chrono::floor<std::chrono::seconds>(t - day).count());
  LongTime out;
  std::memcpy(out.data(), last.text.data(), last.text.size());
  out[8] = 'T';
  char* put = PutTwoDigits(out.data() + 9, secs / 3600);
  put = PutTwoDigits(put, secs / 60 % 60);
  PutTwoDigits(put, secs % 60);
  out[15] = 'Z';
  return out;
}

// The demangled name of the dynamic type of `r`.
std::string TypeNameOf(const Reader& r) {
  const char* mangled = typeid(r).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

// Whether the body can be rewound after hashing. A request's per-attempt view
// seeks exactly when the payload behind it does.
bool BodySeekable(const ReadSeeker& body) {
  if (auto view = dynamic_cast<const request::OffsetReader*>(&body)) {
    return IsReaderSeekable(view->Buffer());
  }
  return IsReaderSeekable(&body);
}

const Reader& PayloadOf(const ReadSeeker& body) {
  if (auto view = dynamic_cast<const request::OffsetReader*>(&body); view && view->Buffer()) {
    return *view->Buffer();
  }
  return body;
}

using HexDigest = std::array<char, 64>;

HexDigest ToHex(const Digest& d) {
  HexDigest out;
  zarq::base::encoding::PutHex(out.data(), d);
  return out;
}

std::string_view HexText(const HexDigest& h) { return {h.data(), h.size()}; }

// Hashes what remains of `body` from its current position in one pass
// (exactly the remaining length when it is known) and seeks back.
std::expected<HexDigest, zarq::base::Error> HashBody(ReadSeeker& body) {
  auto start = body.Seek(0, Whence::kCurrent);
  if (!start) return std::unexpected(start.error());
  auto remaining = SeekerLen(&body);
  if (!remaining) return std::unexpected(remaining.error());
  HexDigest empty;
  std::copy_n(kEmptyStringSHA256, empty.size(), empty.begin());
  if (*remaining == 0) return empty;
  crypto::Digest hash(crypto::Algorithm::kSHA256);
  zarq::base::Error read_err;
  std::array<char, 32 * 1024> buf;
  int64_t left = *remaining;  // < 0: read to the end
  constexpr int kMaxIdleReads = 100;
  int idle = 0;
  while (left != 0) {
    size_t want = buf.size();
    if (left > 0 && static_cast<uint64_t>(left) < want) want = static_cast<size_t>(left);
    auto [n, err] = body.Read(std::span<char>(buf.data(), want));
    hash.Update(std::string_view(buf.data(), n));
    if (left > 0) left -= static_cast<int64_t>(n);
    if (err) {
      if (!IsEOF(err)) {
        read_err = err;
      } else if (left > 0) {
        // The body ended before its own length: the digest would not match
        // what the length promises.
        read_err = ErrUnexpectedEOF();
      }
      break;
    }
    // A reader that keeps returning nothing would loop for ever.
    idle = n == 0 ? idle + 1 : 0;
    if (idle >= kMaxIdleReads) {
      read_err = ErrNoProgress();
      break;
    }
  }
  if (auto back = body.Seek(*start, Whence::kStart); !back) return std::unexpected(back.error());
  if (read_err) return std::unexpected(read_err);
  Digest sum;
  hash.SumInto(sum);
  return ToHex(sum);
}

// The state of one signing. Contexts are reused by the signings of a thread
// (see CtxLease), so the texts keep their room from one request to the next;
// Reset wipes what a signing left.
struct SigningCtx {
  std::string_view ServiceName;
  std::string_view Region;
  http::Request* Request = nullptr;
  std::shared_ptr<ReadSeeker> Body;
  QueryList Query;
  TimePoint Time;
  Duration ExpireTime{0};
  // The headers signed besides the host, returned by the signing.
  SignedHeaders* Signed = nullptr;
  KnownHeaders Known;
  // Whether Query holds the request's query; a header signing of a query
  // that is canonical as it stands leaves it unparsed.
  bool queryParsed = false;
  bool DisableURIPathEscaping = false;
  // The keys of the signing: the credentials' own fixed keys, or those of
  // credValues, a copy taken with Credentials::GetInto.
  struct Keys {
    std::string_view AccessKeyID, SecretAccessKey, SessionToken;
  } creds;
  credentials::Value credValues;
  bool isPresign = false;
  bool unsignedPayload = false;

  std::string_view bodyDigest;  // a constant, or bodyHash
  std::string bodyHash;
  std::string signedHeaders;
  std::string canonicalString;
  // The credential scope ("20060102/region/service/zarq4_request"), a part
  // of stringToSign.
  std::string_view credentialString;
  std::string stringToSign;
  std::string uriScratch;
  Digest signature{};

  LongTime longTime{};
  std::string_view formattedTime() const { return {longTime.data(), longTime.size()}; }
  std::string_view formattedShortTime() const { return formattedTime().substr(0, 8); }
  // The signed headers in byte order of their lower-case names (stable: the
  // entries of one name keep the table's order), each with the table's
  // values (null for the host line); the names are in lowerNames.
  struct SignedEntry {
    uint32_t nameAt = 0;
    uint32_t nameSize = 0;
    const std::vector<std::string>* values = nullptr;
    // In the first entry of a line: the end of the line's entries.
    uint32_t groupEnd = 0;
  };
  std::vector<SignedEntry> headerEntries;
  std::string lowerNames;

  std::string_view NameOf(const SignedEntry& e) const {
    return {lowerNames.data() + e.nameAt, e.nameSize};
  }

  // The end of the group of entries that make one canonical line, from `i`:
  // the entries of one name (the host line is always a line of its own).
  size_t GroupEnd(size_t i) const {
    size_t j = i + 1;
    if (!headerEntries[i].values) return j;
    while (j < headerEntries.size() && headerEntries[j].values &&
           NameOf(headerEntries[j]) == NameOf(headerEntries[i])) {
      ++j;
    }
    return j;
  }

  ~SigningCtx() { WipeCredentials(); }

  // The texts keep their room for the next signing of this thread; the
  // secret and the session token are wiped first.
  void WipeCredentials() {
    creds = {};
    for (std::string* s : {&credValues.SecretAccessKey, &credValues.SessionToken}) {
      if (!s->empty()) crypto::Wipe(s->data(), s->size());
    }
    crypto::Wipe(signature.data(), signature.size());
    credValues.AccessKeyID.clear();
    credValues.SecretAccessKey.clear();
    credValues.SessionToken.clear();
    credValues.ProviderName.clear();
  }

  void Reset() {
    WipeCredentials();
    Request = nullptr;
    Body.reset();
    Query.clear();
    queryParsed = false;
    Signed = nullptr;
    Known = {};
    headerEntries.clear();
    bodyDigest = {};
    // Texts keep their room unless a large request made them large.
    credentialString = {};
    for (std::string* s :
         {&bodyHash, &signedHeaders, &canonicalString, &stringToSign, &uriScratch, &lowerNames}) {
      if (s->capacity() > 16 * 1024) {
        std::string().swap(*s);
      } else {
        s->clear();
      }
    }
  }

  bool isRequestSigned() const {
    if (isPresign) {
      const std::string* sig = Query.First(kSignatureKey);
      if (sig && !sig->empty()) return true;
    }
    return !Known.Value(Known.authorization).empty();
  }

  void removePresign() {
    for (auto key : kPresignKeys) Query.Del(key);
  }

  void handlePresignRemoval() {
    if (!isPresign) return;
    removePresign();
    // A failure to get credentials must leave no stale signature behind.
    Request->URL.RawQuery.clear();
    Query.Encode(Request->URL.RawQuery, "+");
  }

  void assignQvoQueryValues() {
    if (isPresign) {
      Query.Set("X-Qvo-Algorithm", kAuthHeaderPrefix);
      if (!creds.SessionToken.empty()) {
        Query.Set(kSecurityTokenKey, creds.SessionToken);
      } else {
        Query.Del(kSecurityTokenKey);
      }
      return;
    }
    if (!creds.SessionToken.empty()) {
      Known.Set(Known.security_token, kSecurityTokenName, creds.SessionToken);
    }
  }

  void buildTime() {
    if (isPresign) {
      Query.Set("X-Qvo-Date", formattedTime());
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(ExpireTime).count();
      Query.Set("X-Qvo-Expires", std::to_string(secs));
    } else {
      Known.Set(Known.date, kDateName, formattedTime());
    }
  }

  // The string to sign up to the digest of the canonical request, which
  // buildStringToSign appends, with the credential scope inside it.
  void buildCredentialString() {
    const size_t scope_at = sizeof(kAuthHeaderPrefix) + formattedTime().size() + 1;
    AppendAllWithSpare(stringToSign, 2 * sizeof(Digest), std::string_view(kAuthHeaderPrefix), '\n',
                       formattedTime(), '\n', formattedShortTime(), '/', Region, '/', ServiceName,
                       '/', kScopeTerminator, '\n');
    credentialString =
        std::string_view(stringToSign).substr(scope_at, stringToSign.size() - scope_at - 1);
    if (isPresign) {
      Query.SetEmpty("X-Qvo-Credential")
          .append(creds.AccessKeyID)
          .append("/"sv)
          .append(credentialString);
    }
  }

  zarq::base::Error buildBodyDigest() {
    std::string_view existing = Known.Value(Known.content_sha256);
    if (!existing.empty()) {
      // The table's own text: the signing changes that entry no more.
      bodyDigest = existing;
      return nullptr;
    }
    bool include_header = unsignedPayload || IsOneOf(ServiceName, {"kvarn", "kvarn-object-fuvio",
                                                                   "frostel", "kvarn-lodras"});
    bool object_presign = isPresign && IsOneOf(ServiceName, {"kvarn", "kvarn-object-fuvio"});
    if (unsignedPayload || object_presign) {
      bodyDigest = kUnsignedPayload;
      include_header = !object_presign;
    } else if (!Body) {
      bodyDigest = kEmptyStringSHA256;
    } else {
      if (!BodySeekable(*Body)) {
        return zarq::base::Errorf(
            "cannot use unseekable request body %s, for signed request with body",
            TypeNameOf(PayloadOf(*Body)));
      }
      auto digest = HashBody(*Body);
      if (!digest) return digest.error();
      bodyHash.assign(HexText(*digest));
      bodyDigest = bodyHash;
    }
    if (include_header) Known.Set(Known.content_sha256, kContentSha256Name, bodyDigest);
    return nullptr;
  }

  // The host line's value: the host override, else the URL's host.
  const std::string& HostValue() const {
    return Request->Host.empty() ? Request->URL.Host : Request->Host;
  }

  // Collects the headers of the request that a signature covers (all but
  // the ignored ones, and those `skip` drops) with the host line, in order,
  // into headerEntries and the signed result, and builds the signed header
  // list.
  template <class Skip>
  void buildCanonicalHeaders(const Skip& skip) {
    const auto& all = Request->Header.map();
    headerEntries.clear();
    // The lower-case names, "host" first, written in place in room for
    // every name of the table.
    size_t names_bound = 4;
    for (const auto& entry : all) names_bound += entry.first.size();
    lowerNames.resize_and_overwrite(names_bound, [&](char* text, size_t) {
      const auto name_of = [text](const SignedEntry& e) {
        return std::string_view(text + e.nameAt, e.nameSize);
      };
      char* put = Put(text, "host"sv);
      headerEntries.push_back({0, 4, nullptr});
      for (const auto& [name, values] : all) {
        // The transport writes its own Host line; a Host entry of the table
        // is never sent.
        if (name == kHostName || IsIgnoredHeader(name) || skip(name)) continue;
        SignedEntry e{static_cast<uint32_t>(put - text), static_cast<uint32_t>(name.size()),
                      &values};
        put = PutLowerASCII(put, name);
        // The table is in nearly the same order: an insertion, stable.
        headerEntries.push_back(e);
        for (size_t at = headerEntries.size() - 1;
             at > 0 && ComesAfter(name_of(headerEntries[at - 1]), name_of(headerEntries[at]));
             --at) {
          std::swap(headerEntries[at - 1], headerEntries[at]);
        }
      }
      return static_cast<size_t>(put - text);
    });

    // The signed header list ("host;x-qvo-date"), in room for every name
    // and a separator after each.
    SignedHeaders& out = *Signed;
    out.Clear();
    const auto write_list = [&](char* text, size_t) {
      char* put = text;
      for (size_t i = 0; i < headerEntries.size();) {
        const size_t end = GroupEnd(i);
        headerEntries[i].groupEnd = static_cast<uint32_t>(end);
        std::string_view name = NameOf(headerEntries[i]);
        if (put != text) *put++ = ';';
        put = Put(put, name);
        if (headerEntries[i].values) {
          out.AddName(name);
          for (size_t k = i; k < end; ++k) {
            for (const auto& v : *headerEntries[k].values) out.AddValue(v);
          }
        }
        i = end;
      }
      return static_cast<size_t>(put - text);
    };
    signedHeaders.resize_and_overwrite(lowerNames.size() + headerEntries.size(), write_list);
    if (isPresign) Query.Set("X-Qvo-SignedHeaders", signedHeaders);
  }

  // The room the header lines take at most (PutCanonicalHeaders).
  size_t CanonicalHeadersBound(bool mask) const {
    size_t n = 0;
    for (const SignedEntry& e : headerEntries) {
      n += e.nameSize + 2;
      if (!e.values) {
        n += HostValue().size();
        continue;
      }
      if (mask) n += kMasked.size();
      for (const auto& v : *e.values) n += v.size() + 1;
    }
    return n;
  }

  // One line per signed header, each followed by a line feed, written at
  // `put` in room of CanonicalHeadersBound(mask) bytes; with `mask` the
  // values of secret headers masked. Returns the position after them.
  char* PutCanonicalHeaders(char* put, const DebugMask* mask) const {
    for (size_t i = 0; i < headerEntries.size();) {
      const SignedEntry& e = headerEntries[i];
      const size_t end = e.groupEnd;
      std::string_view name = NameOf(e);
      char* line = put;
      // Whether the line holds a space, noted from its values as they are
      // copied (a name is a token: the table's names were checked).
      bool spaced = false;
      auto put_piece = [&](std::string_view piece) { put = PutNotingSpaces(put, piece, spaced); };
      put = Put(put, name);
      *put++ = ':';
      if (!e.values) {
        put_piece(HostValue());
      } else if (mask && mask->Header(name)) {
        put = Put(put, kMasked);
      } else {
        bool first = true;
        for (size_t k = i; k < end; ++k) {
          for (const auto& v : *headerEntries[k].values) {
            if (!first) *put++ = ',';
            first = false;
            put_piece(TrimValue(v));
          }
        }
      }
      if (spaced) put = StripExcessSpaces(line, put);
      *put++ = '\n';
      i = end;
    }
    return put;
  }

  // The URL's path as the canonical URI takes it, before its own escaping;
  // `plain` tells that escaping leaves it as it is.
  std::string_view getURIPath(std::string& scratch, bool& plain) const {
    plain = false;
    const http::URL& u = Request->URL;
    if (!u.Opaque.empty()) {
      // "//host/a/b": the parts after the third.
      std::string_view rest = u.Opaque;
      for (int i = 0; i < 3 && !rest.empty(); ++i) {
        size_t slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      }
      scratch.assign("/").append(rest);
      return scratch;
    }
    // The escaped path is the path itself when escaping changes nothing.
    if (u.RawPath.empty()) {
      plain = IsUnreservedOrSlash(u.Path);
      if (plain || PathNeedsNoEscaping(u.Path)) {
        return u.Path.empty() ? std::string_view("/") : std::string_view(u.Path);
      }
    }
    scratch = u.EscapedPath();
    if (scratch.empty()) scratch = "/";
    return scratch;
  }

  // The canonical request into `out`; with `mask` the debug form, secret
  // values masked.
  void AppendCanonicalString(std::string& out, const DebugMask* mask) {
    bool plain_uri = false;
    std::string_view uri = getURIPath(uriScratch, plain_uri);
    std::string masked_query;
    if (mask) {
      ParseQuery();
      Query.Encode(masked_query, "%20", mask);
    }
    const std::string& query = mask ? masked_query : Request->URL.RawQuery;
    // The method and the path first when the path is to be escaped; the rest
    // (all of it for a path taken as it stands) written in place at once.
    const bool escape = !DisableURIPathEscaping && !plain_uri;
    if (escape) {
      AppendAll(out, Request->Method, '\n');
      protocol::escape::AppendEscapedPath(out, uri, false);
    }
    const size_t at = out.size();
    const size_t bound = (escape ? 0 : Request->Method.size() + 1 + uri.size()) + query.size() +
                         CanonicalHeadersBound(mask != nullptr) + signedHeaders.size() +
                         bodyDigest.size() + 4;
    out.resize_and_overwrite(at + bound, [&](char* text, size_t) {
      char* put = text + at;
      if (!escape) {
        put = Put(put, Request->Method);
        *put++ = '\n';
        put = Put(put, uri);
      }
      *put++ = '\n';
      put = Put(put, query);
      *put++ = '\n';
      put = PutCanonicalHeaders(put, mask);
      *put++ = '\n';
      put = Put(put, signedHeaders);
      *put++ = '\n';
      put = Put(put, bodyDigest);
      return static_cast<size_t>(put - text);
    });
  }

  // "&X-Qvo-Signature=" and the signature in hex, appended to a presigned
  // URL's query.
  static constexpr size_t kSignatureParamSize = 2 + kSignatureKey.size() + 2 * sizeof(Digest);

  void buildCanonicalString() {
    if (queryParsed) {
      std::string& raw = Request->URL.RawQuery;
      raw.clear();
      Query.Encode(raw, "%20", nullptr, isPresign ? kSignatureParamSize : 0);
    }
    AppendCanonicalString(canonicalString, nullptr);
  }

  // Query holds the pairs of the request's query from here on.
  void ParseQuery() {
    if (queryParsed) return;
    Query.Parse(Request->URL.RawQuery);
    queryParsed = true;
  }

  // Its room was kept by buildCredentialString: credentialString stays put.
  void buildStringToSign() {
    const Digest hash = crypto::Sha256(canonicalString);
    AppendAll(stringToSign, HexOf{hash});
  }

  void buildSignature() {
    Digest key = SigningKeyCache::Shared().Get(creds.SecretAccessKey, formattedShortTime(), Region,
                                               ServiceName);
    signature = crypto::HmacSha256(crypto::AsText(key), stringToSign);
    crypto::Wipe(key.data(), key.size());
  }

  zarq::base::Error build(bool disable_header_hoisting) {
    buildTime();
    buildCredentialString();
    if (auto err = buildBodyDigest()) return err;

    if (isPresign && !disable_header_hoisting) {
      // Hoisted headers go into the query; they stay in the header table
      // (they are sent) but are not signed as headers.
      const rule& hoist = queryHoistingRule();
      for (const auto& [name, values] : Request->Header.map()) {
        if (hoist.IsValid(name)) Query.SetAll(name, values);
      }
      buildCanonicalHeaders([&](const std::string& name) { return hoist.IsValid(name); });
    } else {
      buildCanonicalHeaders([](const std::string&) { return false; });
    }
    buildCanonicalString();
    buildStringToSign();
    buildSignature();

    if (isPresign) {
      AppendAll(Request->URL.RawQuery, "&X-Qvo-Signature="sv, HexOf{signature});
    } else {
      std::string& auth = Known.Slot(Known.authorization, kAuthorizationName);
      auth.clear();
      AppendAll(auth, std::string_view(kAuthHeaderPrefix), " Credential="sv, creds.AccessKeyID, '/',
                credentialString, ", SignedHeaders="sv, signedHeaders, ", Signature="sv,
                HexOf{signature});
    }
    return nullptr;
  }

  // `sensitive`: the record whose sensitive members are masked too, or null.
  void logSigningInfo(Logger& logger, const shape::RecordDesc* sensitive) {
    const DebugMask mask{sensitive};
    std::string signed_url;
    if (isPresign) {
      http::URL u = Request->URL;
      u.RawQuery = MaskRawQuery(u.RawQuery, mask);
      signed_url = zarq::base::Sprintf(kSignedURLFormat, u.String());
    }
    std::string canonical;
    AppendCanonicalString(canonical, &mask);
    std::string text = zarq::base::Sprintf(kLogFormat, canonical, stringToSign, signed_url);
    logger.Log({text});
  }
};

// A signing context of this thread's pool for the length of one signing. A
// signing may start another on the same thread (credentials that are fetched
// with a signed request), which then takes a context of its own.
class CtxLease {
 public:
  CtxLease() {
    auto& free = Free();
    for (auto& kept : free) {
      if (kept) {
        ctx_ = std::move(kept);
        return;
      }
    }
    ctx_ = std::make_unique<SigningCtx>();
  }
  ~CtxLease() {
    ctx_->Reset();
    for (auto& kept : Free()) {
      if (!kept) {
        kept = std::move(ctx_);
        return;
      }
    }
  }
  CtxLease(const CtxLease&) = delete;
  CtxLease& operator=(const CtxLease&) = delete;

  SigningCtx& operator*() const { return *ctx_; }
  SigningCtx* operator->() const { return ctx_.get(); }

 private:
  static constexpr size_t kKept = 2;
  // The contexts of this thread not in use (empty slots are null).
  static std::array<std::unique_ptr<SigningCtx>, kKept>& Free() {
    thread_local std::array<std::unique_ptr<SigningCtx>, kKept> free;
    return free;
  }
  std::unique_ptr<SigningCtx> ctx_;
};

}  // namespace

SignedHeaders& SignedHeaders::operator=(const SignedHeaders& other) {
  if (this == &other) return *this;
  Clear();
  Append(other.data(), other.size_);
  count_at_ = other.count_at_;
  names_ = other.names_;
  return *this;
}

SignedHeaders& SignedHeaders::operator=(SignedHeaders&& other) noexcept {
  if (this == &other) return *this;
  if (other.heap_) {
    heap_ = std::move(other.heap_);
    capacity_ = other.capacity_;
  } else {
    heap_.reset();
    capacity_ = kInline;
    std::copy_n(other.inline_.data(), other.size_, inline_.data());
  }
  size_ = other.size_;
  count_at_ = other.count_at_;
  names_ = other.names_;
  other.heap_.reset();
  other.capacity_ = kInline;
  other.Clear();
  return *this;
}

void SignedHeaders::Grow(size_t size) {
  const size_t capacity = std::max(2 * capacity_, size);
  auto bigger = std::make_unique<char[]>(capacity);
  std::copy_n(data(), size_, bigger.get());
  heap_ = std::move(bigger);
  capacity_ = capacity;
}

namespace {

// Reads the layout of SignedHeaders: lengths and texts in turn.
struct SignedReader {
  std::string_view text;
  size_t at = 0;

  bool done() const { return at >= text.size(); }
  uint32_t Length() {
    uint32_t n = 0;
    std::memcpy(&n, text.data() + at, sizeof n);
    at += sizeof n;
    return n;
  }
  std::string_view Text() {
    const uint32_t n = Length();
    std::string_view t = text.substr(at, n);
    at += n;
    return t;
  }
};

}  // namespace

std::pair<size_t, uint32_t> SignedHeaders::Find(std::string_view name) const {
  SignedReader in{Text()};
  while (!in.done()) {
    const std::string_view n = in.Text();
    const uint32_t count = in.Length();
    if (n == name) return {in.at, count};
    for (uint32_t i = 0; i < count; ++i) in.Text();
  }
  return {0, 0};
}

std::string SignedHeaders::Get(std::string_view name) const {
  auto [at, count] = Find(name);
  if (count == 0) return {};
  SignedReader in{Text(), at};
  return std::string(in.Text());
}

std::vector<std::string> SignedHeaders::Values(std::string_view name) const {
  auto [at, count] = Find(name);
  std::vector<std::string> out;
  out.reserve(count);
  SignedReader in{Text(), at};
  for (uint32_t i = 0; i < count; ++i) out.emplace_back(in.Text());
  return out;
}

void SignedHeaders::ForEach(
    const std::function<void(std::string_view, std::string_view)>& f) const {
  SignedReader in{Text()};
  while (!in.done()) {
    const std::string_view name = in.Text();
    const uint32_t count = in.Length();
    for (uint32_t i = 0; i < count; ++i) f(name, in.Text());
  }
}

http::Header SignedHeaders::ToHeader() const {
  http::Header out;
  SignedReader in{Text()};
  while (!in.done()) {
    auto& values = out.map()[std::string(in.Text())];
    const uint32_t count = in.Length();
    values.reserve(count);
    for (uint32_t i = 0; i < count; ++i) values.emplace_back(in.Text());
  }
  return out;
}

std::expected<SignedHeaders, zarq::base::Error> Signer::Sign(http::Request& r,
                                                             std::shared_ptr<ReadSeeker> body,
                                                             const std::string& service,
                                                             const std::string& region,
                                                             TimePoint sign_time) const {
  return signWithBody(r, std::move(body), service, region, Duration::zero(), false, sign_time);
}

std::expected<SignedHeaders, zarq::base::Error> Signer::signWithBody(
    http::Request& r, std::shared_ptr<ReadSeeker> body, const std::string& service,
    const std::string& region, Duration expire_time, bool is_presign, TimePoint sign_time) const {
  // Filled in place and returned as it stands (every return returns it).
  std::expected<SignedHeaders, zarq::base::Error> out;
  auto fail = [&out](zarq::base::Error err) { out = std::unexpected(std::move(err)); };
  CtxLease lease;
  SigningCtx& ctx = *lease;
  ctx.ServiceName = service;
  ctx.Region = region;
  ctx.Request = &r;
  ctx.Signed = &*out;
  ctx.Body = body;
  ctx.Known.Find(r.Header.map(), !is_presign);
  // A header signing leaves a query that is canonical already as it stands.
  if (is_presign || !QueryIsCanonical(r.URL.RawQuery)) ctx.ParseQuery();
  ctx.Time = sign_time;
  ctx.ExpireTime = expire_time;
  ctx.DisableURIPathEscaping = DisableURIPathEscaping;
  ctx.isPresign = is_presign;
  ctx.unsignedPayload = UnsignedPayload;

  if (ctx.isRequestSigned()) {
    ctx.Time = currentTimeFn ? currentTimeFn() : std::chrono::system_clock::now();
    ctx.handlePresignRemoval();
  }

  if (!Credentials) {
    fail(zarq::base::NewError("no credentials to sign the request with"));
    return out;
  }
  // A header the transport would refuse can never carry a signature that
  // verifies: refused here, with the transport's words.
  if (!ctx.Known.sendable) {
    if (zarq::base::Error bad = http::CheckHeader(r.Header)) {
      fail(std::move(bad));
      return out;
    }
  }
  if (zarq::base::Error bad = http::CheckHost(r.Host.empty() ? r.URL.Host : r.Host)) {
    fail(std::move(bad));
    return out;
  }
  if (const auto fixed = Credentials->Fixed()) {
    ctx.creds = {fixed->AccessKeyID, fixed->SecretAccessKey, {}};
  } else if (auto err = Credentials->GetInto(r.Ctx, ctx.credValues)) {
    fail(std::move(err));
    return out;
  } else {
    const credentials::Value& v = ctx.credValues;
    ctx.creds = {v.AccessKeyID, v.SecretAccessKey, v.SessionToken};
  }
  ctx.longTime = FormatLongTime(ctx.Time);

  request::SanitizeHostForHeader(r);
  ctx.assignQvoQueryValues();
  if (auto err = ctx.build(DisableHeaderHoisting)) {
    fail(std::move(err));
    return out;
  }

  if (!DisableRequestBodyOverwrite && !ctx.isPresign) {
    if (!body) {
      r.Body = nullptr;
    } else if (dynamic_cast<Closer*>(body.get())) {
      r.Body = body;
    } else {
      r.Body = std::make_shared<NopCloser>(body);
    }
  }

  if (Debug.Matches(LogLevelDebugSigning) && Logger) ctx.logSigningInfo(*Logger, SensitiveRecord);
  return out;
}

Signer NewSigner(std::shared_ptr<credentials::Credentials> credentials,
                 const std::vector<SignerOption>& options) {
  Signer s;
  s.Credentials = std::move(credentials);
  for (const auto& o : options) o(s);
  return s;
}

void WithUnsignedPayload(Signer& s) { s.UnsignedPayload = true; }

void SignSDKRequest(request::Request& req) {
  SignSDKRequestWithCurrentTime(req, [] { return std::chrono::system_clock::now(); });
}

void SignSDKRequestWithCurrentTime(request::Request& req,
                                   const std::function<TimePoint()>& cur_time_fn,
                                   const std::vector<SignerOption>& options) {
  if (req.Config.Credentials == credentials::UnsignedCredentials()) return;

  std::string region = req.ClientInfo.SigningRegion;
  if (region.empty()) region = req.Config.Region.value_or("");
  const std::string& name =
      !req.ClientInfo.SigningName.empty() ? req.ClientInfo.SigningName : req.ClientInfo.ServiceName;

  Signer v4;
  v4.Credentials = req.Config.Credentials;
  v4.Debug = req.Config.LogLevel.value_or(LogLevelOff);
  v4.Logger = req.Config.Logger;
  v4.DisableHeaderHoisting = req.NotHoist;
  v4.currentTimeFn = cur_time_fn;
  // The object store's path is signed as it is sent, not escaped again.
  v4.DisableURIPathEscaping = name == "kvarn";
  v4.DisableRequestBodyOverwrite = true;
  if (const shape::Record* in = req.Params.record()) v4.SensitiveRecord = &in->Descriptor();
  for (const auto& o : options) o(v4);

  TimePoint signing_time = cur_time_fn();
  auto signed_headers =
      v4.signWithBody(*req.HTTPRequest, req.GetBody(), name, region, req.ExpireTime,
                      req.ExpireTime > Duration::zero(), signing_time);
  if (!signed_headers) {
    req.Error = signed_headers.error();
    req.SignedHeaderVals = {};
    return;
  }
  req.SignedHeaderVals = signed_headers->ToHeader();
  req.LastSignedAt = signing_time;
}

request::NamedHandler BuildNamedHandler(std::string name, std::vector<SignerOption> options) {
  return {std::move(name), [options = std::move(options)](request::Request& req) {
            SignSDKRequestWithCurrentTime(
                req, [] { return std::chrono::system_clock::now(); }, options);
          }};
}

const request::NamedHandler SignRequestHandler{"v4.SignRequestHandler", SignSDKRequest};

}  // namespace zarq::signer::v4
