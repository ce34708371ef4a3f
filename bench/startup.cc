// Start-up where users feel it: the program's help, its completion script and
// a real command, each paired with a reference in alternating runs.
//
//   startup [--rounds=N] [--pairs=N] [--rows=TEXT] [--before=PROGRAM]
//
// Rows:
//   --help, completion bash, inventory: `baxtrel` against a C++ hello
//     (startup_hello.cc) that links the program's libraries the same way,
//     which the bench checks first (the loader's list of both, as ldd shows
//     it, must be the same);
//   --help and inventory, against PROGRAM: with --before, this build against
//     the same commands of PROGRAM (an earlier build of the program).
// Goals: --help at most 1.3 times the hello (wall and CPU), and inventory's
// own CPU no more than PROGRAM's.
// `inventory` runs on a stand-in Windows server laid out once by
// testing/winhost/make-host (the sample fixture, settings that keep
// everything local), with its log and the stand-ins' call log removed before
// every run so that each run does the same work.
//
// Each run is one new process, its output to /dev/null. A run's figures:
// wall time from its start to its end; CPU time and page faults of the
// process itself, its threads included and the processes it starts left out
// (inventory runs PowerShell and IIS stand-ins, which wait4's usage would
// add in): software counters opened on the new process before it execs,
// which its threads inherit and its child processes do not. Where they
// cannot be opened (no perf events) the bench says so and takes wait4's
// usage. A round runs PAIRS pairs of every row (which side goes first
// alternates); its ratio is the median of its pairs' ratios; a row's ratio
// is the median of the rounds' ratios, with their lowest and highest.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/process_run.h"
#include "bench/rounds.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::CountersMissing;
using bench::Die;
using bench::Run;
using bench::RunOnce;

// The libraries the loader maps for `program`, as ldd lists them (its names,
// without addresses).
std::set<std::string> LoadedLibraries(const std::string& program) {
  int out[2];
  if (pipe(out) != 0) Die("pipe");
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  std::set<std::string> names;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    line = line.substr(0, line.find(" ("));
    if (!line.empty() && !line.starts_with("linux-vdso")) names.emplace(line);
  }
  return names;
}

struct Row {
  std::string name;
  std::vector<std::string> work, reference;
  double goal = 0;  // a bound on the CPU ratio (and with `wall_goal` the wall ratio); 0: none
  bool wall_goal = false;
  bool fresh = false;  // the stand-in server's logs removed before each run
  bench::Paired wall, cpu, faults;
};

