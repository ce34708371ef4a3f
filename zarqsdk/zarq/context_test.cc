#include "zarqsdk/zarq/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

namespace zarq {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> calls = 0;
  auto reg = child.OnDone([&] { ++calls; });
  auto dropped = child.OnDone([&] { calls += 100; });
  dropped.Reset();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  child.Wait();
  t.join();
  EXPECT_TRUE(parent.Done());
  EXPECT_EQ(child.Err(), ErrCanceled());
  EXPECT_EQ(calls, 1);
  cancel();
  child_cancel();
  EXPECT_EQ(calls, 1);
  // Registering on a done context calls at once.
  auto late = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineEndsWaitAndFiresCallback) {
  // Not done before its deadline (one far away, so that no load on the
  // machine can make it pass).
  auto [later, cancel_later] = WithTimeout(Background(), 1h);
  EXPECT_FALSE(later.Done());
  EXPECT_EQ(later.Err(), nullptr);
  EXPECT_FALSE(later.WaitFor(1ms));

  auto start = Context::Clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GE(*ctx.Deadline(), start + 30ms);
  std::binary_semaphore fired{0};
  auto reg = ctx.OnDone([&] { fired.release(); });
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_GE(Context::Clock::now() - start, 30ms);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(ctx.Err()->Error(), "context deadline exceeded");
  // The callback runs on whichever thread ended the context: this one or
  // the timer's, which may still be on its way to it.
  EXPECT_TRUE(fired.try_acquire_for(30s));
  // A child keeps the earlier deadline of its parent.
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  cancel();
  cancel_later();
}

TEST(Context, WithoutCancelIgnoresParent) {
  auto [ctx, cancel] = WithCancel(Background());
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
}

}  // namespace
}  // namespace zarq
