// One run of a program in a new process, with what it cost: its wall time,
// and the CPU time and page faults of the process itself (its threads
// included, the processes it starts left out), read from software perf
// counters opened on the new process before it execs, which its threads
// inherit and its child processes do not; where they cannot be opened (no
// perf events) wait4's usage, which counts the children it waited for.
// With `tree`, also the CPU time of the process and of every process below
// it, from a counter that they all inherit; this process must then be a
// child subreaper (PR_SET_CHILD_SUBREAPER), so that what the run left
// running comes to it and is waited for, its time counted, before the
// figures are read.
#pragma once

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace bench {

struct Run {
  double ms = 0;
  double cpu_ms = 0;
  double faults = 0;
  double tree_cpu_ms = 0;  // with `tree`
};

[[noreturn]] inline void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

inline double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// A software counter of `pid` that its threads inherit, and with `tree` its
// child processes too; -1 when perf events are not there.
inline int OpenCounter(pid_t pid, uint64_t config, bool tree = false) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = config;
  attr.inherit = 1;
  attr.inherit_thread = tree ? 0 : 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

inline bool& CountersMissing() {
  static bool missing = false;
  return missing;
}

// The processes listed as this process's children.
inline std::set<pid_t> OwnChildren() {
  std::set<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t p; in >> p;) out.insert(p);
  }
  return out;
}

// Starts `argv` with `env` and waits for it (with `tree`, for all it left
// running too, but for the processes in `others`). The child waits on a pipe
// until the counters are open on it, then execs.
inline Run RunOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   bool tree = false, const std::set<pid_t>& others = {}) {
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) Die("pipe");
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(go[0]);
  const int cpu = OpenCounter(pid, PERF_COUNT_SW_TASK_CLOCK);
  const int faults = cpu < 0 ? -1 : OpenCounter(pid, PERF_COUNT_SW_PAGE_FAULTS);
  const int tree_cpu = tree && cpu >= 0 ? OpenCounter(pid, PERF_COUNT_SW_TASK_CLOCK, true) : -1;
  if (cpu < 0 || faults < 0 || (tree && tree_cpu < 0)) CountersMissing() = true;
  const auto start = std::chrono::steady_clock::now();
  if (write(go[1], "x", 1) != 1) Die("write");
  close(go[1]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) Die("wait4");
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s %s ended with status %d\n", args[0], argv.size() > 1 ? args[1] : "",
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::exit(1);
  }
  if (tree) {
    // What the run left (re-parented to this process) counts once it ends.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      bool left = false;
      for (pid_t p : OwnChildren()) {
        if (others.count(p) != 0) continue;
        if (waitpid(p, nullptr, WNOHANG) != p) left = true;
      }
      if (!left) break;
      if (std::chrono::steady_clock::now() > limit) Die("the run left processes running");
      usleep(1000);
    }
  }
  Run r;
  r.ms = std::chrono::duration<double, std::milli>(end - start).count();
  uint64_t ns = 0, count = 0, tree_ns = 0;
  if (cpu >= 0 && faults >= 0 && read(cpu, &ns, sizeof ns) == sizeof ns &&
      read(faults, &count, sizeof count) == sizeof count) {
    r.cpu_ms = static_cast<double>(ns) / 1e6;
    r.faults = static_cast<double>(count);
  } else {
    r.cpu_ms = Ms(usage.ru_utime) + Ms(usage.ru_stime);
    r.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
  }
  if (tree_cpu >= 0 && read(tree_cpu, &tree_ns, sizeof tree_ns) == sizeof tree_ns) {
    r.tree_cpu_ms = static_cast<double>(tree_ns) / 1e6;
  }
  if (cpu >= 0) close(cpu);
  if (faults >= 0) close(faults);
  if (tree_cpu >= 0) close(tree_cpu);
  return r;
}

}  // namespace bench