void PrintRow(const Row& row) {
  const auto line = [&](const char* what, const char* unit, const bench::Paired& p, bool goal) {
    std::printf("  %s: %.2f %s, reference %.2f %s; ratio %.2f (rounds %zu, spread %.2f-%.2f)", what,
                p.Work(), unit, p.Reference(), unit, p.Ratio(), p.ratios.size(), p.LowRatio(),
                p.HighRatio());
    if (goal && row.goal > 0) {
      std::printf(", goal <= %.2f: %s", row.goal, p.Ratio() <= row.goal ? "met" : "MISSED");
    }
    std::printf("\n");
  };
  std::printf("%s\n", row.name.c_str());
  line("wall", "ms", row.wall, row.wall_goal);
  line("CPU", "ms", row.cpu, true);
  std::printf("  page faults: %.0f, reference %.0f\n", row.faults.Work(), row.faults.Reference());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int pairs = 21;
  std::string only, before;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (a.starts_with("--pairs=")) {
      pairs = std::max(1, std::atoi(argv[i] + 8));
    } else if (a.starts_with("--rows=")) {
      only = a.substr(7);
    } else if (a.starts_with("--before=")) {
      before = fs::absolute(a.substr(9)).string();
    } else {
      std::fprintf(stderr,
                   "usage: startup [--rounds=N] [--pairs=N] [--rows=TEXT] [--before=PROGRAM]\n");
      return 2;
    }
  }

  if (LoadedLibraries(BX_BAXTREL) != LoadedLibraries(BX_HELLO)) {
    std::fprintf(stderr,
                 "%s and %s load different libraries (ldd): link the hello like the "
                 "program (bench/CMakeLists.txt)\n",
                 BX_BAXTREL, BX_HELLO);
    return 1;
  }

  // The stand-in server, with a copy of each program in its bin folder,
  // where the program finds the scripts beside it.
  char tmpl[] = "/tmp/bx-startup.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const fs::path host = tmpl;
  const std::string make_host = std::string(BX_PYTHON3) +
                                " " BX_SOURCE_DIR "/testing/winhost/make-host " BX_SOURCE_DIR
                                "/testing/winhost/fixtures/sample.json '" +
                                host.string() + "' --program '" BX_BAXTREL "' --settings";
  if (std::system(make_host.c_str()) != 0) {
    std::fprintf(stderr, "make-host failed\n");
    return 1;
  }
  const std::string program = (host / "bin" / "baxtrel").string();
  const std::string earlier = (host / "bin" / "baxtrel-before").string();
  if (!before.empty()) fs::copy_file(before, earlier);
  // This process's environment with the server's folders, and nothing
  // looked up on the network.
  std::vector<std::string> env = {"SystemRoot=" + (host / "Windows").string(),
                                  "LOCALAPPDATA=" + (host / "LocalAppData").string(),
                                  "HOME=" + host.string(), "ZARQ_NODRA_METADATA_DISABLED=true"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var = *e;
    const std::string_view name = var.substr(0, var.find('='));
    if (std::none_of(env.begin(), env.end(), [&](const std::string& mine) {
          return mine.starts_with(name) && mine.size() > name.size() && mine[name.size()] == '=';
        })) {
      env.emplace_back(var);
    }
  }
  const fs::path log = host / "workspace" / "log" / "baxtrel.log";
  const fs::path calls = host / "calls.log";

  std::vector<Row> rows = {{.name = "baxtrel --help, against the hello",
                            .work = {program, "--help"},
                            .reference = {BX_HELLO},
                            .goal = 1.3,
                            .wall_goal = true},
                           {.name = "baxtrel completion bash, against the hello",
                            .work = {program, "completion", "bash"},
                            .reference = {BX_HELLO}},
                           {.name = "baxtrel inventory, against the hello",
                            .work = {program, "inventory"},
                            .reference = {BX_HELLO},
                            .fresh = true}};
  if (!before.empty()) {
    rows.push_back({.name = "baxtrel --help, against " + before,
                    .work = {program, "--help"},
                    .reference = {earlier, "--help"}});
    // A real command must not take more of its own CPU than before.
    rows.push_back({.name = "baxtrel inventory, against " + before,
                    .work = {program, "inventory"},
                    .reference = {earlier, "inventory"},
                    .goal = 1.0,
                    .fresh = true});
  }
  std::erase_if(rows, [&](const Row& r) { return r.name.find(only) == std::string::npos; });

  const auto run = [&](const Row& row, const std::vector<std::string>& argv) {
    if (row.fresh) {
      fs::remove(log);
      fs::resize_file(calls, 0);
    }
    return RunOnce(argv, env);
  };
  // Each program once before anything is measured: its pages cached.
  for (const Row& row : rows) {
    run(row, row.work);
    run(row, row.reference);
  }
  std::printf("%d rounds of %d pairs of each row\n", rounds, pairs);
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      std::vector<double> w_ms, r_ms, w_cpu, r_cpu, w_faults, r_faults, wall_ratios, cpu_ratios;
      for (int i = 0; i < pairs; ++i) {
        Run w, r;
        if (i % 2 == 0) {
          w = run(row, row.work);
          r = run(row, row.reference);
        } else {
          r = run(row, row.reference);
          w = run(row, row.work);
        }
        w_ms.push_back(w.ms);
        r_ms.push_back(r.ms);
        w_cpu.push_back(w.cpu_ms);
        r_cpu.push_back(r.cpu_ms);
        w_faults.push_back(w.faults);
        r_faults.push_back(r.faults);
        wall_ratios.push_back(w.ms / r.ms);
        if (r.cpu_ms > 0) cpu_ratios.push_back(w.cpu_ms / r.cpu_ms);
      }
      using bench::Paired;
      // A round's ratio is the median of its pairs' ratios, not the ratio of
      // its medians.
      row.wall.work.push_back(Paired::Median(w_ms));
      row.wall.reference.push_back(Paired::Median(r_ms));
      row.wall.ratios.push_back(Paired::Median(wall_ratios));
      row.cpu.work.push_back(Paired::Median(w_cpu));
      row.cpu.reference.push_back(Paired::Median(r_cpu));
      row.cpu.ratios.push_back(Paired::Median(cpu_ratios));
      row.faults.Add(Paired::Median(w_faults), Paired::Median(r_faults));
    }
  }
  for (const Row& row : rows) PrintRow(row);
  std::printf(CountersMissing()
                  ? "  CPU and page faults: wait4's usage (no perf events here), child "
                    "processes included\n"
                  : "  CPU and page faults: the process's own, its threads included, the "
                    "processes it starts left out\n");
  std::printf(
      "  the hello: one line to std::cout, linked like the program (same libraries, "
      "same link options)\n");
  fs::remove_all(host);
  return 0;
}
