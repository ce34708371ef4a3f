// A point in time together with the zone it is shown in.
//
// Records hold times with their zone: a time read as ISO 8601 with an offset
// keeps that offset, a Unix timestamp reads into the process's local zone, a
// JSON number into UTC. The printed forms (records, wire formats) need the
// civil fields, the UTC offset and the zone's abbreviation, so a Time carries
// all three next to the instant.
//
// The instant is whole seconds since 1970-01-01 UTC and nanoseconds; the zone
// is an offset in seconds east of UTC and an abbreviation of up to 7 bytes
// ("UTC", "CET", or empty for a fixed offset that has no name).
//
// Thread-safety: a Time is a plain value. Local() reads the process's zone
// rules through localtime_r, which is reentrant.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarq::shape {

struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
  int weekday = 1;  // 0 = Sunday
};

class Time {
 public:
  // 0001-01-01 00:00:00 UTC, the zero value.
  Time() = default;

  // The instant `sec` seconds and `nsec` nanoseconds after the Unix epoch, in
  // UTC. `nsec` may be outside [0, 1e9); it is normalised.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);
  // The civil time in a zone with the given offset and abbreviation.
  static Time FromCivil(const CivilTime& civil, int32_t offset_seconds, std::string_view zone);
  static Time Now();

  // The same instant in UTC, in the process's local zone, or at a fixed offset.
  Time UTC() const;
  Time Local() const;
  Time In(int32_t offset_seconds, std::string_view zone) const;

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Both hold at their type's range: a time beyond the system clock's
  // (about 1677-2262) gives the clock's first or last instant.
  int64_t UnixMilliseconds() const;
  std::chrono::system_clock::time_point ToTimePoint() const;

  int32_t Offset() const { return offset_; }
  std::string_view Zone() const { return std::string_view(zone_.data()); }
  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  // The civil fields in this time's zone.
  CivilTime Civil() const;

  // The same instant, whatever the zone.
  bool SameInstant(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }

  // Identical: same instant, offset and zone name.
  friend bool operator==(const Time& a, const Time& b) {
    return a.SameInstant(b) && a.offset_ == b.offset_ && a.Zone() == b.Zone();
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  std::array<char, 8> zone_ = {'U', 'T', 'C', 0, 0, 0, 0, 0};
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day);

// The standard text of a time: "2006-01-02 15:04:05.999999999 -0700 MST",
// with the fraction's trailing zeros (and the point) left out and, for a zone
// without a name, the offset in the place of the name.
std::string TimeText(const Time& t);

}  // namespace zarq::shape
