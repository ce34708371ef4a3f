// Start-up cost of the program: runs `baxtrel --help` and a plain C++ hello
// in turn, many times, and prints the median wall time and page faults of
// each and the ratio of the medians.
//
//   startup [PAIRS] [sdk | PROGRAM [ARGS...]]
//
// Without arguments it runs 200 pairs against the baxtrel built beside it;
// "sdk" takes the build of the program with the cloud SDK linked in whole.
// Output of both programs goes to /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
  double ms;
  long faults;
};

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
  return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_minflt};
}

template <class T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (pairs < 1) pairs = 1;
  std::vector<std::string> program = {BX_BAXTREL, "--help"};
#ifdef BX_BAXTREL_WITH_SDK
  // "sdk" as program: the build of the program with the cloud SDK linked in.
  if (argc == 3 && std::string(argv[2]) == "sdk") program[0] = BX_BAXTREL_WITH_SDK;
#endif
  if (argc > 2 && program[0] != BX_BAXTREL_WITH_SDK) program.assign(argv + 2, argv + argc);
  const std::vector<std::string> hello = {BX_HELLO};
  // Cached pages for both before measuring.
  RunOnce(program);
  RunOnce(hello);
  std::vector<double> ratios, program_ms, hello_ms;
  std::vector<long> program_faults, hello_faults;
  for (int i = 0; i < pairs; ++i) {
    // Alternate which goes first, so that neither always runs right after
    // the other.
    Run p, h;
    if (i % 2 == 0) {
      p = RunOnce(program);
      h = RunOnce(hello);
    } else {
      h = RunOnce(hello);
      p = RunOnce(program);
    }
    ratios.push_back(p.ms / h.ms);
    program_ms.push_back(p.ms);
    hello_ms.push_back(h.ms);
    program_faults.push_back(p.faults);
    hello_faults.push_back(h.faults);
  }
  std::printf("%d paired runs of `", pairs);
  for (size_t i = 0; i < program.size(); ++i) {
    std::printf("%s%s", i ? " " : "", program[i].c_str());
  }
  std::printf("` and a plain C++ hello\n");
  std::printf("program: median %.2f ms, %ld page faults\n", Median(program_ms),
              Median(program_faults));
  std::printf("hello:   median %.2f ms, %ld page faults\n", Median(hello_ms), Median(hello_faults));
  std::printf("start-up / hello (median of paired ratios): %.2f\n", Median(ratios));
  return 0;
}
