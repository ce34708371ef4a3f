// The signing time as the signature carries it.
//
// Private to the signer's library: its own sources include this, nothing
// else does, and it is not installed.
#pragma once

#include <array>
#include <chrono>

namespace zarq::signer::v4 {

// "20060102T150405Z": the signing time, its first eight characters the date
// of the credential scope.
using LongTime = std::array<char, 16>;

// `t` in UTC as "20060102T150405Z" (a year outside four digits as its last
// four). The date changes once a day: each thread keeps the last one it
// wrote.
LongTime FormatLongTime(std::chrono::system_clock::time_point t);

}  // namespace zarq::signer::v4
