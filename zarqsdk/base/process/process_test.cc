#include "zarqsdk/base/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/processes/processes.h"
#include "testing/tempdir/tempdir.h"

namespace zarq::base::process {
namespace {

using namespace std::chrono_literals;

using processes::AllEnd;
using processes::Runs;
using tempdir::ReadFile;

// The processes listed as children of this process's threads.
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream in(ReadFile((task.path() / "children").string()));
    for (pid_t p; in >> p;) out.push_back(p);
  }
  return out;
}

// A pipe; both ends close with it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int r() const { return fds[0]; }
  int w() const { return fds[1]; }
  void CloseRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // Everything until the end (once every writer has closed).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The numbers of the first line.
  std::vector<pid_t> ReadPids() {
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    std::istringstream in(line);
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
};

Command Shell(const std::string& script) {
  return {.path = "/bin/sh", .argv = {"sh", "-c", script}};
}

TEST(ProcessTest, AChildsEndIsItsWaitStatus) {
  struct Case {
    const char* script;
    bool exited;
    int value;  // exit code or signal
  } cases[] = {
      {"exit 0", true, 0},
      {"exit 3", true, 3},
      {"kill -TERM $$", false, SIGTERM},
      {"kill -KILL $$", false, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = Start(Shell(c.script));
    ASSERT_TRUE(child) << c.script;
    EXPECT_GT(child->pid(), 0);
    const int status = child->Wait();
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.value);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.value);
    }
    EXPECT_EQ(child->WaitFor(0ms), status) << "asked again";
  }
}

TEST(ProcessTest, AProgramThatCannotRunIsAnErrnoValue) {
  tempdir::TempDir dir;
  EXPECT_EQ(Start({.path = dir.Path("missing"), .argv = {"missing"}}).error(), ENOENT);
  const std::string plain = dir.Write("plain", "not a program\n", 0644);
  EXPECT_EQ(Start({.path = plain, .argv = {"plain"}}).error(), EACCES);
  EXPECT_EQ(Start({.path = "/bin/true", .argv = {}}).error(), EINVAL);
}

TEST(ProcessTest, StreamsFolderEnvironmentAndSignals) {
  // Standard input and output as given, the error stream the null device;
  // this process's folder and environment at the start; what this process
  // ignores stays ignored (SIGHUP, as under nohup) but SIGINT.
  tempdir::TempDir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ::setenv("PROCESS_TEST_VALUE", "from-the-parent", 1);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_hup {
  }, old_int{};
  ::sigaction(SIGHUP, &ignore, &old_hup);
  ::sigaction(SIGINT, &ignore, &old_int);
  Pipe in, out;
  auto child = Start({.path = "/bin/sh",
                      .argv = {"sh", "-c",
                               "read line; echo \"$line\"; pwd; echo \"$PROCESS_TEST_VALUE\"; "
                               "grep SigIgn /proc/self/status; echo to-the-error-stream >&2"},
                      .stdin_fd = in.r(),
                      .stdout_fd = out.w()});
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::unsetenv("PROCESS_TEST_VALUE");
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_TRUE(child);
  in.CloseRead();
  out.CloseWrite();
  ASSERT_EQ(::write(in.w(), "typed\n", 6), 6);
  in.CloseWrite();
  const std::string text = out.ReadAll();
  EXPECT_EQ(child->Wait(), 0);
  std::istringstream lines(text);
  std::string typed, folder, value, ignored;
  std::getline(lines, typed);
  std::getline(lines, folder);
  std::getline(lines, value);
  std::getline(lines, ignored);
  EXPECT_EQ(typed, "typed");
  EXPECT_EQ(std::filesystem::canonical(folder), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(value, "from-the-parent");
  ASSERT_EQ(ignored.rfind("SigIgn:", 0), 0u) << text;
  const unsigned long long mask = std::stoull(ignored.substr(7), nullptr, 16);
  EXPECT_NE(mask & (1ULL << (SIGHUP - 1)), 0u) << ignored;
  EXPECT_EQ(mask & (1ULL << (SIGINT - 1)), 0u) << ignored;
  EXPECT_EQ(text.find("to-the-error-stream"), std::string::npos);
}

TEST(ProcessTest, AChildLeadsAGroupOfItsOwnOrJoinsTheCallers) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own group" : "the caller's group");
    Pipe out;
    Command command = Shell("echo $$ $(cut -d' ' -f5 /proc/$$/stat)");
    command.stdout_fd = out.w();
    command.own_group = own;
    auto child = Start(command);
    ASSERT_TRUE(child);
    out.CloseWrite();
    const std::vector<pid_t> ids = out.ReadPids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], child->pid());
    EXPECT_EQ(ids[1], own ? child->pid() : ::getpgrp());
    EXPECT_EQ(child->Wait(), 0);
  }
}

// A child that starts a process that ignores SIGTERM, one in a session of
// its own (setsid), one whose parent ended at once (an orphan), and then
// waits; the ids of the four on its first line.
constexpr char kFamily[] =
    "(trap '' TERM; exec sleep 300) & a=$!; "
    "setsid sleep 300 & b=$!; "
    "sh -c '(trap \"\" TERM; exec sleep 300) & echo $! > orphan' & wait $!; "
    "echo $$ $a $b $(cat orphan); exec sleep 300";

