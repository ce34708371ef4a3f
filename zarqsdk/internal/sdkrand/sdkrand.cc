/*
 * Draws come from one process-wide Mersenne Twister, whose state changes with each draw, hence the
 * lock around both functions' use of it.
 */
#include "zarqsdk/internal/sdkrand/sdkrand.h"

#include <chrono>
#include <mutex>
#include <random>

namespace zarq::internal::sdkrand {
namespace {

struct LockedSource {
  std::mutex mu;
  std::mt19937_64 gen{static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count())};
};

// Built on the first draw; the language makes this initialization thread-safe, so no lock is
// needed yet.
LockedSource& Shared() {
  static LockedSource source;
  return source;
}

}  // namespace

int64_t Int63n(int64_t n) {
  if (n <= 0) return 0;
  // Both bounds are inclusive, hence n - 1; n = 1 leaves only 0.
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  auto& s = Shared();
  std::lock_guard lock(s.mu);
  return dist(s.gen);
}

double Float64() {
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  auto& s = Shared();
  std::lock_guard lock(s.mu);
  return dist(s.gen);
}

}  // namespace zarq::internal::sdkrand
