/*
 * Checks that the saturating time helpers clamp to the system clock's extremes and stay exact
 * within them. A table pairs computed instants with the wanted ones, and direct checks on the
 * int64 operations beneath them follow.
 */
#include "zarqsdk/base/chrono/saturate.h"

#include <gtest/gtest.h>

namespace zarq::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SaturateTest, HoldsAtTheClocksRange) {
  const SysTime far = SysTime::max();
  const SysTime early = SysTime::min();
  // In the carry case kMax / 1'000'000'000 gives 9223372036 seconds, which still fit as
  // nanoseconds; adding kMax more is what overflows, so the clamp there comes from the addition.
  struct Case {
    const char* name;
    SysTime got, want;
  } cases[] = {
      {"9999-12-31T23:59:59Z", SaturatingTimePoint(253402300799), far},
      {"year 1", SaturatingTimePoint(-62135596800), early},
      {"in range", SaturatingTimePoint(1700000000, 5),
       SysTime(seconds(1700000000) + nanoseconds(5))},
      {"nanoseconds carry past the end", SaturatingTimePoint(kMax / 1'000'000'000, kMax), far},
      {"int64 extremes", SaturatingTimePoint(kMin, kMin), early},
      {"now plus 9e18 seconds",
       SaturatingAdd(SysTime(seconds(1700000000)),
                     SaturatingDuration(seconds(9'000'000'000'000'000'000))),
       far},
      {"milliseconds of the far future", SysTime(SaturatingDuration(milliseconds(kMax))), far},
      {"minus a window from the start of the clock", SaturatingAdd(early, -SysDuration(hours(1))),
       early},
      {"a window back from the end", SaturatingAdd(far, -SysDuration(seconds(1))),
       far - seconds(1)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The true product is 2^63, one above kMax; equal signs pick the upper limit.
  EXPECT_EQ(SaturatingMul(kMin, -1), kMax);
  EXPECT_EQ(SaturatingMul(kMax, -2), kMin);
  EXPECT_EQ(SaturatingAdd(kMin, -1), kMin);
  EXPECT_EQ(SaturatingDuration(nanoseconds(kMin)).count(), kMin);
}

}  // namespace
}  // namespace zarq::base
