/*
 * Checks the credentials cache and the basic providers through their public calls, with test
 * providers whose timing and outcome each test controls. One counts its calls, one blocks at a
 * gate until released, and one waits for its context to end. The tests force an overlap by holding
 * a retrieval open while other threads call, cancel, expire or drop the cache. They then look at
 * call counts, error codes and the cached state. Waits on background work are bounded, so most
 * regressions show as a failed expectation instead of a hang.
 */
#include "zarqsdk/zarq/credentials/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials {
namespace {

using namespace std::chrono_literals;

// Also an Expirer, so that a cache over it can answer ExpiresAt. The switches are atomic because
// retrieval may run on another thread than the one that sets them.
class CountingProvider final : public Provider, public Expirer {
 public:
  zarq::base::WithError<Value> Retrieve() override {
    ++calls;
    // The delay keeps the retrieval open long enough for callers on other threads to arrive while
    // it runs.
    std::this_thread::sleep_for(delay);
    if (fail) return {Value{.ProviderName = "Counting"}, zarq::base::NewError("provider down")};
    return {Value{.AccessKeyID = "AK", .SecretAccessKey = "SK", .ProviderName = "Counting"},
            nullptr};
  }
  bool IsExpired() override { return expired; }
  std::chrono::system_clock::time_point ExpiresAt() const override { return {}; }
  std::atomic<int> calls = 0;
  std::atomic<bool> fail = false;
  std::atomic<bool> expired = false;
  std::chrono::milliseconds delay{50};
};

// Follows one provider through a shared refresh, a cache hit, an explicit Expire and an expiry
// reported by the provider.
TEST(Credentials, ConcurrentGetsShareOneRetrieval) {
  auto p = std::make_shared<CountingProvider>();
  auto creds = NewCredentials(p);
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto [v, err] = creds->Get();
      if (!err && v.AccessKeyID == "AK") ++good;
    });
  }
  for (auto& t : threads) t.join();
  // Holds for any scheduling: a thread that overlaps the refresh shares its result, and one that
  // starts late finds the value cached.
  EXPECT_EQ(p->calls, 1);
  EXPECT_EQ(good, 10);
  creds->Get();
  EXPECT_EQ(p->calls, 1);
  creds->Expire();
  EXPECT_TRUE(creds->IsExpired());
  creds->Get();
  EXPECT_EQ(p->calls, 2);
  // The value is still cached here; the provider's answer alone makes it count as expired.
  p->expired = true;
  EXPECT_TRUE(creds->IsExpired());
}

TEST(Credentials, FixedKeysAreReadFromTheObjectOnceFetched) {
  auto creds = NewStaticCredentials("AKID", "SECRET", "");
  EXPECT_FALSE(creds->Fixed());  // not fetched yet
  ASSERT_EQ(creds->Get().err, nullptr);
  auto fixed = creds->Fixed();
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->AccessKeyID, "AKID");
  EXPECT_EQ(fixed->SecretAccessKey, "SECRET");
  // Expire withdraws the kept keys without erasing them, so the Get below makes the same texts
  // readable again.
  creds->Expire();
  EXPECT_FALSE(creds->Fixed());
  EXPECT_TRUE(creds->IsExpired());
  ASSERT_EQ(creds->Get().value.SecretAccessKey, "SECRET");
  ASSERT_TRUE(creds->Fixed());
  EXPECT_EQ(creds->Fixed()->SecretAccessKey, "SECRET");
  EXPECT_FALSE(creds->IsExpired());

  // Only fixed keys without a session token that fit are kept; the others
  // are read under the lock as before.
  const std::shared_ptr<Credentials> not_kept[] = {
      NewStaticCredentials("AKID", "SECRET", "TOKEN"),
      NewStaticCredentials("AKID", std::string(100, 's'), ""),
      NewStaticCredentials("", "", ""),
      NewCredentials(std::make_shared<CountingProvider>()),
  };
  // Each entry misses one condition: it has a token, its 4 + 100 characters exceed the 64 of
  // kFixedRoom, its keys are empty so the fetch fails, or its provider is not a StaticProvider.
  // Two Gets are made so that a read served from the cache also has its chance to keep the keys.
  for (const auto& c : not_kept) {
    c->Get();
    c->Get();
    EXPECT_FALSE(c->Fixed());
  }
  Value into;
  ASSERT_EQ(not_kept[1]->GetInto(Background(), into), nullptr);
  EXPECT_EQ(into.SecretAccessKey, std::string(100, 's'));
}

