// Time arithmetic on values that come from outside (an expiry date, a
// lifetime in seconds or milliseconds) saturates at the range of the system
// clock instead of overflowing: an expiry centuries ahead stays far in the
// future and never wraps into the past. The clock counts nanoseconds in 64
// bits, about 1677-09-21 to 2262-04-11.
//
// Thread-safety: plain functions of their arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

namespace zarq::base {

using SysTime = std::chrono::system_clock::time_point;
using SysDuration = std::chrono::system_clock::duration;

// a + b and a * b, held at the int64 limits instead of overflowing.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
constexpr int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max()
                            : std::numeric_limits<int64_t>::min();
}

// A whole-number duration as the clock's duration; the clock's extremes when
// it is beyond them. A finer unit is truncated toward zero.
template <class Rep, class Period>
constexpr SysDuration SaturatingDuration(std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<Rep> && std::is_signed_v<Rep>);
  using Ratio = std::ratio_divide<Period, SysDuration::period>;
  const int64_t count = static_cast<int64_t>(d.count());
  if constexpr (Ratio::den == 1) {
    return SysDuration(SaturatingMul(count, Ratio::num));
  } else {
    return std::chrono::duration_cast<SysDuration>(d);
  }
}

// `t` moved by `d`, held at the clock's extremes.
constexpr SysTime SaturatingAdd(SysTime t, SysDuration d) {
  return SysTime(SysDuration(SaturatingAdd(t.time_since_epoch().count(), d.count())));
}

// The instant `seconds` and `nanos` after 1970-01-01 UTC, held at the
// clock's extremes.
constexpr SysTime SaturatingTimePoint(int64_t seconds, int64_t nanos = 0) {
  return SaturatingAdd(SysTime(SaturatingDuration(std::chrono::seconds(seconds))),
                       SaturatingDuration(std::chrono::nanoseconds(nanos)));
}

}  // namespace zarq::base
