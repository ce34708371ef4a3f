#include "zarqsdk/zarq/signer/v4/keycache.h"

#include <cstring>
#include <initializer_list>

namespace zarq::signer::v4 {
namespace {

using crypto::AsText;
using crypto::HmacSha256;

constexpr std::string_view kKeyPrefix = "ZARQ4";
constexpr std::string_view kScopeTerminator = "zarq4_request";

// A hash of the parts, eight bytes at a time; the length of each part keeps
// ("ab", "c") and ("a", "bc") apart. Only a hint where to look: a lookup
// compares the whole texts.
uint64_t Hash(std::initializer_list<std::string_view> parts) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  uint64_t h = 0;
  for (std::string_view part : parts) {
    size_t i = 0;
    for (; i + 8 <= part.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, part.data() + i, sizeof w);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    uint64_t w = part.size();
    for (; i < part.size(); ++i) w = w << 8 ^ static_cast<unsigned char>(part[i]);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  // The set is chosen by the low bits: the high ones folded in.
  h ^= h >> 32;
  return h * kMul ^ (h * kMul) >> 31;
}

// Compares the whole texts, a word at a time (the last word overlapping
// the one before it), in a time that depends on their length only (a
// secret's compare does not stop at its first difference).
bool SameText(std::string_view held, std::string_view text) {
  const size_t n = text.size();
  if (held.size() != n) return false;
  const auto diff_at = [&]<class Word>(Word, size_t at) {
    Word a, b;
    std::memcpy(&a, held.data() + at, sizeof a);
    std::memcpy(&b, text.data() + at, sizeof b);
    return static_cast<uint64_t>(a ^ b);
  };
  uint64_t diff = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) diff |= diff_at(uint64_t{}, i);
    diff |= diff_at(uint64_t{}, n - 8);
  } else if (n >= 4) {
    diff = diff_at(uint32_t{}, 0) | diff_at(uint32_t{}, n - 4);
  } else {
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(held[i] ^ text[i]);
  }
  return diff == 0;
}

}  // namespace

Digest DeriveSigningKey(std::string_view secret, std::string_view day, std::string_view region,
                        std::string_view service) {
  // "ZARQ4" and the secret, on the stack unless the secret is unusually long.
  char small[128];
  std::string large;
  const size_t size = kKeyPrefix.size() + secret.size();
  char* first = small;
  if (size > sizeof small) {
    large.resize(size);
    first = large.data();
  }
  std::memcpy(first, kKeyPrefix.data(), kKeyPrefix.size());
  std::memcpy(first + kKeyPrefix.size(), secret.data(), secret.size());
  std::array<Digest, 3> keys;  // date, region and service keys
  keys[0] = HmacSha256(std::string_view(first, size), day);
  crypto::Wipe(first, size);
  keys[1] = HmacSha256(AsText(keys[0]), region);
  keys[2] = HmacSha256(AsText(keys[1]), service);
  Digest signing = HmacSha256(AsText(keys[2]), kScopeTerminator);
  crypto::Wipe(keys.data(), sizeof keys);
  return signing;
}

SigningKeyCache::~SigningKeyCache() {
  for (Set& set : sets_) {
    for (Entry& e : set.ways) Wipe(e);
  }
}

void SigningKeyCache::Wipe(Entry& e) {
  crypto::Wipe(e.text.data(), e.text.size());
  crypto::Wipe(e.key.data(), e.key.size());
  e.text.clear();
  e.used = false;
}

bool SigningKeyCache::Entry::Holds(std::string_view s, std::string_view d, std::string_view r,
                                   std::string_view v) const {
  if (!used || secretSize != s.size() || daySize != d.size() || regionSize != r.size()) {
    return false;
  }
  if (text.size() != s.size() + d.size() + r.size() + v.size()) return false;
  // Every part is compared, the secret whole.
  const char* held = text.data();
  bool same = true;
  for (std::string_view part : {s, d, r, v}) {
    same = SameText({held, part.size()}, part) && same;
    held += part.size();
  }
  return same;
}

void SigningKeyCache::Entry::Store(std::string_view s, std::string_view d, std::string_view r,
                                   std::string_view v, const Digest& k) {
  const size_t size = s.size() + d.size() + r.size() + v.size();
  // The new texts overwrite the old in place; what lies beyond them is
  // wiped, and a text that has to move is wiped before it does.
  if (size < text.size()) {
    crypto::Wipe(text.data() + size, text.size() - size);
  } else if (size > text.capacity()) {
    crypto::Wipe(text.data(), text.size());
  }
  text.resize_and_overwrite(size, [&](char* put, size_t) {
    for (std::string_view part : {s, d, r, v}) {
      std::memcpy(put, part.data(), part.size());
      put += part.size();
    }
    return size;
  });
  secretSize = static_cast<uint32_t>(s.size());
  daySize = static_cast<uint32_t>(d.size());
  regionSize = static_cast<uint32_t>(r.size());
  used = true;
  key = k;
}

SigningKeyCache::Entry& SigningKeyCache::ThreadLast() {
  struct Wiped {
    Entry entry;
    ~Wiped() { Wipe(entry); }
  };
  thread_local Wiped last;
  return last.entry;
}

Digest SigningKeyCache::Get(std::string_view secret, std::string_view day, std::string_view region,
                            std::string_view service) {
  // The thread's last key first, without the lock or the hash.
  Entry& last = ThreadLast();
  if (last.Holds(secret, day, region, service)) return last.key;
  Digest key = GetShared(secret, day, region, service);
  last.Store(secret, day, region, service, key);
  return key;
}

Digest SigningKeyCache::GetShared(std::string_view secret, std::string_view day,
                                  std::string_view region, std::string_view service) {
  const uint64_t h = Hash({secret, day, region, service});
  Set& set = sets_[h % kSets];
  auto find = [&]() -> const Entry* {
    for (const Entry& e : set.ways) {
      if (e.hash == h && e.Holds(secret, day, region, service)) return &e;
    }
    return nullptr;
  };
  {
    std::lock_guard lock(mu_);
    if (const Entry* e = find()) return e->key;
  }
  // Derived without the lock; another thread may have stored it meanwhile.
  Digest key = DeriveSigningKey(secret, day, region, service);
  std::lock_guard lock(mu_);
  if (find()) return key;
  size_t way = (set.newest + 1) % kWays;
  for (size_t i = 0; i < kWays; ++i) {
    if (!set.ways[i].used) {
      way = i;
      break;
    }
  }
  Entry& e = set.ways[way];
  e.Store(secret, day, region, service, key);
  e.hash = h;
  set.newest = way;
  return key;
}

SigningKeyCache& SigningKeyCache::Shared() {
  static SigningKeyCache cache;
  return cache;
}

}  // namespace zarq::signer::v4
