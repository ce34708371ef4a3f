#include "zarqsdk/zarq/signer/v4/detail/headers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zarqsdk/base/strings/strings.h"
#include "zarqsdk/zarq/signer/v4/rules.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace zarq::signer::v4 {

namespace {

using namespace std::string_view_literals;

// `k` is the name `name` (a constant, so that the comparison is inlined).
bool Is(std::string_view k, std::string_view name) {
  return k.size() == name.size() && std::memcmp(k.data(), name.data(), name.size()) == 0;
}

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

}  // namespace

void KnownHeaders::Find(Map& m, bool header_signing) {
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

void CanonicalHeaders::Collect(const http::Header::Map& all, const rule* hoisted,
                               SignedHeaders& out) {
  entries_.clear();
  // The lower-case names, "host" first, written in place in room for
  // every name of the table.
  size_t names_bound = 4;
  for (const auto& entry : all) names_bound += entry.first.size();
  lowerNames_.resize_and_overwrite(names_bound, [&](char* text, size_t) {
    const auto name_of = [text](const Entry& e) {
      return std::string_view(text + e.nameAt, e.nameSize);
    };
    char* put = v4::Put(text, "host"sv);
    entries_.push_back({0, 4, nullptr});
    for (const auto& [name, values] : all) {
      // The transport writes its own Host line; a Host entry of the table
      // is never sent.
      if (name == kHostName || IsIgnoredHeader(name) || (hoisted && hoisted->IsValid(name))) {
        continue;
      }
      Entry e{static_cast<uint32_t>(put - text), static_cast<uint32_t>(name.size()), &values};
      put = PutLowerASCII(put, name);
      // The table is in nearly the same order: an insertion, stable.
      entries_.push_back(e);
      for (size_t at = entries_.size() - 1;
           at > 0 && ComesAfter(name_of(entries_[at - 1]), name_of(entries_[at])); --at) {
        std::swap(entries_[at - 1], entries_[at]);
      }
    }
    return static_cast<size_t>(put - text);
  });

  // The signed header list, in room for every name and a separator after
  // each.
  out.Clear();
  const auto write_list = [&](char* text, size_t) {
    char* put = text;
    for (size_t i = 0; i < entries_.size();) {
      const size_t end = GroupEnd(i);
      entries_[i].groupEnd = static_cast<uint32_t>(end);
      std::string_view name = NameOf(entries_[i]);
      if (put != text) *put++ = ';';
      put = v4::Put(put, name);
      if (entries_[i].values) {
        out.AddName(name);
        for (size_t k = i; k < end; ++k) {
          for (const auto& v : *entries_[k].values) out.AddValue(v);
        }
      }
      i = end;
    }
    return static_cast<size_t>(put - text);
  };
  list_.resize_and_overwrite(lowerNames_.size() + entries_.size(), write_list);
}

char* CanonicalHeaders::Put(char* put, std::string_view host, const DebugMask* mask) const {
  for (size_t i = 0; i < entries_.size();) {
    const Entry& e = entries_[i];
    const size_t end = e.groupEnd;
    std::string_view name = NameOf(e);
    char* line = put;
    // Whether the line holds a space, noted from its values as they are
    // copied (a name is a token: the table's names were checked).
    bool spaced = false;
    auto put_piece = [&](std::string_view piece) { put = PutNotingSpaces(put, piece, spaced); };
    put = v4::Put(put, name);
    *put++ = ':';
    if (!e.values) {
      put_piece(host);
    } else if (mask && mask->Header(name)) {
      put = v4::Put(put, kMasked);
    } else {
      bool first = true;
      for (size_t k = i; k < end; ++k) {
        for (const auto& v : *entries_[k].values) {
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

}  // namespace zarq::signer::v4
