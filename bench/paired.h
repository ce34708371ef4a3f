// Paired figures: a piece of the project and a reference doing the work no
// implementation can avoid, measured side by side in the same process (warm)
// or each in a fresh process of its own (cold), with the ratio and its spread
// over rounds.
//
// Warm: `rounds` rounds of `pairs` pairs; a pair runs `batch` calls of the
// reference and `batch` calls of the work (which one goes first alternates
// from pair to pair), each timed in CPU time of the calling thread (kernel
// time of its page faults included). A round's ratio is the median of its
// pairs' ratios; the figure is the median of the rounds' ratios, the spread
// the lowest and highest of them. A drift of the machine's speed lands in
// both sides of a pair alike, so a loaded machine moves the spread, not the
// ratio.
//
// Cold: the same rounds of pairs, where each side of a pair is one call in a
// new process (this program started again with --cold-child=NAME): what the
// program pays when it decodes once and exits. Only the call is timed, not
// the making of its input.
//
// A row prints both sides (median time per call and page faults per call),
// the ratio, the spread, the goal and one line saying what the reference
// does. Command line, read by ParseFlags: --rounds=N, --pairs=N, --rows=TEXT
// (only rows whose name holds TEXT) and --table (the benchmark table too,
// RunTableAndRows).
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/median_reporter.h"

extern char** environ;

namespace bench {

// The CPU time of the calling thread, in seconds.
inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The page faults of the calling thread so far (minor and major).
inline long ThreadFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

struct Settings {
  int rounds = 5;
  int pairs = 41;
  std::string rows;    // only rows whose name holds this text
  bool table = false;  // the benchmark table as well
  std::string self;    // this program, for cold children
};

inline Settings& CurrentSettings() {
  static Settings settings;
  return settings;
}

// Takes the flags above out of the command line; the rest stays for the
// benchmark library.
inline void ParseFlags(int* argc, char** argv) {
  Settings& s = CurrentSettings();
  s.self = argv[0];
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view flag) -> const char* {
      return a.starts_with(flag) ? argv[i] + flag.size() : nullptr;
    };
    if (const char* v = value("--rounds=")) {
      s.rounds = std::max(1, std::atoi(v));
    } else if (const char* v = value("--pairs=")) {
      s.pairs = std::max(1, std::atoi(v));
    } else if (const char* v = value("--rows=")) {
      s.rows = v;
    } else if (a == "--table") {
      s.table = true;
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  argv[out] = nullptr;
}

inline bool Wanted(std::string_view row) {
  return CurrentSettings().rows.empty() || row.find(CurrentSettings().rows) != std::string::npos;
}

struct Side {
  double seconds = 0;  // per call, median over the pairs
  double faults = 0;   // per call, median over the pairs
};

struct Figures {
  Side work, reference;
  double ratio = 0;  // work / reference in time, median of the rounds
  double low = 0, high = 0;
  int rounds = 0, pairs = 0, batch = 0;
  bool cold = false;
};

namespace internal {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Sample {
  double seconds;
  double faults;
};

// Rounds of pairs of `run(is_work)` samples.
inline Figures Collect(int batch, bool cold, const std::function<Sample(bool)>& run) {
  const Settings& s = CurrentSettings();
  Figures f;
  f.rounds = s.rounds;
  f.pairs = s.pairs;
  f.batch = batch;
  f.cold = cold;
  std::vector<double> round_ratios, ws, wf, rs, rf;
  for (int round = 0; round < s.rounds; ++round) {
    std::vector<double> ratios;
    for (int p = 0; p < s.pairs; ++p) {
      const bool work_first = (p + round) % 2 == 1;
      Sample first = run(work_first);
      Sample second = run(!work_first);
      const Sample& w = work_first ? first : second;
      const Sample& r = work_first ? second : first;
      ratios.push_back(w.seconds / r.seconds);
      ws.push_back(w.seconds);
      wf.push_back(w.faults);
      rs.push_back(r.seconds);
      rf.push_back(r.faults);
    }
    round_ratios.push_back(Median(ratios));
  }
  f.ratio = Median(round_ratios);
  f.low = *std::min_element(round_ratios.begin(), round_ratios.end());
  f.high = *std::max_element(round_ratios.begin(), round_ratios.end());
  f.work = {Median(ws), Median(wf)};
  f.reference = {Median(rs), Median(rf)};
  return f;
}

}  // namespace internal

// Warm pairs in this process.
template <class Work, class Reference>
Figures Pair(int batch, Work&& work, Reference&& reference) {
  work();  // both sides once before anything is timed
  reference();
  return internal::Collect(batch, false, [&](bool is_work) {
    const long faults = ThreadFaults();
    const double t0 = ThreadCpuSeconds();
    for (int n = 0; n < batch; ++n) is_work ? work() : reference();
    const double t = ThreadCpuSeconds() - t0;
    return internal::Sample{t / batch, static_cast<double>(ThreadFaults() - faults) / batch};
  });
}

// A case a cold child can run: `setup` makes the input and returns the call
// to time.
struct ColdCase {
  std::string_view name;
  std::function<std::function<void()>()> setup;
};

// In a child started by PairCold (--cold-child=NAME as first argument): runs
// the case once, writes its CPU seconds and page faults to standard output
// and returns true. Otherwise false.
inline bool RunColdChild(int argc, char** argv, const std::vector<ColdCase>& cases) {
  constexpr std::string_view kFlag = "--cold-child=";
  if (argc < 2 || !std::string_view(argv[1]).starts_with(kFlag)) return false;
  const std::string_view name = std::string_view(argv[1]).substr(kFlag.size());
  for (const ColdCase& c : cases) {
    if (c.name != name) continue;
    std::function<void()> call = c.setup();
    const long faults = ThreadFaults();
    const double t0 = ThreadCpuSeconds();
    call();
    const double t = ThreadCpuSeconds() - t0;
    std::printf("%.9f %ld\n", t, ThreadFaults() - faults);
    return true;
  }
  std::fprintf(stderr, "no cold case %.*s\n", static_cast<int>(name.size()), name.data());
  std::exit(2);
}

namespace internal {

inline Sample RunChild(const std::string& name) {
  const Settings& s = CurrentSettings();
  const std::string flag = "--cold-child=" + name;
  char* args[] = {const_cast<char*>(s.self.c_str()), const_cast<char*>(flag.c_str()), nullptr};
  int out[2];
  if (pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args, environ) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Sample sample{};
  long faults = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %ld", &sample.seconds, &faults) != 2) {
    std::fprintf(stderr, "cold child %s failed\n", name.c_str());
    std::exit(1);
  }
  sample.faults = static_cast<double>(faults);
  return sample;
}

}  // namespace internal

