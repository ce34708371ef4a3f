/*
 * Converts fixed instants to civil fields, other zones, time points and text, and checks what
 * comes back.
 */
#include "zarqsdk/zarq/shape/time.h"

#include <gtest/gtest.h>

namespace zarq::shape {
namespace {

TEST(TimeTest, CivilFieldsRoundTrip) {
  for (int64_t sec :
       {int64_t{0}, int64_t{-1}, int64_t{951782400} /* 2000-02-29 */, int64_t{1709651045},
        int64_t{-62135596800} /* 0001-01-01 */, int64_t{253402300799} /* 9999-12-31 23:59:59 */}) {
    // The 7 nanoseconds have to travel inside the civil fields, since FromCivil gets nothing else
    // that holds them.
    const Time t = Time::Unix(sec, 7);
    const CivilTime c = t.Civil();
    EXPECT_EQ(Time::FromCivil(c, 0, "UTC"), t) << sec;
  }
  const CivilTime c = Time::Unix(951782400).Civil();
  EXPECT_EQ(c.year, 2000);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.weekday, 2);  // a Tuesday
  EXPECT_EQ(Time::Unix(-1).Civil().year, 1969);
}

TEST(TimeTest, ZonesKeepTheInstant) {
  const Time utc = Time::Unix(1709651045);
  const Time cet = utc.In(3600, "CET");
  EXPECT_TRUE(cet.SameInstant(utc));
  // Equality looks at more than the instant, so the same moment in another zone compares unequal.
  EXPECT_FALSE(cet == utc);
  EXPECT_EQ(cet.Civil().hour, 16);
  // A negative nanosecond count borrows a second: 5 s less 1 ns is 4 s and 999999999 ns.
  EXPECT_EQ(Time::Unix(5, -1).Nanosecond(), 999999999);
  EXPECT_EQ(Time::Unix(5, -1).UnixSeconds(), 4);
  EXPECT_EQ(Time::FromTimePoint(utc.ToTimePoint()), utc);
}

TEST(TimeTest, Text) {
  EXPECT_EQ(TimeText(Time::Unix(1709651045)), "2024-03-05 15:04:05 +0000 UTC");
  // Half a second prints as ".5" without trailing zeros, and an empty zone name is replaced by the
  // numeric offset.
  EXPECT_EQ(TimeText(Time::Unix(1709651045, 500'000'000).In(-(5 * 3600 + 30 * 60), "")),
            "2024-03-05 09:34:05.5 -0530 -0530");
  EXPECT_EQ(TimeText(Time()), "0001-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace zarq::shape
