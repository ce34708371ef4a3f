// Start-up cost of the program: runs `baxtrel --help` and a C++ hello linked
// like the program in turn, many times, and prints per round the median wall
// time, CPU time (user and system of the child, the kernel's work for its
// page faults and its loading included) and page faults of each and the
// median of the paired ratios; then the median of the rounds' ratios and
// their spread.
//
//   startup [--rounds=N] [PAIRS] [sdk | PROGRAM [ARGS...]]
//
// Without arguments it runs 3 rounds of 200 pairs against the baxtrel built
// beside it; "sdk" takes the build of the program with the cloud SDK linked
// in whole. Output of both programs goes to /dev/null. Wall time is what a
// user waits for but swells with the machine's load; CPU time holds better
// on a busy machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/rounds.h"

extern char** environ;

namespace {

constexpr double kGoal = 1.3;

struct Run {
  double ms;
  double cpu_ms;
  long faults;
};

double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

Run RunOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("wait4");
    std::exit(1);
  }
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status)) {
    std::fprintf(stderr, "%s did not exit normally\n", args[0]);
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          Ms(usage.ru_utime) + Ms(usage.ru_stime), usage.ru_minflt};
}

// One side's figures over the pairs of a round.
struct Side {
  std::vector<double> ms, cpu_ms, faults;
  void Add(const Run& r) {
    ms.push_back(r.ms);
    cpu_ms.push_back(r.cpu_ms);
    faults.push_back(static_cast<double>(r.faults));
  }
};

void PrintRow(const char* what, const char* unit, const bench::Paired& p) {
  std::printf(
      "%s: program %.2f %s, hello %.2f %s; ratio %.2f (rounds %.2f-%.2f), goal <= %.1f: %s\n", what,
      p.Work(), unit, p.Reference(), unit, p.Ratio(), p.LowRatio(), p.HighRatio(), kGoal,
      p.Ratio() <= kGoal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]).starts_with("--rounds=")) {
    rounds = std::atoi(argv[1] + 9);
    first = 2;
  }
  if (rounds < 1) rounds = 1;
  int pairs = argc > first ? std::atoi(argv[first]) : 200;
  if (pairs < 1) pairs = 1;
  std::vector<std::string> program = {BX_BAXTREL, "--help"};
  const int rest = first + 1;
  if (argc == rest + 1 && std::string_view(argv[rest]) == "sdk") {
    // The build of the program with the cloud SDK linked in.
    program[0] = BX_BAXTREL_WITH_SDK;
  } else if (argc > rest) {
    program.assign(argv + rest, argv + argc);
  }
  const std::vector<std::string> hello = {BX_HELLO};
  // Cached pages for both before measuring.
  RunOnce(program);
  RunOnce(hello);

  std::printf("%d rounds of %d paired runs of `", rounds, pairs);
  for (size_t i = 0; i < program.size(); ++i) {
    std::printf("%s%s", i ? " " : "", program[i].c_str());
  }
  std::printf("` and the hello\n");
  bench::Paired wall, cpu, faults;
  for (int round = 0; round < rounds; ++round) {
    Side p, h;
    std::vector<double> wall_ratios, cpu_ratios;
    for (int i = 0; i < pairs; ++i) {
      // Alternate which goes first, so that neither always runs right after
      // the other.
      Run pr, hr;
      if (i % 2 == 0) {
        pr = RunOnce(program);
        hr = RunOnce(hello);
      } else {
        hr = RunOnce(hello);
        pr = RunOnce(program);
      }
      p.Add(pr);
      h.Add(hr);
      wall_ratios.push_back(pr.ms / hr.ms);
      if (hr.cpu_ms > 0) cpu_ratios.push_back(pr.cpu_ms / hr.cpu_ms);
    }
    using bench::Paired;
    const double wall_ratio = Paired::Median(wall_ratios);
    const double cpu_ratio = Paired::Median(cpu_ratios);
    std::printf(
        "round %d: program %.2f ms (CPU %.2f ms), %.0f page faults; hello %.2f ms (CPU %.2f ms), "
        "%.0f page faults; ratio %.2f, CPU %.2f\n",
        round + 1, Paired::Median(p.ms), Paired::Median(p.cpu_ms), Paired::Median(p.faults),
        Paired::Median(h.ms), Paired::Median(h.cpu_ms), Paired::Median(h.faults), wall_ratio,
        cpu_ratio);
    // A round's ratio is the median of its pairs' ratios, not the ratio of
    // its medians.
    wall.work.push_back(Paired::Median(p.ms));
    wall.reference.push_back(Paired::Median(h.ms));
    wall.ratios.push_back(wall_ratio);
    cpu.work.push_back(Paired::Median(p.cpu_ms));
    cpu.reference.push_back(Paired::Median(h.cpu_ms));
    cpu.ratios.push_back(cpu_ratio);
    faults.Add(Paired::Median(p.faults), Paired::Median(h.faults));
  }
  PrintRow("wall time", "ms", wall);
  PrintRow("CPU time", "ms", cpu);
  std::printf("page faults: program %.0f, hello %.0f\n", faults.Work(), faults.Reference());
  std::printf(
      "  reference: a C++ hello (one line to std::cout) compiled and linked like the program "
      "(C++ runtime linked in, packed relocations, the same PIE and RELRO)\n");
  return 0;
}
