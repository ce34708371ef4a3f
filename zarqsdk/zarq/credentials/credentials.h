// The credentials cache and the basic providers.
//
// A Credentials caches the Value of one Provider. GetWithContext returns the
// cached value while it is valid; otherwise one refresh runs for all
// concurrent callers (single-flight), and each caller waits for it or for its
// own context. A provider with a context (ProviderWithContext) runs under
// the refresh's: it ends once every caller waiting for the refresh has given
// up (so that what the provider started, a credential process, ends with
// its callers), never while one of them still waits; a plain provider's
// refresh runs to its end.
//
// Thread-safety: Credentials is safe for concurrent use (a reader/writer lock
// over the cached value; fixed keys, once cached, are also kept in the object
// itself and read from there without a lock). Providers are called under the
// cache's write lock, one at a time; a provider shared by several caches must
// guard itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/internal/sync/singleflight/singleflight.h"
#include "zarqsdk/zarq/context.h"

namespace zarq::credentials {

// Every member has a default, so that a designated initialiser names only
// what it sets, also where users build with -Wextra.
struct Value {
  std::string AccessKeyID{};
  std::string SecretAccessKey{};
  std::string SessionToken{};
  std::string ProviderName{};

  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
  bool Empty() const {
    return AccessKeyID.empty() && SecretAccessKey.empty() && SessionToken.empty() &&
           ProviderName.empty();
  }
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual zarq::base::WithError<Value> Retrieve() = 0;
  virtual bool IsExpired() = 0;
};

// A provider that can be cancelled; the cache prefers this operation.
class ProviderWithContext : public virtual Provider {
 public:
  virtual zarq::base::WithError<Value> RetrieveWithContext(const Context& ctx) = 0;
  // RetrieveWithContext under the background context.
  ZARQ_BACKGROUND_FORM(RetrieveWithContext)
  zarq::base::WithError<Value> Retrieve() override;
};

class Expirer {
 public:
  virtual ~Expirer() = default;
  virtual std::chrono::system_clock::time_point ExpiresAt() const = 0;
};

// The expiry record embedded by providers whose credentials expire.
class Expiry {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // Stores `expiration`, or `expiration - window` when window > 0.
  void SetExpiration(TimePoint expiration, std::chrono::nanoseconds window);
  // True when the stored expiration lies strictly before now.
  bool IsExpired() const;
  TimePoint ExpiresAt() const { return expiration_; }
  // Optional clock; the system clock when empty.
  std::function<TimePoint()> CurrentTime;

 private:
  TimePoint expiration_{};
};

class Credentials {
 public:
  explicit Credentials(std::shared_ptr<Provider> provider);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  struct FixedKeys {
    std::string_view AccessKeyID;
    std::string_view SecretAccessKey;
  };

  zarq::base::WithError<Value> GetWithContext(const Context& ctx);
  // GetWithContext under the background context.
  ZARQ_BACKGROUND_FORM(GetWithContext)
  zarq::base::WithError<Value> Get();
  // GetWithContext into `out`, whose texts keep their room: a caller that
  // signs request after request with one Value allocates nothing for it.
  // On failure `out` holds what GetWithContext returns with the error.
  zarq::base::Error GetInto(const Context& ctx, Value& out);
  // The keys of a StaticProvider without a session token, once they are
  // cached: read from this object itself, without a lock and without a
  // write to shared memory. Empty before the keys are first fetched (a Get
  // fetches them), after Expire until they are fetched again, for keys too
  // long to be kept here and for every other provider. The texts never
  // change while this object lives.
  std::optional<FixedKeys> Fixed() const {
    if (fixedState_.load(std::memory_order_acquire) != kFixedValid) return std::nullopt;
    return KeptKeys();
  }
  // Empties the cache so that the next Get asks the provider.
  void Expire();
  // True when the cache is empty or the provider reports expiry.
  bool IsExpired();
  // The provider's expiry; "ProviderNotExpirer" for providers without one.
  std::expected<std::chrono::system_clock::time_point, zarq::base::Error> ExpiresAt();

