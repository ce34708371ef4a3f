#include "zarqsdk/zarq/credentials/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials {
namespace {

using namespace std::chrono_literals;

class CountingProvider final : public Provider, public Expirer {
 public:
  std::pair<Value, base::Error> Retrieve() override {
    ++calls;
    std::this_thread::sleep_for(delay);
    if (fail) return {Value{.ProviderName = "Counting"}, base::NewError("provider down")};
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
  EXPECT_EQ(p->calls, 1);
  EXPECT_EQ(good, 10);
  creds->Get();
  EXPECT_EQ(p->calls, 1);
  creds->Expire();
  EXPECT_TRUE(creds->IsExpired());
  creds->Get();
  EXPECT_EQ(p->calls, 2);
  p->expired = true;
  EXPECT_TRUE(creds->IsExpired());
}

TEST(Credentials, FailuresAndCancellation) {
  auto p = std::make_shared<CountingProvider>();
  p->fail = true;
  auto creds = NewCredentials(p);
  auto [v, err] = creds->Get();
  EXPECT_EQ(base::ErrorText(err), "provider down");
  EXPECT_EQ(v.ProviderName, "Counting");
  EXPECT_TRUE(creds->IsExpired());
  p->fail = false;
  p->delay = 100ms;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto [cv, cerr] = creds->GetWithContext(ctx);
  EXPECT_EQ(zarqerr::CodeOf(cerr), "RequestCanceled");

  auto [ctx2, cancel2] = WithTimeout(Background(), 10ms);
  auto [v2, err2] = creds->GetWithContext(ctx2);
  EXPECT_EQ(base::ErrorText(err2),
            "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
  // The refresh the caller gave up on still fills the cache.
  std::this_thread::sleep_for(200ms);
  int calls = p->calls;
  EXPECT_EQ(creds->Get().first.AccessKeyID, "AK");
  EXPECT_EQ(p->calls, calls);
  cancel2();
}

TEST(Credentials, ProvidersAndExpiry) {
  auto unsigned_creds = UnsignedCredentials();
  EXPECT_EQ(unsigned_creds, UnsignedCredentials());
  EXPECT_EQ(unsigned_creds->Get().second, ErrStaticCredentialsEmpty());
  auto [at, err] = unsigned_creds->ExpiresAt();
  EXPECT_EQ(base::ErrorText(err), "ProviderNotExpirer: provider  does not support ExpiresAt()");
  auto expirer = NewCredentials(std::make_shared<CountingProvider>());
  EXPECT_EQ(expirer->ExpiresAt().second, nullptr);

  StaticProvider one_key(Value{.AccessKeyID = "AK"});
  EXPECT_EQ(one_key.Retrieve().second, ErrStaticCredentialsEmpty());
  StaticProvider both(Value{.AccessKeyID = "AK", .SecretAccessKey = "SK"});
  EXPECT_EQ(both.Retrieve().first.ProviderName, "StaticProvider");

  ChainProvider empty({});
  EXPECT_EQ(empty.Retrieve().second, ErrNoValidProvidersFoundInChain());
  EXPECT_TRUE(empty.IsExpired());
  ChainProvider chain(
      {std::make_shared<ErrorProvider>(base::NewError("e1"), "E"),
       std::make_shared<StaticProvider>(Value{.AccessKeyID = "A", .SecretAccessKey = "S"})});
  EXPECT_EQ(chain.Retrieve().first.AccessKeyID, "A");
  EXPECT_FALSE(chain.IsExpired());
  ChainProvider verbose({std::make_shared<ErrorProvider>(base::NewError("e1"), "E")}, true);
  EXPECT_EQ(base::ErrorText(verbose.Retrieve().second),
            "NoCredentialProviders: no valid providers in chain\ncaused by: e1");

  Expiry e;
  auto t = std::chrono::system_clock::now() + 1h;
  e.SetExpiration(t, -1s);
  EXPECT_EQ(e.ExpiresAt(), t);
  e.SetExpiration(t, 5min);
  EXPECT_EQ(e.ExpiresAt(), t - 5min);
  e.CurrentTime = [&] { return t - 5min; };
  EXPECT_FALSE(e.IsExpired());
  e.CurrentTime = [&] { return t - 5min + 1ns; };
  EXPECT_TRUE(e.IsExpired());
}

}  // namespace
}  // namespace zarq::credentials
