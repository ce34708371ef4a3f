/*
 * Holds one call open with a flag to show that a second caller joins it, that another key is not
 * held up, and that a finished key runs again.
 */
#include "zarqsdk/internal/sync/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zarq::internal::sync::singleflight {
namespace {

using namespace std::chrono_literals;

TEST(Singleflight, SharesOneCallPerKey) {
  Group g;
  std::atomic<int> runs = 0;
  std::atomic<bool> release = false;
  auto fn = [&]() -> zarq::base::WithError<std::any> {
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
    return {std::any(42), nullptr};
  };
  auto q1 = g.DoChan("k", fn);
  auto q2 = g.DoChan("k", fn);
  auto other =
      g.DoChan("other", [] { return zarq::base::WithError<std::any>(std::any(7), nullptr); });
  EXPECT_EQ(std::any_cast<int>(other->Wait().Val), 7);  // runs while "k" is still in flight
  release = true;
  Result r1 = q1->Wait();
  Result r2 = q2->Wait();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(std::any_cast<int>(r1.Val), 42);
  // The caller that started the call sees Shared too, since a joiner was counted before delivery.
  EXPECT_TRUE(r1.Shared);
  EXPECT_TRUE(r2.Shared);
  // The key was erased before the results arrived, so this starts a second run, which ends at once
  // as release is still true.
  auto q3 = g.DoChan("k", fn);
  Result r3 = q3->Wait();
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(r3.Shared);
}

}  // namespace
}  // namespace zarq::internal::sync::singleflight