 private:
  // The cached value and its provider. A refresh holds a reference of its
  // own, so it can finish (and store what it got) after the last owner of
  // the Credentials is gone.
  struct State {
    std::shared_mutex m;
    Value creds;
    std::shared_ptr<Provider> provider;
    // The provider's keys never expire (fixed keys): the validity check
    // skips asking it.
    bool neverExpires = false;

    bool ValidLocked() const;
    zarq::base::WithError<Value> SingleRetrieve(const Context& ctx);
  };

  // The refresh now running, shared by its callers: its single-flight key
  // and its context, cancelled when the last caller waiting for it gives up.
  struct Flight {
    std::string key;
    Context ctx;
    CancelFunc cancel;
    int waiters = 0;
  };
  std::shared_ptr<Flight> JoinFlight();
  void LeaveFlight(const std::shared_ptr<Flight>& flight, bool gave_up);

  // Called with the cache valid, under its read lock: the fixed keys become
  // readable through Fixed (again, after an Expire).
  void KeepFixedLocked(const Value& v);
  // The texts kept by KeepFixedLocked, whatever the state says of them.
  FixedKeys KeptKeys() const {
    return {{fixedText_, fixedIdSize_}, {fixedText_ + fixedIdSize_, fixedSecretSize_}};
  }

  // The fixed keys: written once (kFixedNone to kFixedWriting, by one
  // holder of the read lock), then only read; Expire makes them kFixedHeld
  // (written, not to be handed out) and the next valid read kFixedValid
  // again. First in the object, beside what its owners' counts touch.
  static constexpr uint8_t kFixedNone = 0, kFixedWriting = 1, kFixedValid = 2, kFixedHeld = 3;
  static constexpr size_t kFixedRoom = 64;
  std::atomic<uint8_t> fixedState_{kFixedNone};
  uint8_t fixedIdSize_ = 0;
  uint8_t fixedSecretSize_ = 0;
  char fixedText_[kFixedRoom];
  internal::sync::singleflight::Group sf_;
  std::mutex flightMu_;
  std::shared_ptr<Flight> flight_;  // under flightMu_
  uint64_t flights_ = 0;            // under flightMu_
  std::shared_ptr<State> state_;
};

std::shared_ptr<Credentials> NewCredentials(std::shared_ptr<Provider> provider);

// Fixed keys.
class StaticProvider final : public Provider {
 public:
  StaticProvider() = default;
  explicit StaticProvider(Value v) : value_(std::move(v)) {}
  zarq::base::WithError<Value> Retrieve() override;
  bool IsExpired() override { return false; }

 private:
  Value value_;
};

std::shared_ptr<Credentials> NewStaticCredentials(std::string id, std::string secret,
                                                  std::string token);

// Reports one error.
class ErrorProvider final : public Provider {
 public:
  ErrorProvider(zarq::base::Error err, std::string name)
      : Err(std::move(err)), ProviderName(std::move(name)) {}
  zarq::base::WithError<Value> Retrieve() override {
    Value v;
    v.ProviderName = ProviderName;
    return {std::move(v), Err};
  }
  bool IsExpired() override { return false; }
  zarq::base::Error Err;
  std::string ProviderName;
};

// Tries providers in order; the first that succeeds is kept.
class ChainProvider final : public Provider {
 public:
  explicit ChainProvider(std::vector<std::shared_ptr<Provider>> providers, bool verbose = false)
      : Providers(std::move(providers)), VerboseErrors(verbose) {}
  zarq::base::WithError<Value> Retrieve() override;
  bool IsExpired() override;
  std::vector<std::shared_ptr<Provider>> Providers;
  bool VerboseErrors = false;

 private:
  std::shared_ptr<Provider> curr_;
};

// The process-wide marker for "do not sign", compared by identity.
const std::shared_ptr<Credentials>& UnsignedCredentials();

// "EmptyStaticCreds: static credentials are empty" (one shared value).
const zarq::base::Error& ErrStaticCredentialsEmpty();
// The short "NoCredentialProviders" error of a chain (one shared value).
const zarq::base::Error& ErrNoValidProvidersFoundInChain();

}  // namespace zarq::credentials
