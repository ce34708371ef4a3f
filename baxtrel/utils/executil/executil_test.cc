/*
 * Runs real shell scripts, forked programs and files in temporary directories to check how child
 * processes, the command helper and file copying behave. Many tests write a script with Script,
 * run it through cmdOutputImpl or execUtilImpl and compare output, error text and exit code. The
 * two tests about left-over processes fork a separate program with StartFamily, because stopping
 * all children or being killed must not happen to the test runner; the process ids come back over
 * a pipe. The copy tests inject FaultyFs or FailingCopy for failures a real disk would not give on
 * demand.
 */
#include "baxtrel/utils/executil/executil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "baxtrel/utils/errors/errors.h"
#include "testing/processes/processes.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testlog/testlog.h"

namespace baxtrel::executil {
namespace {

using processes::AllEnd;
using processes::Runs;
using tempdir::TempDir;

std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  return dir.Write(name, "#!/bin/sh\n" + body, 0755);
}

TEST(ProcessTest, CombinedOutputKeepsTheOrderWritten) {
  TempDir dir;
  // The two streams alternate, so the expected text comes out only if both go to one place in the
  // order written; two pipes read one after the other could give out1, out2, err1.
  const std::string prog = Script(dir, "p", "echo out1; echo err1 >&2; echo out2\n");
  cmdOutputImpl p(prog, {});
  // -1 means that there is no exit status: here nothing has run yet, and a process ended by a
  // signal gives the same value.
  EXPECT_EQ(p.GetProcessExitCode(), -1);
  CombinedResult res = p.CombinedOutput();
  EXPECT_EQ(res.err, nullptr);
  EXPECT_EQ(res.output, "out1\nerr1\nout2\n");
  EXPECT_EQ(p.GetProcessExitCode(), 0);
}

TEST(ProcessTest, ArgumentsArriveAsTheyAre) {
  TempDir dir;
  // The brackets make an empty argument visible as [] and show that a blank stayed inside its
  // argument. A shell in between would expand $HOME, strip the quotes and split at the semicolon.
  const std::string prog = Script(dir, "p", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  cmdOutputImpl p(prog, {"a b", "", "$HOME", "'q'", "x;rm -rf /", "\"d\""});
  CombinedResult res = p.CombinedOutput();
  ASSERT_EQ(res.err, nullptr);
  EXPECT_EQ(res.output, "[a b][][$HOME]['q'][x;rm -rf /][\"d\"]");
}

TEST(ProcessTest, ExitStatusAndStartFailures) {
  TempDir dir;
  // Output written before a non-zero exit must still be returned next to the error.
  cmdOutputImpl failing(Script(dir, "f", "echo partial; exit 3\n"), {});
  CombinedResult res = failing.CombinedOutput();
  ASSERT_NE(res.err, nullptr);
  EXPECT_EQ(res.err->Error(), "exit status 3");
  EXPECT_EQ(res.output, "partial\n");
  EXPECT_EQ(failing.GetProcessExitCode(), 3);

  // $$ is the script's own shell, so it dies by a signal and never exits; the error then names the
  // signal instead of a status.
  cmdOutputImpl killed(Script(dir, "k", "kill -KILL $$\n"), {});
  res = killed.CombinedOutput();
  ASSERT_NE(res.err, nullptr);
  EXPECT_EQ(res.err->Error(), "signal: Killed");
  EXPECT_EQ(killed.GetProcessExitCode(), -1);

  cmdOutputImpl missing(dir.Path("nope"), {});
  res = missing.CombinedOutput();
  ASSERT_NE(res.err, nullptr);
  EXPECT_EQ(res.err->Error(), "fork/exec " + dir.Path("nope") + ": no such file or directory");

  // A bare name fails in the search of PATH, before any fork, and so has another message than the
  // missing path above.
  cmdOutputImpl unknown("baxtrel-no-such-program", {});
  EXPECT_EQ(unknown.Start()->Error(),
            "exec: \"baxtrel-no-such-program\": executable file not found in $PATH");
}

// The numbers of the first line read from `next` (one character a call).
template <class Next>
std::vector<pid_t> ReadPids(Next next) {
  std::string line;
  // Stops at the line feed, not at the end of the stream: the family script stays in its `wait`
  // with the pipe open, so reading on would block. A `next` that returns false also ends the loop,
  // which leaves the ids read so far.
  for (char c; next(c) && c != '\n';) line.push_back(c);
  std::vector<pid_t> out;
  std::istringstream in(line);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// A script that starts a process in a session of its own, one that ignores
// SIGTERM and one that is left an orphan at once, prints their ids and its
// own, and waits.
constexpr char kFamily[] =
    "setsid sleep 300 & a=$!\n"
    "(trap '' TERM; exec sleep 300) & b=$!\n"
    "sh -c 'sleep 300 & echo $! > orphan' & wait $!\n"
    "echo $$ $a $b $(cat orphan)\n"
    "wait\n";

// A program of its own, forked from the test, that starts kFamily in `dir`
// (its output on a pipe) and goes on with `then`; the program's pid and the
// ids that the family printed.
struct Family {
  // -1 if the pipe, the change of directory or the fork failed.
  pid_t program;
  // In the order printed: the script itself, the sleep in its own session, the one that ignores
  // SIGTERM and the orphan. Callers check for four, since a failed start leaves fewer.
  std::vector<pid_t> pids;
};
template <class Then>
Family StartFamily(const TempDir& dir, Then then) {
  int report[2];
  // The script writes and reads `orphan` by a relative name, so the directory is changed before
  // the fork and inherited from there.
  if (::pipe(report) != 0 || ::chdir(dir.path().c_str()) != 0) return {-1, {}};
  const pid_t pid = ::fork();
  // The forked copy must leave through _exit on each path; returning would carry on with the test
  // runner's remaining work in a second process.
  if (pid == 0) {
    ::close(report[0]);
    cmdOutputImpl child(Script(dir, "family", kFamily), {});
    auto out = child.StdoutPipe();
    // A non-null error from Start counts as true. Status 2 marks a failed setup, apart from the 1
    // with which a `then` can report a survivor.
    if (!out || child.Start()) _exit(2);
    const std::vector<pid_t> pids =
        ReadPids([&](char& c) { return (*out)->Read(&c, 1).value_or(0) == 1; });
    std::string line;
    for (pid_t p : pids) line += std::to_string(p) + " ";
    line.push_back('\n');
    // The ids are sent before `then` runs, since that may never return.
    if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
    ::close(report[1]);
    _exit(then(child, pids));
  }
  ::close(report[1]);
  // Blocks until the program has sent its line. The parent's write end is closed first, so a
  // program that gave up early shows as end of file and leaves no ids.
  Family f{pid, ReadPids([&](char& c) { return ::read(report[0], &c, 1) == 1; })};
  ::close(report[0]);
  // `dir` belongs to the calling test and ends with it, so the runner moves out of it. If that
  // fails, the cleared ids trip the caller's check for four.
  if (::chdir("/") != 0) f.pids.clear();
  return f;
}

TEST(ProcessTest, AStopReachesWhatTheChildrenStartedWhereverItWent) {
  // Also what left the child's group and session, and what outlived its
  // parent; checked by the program itself before it ends (at its end the
  // children go in any case).
  TempDir dir;
  const Family f = StartFamily(dir, [](cmdOutputImpl& child, const std::vector<pid_t>& pids) {
    // The stop comes before Wait: the script waits for sleeps of 300 seconds, and Wait would sit
    // through them.
    StopRunningChildren(std::chrono::milliseconds(300));
    child.Wait();
    AwaitStoppedChildren();
    return std::any_of(pids.begin(), pids.end(), Runs) ? 1 : 0;
  });
  ASSERT_GT(f.program, 0);
  ASSERT_EQ(f.pids.size(), 4u);
  int status = 0;
  ASSERT_EQ(::waitpid(f.program, &status, 0), f.program);
  // The lambda's result became the exit status, so a raw wait status of 0 says both that the
  // program exited normally and that none of the four still ran.
  EXPECT_EQ(status, 0) << "a process that the child started ran on after the stop";
  if (!AllEnd(f.pids)) {
    ADD_FAILURE() << "a process that the child started still runs";
    // Keeps the long sleeps from staying behind after a failed test.
    for (pid_t p : f.pids) ::kill(p, SIGKILL);
  }
}

// SIGKILL cannot be caught, so the program gets no chance to clean up when it dies; whatever ends
// the four processes has to be in place before that.
TEST(ProcessTest, WhatTheChildrenStartedEndsWithTheProgramWhenItIsKilled) {
  TempDir dir;
  const Family f = StartFamily(dir, [](cmdOutputImpl&, const std::vector<pid_t>&) {
    // Holds the program until the test kills it; pause returns after a handled signal, hence the
    // loop. The return only gives the lambda its int result.
    for (;;) ::pause();
    return 0;
  });
  ASSERT_GT(f.program, 0);
  ASSERT_EQ(f.pids.size(), 4u);
  ::kill(f.program, SIGKILL);
  ASSERT_EQ(::waitpid(f.program, nullptr, 0), f.program);
  if (!AllEnd(f.pids)) {
    ADD_FAILURE() << "a process that the child started outlived the killed program";
    for (pid_t p : f.pids) ::kill(p, SIGKILL);
  }
}

TEST(ProcessTest, StdinIsTheNullDeviceUnlessPiped) {
  TempDir dir;
  const std::string prog = Script(dir, "cat", "cat; echo end\n");
  cmdOutputImpl silent(prog, {});
  // `cat` finishes without any input only if its stdin is at its end at once; a stdin shared with
  // the test could keep it waiting.
  EXPECT_EQ(silent.CombinedOutput().output, "end\n");

  cmdOutputImpl fed(prog, {});
  // Both pipes are requested before Start. The input is closed before the output is read, as `cat`
  // ends only at the end of its input and the read loop would otherwise block.
  auto in = fed.StdinPipe();
  auto out = fed.StdoutPipe();
  ASSERT_TRUE(in && out);
  ASSERT_EQ(fed.Start(), nullptr);
  ASSERT_EQ((*in)->Write("fed\n"), nullptr);
  (*in)->Close();
  std::string got;
  char buf[64];
  while (auto n = (*out)->Read(buf, sizeof buf)) {
    // 0 is the end of the stream; a read error gives no value and ends the loop in its condition.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(fed.Wait(), nullptr);
  EXPECT_EQ(got, "fed\nend\n");
}

TEST(ExecCmdTest, TrimsQuotesAndLineEnds) {
  TempDir dir;
  testlog::ScopedCapture log;
  execUtilImpl util;
  EXPECT_EQ(*util.ExecCmd({Script(dir, "q", "printf \"'abc'\\r\\n\"\n")}), "abc");
  // A lone quote is trimmed as well, so quotes need not come in pairs; the next case shows that
  // those inside the text stay.
  EXPECT_EQ(*util.ExecCmd({Script(dir, "e", "printf '\"\\n'\n")}), "");
  EXPECT_EQ(*util.ExecCmd({"/bin/echo", "a 'b'", "c"}), "a 'b' c");

  auto empty = util.ExecCmd({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error()->Error(), "empty command string");

  const std::string bad = Script(dir, "bad", "echo oops; exit 2\n");
  auto failed = util.ExecCmd({bad, "x"});
  ASSERT_FALSE(failed);
  // The output in the error is not trimmed: its line feed is still there, as in the log message.
  EXPECT_EQ(failed.error()->Error(), "exit status 2:oops\n");
  EXPECT_TRUE(log->Has("ERROR", "Error running [" + bad +
                                    " x], output was: oops\n, and error output: exit status 2"));
}

TEST(LookPathTest, SearchesThePath) {
  TempDir dir;
  Script(dir, "bin/tool", "exit 0\n");
  dir.Write("bin/notexec", "x", 0644);
  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer from getenv. PATH is shared by the whole
  // process, so it is put back below.
  const std::string saved = old ? old : "";
  ::setenv("PATH", ("/nonexistent:" + dir.Path("bin")).c_str(), 1);
  execUtilImpl util;
  // The first directory in PATH does not exist and must be passed over without ending the search.
  EXPECT_EQ(*util.LookPath("tool"), dir.Path("bin/tool"));
  EXPECT_FALSE(util.LookPath("notexec"));
  EXPECT_FALSE(util.LookPath(""));
  ::setenv("PATH", saved.c_str(), 1);
  // PATH no longer holds this directory; a name with a slash is taken as a path.
  EXPECT_EQ(*util.LookPath(dir.Path("bin/tool")), dir.Path("bin/tool"));
}

// The operating system's file system with one operation made to fail.
class FaultyFs final : public osutil::FileSystem {
 public:
  // Compared as plain text with the path given to Exists; other paths go through to os_. A test
  // that keeps its own pointer to the object can set this between calls.
  std::string fail_exists_for;
  std::expected<osutil::FileInfo, zarq::base::Error> Stat(const std::string& p) override {
    return os_.Stat(p);
  }
  std::expected<bool, zarq::base::Error> Exists(const std::string& p) override {
    if (p == fail_exists_for)
      return std::unexpected(zarq::base::NewError("stat: input/output error"));
    return os_.Exists(p);
  }
  zarq::base::Error MkdirAll(const std::string& p, mode_t m) override { return os_.MkdirAll(p, m); }
  std::expected<std::string, zarq::base::Error> ReadFile(const std::string& p) override {
    return os_.ReadFile(p);
  }
  zarq::base::Error WriteFile(const std::string& p, std::string_view d, mode_t m) override {
    return os_.WriteFile(p, d, m);
  }
  std::expected<std::unique_ptr<osutil::File>, zarq::base::Error> Open(
      const std::string& p) override {
    return os_.Open(p);
  }
  std::expected<std::unique_ptr<osutil::File>, zarq::base::Error> Create(const std::string& p,
                                                                         mode_t m) override {
    return os_.Create(p, m);
  }
  zarq::base::Error Rename(const std::string& a, const std::string& b) override {
    return os_.Rename(a, b);
  }
  zarq::base::Error Remove(const std::string& p) override { return os_.Remove(p); }

 private:
  osutil::OsFs os_;
};

TEST(CopyFileTest, CopiesAndReplacesWithTheGivenMode) {
  TempDir dir;
  testlog::ScopedCapture log;
  execUtilImpl util;
  // The distinct tail after 200000 equal bytes exposes a copy that stops early or loses its last
  // block.
  const std::string src = dir.Write("src", std::string(200000, 'x') + "end");
  EXPECT_EQ(util.CopyFile(src, dir.Path("new"), true, 0644), nullptr);
  EXPECT_EQ(tempdir::ReadFile(dir.Path("new")), tempdir::ReadFile(src));
  EXPECT_EQ(tempdir::ModeOf(dir.Path("new")), 0644);
  const std::string old = dir.Write("old", "previous content that is longer", 0644);
  // The old target is longer and has mode 0644, so left-over bytes or a kept mode would show.
  EXPECT_EQ(util.CopyFile(dir.Write("small", "s"), old, true, 0600), nullptr);
  EXPECT_EQ(tempdir::ReadFile(old), "s");
  EXPECT_EQ(tempdir::ModeOf(old), 0600);
}

// Writes the first bytes of the source, then fails as a read would.
class FailingCopy final : public ioHelper {
 public:
  std::expected<int64_t, zarq::base::Error> Copy(osutil::Writer& writer, osutil::Reader&) override {
    if (zarq::base::Error err = writer.Write("half")) return std::unexpected(err);
    return std::unexpected(zarq::base::NewError("read src: input/output error"));
  }
};

TEST(CopyFileTest, AFailedCopyLeavesTheOldTargetAndNoTemporaryFile) {
  TempDir dir;
  testlog::ScopedCapture log;
  execUtilImpl util(std::make_shared<execHelperImpl>(), std::make_shared<FailingCopy>(),
                    osutil::NewOsFs());
  const std::string src = dir.Write("src", "new content");
  const std::string target = dir.Write("target", "old content");
  EXPECT_EQ(util.CopyFile(src, target, true, 0644), errors::FileOperationFailed());
  // "half" was already written when the copy failed, so it must have gone to a separate file, and
  // the listing below shows that this file is removed again.
  EXPECT_EQ(tempdir::ReadFile(target), "old content");
  EXPECT_EQ(*osutil::ReadDirNames(dir.Path("")), (std::vector<std::string>{"src", "target"}));
  EXPECT_TRUE(log->Has("ERROR",
                       "Failed with read src: input/output error while trying to copy "
                       "from " +
                           src + " to " + target));
}

TEST(CopyFileTest, Failures) {
  TempDir dir;
  testlog::ScopedCapture log;
  auto fs = std::make_shared<FaultyFs>();
  execUtilImpl util(std::make_shared<execHelperImpl>(), std::make_shared<ioHelperImpl>(), fs);

  const std::string target = dir.Write("target", "keep");
  // Failures to open or create return the same general error; only the log tells the step, so each
  // case checks its message too.
  EXPECT_EQ(util.CopyFile(dir.Path("missing"), target, true, 0644), errors::FileOperationFailed());
  EXPECT_EQ(tempdir::ReadFile(target), "keep");
  EXPECT_TRUE(log->Has("ERROR", "while trying to open " + dir.Path("missing")));

  EXPECT_EQ(util.CopyFile(target, dir.Path("no/such/folder/x"), true, 0644),
            errors::FileOperationFailed());
  EXPECT_TRUE(log->Has("ERROR", "while trying to create " + dir.Path("no/such/folder/x")));

  // Only regular files are copied: a pipe would block the open, a device
  // never end.
  ASSERT_EQ(::mkfifo(dir.Path("pipe").c_str(), 0644), 0);
  for (const std::string& source : {dir.Path("pipe"), std::string("/dev/zero"), dir.Path("")}) {
    EXPECT_EQ(util.CopyFile(source, target, true, 0644), errors::FileOperationFailed()) << source;
    EXPECT_TRUE(log->Has("ERROR", "Failed with open " + source +
                                      ": not a regular file while trying to open " + source));
  }
  EXPECT_EQ(tempdir::ReadFile(target), "keep");

  // A failing existence check is returned as it is.
  fs->fail_exists_for = target;
  // `target` is the source in this call, so the failing check is the one on the source.
  zarq::base::Error err = util.CopyFile(target, dir.Path("other"), true, 0644);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "stat: input/output error");
  EXPECT_TRUE(log->Has(
      "ERROR", "Failed to check if src " + target + " exist with err stat: input/output error"));
}

TEST(CopyFileTest, NeverCopiesAFileOntoItself) {
  TempDir dir;
  testlog::ScopedCapture log;
  execUtilImpl util;
  const std::string file = dir.Write("file", "precious");
  ASSERT_EQ(::symlink(file.c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(::link(file.c_str(), dir.Path("hard").c_str()), 0);
  // Four names of one file. Comparing the text of the paths would catch only the first, and
  // resolving links would still miss the hard link.
  for (const std::string& target : {file, dir.Path("./file"), dir.Path("link"), dir.Path("hard")}) {
    EXPECT_EQ(util.CopyFile(file, target, true, 0644), errors::FileOperationFailed()) << target;
    EXPECT_EQ(tempdir::ReadFile(file), "precious") << target;
  }
}

}  // namespace
}  // namespace baxtrel::executil
