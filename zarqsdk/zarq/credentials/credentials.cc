/*
 * Caches the keys a provider returns and lets concurrent callers share one refresh. A call first
 * looks at the cache under a shared lock; failing that it joins the current flight, whose single
 * run retrieves under the exclusive lock and stores the result. state_->m guards the cached value
 * and flightMu_ the current flight with its count of waiters. Keys of a static provider are also
 * copied into a small buffer, whose atomic state tells whether they may be handed out. Expire
 * empties the cache, so the next call retrieves again.
 */
#include "zarqsdk/zarq/credentials/credentials.h"

#include <string.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "zarqsdk/base/chrono/saturate.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials {
namespace {

zarq::base::Error Canceled(const Context& ctx) {
  return zarqerr::New("RequestCanceled", "request context canceled", ctx.Err());
}

}  // namespace

void Expiry::SetExpiration(TimePoint expiration, std::chrono::nanoseconds window) {
  expiration_ = expiration;
  // The window moves the expiry forward in time: 12:00 with five minutes counts as expired after
  // 11:55. Zero or a negative window changes nothing, and the saturating steps stop at the limit
  // instead of wrapping round.
  if (window > std::chrono::nanoseconds::zero()) {
    expiration_ = zarq::base::SaturatingAdd(expiration, -zarq::base::SaturatingDuration(window));
  }
}

bool Expiry::IsExpired() const {
  TimePoint now = CurrentTime ? CurrentTime() : std::chrono::system_clock::now();
  return expiration_ < now;
}

Credentials::Credentials(std::shared_ptr<Provider> provider) : state_(std::make_shared<State>()) {
  // Has to come before the move, which leaves provider null.
  state_->neverExpires = dynamic_cast<const StaticProvider*>(provider.get()) != nullptr;
  state_->provider = std::move(provider);
}

// A plain memset on an object about to go away may be optimised out; explicit_bzero is not.
Credentials::~Credentials() { explicit_bzero(fixedText_, sizeof fixedText_); }

// The caller holds state_->m, but a shared hold is enough, so several threads may be here at once.
// The atomic state sorts them out: it goes from none through writing to valid, Expire turns valid
// into held, and matching keys turn held back into valid. Keys with a session token are not kept.
void Credentials::KeepFixedLocked(const Value& v) {
  if (!state_->neverExpires || !v.SessionToken.empty()) return;
  uint8_t state = fixedState_.load(std::memory_order_acquire);
  if (state == kFixedNone) {
    // Keys too long for the buffer leave the state at none, and callers go on using the cache.
    if (v.AccessKeyID.size() + v.SecretAccessKey.size() > kFixedRoom) return;
    // One thread wins the change to writing and fills the buffer; the others return without
    // waiting.
    if (!fixedState_.compare_exchange_strong(state, kFixedWriting, std::memory_order_acquire)) {
      return;
    }
    std::memcpy(fixedText_, v.AccessKeyID.data(), v.AccessKeyID.size());
    std::memcpy(fixedText_ + v.AccessKeyID.size(), v.SecretAccessKey.data(),
                v.SecretAccessKey.size());
    fixedIdSize_ = static_cast<uint8_t>(v.AccessKeyID.size());
    fixedSecretSize_ = static_cast<uint8_t>(v.SecretAccessKey.size());
    // Stored last, with release order, so that a thread that reads valid with acquire order also
    // sees the bytes and sizes.
    fixedState_.store(kFixedValid, std::memory_order_release);
  } else if (state == kFixedHeld) {
    // Fixed keys come back the same after an Expire; should they not, the
    // kept ones are no longer handed out.
    const FixedKeys kept = KeptKeys();
    if (kept.AccessKeyID == v.AccessKeyID && kept.SecretAccessKey == v.SecretAccessKey) {
      fixedState_.compare_exchange_strong(state, kFixedValid, std::memory_order_release);
    }
  }
}

bool Credentials::State::ValidLocked() const {
  // Called with the lock held. An empty value is not valid even for a provider that never expires,
  // which is how Expire forces a new retrieval.
  return !creds.Empty() && (neverExpires || !provider->IsExpired());
}

zarq::base::WithError<Value> ProviderWithContext::Retrieve() {
  return RetrieveWithContext(Background());
}

