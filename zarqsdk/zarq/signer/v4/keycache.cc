#include "zarqsdk/zarq/signer/v4/keycache.h"

#include <openssl/crypto.h>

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
  std::string first;
  first.reserve(kKeyPrefix.size() + secret.size());
  first.append(kKeyPrefix).append(secret);
  std::array<Digest, 3> keys;  // date, region and service keys
  keys[0] = HmacSha256(first, day);
  OPENSSL_cleanse(first.data(), first.size());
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

Digest SigningKeyCache::Get(std::string_view secret, std::string_view day, std::string_view region,
                            std::string_view service) {
  uint64_t h = Mix(Mix(Mix(Mix(0, secret), day), region), service);
  Set& set = sets_[h % kSets];
  auto find = [&]() -> const Entry* {
    for (const Entry& e : set.ways) {
      if (e.used && e.hash == h && e.day == day && e.region == region && e.service == service &&
          SameSecret(e.secret, secret)) {
        return &e;
      }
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
  Wipe(e);
  e.hash = h;
  e.used = true;
  e.secret.assign(secret);
  e.day.assign(day);
  e.region.assign(region);
  e.service.assign(service);
  e.key = key;
  set.newest = way;
  return key;
}

SigningKeyCache& SigningKeyCache::Shared() {
  static SigningKeyCache cache;
  return cache;
}

}  // namespace zarq::signer::v4
