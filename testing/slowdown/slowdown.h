// How much slower than a plain build this test program runs: a time bound
// that only guards against slowness scales with it. The factors follow the
// time limits that scripts/sanitize gives the sanitizer builds. Test code
// only.
#pragma once

#include <chrono>

namespace slowdown {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kFactor = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kFactor = 3;
#else
inline constexpr int kFactor = 1;
#endif

// `d` in this build's time.
template <typename Rep, typename Period>
constexpr auto Scaled(std::chrono::duration<Rep, Period> d) {
  return d * kFactor;
}

}  // namespace slowdown