zarq::base::WithError<Value> Credentials::Get() { return GetWithContext(Background()); }

zarq::base::WithError<Value> Credentials::GetWithContext(const Context& ctx) {
  // The expiry probe: a quick read-locked check for a valid cached value.
  // While a refresh holds the lock there is none: the caller waits for that
  // refresh below, where its context can end the wait.
  {
    std::shared_lock lock(state_->m, std::try_to_lock);
    if (lock.owns_lock() && state_->ValidLocked()) {
      KeepFixedLocked(state_->creds);
      return {state_->creds, nullptr};
    }
  }
  // Comes after the cache check: a caller whose context has ended still gets a valid cached value,
  // but starts no refresh.
  if (ctx.Done()) return {Value{}, Canceled(ctx)};
  const std::shared_ptr<Flight> flight = JoinFlight();
  // The function holds its own references to state and flight, so a refresh can go on after the
  // caller, or even this object, is gone.
  auto queue = sf_.DoChan(flight->key, [state = state_, flight] {
    auto [v, err] = state->SingleRetrieve(flight->ctx);
    return zarq::base::WithError<std::any>(std::any(v), err);
  });
  // Waits for the refresh or for the caller's context, whichever ends first.
  while (true) {
    // Looks for the result in steps of 5 ms and checks the context in between. A result that is
    // ready wins over a context that ended meanwhile.
    if (auto r = queue->WaitFor(std::chrono::milliseconds(5))) {
      LeaveFlight(flight, false);
      if (!r->Err && state_->neverExpires) {
        std::shared_lock lock(state_->m);
        // Checked again under the lock, since an Expire may have emptied the cache after the
        // refresh ended.
        if (state_->ValidLocked()) KeepFixedLocked(state_->creds);
      }
      return {std::any_cast<Value>(r->Val), r->Err};
    }
    if (ctx.Done()) {
      LeaveFlight(flight, true);
      return {Value{}, Canceled(ctx)};
    }
  }
}

std::shared_ptr<Credentials::Flight> Credentials::JoinFlight() {
  std::lock_guard lock(flightMu_);
  if (!flight_) {
    // Its own context, not the caller's: one caller giving up must not end
    // a refresh that others wait for.
    auto [ctx, cancel] = WithCancel(Background());
    // Flights are numbered "0", "1" and so on, so a new one does not join the run of an old one.
    flight_ = std::make_shared<Flight>(
        Flight{.key = std::to_string(flights_++), .ctx = ctx, .cancel = cancel});
  }
  // Counted under the same lock that hands out the flight, so it cannot be dropped between the two
  // steps.
  ++flight_->waiters;
  return flight_;
}

void Credentials::LeaveFlight(const std::shared_ptr<Flight>& flight, bool gave_up) {
  {
    std::lock_guard lock(flightMu_);
    // With two waiters, the first to give up lowers the count to 1 and the refresh goes on; the
    // second lowers it to 0 and cancels it.
    if (--flight->waiters > 0) return;
    // The next caller starts a refresh of its own (under a new key: one
    // given up on may still be winding down).
    if (flight_ == flight) flight_.reset();
  }
  // Outside the lock: the context's callbacks run here.
  if (gave_up) flight->cancel();
}

zarq::base::Error Credentials::GetInto(const Context& ctx, Value& out) {
  {
    std::shared_lock lock(state_->m, std::try_to_lock);
    if (lock.owns_lock() && state_->ValidLocked()) {
      const Value& v = state_->creds;
      KeepFixedLocked(v);
      // Assigning into the caller's strings lets repeated calls reuse their memory.
      out.AccessKeyID.assign(v.AccessKeyID);
      out.SecretAccessKey.assign(v.SecretAccessKey);
      out.SessionToken.assign(v.SessionToken);
      out.ProviderName.assign(v.ProviderName);
      return nullptr;
    }
  }
  auto [v, err] = GetWithContext(ctx);
  // Done on failure as well, so out does not keep its former keys.
  out = std::move(v);
  return err;
}

