// What following the program's children costs, against what the machine
// runs: `inventory` and `extract-all` of APPS applications on a stand-in
// server, each run with IDLE idle processes elsewhere on the machine against
// the same run without them, in the same rounds.
//
//   children_bench [--rounds=N] [--runs=N] [--apps=N] [--idle=N] [--before=PROGRAM]
//
// The server (testing/winhost/make-host, APPS services, settings that keep
// everything local) is inventoried and analysed once; `extract-all` writes
// its archives into the workspace. A round runs each row RUNS times without
// the idle processes, then starts them (a keeper process and IDLE children
// of it that wait for a signal, 2,000 by default), runs each row RUNS times
// again and ends them; its ratio is the median with over the median
// without. A row's figure is the median of the rounds' ratios, with their
// lowest and highest. Two figures a row: the program's own CPU (its
// threads, the processes it starts left out) and the whole run's (the
// program and every process below it: the guardian of its children, the
// stand-in scripts and what they run), from perf counters opened on the new
// process before it execs (bench/process_run.h). Goal: at most 1.1 for
// both. With --before, the same rows of PROGRAM (an earlier build) beside
// them, in the same rounds, without a goal.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/process_run.h"
#include "bench/rounds.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// IDLE processes that wait: a keeper and its children, ended with it.
class Idle {
 public:
  explicit Idle(int count) {
    int ready[2];
    if (pipe(ready) != 0) bench::Die("pipe");
    keeper_ = fork();
    if (keeper_ < 0) bench::Die("fork");
    if (keeper_ == 0) {
      close(ready[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<pid_t> kids;
      for (int i = 0; i < count; ++i) {
        const pid_t kid = fork();
        if (kid == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          for (;;) pause();
        }
        if (kid > 0) kids.push_back(kid);
      }
      if (write(ready[1], "x", 1) != 1) _exit(1);
      // At SIGTERM: its children first.
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      sigprocmask(SIG_BLOCK, &term, nullptr);
      int sig = 0;
      sigwait(&term, &sig);
      for (pid_t kid : kids) kill(kid, SIGKILL);
      for (pid_t kid : kids) waitpid(kid, nullptr, 0);
      _exit(0);
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) bench::Die("the idle processes did not start");
    close(ready[0]);
  }
  ~Idle() {
    kill(keeper_, SIGTERM);
    waitpid(keeper_, nullptr, 0);
  }
  Idle(const Idle&) = delete;
  Idle& operator=(const Idle&) = delete;
  pid_t keeper() const { return keeper_; }

 private:
  pid_t keeper_ = -1;
};

struct Row {
  std::string name;
  std::vector<std::string> argv;
  bool goal = false;
  bench::Paired own, whole;
  std::vector<double> without_own, with_own, without_whole, with_whole;  // this round's
};

int Command(const std::string& cmd) { return std::system(cmd.c_str()); }

void Print(const Row& row) {
  std::printf("%s, with the idle processes against without\n", row.name.c_str());
  const auto line = [&](const char* what, const bench::Paired& p) {
    std::printf("  %s: %.2f ms, without %.2f ms; ratio %.2f (rounds %zu, spread %.2f-%.2f)", what,
                p.Work(), p.Reference(), p.Ratio(), p.ratios.size(), p.LowRatio(), p.HighRatio());
    if (row.goal) std::printf(", goal <= 1.10: %s", p.Ratio() <= 1.10 ? "met" : "MISSED");
    std::printf("\n");
  };
  line("the program's own CPU", row.own);
  line("the whole run's CPU", row.whole);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, runs = 5, apps = 20, idle = 2000;
  std::string before;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto number = [&](size_t prefix) { return std::max(1, std::atoi(argv[i] + prefix)); };
    if (a.starts_with("--rounds=")) {
      rounds = number(9);
    } else if (a.starts_with("--runs=")) {
      runs = number(7);
    } else if (a.starts_with("--apps=")) {
      apps = number(7);
    } else if (a.starts_with("--idle=")) {
      idle = number(7);
    } else if (a.starts_with("--before=")) {
      before = fs::absolute(a.substr(9)).string();
    } else {
      std::fprintf(stderr,
                   "usage: children_bench [--rounds=N] [--runs=N] [--apps=N] [--idle=N] "
                   "[--before=PROGRAM]\n");
      return 2;
    }
  }
  // What a run leaves running comes here, to be waited for and counted.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) bench::Die("PR_SET_CHILD_SUBREAPER");

  char tmpl[] = "/tmp/bx-children.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) bench::Die("mkdtemp");
  const fs::path host = tmpl;
  {
    std::ostringstream fx;
    fx << R"({"machineGuid": "M", "iis": {"sites": []}, "services": [)";
    for (int i = 0; i < apps; ++i) fx << (i ? "," : "") << R"({"name": "Svc)" << i << R"("})";
    fx << "]}";
    std::ofstream(host / "fixture.json") << fx.str();
  }
  if (Command(std::string(BX_PYTHON3) + " " BX_SOURCE_DIR "/testing/winhost/make-host '" +
              (host / "fixture.json").string() + "' '" + (host / "server").string() +
              "' --program '" BX_BAXTREL "' --settings >/dev/null") != 0) {
    std::fprintf(stderr, "make-host failed\n");
    return 1;
  }
  const fs::path server = host / "server";
  const std::string program = (server / "bin" / "baxtrel").string();
  const std::string earlier = (server / "bin" / "baxtrel-before").string();
  if (!before.empty()) fs::copy_file(before, earlier);
  std::vector<std::string> env = {"SystemRoot=" + (server / "Windows").string(),
                                  "LOCALAPPDATA=" + (server / "LocalAppData").string(),
                                  "HOME=" + server.string(), "ZARQ_NODRA_METADATA_DISABLED=true",
                                  "ENABLE_EXTRACT_ALL=true"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var = *e;
    const std::string_view name = var.substr(0, var.find('=') + 1);
    if (std::none_of(env.begin(), env.end(),
                     [&](const std::string& mine) { return mine.starts_with(name); })) {
      env.emplace_back(var);
    }
  }
  for (const char* setup : {"inventory", "analyze-all"})
    bench::RunOnce({program, setup}, env, true);

  std::vector<Row> rows;
  const std::string apps_text = std::to_string(apps);
  rows.push_back({.name = "inventory", .argv = {program, "inventory"}, .goal = true});
  rows.push_back({.name = "extract-all of " + apps_text + " applications",
                  .argv = {program, "extract-all"},
                  .goal = true});
  if (!before.empty()) {
    rows.push_back({.name = "before: inventory", .argv = {earlier, "inventory"}});
    rows.push_back({.name = "before: extract-all of " + apps_text + " applications",
                    .argv = {earlier, "extract-all"}});
  }
  const fs::path log = server / "workspace" / "log" / "baxtrel.log";
  const auto measure = [&](Row& row, const std::set<pid_t>& others, bool with) {
    for (int i = 0; i < runs; ++i) {
      fs::remove(log);
      const bench::Run r = bench::RunOnce(row.argv, env, true, others);
      (with ? row.with_own : row.without_own).push_back(r.cpu_ms);
      (with ? row.with_whole : row.without_whole).push_back(r.tree_cpu_ms);
    }
  };
  for (Row& row : rows) measure(row, {}, false);  // warm: the pages cached
  std::printf("%d rounds of %d runs of each row, %d idle processes, %d applications\n", rounds,
              runs, idle, apps);
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      row.without_own.clear();
      row.with_own.clear();
      row.without_whole.clear();
      row.with_whole.clear();
      measure(row, {}, false);
    }
    {
      const Idle others(idle);
      for (Row& row : rows) measure(row, {others.keeper()}, true);
    }
    for (Row& row : rows) {
      using bench::Paired;
      row.own.Add(Paired::Median(row.with_own), Paired::Median(row.without_own));
      row.whole.Add(Paired::Median(row.with_whole), Paired::Median(row.without_whole));
    }
  }
  for (const Row& row : rows) Print(row);
  if (bench::CountersMissing()) {
    std::printf(
        "  no perf events here: the figures are wait4's usage, children waited for included\n");
  }
  fs::remove_all(host);
  return 0;
}
