/*
 * Converts between instants, stored as seconds plus nanoseconds, and civil dates in a zone. The
 * factories reduce their input to Unix, which normalises it, and FromCivil then attaches the zone
 * through In. Civil goes the other way by adding the offset and splitting off whole days, and
 * TimeText prints its result.
 */
#include "zarqsdk/zarq/shape/time.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "zarqsdk/base/chrono/saturate.h"

namespace zarq::shape {
namespace {

constexpr int64_t kNanos = 1'000'000'000;

// Floor division and modulo for negative instants.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// For a positive b the result lies in [0, b): FloorMod(-1, 1000) is 999, where % gives -1.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so a leap day falls at the year's end; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // March 1 gives 0 and January 1 gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& year, int& month, int& day) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days, so the last day of a leap year does not spill into the
  // next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // Unix(0, -1) becomes second -1 and nanosecond 999999999, so nsec_ is never negative.
  t.sec_ = sec + FloorDiv(nsec, kNanos);
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, kNanos));
  return t;
}

Time Time::UnixMilli(int64_t ms) {
  return Unix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1'000'000);
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Time Time::FromCivil(const CivilTime& c, int32_t offset_seconds, std::string_view zone) {
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  const int64_t local = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  // Local time runs ahead of UTC by the offset: 01:00 at 3600 is 00:00 UTC. The weekday field is
  // not read.
  return Unix(local - offset_seconds, c.nanosecond).In(offset_seconds, zone);
}

Time Time::UTC() const { return In(0, "UTC"); }

Time Time::In(int32_t offset_seconds, std::string_view zone) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  t.zone_.fill(0);
  // Copies at most 7 bytes, leaving the final zero that Zone() needs to find the end.
  std::copy_n(zone.begin(), std::min(zone.size(), t.zone_.size() - 1), t.zone_.begin());
  return t;
}

Time Time::Local() const {
  const time_t secs = static_cast<time_t>(sec_);
  struct tm tm {};
  // localtime_r fails when the year does not fit struct tm.
  if (localtime_r(&secs, &tm) == nullptr) return UTC();
  return In(static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : "");
}

int64_t Time::UnixMilliseconds() const {
  return zarq::base::SaturatingAdd(zarq::base::SaturatingMul(sec_, 1000), nsec_ / 1'000'000);
}

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  return zarq::base::SaturatingTimePoint(sec_, nsec_);
}

CivilTime Time::Civil() const {
  // Second -1 in UTC gives day -1 and remainder 86399, that is 23:59:59.
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  CivilTime c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  return c;
}

std::string TimeText(const Time& t) {
  const CivilTime c = t.Civil();
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                        static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string out(buf, n);
  if (c.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", c.nanosecond);
    // A nonzero digit is present, so trimming stops before the point: ".500000000" becomes ".5".
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const int32_t off = t.Offset();
  // The sign is printed separately, so -1800 keeps it and reads "-0030".
  const int32_t abs = off < 0 ? -off : off;
  n = std::snprintf(buf, sizeof buf, " %c%02d%02d", off < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  out.append(buf, n);
  out += ' ';
  if (t.Zone().empty()) {
    // Skips the leading space in buf, since one was just appended.
    out.append(buf + 1, n - 1);
  } else {
    out += t.Zone();
  }
  return out;
}

}  // namespace zarq::shape
