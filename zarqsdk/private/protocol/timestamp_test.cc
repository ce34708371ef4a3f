/*
 * Pins down how the three wire formats of time are written and read, using one instant, 2024-03-05
 * 15:04:05 UTC, as the common answer. The formatting test checks conversion to UTC and truncation
 * to milliseconds. The parsing tests feed tables of texts to ParseTime and compare seconds,
 * nanoseconds, offset and zone name, or expect a failure and look into its message. The tests
 * share no state of their own, but the Unix timestamp test changes the process's time zone and
 * puts it back at its end.
 */
#include "zarqsdk/private/protocol/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zarq::protocol {
namespace {

using shape::Time;

// 2024-03-05 15:04:05 UTC.
constexpr int64_t kSec = 1709651045;

TEST(FormatTimeTest, Formats) {
  // This time shows 16:04:05 on its own clock, so the expected 15:04:05 proves that writing
  // converts to UTC first. The rfc822 text has no place for the 999 ms.
  const Time plus_one = Time::Unix(kSec, 999'000'000).In(3600, "CET");
  EXPECT_EQ(FormatTime("rfc822", plus_one), "Tue, 05 Mar 2024 15:04:05 GMT");
  EXPECT_EQ(FormatTime("iso8601", plus_one), "2024-03-05T15:04:05.999Z");
  EXPECT_EQ(FormatTime("iso8601", Time::Unix(kSec, 999'000)),
            "2024-03-05T15:04:05Z");  // below a millisecond
  EXPECT_EQ(FormatTime("iso8601", Time::Unix(kSec, 120'000'000)), "2024-03-05T15:04:05.12Z");
  EXPECT_EQ(FormatTime("unixTimestamp", Time::Unix(1, 500'000'000)), "1.5");
  EXPECT_EQ(FormatTime("unixTimestamp", Time::Unix(0)), "0");
  // 120'999'999 ns is cut to 120 ms and written as .12; rounding would have given .121.
  EXPECT_EQ(FormatTime("unixTimestamp", Time::Unix(kSec, 120'999'999)), "1709651045.12");
}

TEST(ParseTimeTest, Rfc822Layouts) {
  // The layouts differ in day padding, year width and the dashed date. The last text names no zone
  // and must still read as offset 0.
  for (const char* text : {"Tue, 05 Mar 2024 15:04:05 GMT", "Tue, 5 Mar 2024 15:04:05 GMT",
                           "Tue,  5 Mar 2024 15:04:05 GMT", "Tue, 05 Mar 24 15:04:05 GMT",
                           "Tuesday, 05-Mar-24 15:04:05 GMT", "Tue Mar  5 15:04:05 2024"}) {
    auto t = ParseTime("rfc822", text);
    ASSERT_TRUE(t) << text << ": " << t.error()->Error();
    EXPECT_EQ(t->UnixSeconds(), kSec) << text;
    EXPECT_EQ(t->Offset(), 0) << text;
  }
  // Two-digit years split between 68 and 69: 69 reads as 1969 and 68 as 2068.
  auto old = ParseTime("rfc822", "Fri, 05 Dec 69 00:00:00 GMT");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Civil().year, 1969);
  EXPECT_EQ(ParseTime("rfc822", "Tue, 05 Mar 68 00:00:00 GMT")->Civil().year, 2068);
}

TEST(ParseTimeTest, Iso8601Layouts) {
  struct Case {
    const char* text;
    int64_t sec;
    int32_t nsec;
    // Seconds east of UTC as written in the text, kept beside the instant: 12:34:05 at -02:30 is
    // 15:04:05 UTC, with offset -(2 * 3600 + 30 * 60) = -9000.
    int32_t offset;
  } cases[] = {
      {"2024-03-05T15:04:05Z", kSec, 0, 0},
      {"2024-03-05T15:04:05", kSec, 0, 0},
      {"2024-03-05T15:04:05.123456789Z", kSec, 123456789, 0},
      {"2024-03-05T15:04:05,5Z", kSec, 500000000, 0},
      {"2024-03-05T15:04:05.1234567891Z", kSec, 123456789, 0},
      {"2024-03-05T16:04:05+01:00", kSec, 0, 3600},
      {"2024-03-05T12:34:05.25-02:30", kSec, 250000000, -9000},
  };
  for (const Case& c : cases) {
    auto t = ParseTime("iso8601", c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error()->Error();
    EXPECT_EQ(t->UnixSeconds(), c.sec) << c.text;
    // Digits past the ninth are dropped, so .1234567891 still gives 123456789.
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->Offset(), c.offset) << c.text;
  }
}

TEST(ParseTimeTest, Iso8601NearMisses) {
  // Texts close to the common "...Z" form: each is read as the layouts read
  // it, in UTC named "UTC", or refused.
  struct Case {
    const char* text;
    bool ok;
    int32_t nsec;
  } cases[] = {
      {"2024-02-29T23:59:59Z", true, 0},           {"2024-03-05T15:04:05.0Z", true, 0},
      {"2024-03-05T15:04:05.000000001Z", true, 1}, {"2024-03-05T15:04:05.Z", false, 0},
      {"2024-03-05T15:04:05ZZ", false, 0},         {"2024-03-05T15:04:05z", false, 0},
      {"2024-03-05 15:04:05Z", false, 0},          {"2024-3-05T15:04:05Z", false, 0},
      {"20240-03-05T15:04:05Z", false, 0},         {"2023-02-29T00:00:00Z", false, 0},
      {"2024-03-05T24:00:00Z", false, 0},          {"2024-03-05T15:60:00Z", false, 0},
      {"2024-13-05T15:04:05Z", false, 0},          {" 2024-03-05T15:04:05Z", false, 0},
  };
  for (const Case& c : cases) {
    auto t = ParseTime("iso8601", c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    // A refused text holds no time, so the checks below must not dereference it.
    if (!c.ok) continue;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->Offset(), 0) << c.text;
    EXPECT_EQ(t->Zone(), "UTC") << c.text;
  }
  // One second before 1709251200, the midnight that starts 1 March 2024, so the leap day is
  // counted.
  EXPECT_EQ(ParseTime("iso8601", "2024-02-29T23:59:59Z")->UnixSeconds(), 1709251199);
}

TEST(ParseTimeTest, FailureListsEveryLayout) {
  auto bad = ParseTime("rfc822", "yesterday");
  ASSERT_FALSE(bad);
  const std::string text = bad.error()->Error();
  // A search by rfind from position 0 can match just at the start, which makes this a prefix test.
  EXPECT_EQ(
      text.rfind(
          "unable to parse time string, parse errors:\n * \"Mon, 2 Jan 2006 15:04:05 GMT\": ", 0),
      0u)
      << text;
  size_t layouts = 0;
  // Each layout tried adds one line that begins with this marker, so counting markers counts
  // layouts.
  for (size_t at = text.find("\n * "); at != std::string::npos; at = text.find("\n * ", at + 1))
    ++layouts;
  EXPECT_EQ(layouts, 5u);
  // The text fits the layout but February 2024 has 29 days, so the message must name the day and
  // not the layout.
  auto iso = ParseTime("iso8601", "2024-02-30T00:00:00Z");
  ASSERT_FALSE(iso);
  EXPECT_NE(iso.error()->Error().find("day out of range"), std::string::npos);
  EXPECT_FALSE(ParseTime("unixTimestamp", "1.5s"));
  EXPECT_FALSE(ParseTime("unixTimestamp", ""));
}

TEST(ParseTimeTest, OutOfRangeValuesFail) {
  // Whole seconds beyond what 64 bits hold, and zone offsets past 23:59.
  for (const char* text : {"9223372036854775808", "1e19", "-9.3e18", "1e300"}) {
    // The first text is 2^63, one more than the largest signed 64-bit value; the others cover
    // exponents and the negative side.
    auto t = ParseTime("unixTimestamp", text);
    ASSERT_FALSE(t) << text << " gave " << t->UnixSeconds();
    EXPECT_NE(t.error()->Error().find("out of range"), std::string::npos) << text;
  }
  // -2^63 is the smallest value that fits and must come through exactly.
  auto edge = ParseTime("unixTimestamp", "-9223372036854775808");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->UnixSeconds(), INT64_MIN);
  // Hours and minutes are bounded separately: +01:60 is refused although it would amount to just
  // two hours.
  for (const char* text : {"2024-03-05T15:04:05+24:00", "2024-03-05T15:04:05-99:00",
                           "2024-03-05T15:04:05+01:60", "2024-03-05T15:04:05.5-00:99"}) {
    EXPECT_FALSE(ParseTime("iso8601", text)) << text;
  }
  auto max = ParseTime("iso8601", "2024-03-05T15:04:05-23:59");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->Offset(), -(23 * 3600 + 59 * 60));
}

