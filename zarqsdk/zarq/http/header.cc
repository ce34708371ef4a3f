#include "zarqsdk/zarq/http/header.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/base/strings/blocks.h"

namespace zarq::http {
namespace {

// The bytes of an HTTP token.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] =
        (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return table;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

// A control byte a header value must not hold: below 0x20 but the tab, or
// DEL.
bool IsBadValueByte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The canonical form of `c`, which follows a hyphen (or starts the key)
// when `upper`.
char CanonicalChar(char c, bool upper) {
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// Sixteen bytes of a key into their canonical form (`before` is the byte
// before them, '-' at the start), when all of them are letters, digits and
// hyphens, the bytes of nearly every header name; false, and nothing
// written, otherwise.
bool CanonicalBlock(const char* at, char before, char* out) {
  using zarq::base::strings::Block16;
  const Block16 v = zarq::base::strings::LoadBlock16(at);
  char shifted[sizeof(Block16)];
  shifted[0] = before;
  std::memcpy(shifted + 1, at, sizeof shifted - 1);
  const Block16 prev = zarq::base::strings::LoadBlock16(shifted);
  const Block16 lower = v | 0x20;
  const Block16 letter = (lower >= 'a') & (lower <= 'z');
  if (!zarq::base::strings::AllLanesSet(letter | ((v >= '0') & (v <= '9')) | (v == '-'))) {
    return false;
  }
  // A letter after a hyphen upper case, every other one lower case.
  const Block16 upper = letter & (prev == '-');
  const Block16 canonical = (v & ~letter) | (lower & letter & ~(upper & 0x20));
  std::memcpy(out, &canonical, sizeof canonical);
  return true;
}

// The canonical form of `key`: written to `out` (key.size() bytes), or the
// key itself when it holds a byte that is no token byte.
std::string_view CanonicalInto(std::string_view key, char* out) {
  // Sixteen bytes at a time, the last sixteen again from the end; a key
  // shorter than that padded with letters.
  constexpr size_t kBlock = sizeof(zarq::base::strings::Block16);
  const size_t n = key.size();
  if (n < kBlock) {
    char padded[kBlock], canonical[kBlock];
    std::memset(padded, 'a', sizeof padded);
    std::memcpy(padded, key.data(), n);
    if (CanonicalBlock(padded, '-', canonical)) {
      std::memcpy(out, canonical, n);
      return {out, n};
    }
  } else {
    bool plain = true;
    for (size_t i = 0; plain && i + kBlock <= n; i += kBlock) {
      plain = CanonicalBlock(key.data() + i, i == 0 ? '-' : key[i - 1], out + i);
    }
    if (plain && n % kBlock != 0) {
      const size_t last = n - kBlock;
      plain = CanonicalBlock(key.data() + last, key[last - 1], out + last);
    }
    if (plain) return {out, n};
  }
  // Other token bytes, or a byte that is none: one at a time.
  bool upper = true;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!IsTokenChar(static_cast<unsigned char>(c))) return key;
    out[i] = CanonicalChar(c, upper);
    upper = c == '-';
  }
  return {out, key.size()};
}

// The canonical form of a key, on the stack when it is short (names of
// headers are).
class CanonicalKey {
 public:
  explicit CanonicalKey(std::string_view key) {
    if (key.size() <= sizeof buf_) {
      view_ = CanonicalInto(key, buf_);
    } else {
      long_ = CanonicalHeaderKey(key);
      view_ = long_;
    }
  }
  CanonicalKey(const CanonicalKey&) = delete;
  CanonicalKey& operator=(const CanonicalKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[128];
  std::string long_;
  std::string_view view_;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  // A key that stays as it is may have been overwritten in part.
  if (CanonicalInto(key, out.data()).data() != out.data()) out.assign(key);
  return out;
}

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderFieldValue(std::string_view value) {
  // Thirty-two bytes a step (the compiler's vector types), then sixteen, then
  // the last sixteen again from the end (overlapping what was checked); a
  // value shorter than sixteen bytes byte by byte.
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const auto bad_in = [](const char* at) {
    Bytes v;
    std::memcpy(&v, at, sizeof v);
    return ((v < 0x20) & (v != '\t')) | (v == 0x7f);
  };
  const auto any = [](auto mask) {
    uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    return (halves[0] | halves[1]) != 0;
  };
  const char* p = value.data();
  const size_t n = value.size();
  if (n < sizeof(Bytes)) {
    for (size_t i = 0; i < n; ++i) {
      if (IsBadValueByte(static_cast<unsigned char>(p[i]))) return false;
    }
    return true;
  }
  size_t i = 0;
  for (; i + 2 * sizeof(Bytes) <= n; i += 2 * sizeof(Bytes)) {
    if (any(bad_in(p + i) | bad_in(p + i + sizeof(Bytes)))) return false;
  }
  if (i + sizeof(Bytes) <= n) {
    if (any(bad_in(p + i))) return false;
    i += sizeof(Bytes);
  }
  return i == n || !any(bad_in(p + n - sizeof(Bytes)));
}

zarq::base::Error CheckHeader(const Header& header) {
  for (const auto& [key, values] : header.map()) {
    if (!ValidHeaderFieldName(key)) {
      return zarq::base::NewError("net/http: invalid header field name " +
                                  zarq::base::strfmt::Quote(key));
    }
    for (const auto& v : values) {
      if (!ValidHeaderFieldValue(v)) {
        return zarq::base::NewError("net/http: invalid header field value for " +
                                    zarq::base::strfmt::Quote(key));
      }
    }
  }
  return nullptr;
}

zarq::base::Error CheckHost(std::string_view host) {
  // The bytes of a URI's host and port: letters, digits, "-._~", the
  // sub-delimiters, ":" and the brackets of an IPv6 literal, "%" of an
  // escape or zone. Anything else (a blank, a control byte, a byte of a
  // non-ASCII name) is no host, and a server may read it otherwise than the
  // signer signed it. Every signing checks its host: sixteen bytes at a time
  // (the compiler's vector types), the last sixteen again from the end; a
  // shorter host one lookup a byte.
  static constexpr auto kHostBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
      table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) !=
                     std::string_view::npos;
    }
    return table;
  }();
  // "$" to "." are all sound.
  const auto sound_block = [](zarq::base::strings::Block16 v) {
    const zarq::base::strings::Block16 lower = v | 0x20;
    return zarq::base::strings::AllLanesSet(
        ((lower >= 'a') & (lower <= 'z')) | ((v >= '0') & (v <= ';')) | ((v >= '$') & (v <= '.')) |
        (v == '!') | (v == '=') | (v == '[') | (v == ']') | (v == '_') | (v == '~'));
  };
  bool sound = true;
  if (host.size() < sizeof(zarq::base::strings::Block16)) {
    for (char c : host) sound &= kHostBytes[static_cast<unsigned char>(c)];
  } else {
    sound = zarq::base::strings::EveryBlock16(host, sound_block);
  }
  if (sound) return nullptr;
  return zarq::base::NewError("http: invalid Host header");
}

template <class M>
auto Header::Find(M& map, std::string_view key) {
  return map.find(CanonicalKey(key).view());
}

std::vector<std::string>& Header::Entry(std::string_view key) {
  const CanonicalKey canonical(key);
  const std::string_view k = canonical.view();
  auto it = map_.lower_bound(k);
  if (it == map_.end() || it->first != k) it = map_.emplace_hint(it, k, std::vector<std::string>());
  return it->second;
}

std::string Header::Get(std::string_view key) const { return std::string(GetView(key)); }

std::string_view Header::GetView(std::string_view key) const {
  auto it = Find(map_, key);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  auto it = Find(map_, key);
  return it == map_.end() ? std::vector<std::string>{} : it->second;
}

bool Header::Has(std::string_view key) const { return Find(map_, key) != map_.end(); }

void Header::Set(std::string_view key, std::string value) {
  std::vector<std::string>& values = Entry(key);
  values.clear();
  values.push_back(std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  Entry(key).push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  if (auto it = Find(map_, key); it != map_.end()) map_.erase(it);
}

Header Header::Canonicalized() const {
  Header out;
  for (const auto& [k, vs] : map_) {
    for (const auto& v : vs) out.Add(k, v);
  }
  return out;
}

}  // namespace zarq::http