TEST(ProcessTest, StopEndsTheChildAndWhatItStartedAndKillsWhatOutlastsTheGrace) {
  tempdir::TempDir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Pipe out;
  Command command = Shell(kFamily);
  command.stdout_fd = out.w();
  auto child = Start(command);
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_TRUE(child);
  out.CloseWrite();
  const std::vector<pid_t> ids = out.ReadPids();
  ASSERT_EQ(ids.size(), 4u);
  const pid_t shell = ids[0], ignoring = ids[1], own_session = ids[2], orphan = ids[3];
  ASSERT_TRUE(Runs(orphan));

  child->Stop(2s);
  // The child ends at its SIGTERM, and so does what left its session.
  const int status = child->Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(AllEnd({shell, own_session}));
  // What ignores SIGTERM is killed after the grace.
  EXPECT_TRUE(AllEnd({ignoring})) << "the process that ignores SIGTERM outlived the grace";
  // The orphan was no longer the child's when it was stopped (it is the
  // guardian's), and ends with the rest at StopAll or this process's end.
  ::kill(orphan, SIGKILL);
}

// Runs `body` in a process forked from this one (with a guardian of its
// own); its exit status, 100 + the line of a failed check.
template <class Body>
int InAProcessOfItsOwn(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}
#define CHECK_OR_EXIT(cond) \
  if (!(cond)) return 100 + __LINE__ % 100

TEST(ProcessTest, StopAllReachesEverythingAndEveryChildStartedLater) {
  tempdir::TempDir dir;
  Pipe report;
  const int status = InAProcessOfItsOwn([&] {
    report.CloseRead();
    ::chdir(dir.path().c_str());
    Pipe out;
    Command command = Shell(kFamily);
    command.stdout_fd = out.w();
    auto first = Start(command);
    CHECK_OR_EXIT(first);
    out.CloseWrite();
    std::vector<pid_t> ids = out.ReadPids();
    CHECK_OR_EXIT(ids.size() == 4);
    StopAll(2s);
    // A child started after the stop is stopped at its start.
    auto later = Start(Shell("exec sleep 300"));
    CHECK_OR_EXIT(later);
    ids.push_back(later->pid());
    const std::string line = [&] {
      std::string s;
      for (pid_t p : ids) s += std::to_string(p) + " ";
      return s + "\n";
    }();
    CHECK_OR_EXIT(::write(report.w(), line.data(), line.size()) ==
                  static_cast<ssize_t>(line.size()));
    const int later_status = later->Wait();
    CHECK_OR_EXIT(WIFSIGNALED(later_status) && WTERMSIG(later_status) == SIGTERM);
    // Everything is over, the two that ignore SIGTERM killed at the grace.
    const std::optional<int> killed = AwaitStopped(std::chrono::steady_clock::now() + 60s);
    CHECK_OR_EXIT(killed && *killed >= 2);
    return 0;
  });
  EXPECT_EQ(status, 0);
  report.CloseWrite();
  const std::vector<pid_t> ids = report.ReadPids();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_TRUE(AllEnd(ids));
}

TEST(ProcessTest, WhatTheChildrenStartedEndsWithTheProcessEvenWhenItIsKilled) {
  tempdir::TempDir dir;
  Pipe report;
  const pid_t host = ::fork();
  if (host == 0) {
    report.CloseRead();
    ::chdir(dir.path().c_str());
    auto child = Start({.path = "/bin/sh", .argv = {"sh", "-c", kFamily}, .stdout_fd = report.w()});
    if (!child) _exit(1);
    child->Wait();
    _exit(0);
  }
  report.CloseWrite();
  std::vector<pid_t> ids = report.ReadPids();
  ASSERT_EQ(ids.size(), 4u);
  // The host's guardian ends too.
  std::istringstream guardian(
      ReadFile("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) + "/children"));
  for (pid_t p; guardian >> p;) ids.push_back(p);
  ASSERT_EQ(ids.size(), 5u);
  ::kill(host, SIGKILL);
  int status = 0;
  ::waitpid(host, &status, 0);
  EXPECT_TRUE(AllEnd(ids)) << "a process started under the killed process still runs";
}

TEST(ProcessTest, KillAllEndsEverythingAtOnce) {
  // In a process of its own, which goes on living after KillAll.
  Pipe report;
  const pid_t host = ::fork();
  if (host == 0) {
    report.CloseRead();
    Pipe out;
    auto child = Start({.path = "/bin/sh",
                        .argv = {"sh", "-c", "trap '' TERM; sleep 300 & echo $$ $!; wait"},
                        .stdout_fd = out.w()});
    if (!child) _exit(1);
    out.CloseWrite();
    std::string line;
    for (pid_t p : out.ReadPids()) line += std::to_string(p) + " ";
    line += "\n";
    if (::write(report.w(), line.data(), line.size()) < 0) _exit(1);
    KillAll();
    for (;;) ::pause();
  }
  report.CloseWrite();
  const std::vector<pid_t> ids = report.ReadPids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(AllEnd(ids)) << "the children outlived KillAll";
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
}

TEST(ProcessTest, OrphansAreReapedWithoutTakingTheEndOfAChild) {
  // An orphan of the first child ends before the child does; the guardian
  // reaps it and reports the child's own end, and is left with nothing.
  auto child = Start(Shell("sh -c '(sleep 0.2; exit 7) &'; sleep 1; exit 5"));
  auto other = Start(Shell("exit 6"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Wait(), 6 << 8);
  EXPECT_EQ(child->Wait(), 5 << 8);
  pid_t guardian = 0;
  for (pid_t p : OwnChildren()) {
    if (ReadFile("/proc/" + std::to_string(p) + "/comm") == "zarq-guardian\n") guardian = p;
  }
  ASSERT_GT(guardian, 0) << "no guardian among this process's children";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string below;
  do {
    below = ReadFile("/proc/" + std::to_string(guardian) + "/task/" + std::to_string(guardian) +
                     "/children");
    if (below.empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(below, "") << "the guardian keeps processes that have ended";
}

}  // namespace
}  // namespace zarq::base::process