TEST(ParseTimeTest, UnixTimestampRoundsToMillisecondsInTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // POSIX zone strings count westward, so CET-1 is one hour east of UTC, hence the offset of 3600
  // below. The old value was copied beforehand because setenv may invalidate what getenv returned.
  setenv("TZ", "CET-1", 1);
  tzset();
  auto t = ParseTime("unixTimestamp", "1.0006");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->UnixSeconds(), 1);
  // 1.0006 s is 1000.6 ms, which rounds to 1001 ms: one second and 1'000'000 ns.
  EXPECT_EQ(t->Nanosecond(), 1'000'000);
  EXPECT_EQ(t->Offset(), 3600);
  EXPECT_EQ(t->Zone(), "CET");
  auto neg = ParseTime("unixTimestamp", "-1.5");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->UnixMilliseconds(), -1500);
  // Exact halves of a millisecond round away from zero.
  for (auto [text, ms] : {std::pair{"2.0625", 2063}, {"-2.0625", -2063}, {"0.0015", 2}}) {
    auto half = ParseTime("unixTimestamp", text);
    ASSERT_TRUE(half) << text;
    EXPECT_EQ(half->UnixMilliseconds(), ms) << text;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the restored zone, so that later tests in the process see it.
  tzset();
}

TEST(FormatTimeDeathTest, UnknownFormatNameStops) {
  // The statement runs in a child process, so the stop doesn't end the test program, and the
  // pattern is matched against what the child writes to stderr.
  EXPECT_DEATH(FormatTime("rfc3339", Time()), "unknown timestamp format name, rfc3339");
  EXPECT_DEATH((void)ParseTime("epoch", "0"), "unknown timestamp format name, epoch");
}

}  // namespace
}  // namespace zarq::protocol
