#include "baxtrel/utils/executil/executil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "baxtrel/utils/errors/errors.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testlog/testlog.h"

namespace baxtrel::executil {
namespace {

using tempdir::TempDir;

std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  return dir.Write(name, "#!/bin/sh\n" + body, 0755);
}

TEST(ProcessTest, CombinedOutputKeepsTheOrderWritten) {
  TempDir dir;
  const std::string prog = Script(dir, "p", "echo out1; echo err1 >&2; echo out2\n");
  cmdOutputImpl p(prog, {});
  EXPECT_EQ(p.GetProcessExitCode(), -1);
  CombinedResult res = p.CombinedOutput();
  EXPECT_EQ(res.err, nullptr);
  EXPECT_EQ(res.output, "out1\nerr1\nout2\n");
  EXPECT_EQ(p.GetProcessExitCode(), 0);
}

TEST(ProcessTest, ArgumentsArriveAsTheyAre) {
  TempDir dir;
  const std::string prog = Script(dir, "p", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  cmdOutputImpl p(prog, {"a b", "", "$HOME", "'q'", "x;rm -rf /", "\"d\""});
  CombinedResult res = p.CombinedOutput();
  ASSERT_EQ(res.err, nullptr);
  EXPECT_EQ(res.output, "[a b][][$HOME]['q'][x;rm -rf /][\"d\"]");
}

TEST(ProcessTest, ExitStatusAndStartFailures) {
  TempDir dir;
  cmdOutputImpl failing(Script(dir, "f", "echo partial; exit 3\n"), {});
  CombinedResult res = failing.CombinedOutput();
  ASSERT_NE(res.err, nullptr);
  EXPECT_EQ(res.err->Error(), "exit status 3");
  EXPECT_EQ(res.output, "partial\n");
  EXPECT_EQ(failing.GetProcessExitCode(), 3);

  cmdOutputImpl killed(Script(dir, "k", "kill -KILL $$\n"), {});
  res = killed.CombinedOutput();
  ASSERT_NE(res.err, nullptr);
  EXPECT_EQ(res.err->Error(), "signal: Killed");
  EXPECT_EQ(killed.GetProcessExitCode(), -1);

  cmdOutputImpl missing(dir.Path("nope"), {});
  res = missing.CombinedOutput();
  ASSERT_NE(res.err, nullptr);
  EXPECT_EQ(res.err->Error(), "fork/exec " + dir.Path("nope") + ": no such file or directory");

  cmdOutputImpl unknown("baxtrel-no-such-program", {});
  EXPECT_EQ(unknown.Start()->Error(),
            "exec: \"baxtrel-no-such-program\": executable file not found in $PATH");
}

TEST(ProcessTest, AGroupKeepsItsIdUntilTheLastOfItsProcessesHasEnded) {
  // The child ends at once and leaves a process in its group; waiting for
  // the child does not wait for that one.
  TempDir dir;
  cmdOutputImpl child(Script(dir, "leaves", "sleep 300 </dev/null >/dev/null 2>&1 &\necho $$ $!\n"),
                      {});
  CombinedResult res = child.CombinedOutput();
  ASSERT_EQ(res.err, nullptr) << res.output;
  EXPECT_EQ(child.GetProcessExitCode(), 0);
  pid_t group = 0, left = 0;
  ASSERT_EQ(std::sscanf(res.output.c_str(), "%d %d", &group, &left), 2) << res.output;
  ASSERT_EQ(::getpgid(left), group);
  // The group's id stays taken (by the ended child) while the group has a
  // member, so that no other process or group can take it.
  EXPECT_EQ(::kill(group, 0), 0);
  ::kill(left, SIGKILL);
  // Once the group is empty the child is reaped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::kill(group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::kill(group, 0), 0) << "the child was never reaped";
}

TEST(ProcessTest, StdinIsTheNullDeviceUnlessPiped) {
  TempDir dir;
  const std::string prog = Script(dir, "cat", "cat; echo end\n");
  cmdOutputImpl silent(prog, {});
  EXPECT_EQ(silent.CombinedOutput().output, "end\n");

  cmdOutputImpl fed(prog, {});
  auto in = fed.StdinPipe();
  auto out = fed.StdoutPipe();
  ASSERT_TRUE(in && out);
  ASSERT_EQ(fed.Start(), nullptr);
  ASSERT_EQ((*in)->Write("fed\n"), nullptr);
  (*in)->Close();
  std::string got;
  char buf[64];
  while (auto n = (*out)->Read(buf, sizeof buf)) {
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
  EXPECT_EQ(*util.ExecCmd({Script(dir, "e", "printf '\"\\n'\n")}), "");
  EXPECT_EQ(*util.ExecCmd({"/bin/echo", "a 'b'", "c"}), "a 'b' c");

  auto empty = util.ExecCmd({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error()->Error(), "empty command string");

  const std::string bad = Script(dir, "bad", "echo oops; exit 2\n");
  auto failed = util.ExecCmd({bad, "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "exit status 2:oops\n");
  EXPECT_TRUE(log->Has("ERROR", "Error running [" + bad +
                                    " x], output was: oops\n, and error output: exit status 2"));
}

TEST(LookPathTest, SearchesThePath) {
  TempDir dir;
  Script(dir, "bin/tool", "exit 0\n");
  dir.Write("bin/notexec", "x", 0644);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", ("/nonexistent:" + dir.Path("bin")).c_str(), 1);
  execUtilImpl util;
  EXPECT_EQ(*util.LookPath("tool"), dir.Path("bin/tool"));
  EXPECT_FALSE(util.LookPath("notexec"));
  EXPECT_FALSE(util.LookPath(""));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(*util.LookPath(dir.Path("bin/tool")), dir.Path("bin/tool"));
}

// The operating system's file system with one operation made to fail.
class FaultyFs final : public osutil::FileSystem {
 public:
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
  const std::string src = dir.Write("src", std::string(200000, 'x') + "end");
  EXPECT_EQ(util.CopyFile(src, dir.Path("new"), true, 0644), nullptr);
  EXPECT_EQ(tempdir::ReadFile(dir.Path("new")), tempdir::ReadFile(src));
  EXPECT_EQ(tempdir::ModeOf(dir.Path("new")), 0644);
  const std::string old = dir.Write("old", "previous content that is longer", 0644);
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
  for (const std::string& target : {file, dir.Path("./file"), dir.Path("link"), dir.Path("hard")}) {
    EXPECT_EQ(util.CopyFile(file, target, true, 0644), errors::FileOperationFailed()) << target;
    EXPECT_EQ(tempdir::ReadFile(file), "precious") << target;
  }
}

}  // namespace
}  // namespace baxtrel::executil
