#include "zarqsdk/zarq/signer/v4/keycache.h"

#include <cstring>
#include <functional>

namespace zarq::signer::v4 {
namespace {

using crypto::AsText;
using crypto::HmacSha256;

constexpr std::string_view kKeyPrefix = "ZARQ4";
constexpr std::string_view kScopeTerminator = "zarq4_request";

uint64_t Mix(uint64_t h, std::string_view part) {
  // Boost's hash_combine with a 64-bit constant; the length keeps ("ab", "c")
  // and ("a", "bc") apart.
  uint64_t v = std::hash<std::string_view>{}(part) ^ (part.size() * 0x9e3779b97f4a7c15ULL);
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Compares the whole secret, a word at a time, in a time that depends on
// its length only.
bool SameSecret(const std::string& held, std::string_view secret) {
  const size_t n = secret.size();
  if (held.size() != n) return false;
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, held.data() + i, sizeof a);
    std::memcpy(&b, secret.data() + i, sizeof b);
    diff |= a ^ b;
  }
  for (; i < n; ++i) diff |= static_cast<unsigned char>(held[i] ^ secret[i]);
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
  crypto::Wipe(e.secret.data(), e.secret.size());
  crypto::Wipe(e.key.data(), e.key.size());
  e.secret.clear();
  e.used = false;
}

bool SigningKeyCache::Entry::Holds(std::string_view s, std::string_view d, std::string_view r,
                                   std::string_view v) const {
  return used && day == d && region == r && service == v && SameSecret(secret, s);
}

void SigningKeyCache::Entry::Store(std::string_view s, std::string_view d, std::string_view r,
                                   std::string_view v, const Digest& k) {
  Wipe(*this);
  used = true;
  secret.assign(s);
  day.assign(d);
  region.assign(r);
  service.assign(v);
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
  uint64_t h = Mix(Mix(Mix(Mix(0, secret), day), region), service);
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
