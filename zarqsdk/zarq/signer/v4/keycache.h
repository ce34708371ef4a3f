// The derived signing keys of recent signings, so that a request signed with
// the same secret on the same day for the same region and service skips the
// four key derivations.
//
// The cache is bounded (a fixed number of entries; a new key replaces the
// older entry of its set) and holds a copy of each secret it serves,
// overwritten by the next secret of its entry (what the new one does not
// cover wiped) and wiped when the cache ends. Each thread also keeps
// the key of its last signing (a copy of that secret too, wiped when it is
// replaced and when the thread ends), looked up first without the lock. A
// lookup compares the whole secret, never only a hash of it.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "zarqsdk/zarq/crypto/digest.h"

namespace zarq::signer::v4 {

// A derived key or a signature: an HMAC-SHA256.
using Digest = crypto::Sha256Sum;

class SigningKeyCache {
 public:
  static constexpr size_t kSets = 32;
  static constexpr size_t kWays = 2;

  SigningKeyCache() = default;
  ~SigningKeyCache();
  SigningKeyCache(const SigningKeyCache&) = delete;
  SigningKeyCache& operator=(const SigningKeyCache&) = delete;

  // The signing key of `secret` for the short date `day`, `region` and
  // `service`, derived and remembered when it is not known yet.
  Digest Get(std::string_view secret, std::string_view day, std::string_view region,
             std::string_view service);

  // The cache the signer uses.
  static SigningKeyCache& Shared();

 private:
  struct Entry {
    uint64_t hash = 0;
    bool used = false;
    // The secret, the day, the region and the service one after the other
    // (one text to copy and to wipe), with the sizes of the first three.
    std::string text;
    uint32_t secretSize = 0;
    uint32_t daySize = 0;
    uint32_t regionSize = 0;
    Digest key{};

    bool Holds(std::string_view secret, std::string_view day, std::string_view region,
               std::string_view service) const;
    // Holds these instead of what it held; the old secret is overwritten or
    // wiped.
    void Store(std::string_view secret, std::string_view day, std::string_view region,
               std::string_view service, const Digest& key);
  };
  struct Set {
    std::array<Entry, kWays> ways;
    size_t newest = 0;  // the way written last
  };

  static void Wipe(Entry& e);
  // The entry of the calling thread's last key, wiped when the thread ends.
  static Entry& ThreadLast();
  Digest GetShared(std::string_view secret, std::string_view day, std::string_view region,
                   std::string_view service);

  std::mutex mu_;
  std::array<Set, kSets> sets_;
};

// The four HMAC-SHA256 derivations of the signing key.
Digest DeriveSigningKey(std::string_view secret, std::string_view day, std::string_view region,
                        std::string_view service);

}  // namespace zarq::signer::v4
