// The SDK's shared random source (retry jitter, assume-role duration
// jitter): a uniform generator seeded once from the clock.
//
// Thread-safety: every draw holds the source's mutex.
#pragma once

#include <cstdint>

namespace zarq::internal::sdkrand {

// A uniform value in [0, n); 0 when n <= 0.
int64_t Int63n(int64_t n);
// A uniform value in [0, 1).
double Float64();

}  // namespace zarq::internal::sdkrand