// Cold pairs: each side one call in a new process.
inline Figures PairCold(const std::string& work_case, const std::string& reference_case) {
  return internal::Collect(1, true, [&](bool is_work) {
    return internal::RunChild(is_work ? work_case : reference_case);
  });
}

// The goal of a row: a bound on the time ratio work / reference, or (speed)
// a lower bound on the speed ratio reference time / work time.
struct Goal {
  double bound;
  bool speed = false;
};

inline std::string TimeText(double seconds) {
  char buf[32];
  if (seconds >= 1e-3) {
    std::snprintf(buf, sizeof buf, "%.2f ms", seconds * 1e3);
  } else if (seconds >= 1e-6) {
    std::snprintf(buf, sizeof buf, "%.2f us", seconds * 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f ns", seconds * 1e9);
  }
  return buf;
}

// "388 KB", "2.8 MB" (decimal units).
inline std::string SizeText(size_t bytes) {
  char buf[32];
  if (bytes >= 1000000) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else if (bytes >= 1000) {
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%zu bytes", bytes);
  }
  return buf;
}

// Prints a row:
//   NAME: WORK_LABEL T (F faults), reference T (F faults); ratio R (rounds L-H), goal <= G: met
//     reference: REFERENCE
//     N rounds of P pairs of B calls, warm|cold
inline void PrintRow(std::string_view name, std::string_view work_label, const Figures& f,
                     Goal goal, std::string_view reference) {
  const bool speed = goal.speed;
  // As a speed ratio the rounds' spread turns around.
  const double ratio = speed ? 1 / f.ratio : f.ratio;
  const double low = speed ? 1 / f.high : f.low;
  const double high = speed ? 1 / f.low : f.high;
  const bool met = speed ? ratio >= goal.bound : ratio <= goal.bound;
  std::printf(
      "%.*s: %.*s %s (%.0f faults), reference %s (%.0f faults); %s %.2f (rounds %.2f-%.2f), goal "
      "%s %.2f: %s\n",
      static_cast<int>(name.size()), name.data(), static_cast<int>(work_label.size()),
      work_label.data(), TimeText(f.work.seconds).c_str(), f.work.faults,
      TimeText(f.reference.seconds).c_str(), f.reference.faults, speed ? "speed ratio" : "ratio",
      ratio, low, high, speed ? ">=" : "<=", goal.bound, met ? "met" : "MISSED");
  std::printf("  reference: %.*s\n", static_cast<int>(reference.size()), reference.data());
  if (f.cold) {
    std::printf("  %d rounds of %d pairs, cold (each side one call in a new process)\n", f.rounds,
                f.pairs);
  } else {
    std::printf("  %d rounds of %d pairs of %d calls each, warm\n", f.rounds, f.pairs, f.batch);
  }
  std::fflush(stdout);
}

// The main of a bench program after its own set-up: the benchmark table
// with `summary` after it when --table is given (the other arguments go to
// the benchmark library), then the rows.
inline int RunTableAndRows(int argc, char** argv,
                           std::function<void(const MedianReporter&)> summary,
                           const std::function<void()>& rows) {
  ParseFlags(&argc, argv);
  if (CurrentSettings().table) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter(std::move(summary));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
  }
  rows();
  return 0;
}

}  // namespace bench
