// Whether the processes a test started still run, and waiting for their
// end, read from /proc.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/tempdir/tempdir.h"

namespace processes {

// Whether `pid` runs (a zombie has ended).
inline bool Runs(pid_t pid) {
  const std::string stat = tempdir::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// Waits (generously: a killed process may take a while to be scheduled on
// a loaded machine) until none of `pids` runs; false when one still does.
inline bool AllEnd(const std::vector<pid_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (std::none_of(pids.begin(), pids.end(), Runs)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace processes