zarq::base::WithError<Value> Credentials::State::SingleRetrieve(const Context& ctx) {
  std::unique_lock lock(m);
  // Another refresh may have filled the cache while this one waited for the lock.
  if (ValidLocked()) return {creds, nullptr};
  zarq::base::WithError<Value> got;
  if (auto pc = std::dynamic_pointer_cast<ProviderWithContext>(provider)) {
    got = pc->RetrieveWithContext(ctx);
  } else {
    got = provider->Retrieve();
  }
  // A failed retrieval is returned but not stored, so the next call tries again.
  if (!got.err) creds = got.value;
  return got;
}

void Credentials::Expire() {
  std::unique_lock lock(state_->m);
  uint8_t valid = kFixedValid;
  // Marks the kept keys as held before the cache is emptied; they stay in the buffer for
  // comparison with the next ones.
  fixedState_.compare_exchange_strong(valid, kFixedHeld, std::memory_order_relaxed);
  state_->creds = Value{};
}

bool Credentials::IsExpired() {
  std::shared_lock lock(state_->m);
  return !state_->ValidLocked();
}

std::expected<std::chrono::system_clock::time_point, zarq::base::Error> Credentials::ExpiresAt() {
  std::shared_lock lock(state_->m);
  auto expirer = std::dynamic_pointer_cast<Expirer>(state_->provider);
  if (!expirer) {
    return std::unexpected(zarqerr::New(
        "ProviderNotExpirer",
        zarq::base::Sprintf("provider %s does not support ExpiresAt()", state_->creds.ProviderName),
        nullptr));
  }
  // With nothing cached there is no expiry to report, and the clock's epoch is returned without an
  // error.
  if (state_->creds.Empty()) return std::chrono::system_clock::time_point{};
  return expirer->ExpiresAt();
}

std::shared_ptr<Credentials> NewCredentials(std::shared_ptr<Provider> provider) {
  return std::make_shared<Credentials>(std::move(provider));
}

zarq::base::WithError<Value> StaticProvider::Retrieve() {
  // Both parts are needed; one alone counts as empty.
  if (value_.AccessKeyID.empty() || value_.SecretAccessKey.empty()) {
    return {Value{.ProviderName = "StaticProvider"}, ErrStaticCredentialsEmpty()};
  }
  if (value_.ProviderName.empty()) value_.ProviderName = "StaticProvider";
  return {value_, nullptr};
}

std::shared_ptr<Credentials> NewStaticCredentials(std::string id, std::string secret,
                                                  std::string token) {
  return NewCredentials(std::make_shared<StaticProvider>(Value{.AccessKeyID = std::move(id),
                                                               .SecretAccessKey = std::move(secret),
                                                               .SessionToken = std::move(token)}));
}

zarq::base::WithError<Value> ChainProvider::Retrieve() {
  std::vector<zarq::base::Error> errs;
  // The order of the list is the order of preference: the first success ends the search and is
  // remembered for IsExpired.
  for (const auto& p : Providers) {
    auto [v, err] = p->Retrieve();
    if (!err) {
      curr_ = p;
      return {v, nullptr};
    }
    errs.push_back(err);
  }
  // With no provider chosen, IsExpired reports true and a later call goes through the list again.
  curr_.reset();
  if (VerboseErrors)
    return {Value{},
            zarqerr::NewBatchError("NoCredentialProviders", "no valid providers in chain", errs)};
  return {Value{}, ErrNoValidProvidersFoundInChain()};
}

bool ChainProvider::IsExpired() { return !curr_ || curr_->IsExpired(); }

const std::shared_ptr<Credentials>& UnsignedCredentials() {
  // One shared object for the whole program, because the signature check recognises it by its
  // pointer.
  static const std::shared_ptr<Credentials> creds =
      NewCredentials(std::make_shared<StaticProvider>());
  return creds;
}

const zarq::base::Error& ErrStaticCredentialsEmpty() {
  static const zarq::base::Error e =
      zarqerr::New("EmptyStaticCreds", "static credentials are empty", nullptr);
  return e;
}

const zarq::base::Error& ErrNoValidProvidersFoundInChain() {
  static const zarq::base::Error e =
      zarqerr::New("NoCredentialProviders",
                   "no valid providers in chain. Deprecated.\n\tFor verbose messaging see "
                   "zarq.Config.CredentialsChainVerboseErrors",
                   nullptr);
  return e;
}

}  // namespace zarq::credentials
