#include "zarqsdk/zarq/signer/v4/keycache.h"

#include <openssl/crypto.h>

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

bool SameSecret(const std::string& held, std::string_view secret) {
  return held.size() == secret.size() &&
         CRYPTO_memcmp(held.data(), secret.data(), secret.size()) == 0;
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
  OPENSSL_cleanse(first, size);
  keys[1] = HmacSha256(AsText(keys[0]), region);
  keys[2] = HmacSha256(AsText(keys[1]), service);
  Digest signing = HmacSha256(AsText(keys[2]), kScopeTerminator);
  OPENSSL_cleanse(keys.data(), sizeof keys);
  return signing;
}

SigningKeyCache::~SigningKeyCache() {
  for (Set& set : sets_) {
    for (Entry& e : set.ways) Wipe(e);
  }
}

void SigningKeyCache::Wipe(Entry& e) {
  OPENSSL_cleanse(e.secret.data(), e.secret.size());
  OPENSSL_cleanse(e.key.data(), e.key.size());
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