TEST(Credentials, FixedKeysStaySoundWhileExpiredAndFetchedAgain) {
  // Readers of the kept keys, of copies and an Expire loop at once: every
  // reader sees the keys whole or nothing (run under the thread sanitizer
  // too).
  auto creds = NewStaticCredentials("AKID", "SECRET-OF-FORTY-CHARACTERS-000000000000", "");
  // Fills the cache first, so the readers start with the kept keys available.
  creds->Get();
  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // The thread number is captured by value because the loop changes it while the thread runs.
    readers.emplace_back([&, t] {
      Value v;
      while (!stop) {
        if (auto fixed = creds->Fixed()) {
          if (fixed->AccessKeyID != "AKID" ||
              fixed->SecretAccessKey != "SECRET-OF-FORTY-CHARACTERS-000000000000") {
            // An empty result from Fixed is legal between Expire and the next fetch, so it is not
            // counted. Only reader 0 then goes through GetInto, which mixes locked reads with the
            // lock-free ones; it reuses one Value for all its rounds.
            ++wrong;
          }
        } else if (t == 0 && (creds->GetInto(Background(), v) != nullptr ||
                              v.SecretAccessKey != "SECRET-OF-FORTY-CHARACTERS-000000000000")) {
          ++wrong;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    creds->Expire();
    creds->Get();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
  // The loop ends with a Get after its last Expire, so the keys must be readable again.
  EXPECT_TRUE(creds->Fixed());
}

// Holds a provider's retrieval until the test opens it.
class Gate {
 public:
  // Announces the arrival before blocking. Both flags stay set once set, so a retrieval that
  // arrives after Open passes straight through.
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Lets a test act only once the retrieval is known to be running.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Fails while `fail` is set, otherwise waits at the gate and gives keys.
// Its destruction is reported to `gone`.
class GatedProvider final : public Provider {
 public:
  GatedProvider(std::shared_ptr<Gate> gate, std::shared_ptr<std::promise<void>> gone)
      : gate_(std::move(gate)), gone_(std::move(gone)) {}
  // Runs when the last reference to the provider goes, which lets a test observe that the cache's
  // state has been released. `gone` may be null when a test does not care.
  ~GatedProvider() override {
    if (gone_) gone_->set_value();
  }
  zarq::base::WithError<Value> Retrieve() override {
    ++calls;
    // Tested before the gate, so a failing retrieval returns at once and needs no Open.
    if (fail) return {Value{.ProviderName = "Gated"}, zarq::base::NewError("provider down")};
    // A reference of its own keeps the gate alive for as long as this thread is blocked inside it.
    std::shared_ptr<Gate> gate = gate_;
    gate->Enter();
    return {Value{.AccessKeyID = "AK", .SecretAccessKey = "SK", .ProviderName = "Gated"}, nullptr};
  }
  bool IsExpired() override { return false; }
  std::atomic<int> calls = 0;
  std::atomic<bool> fail = false;

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<std::promise<void>> gone_;
};

// Waits (bounded) until `done` holds.
template <class F>
bool Eventually(F done) {
  // The condition is tested before the deadline, so one that already holds succeeds without
  // sleeping.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Credentials, FailuresAndCancellation) {
  auto gate = std::make_shared<Gate>();
  auto p = std::make_shared<GatedProvider>(gate, nullptr);
  p->fail = true;
  auto creds = NewCredentials(p);
  auto [v, err] = creds->Get();
  EXPECT_EQ(zarq::base::ErrorText(err), "provider down");
  EXPECT_EQ(v.ProviderName, "Gated");
  // A failed retrieval hands its error and value to the caller but leaves the cache empty.
  EXPECT_TRUE(creds->IsExpired());
  p->fail = false;
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, so the caller gets its cancellation and the provider is not asked:
  // the count stays at 1.
  cancel();
  auto [cv, cerr] = creds->GetWithContext(ctx);
  EXPECT_EQ(zarqerr::CodeOf(cerr), "RequestCanceled");
  EXPECT_EQ(p->calls, 1);

  // A negative timeout gives a context whose deadline has already passed. The code is the same as
  // for a cancellation, and the cause tells them apart.
  auto [late, cancel_late] = WithTimeout(Background(), -1s);
  auto [v2, err2] = creds->GetWithContext(late);
  EXPECT_EQ(zarq::base::ErrorText(err2),
            "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
  EXPECT_TRUE(v2.Empty());
  EXPECT_EQ(p->calls, 1);

  // The caller gives up while the refresh is held at the gate; the refresh
  // still fills the cache.
  auto [ctx3, cancel3] = WithCancel(Background());
  // Cancelling only after the provider has entered makes sure a refresh is under way; an earlier
  // cancel would repeat the case above.
  std::thread canceller([&, gate] {
    gate->WaitEntered();
    cancel3();
  });
  EXPECT_EQ(zarqerr::CodeOf(creds->GetWithContext(ctx3).err), "RequestCanceled");
  canceller.join();
  gate->Open();
  // The provider takes no context, so its refresh runs on after its only caller has left.
  ASSERT_TRUE(Eventually([&] { return !creds->IsExpired(); }));
  EXPECT_EQ(creds->Get().value.AccessKeyID, "AK");
  // One failed call and one held at the gate; the Get just above was served from the cache.
  EXPECT_EQ(p->calls, 2);
  cancel_late();
}

// Waits for its context to end and says so.
class WaitingProvider final : public ProviderWithContext {
 public:
  zarq::base::WithError<Value> RetrieveWithContext(const Context& ctx) override {
    entered.store(true);
    ctx.WaitFor(60s);  // a bound, for a cache that never ends it
    ended.store(true);
    return {Value{.ProviderName = "Waiting"}, ctx.Err()};
  }
  // Both bases' forms end in the same wait, but under the background context only the 60 s bound
  // ends it.
  zarq::base::WithError<Value> Retrieve() override { return RetrieveWithContext(Background()); }
  bool IsExpired() override { return true; }
  std::atomic<bool> entered = false;
  std::atomic<bool> ended = false;
};

TEST(Credentials, ARefreshEndsOnceEveryCallerWaitingForItHasGivenUp) {
  auto p = std::make_shared<WaitingProvider>();
  auto creds = NewCredentials(p);
  auto [first, cancel_first] = WithCancel(Background());
  auto [second, cancel_second] = WithCancel(Background());
  auto a = std::async(std::launch::async, [&, c = first] { return creds->GetWithContext(c); });
  // The first caller's refresh must be running before the second starts, so that the second joins
  // it.
  ASSERT_TRUE(Eventually([&] { return p->entered.load(); }));
  auto b = std::async(std::launch::async, [&, c = second] { return creds->GetWithContext(c); });
  // Joining cannot be observed from outside, hence a pause instead of a condition.
  std::this_thread::sleep_for(100ms);  // b joins the refresh
  cancel_first();
  ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(zarqerr::CodeOf(a.get().err), "RequestCanceled");
  // Gives a wrongly cancelled refresh time to show itself before the check that it still runs.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(p->ended.load()) << "one caller's giving up ended the refresh another waits for";
  // The last waiter leaves, and only now may the provider's context end.
  cancel_second();
  EXPECT_TRUE(Eventually([&] { return p->ended.load(); })) << "the refresh runs on for no one";
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(zarqerr::CodeOf(b.get().err), "RequestCanceled");
}

TEST(Credentials, RefreshOutlivesTheLastReference) {
  auto gate = std::make_shared<Gate>();
  auto gone = std::make_shared<std::promise<void>>();
  auto gone_done = gone->get_future();
  // The cache gets the only lasting reference to the provider, so `gone` is signalled when the
  // cache's state is destroyed.
  auto creds = NewCredentials(std::make_shared<GatedProvider>(gate, gone));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, gate] {
    gate->WaitEntered();
    cancel();
  });
  auto [v, err] = creds->GetWithContext(ctx);
  EXPECT_EQ(zarqerr::CodeOf(err), "RequestCanceled");
  canceller.join();
  // The caller drops the last reference while the refresh is still running.
  creds.reset();
  gate->Open();
  // The refresh stores its value and only then lets go of the cache.
  EXPECT_EQ(gone_done.wait_for(20s), std::future_status::ready);
}

TEST(Credentials, ProvidersAndExpiry) {
  const auto& unsigned_creds = UnsignedCredentials();
  EXPECT_EQ(unsigned_creds, UnsignedCredentials());
  EXPECT_EQ(unsigned_creds->Get().err, ErrStaticCredentialsEmpty());
  // No provider name is known after the failed Get, which is why the expected text has two spaces
  // in a row.
  auto at = unsigned_creds->ExpiresAt();
  ASSERT_FALSE(at.has_value());
  EXPECT_EQ(zarq::base::ErrorText(at.error()),
            "ProviderNotExpirer: provider  does not support ExpiresAt()");
  auto expirer = NewCredentials(std::make_shared<CountingProvider>());
  // Answered without a fetch: no Get has been made on this cache.
  EXPECT_TRUE(expirer->ExpiresAt().has_value());

  StaticProvider one_key(Value{.AccessKeyID = "AK"});
  EXPECT_EQ(one_key.Retrieve().err, ErrStaticCredentialsEmpty());
  StaticProvider both(Value{.AccessKeyID = "AK", .SecretAccessKey = "SK"});
  EXPECT_EQ(both.Retrieve().value.ProviderName, "StaticProvider");

  ChainProvider empty({});
  EXPECT_EQ(empty.Retrieve().err, ErrNoValidProvidersFoundInChain());
  // With no provider chosen, a chain counts as expired.
  EXPECT_TRUE(empty.IsExpired());
  ChainProvider chain(
      {std::make_shared<ErrorProvider>(zarq::base::NewError("e1"), "E"),
       std::make_shared<StaticProvider>(Value{.AccessKeyID = "A", .SecretAccessKey = "S"})});
  EXPECT_EQ(chain.Retrieve().value.AccessKeyID, "A");
  // After a success the chain's expiry is that of the provider it kept, here the static one.
  EXPECT_FALSE(chain.IsExpired());
  ChainProvider verbose({std::make_shared<ErrorProvider>(zarq::base::NewError("e1"), "E")}, true);
  EXPECT_EQ(zarq::base::ErrorText(verbose.Retrieve().err),
            "NoCredentialProviders: no valid providers in chain\ncaused by: e1");

  Expiry e;
  auto t = std::chrono::system_clock::now() + 1h;
  // A window that is not positive is ignored, so the time is stored unchanged.
  e.SetExpiration(t, -1s);
  EXPECT_EQ(e.ExpiresAt(), t);
  e.SetExpiration(t, 5min);
  EXPECT_EQ(e.ExpiresAt(), t - 5min);
  // The stored time is t - 5min. A clock at exactly that time is not yet expired; one nanosecond
  // later it is.
  e.CurrentTime = [&] { return t - 5min; };
  EXPECT_FALSE(e.IsExpired());
  e.CurrentTime = [&] { return t - 5min + 1ns; };
  EXPECT_TRUE(e.IsExpired());
}

}  // namespace
}  // namespace zarq::credentials
