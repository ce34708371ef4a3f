#include "baxtrel/utils/progress/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <regex>

#include "baxtrel/utils/compress/zip_testing.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/cli_logger.h"

namespace baxtrel::progress {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace baxtrel::compress::testing;

constexpr std::string_view kFrameStart = "\r\x1b[K\x1b[33m";

// The log file as "LEVEL message" texts: the context, date and time of each
// line are taken out (a message's own line feeds stay).
std::string LogMessages(const std::string& path) {
  static const std::regex kPrefix(
      R"((^|\n)(INFO|ERROR|DEBUG) \[[^\]]*\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(ReadFile(path), kPrefix, "$1$2 ");
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TERM", "xterm", 1);
    unsetenv("NO_COLOR");
    term::SetColorsEnabled(true);
    term::SetTermNicetiesDisabled(false);
  }
  void TearDown() override {
    ResetConsole();
    term::SetStdout(nullptr);
    term::SetTermNicetiesDisabled(false);
    log::Install(nullptr);
  }

  // A console writer over a fresh sink that is also the console sink (the
  // colour decision looks at the console sink).
  std::shared_ptr<term::StringSink> UseSink(bool terminal) {
    auto sink = std::make_shared<term::StringSink>(terminal);
    term::SetStdout(sink);
    ResetConsole();
    return sink;
  }

  std::string StartLog() {
    EXPECT_EQ(log::InitLogUtilsImpl().InitLog(zarq::Background(), dir_ / "log", "baxtrel.log",
                                              "extract", "a"),
              nullptr);
    return dir_ / "log/baxtrel.log";
  }

  TempDir dir_;
};

TEST_F(ConsoleTest, PlainOutputOneLineEachWhenNotATerminal) {
  auto sink = UseSink(false);
  std::string log_path = StartLog();
  StartSpinnerf("Analyzing application %v", "app-1");
  Waypointf("%v", "100%");  // a percent sign after formatting stays
  Errorpointf("Execution Failure with ERROR: %v", "boom");
  Initf("50% done");
  AddFinalF("a");
  AddFinalF("%s", "b");
  Donef("done");

  EXPECT_EQ(sink->Text(),
            " Analyzing application app-1\n"
            "\u221a 100%\n"
            "Execution Failure with ERROR: boom\n"
            " 50% done\n"
            "done\n\na\nb\n");
  EXPECT_EQ(LogMessages(log_path),
            "INFO Starting extract a\n"
            "INFO  Analyzing application app-1\n"
            "INFO 100%\n"
            "INFO Execution Failure with ERROR: boom\n"
            "INFO  50% done\n"
            "INFO a\n\n"
            "INFO b\n\n"
            "INFO done\n\n");
}

TEST_F(ConsoleTest, ErrorMessageLayoutsAndLogLines) {
  auto user = errors::InvalidArguments();
  struct Case {
    const char* name;
    zarq::base::Error err;
    bool step;
    std::string logged_sub;  // the second ERROR line, if any
  };
  const Case cases[] = {
      {"before any step, user error", user, false, ""},
      {"internal error with a visible sub-error",
       errors::FileOperationFailed()->SetSubError(errors::InitWrongAns()), true,
       errors::InitWrongAns()->Error()},
      {"hidden sub-error", errors::ExecFailed()->SetSubError(zarq::base::NewError("exit status 1")),
       false, ""},
      {"not a catalogue error", zarq::base::NewError("secret detail"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = UseSink(false);
    TempDir dir;
    ASSERT_EQ(log::InitLogUtilsImpl().InitLog(zarq::Background(), dir / "log", "baxtrel.log",
                                              "extract", "a"),
              nullptr);
    if (c.step) {
      Initf("Packing");
      AddFinalF("end");
    }
    ErrorMessage(c.err);
    const std::string composed = errors::FailedCommandText(c.err);
    EXPECT_EQ(sink->Text(), c.step ? " Packing\nFailed Packing\n\nend\n" + composed + "\n"
                                   : "Failed\n\n" + composed + "\n");

    std::string want_log = "INFO Starting extract a\n";
    if (c.step) want_log += "INFO  Packing\nINFO end\n\n";
    want_log += "ERROR " + composed + "\n";
    if (!c.logged_sub.empty()) want_log += "ERROR " + c.logged_sub + "\n";
    EXPECT_EQ(LogMessages(dir / "log/baxtrel.log"), want_log);
  }
}

TEST_F(ConsoleTest, AnEndedStepIsNoLongerShownWithAFailure) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    auto sink = UseSink(terminal);
    term::SetColorsEnabled(false);
    StartSpinnerf("Extracting %v", "a");
    Waypointf("a done");
    EndStep();
    const std::string ended = sink->Text();
    ErrorMessage(errors::InvalidArguments());
    EXPECT_EQ(sink->Text().substr(ended.size()),
              "Failed\n\n" + errors::FailedCommandText(errors::InvalidArguments()) + "\n");
    EXPECT_EQ(Console()->SpinnerMsg(), "");
    // A step started afterwards is shown as usual.
    Initf("Uploading");
    ErrorMessage(errors::InvalidArguments());
    EXPECT_THAT(sink->Text(), HasSubstr("Failed Uploading\n"));
    term::SetColorsEnabled(true);
  }
}

TEST_F(ConsoleTest, SpinnerOnATerminalAndItsFinalLines) {
  auto sink = UseSink(true);
  StartSpinnerf("Working on %v", "app-1");
  // Until every frame has been drawn once (a busy machine may take longer
  // than the few frame periods this needs).
  auto drawn = [&] {
    const std::string t = sink->Text();
    for (const char* ch : {"/", "-", "\\"})
      if (t.find(std::string(kFrameStart) + ch) == std::string::npos) return false;
    return true;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !drawn() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Waypointf("sub-step");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  AddFinalF("summary");
  Donef("ok");
  std::string text = sink->Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(sink->Text(), text) << "nothing is drawn after the spinner stopped";

  EXPECT_THAT(text, testing::StartsWith(std::string(term::kHideCursor)));
  for (const char* ch : {"/", "-", "\\"}) {
    EXPECT_THAT(
        text, HasSubstr(std::string(kFrameStart) + ch + "\x1b[0m\x1b[33m Working on app-1\x1b[0m"));
  }
  EXPECT_THAT(text, HasSubstr("\r\x1b[K\x1b[?25h\u221a sub-step\n\x1b[?25l"));
  EXPECT_THAT(text, EndsWith("\r\x1b[K\x1b[?25h\x1b[32mok\n\x1b[0m\nsummary\n"));
}

TEST_F(ConsoleTest, DisableTermNicetiesLeavesTheSpinnerOut) {
  auto sink = UseSink(true);
  term::SetTermNicetiesDisabled(true);
  StartSpinnerf("Working");
  Waypointf("sub");
  Donef("ok");
  EXPECT_EQ(sink->Text(), "\x1b[33m Working\x1b[0m\n\u221a sub\n\x1b[32mok\n\x1b[0m\n");
}

TEST(SpinnerTest, FinalMessageOnceAndNothingOffATerminal) {
  auto terminal = std::make_shared<term::StringSink>(true);
  Spinner s(terminal, std::chrono::milliseconds(5));
  s.Stop();  // not running: nothing
  EXPECT_EQ(terminal->Text(), "");
  s.SetSuffix(" x");
  s.SetFinalMSG("final\n");
  s.Start();
  EXPECT_TRUE(s.Active());
  s.Restart();
  s.Stop();
  s.Stop();
  std::string text = terminal->Text();
  EXPECT_EQ(text.find("final\n"), text.rfind("final\n"));
  EXPECT_THAT(text, EndsWith("\r\x1b[K\x1b[?25h"));

  auto pipe = std::make_shared<term::StringSink>(false);
  Spinner off(pipe);
  off.SetFinalMSG("never\n");
  off.Start();
  EXPECT_FALSE(off.Active());
  off.Stop();
  EXPECT_EQ(pipe->Text(), "");
}

// Runs the demo program with its standard output on a pseudo-terminal and
// returns everything it wrote there.
std::string RunOnTerminal(const char* mode, int* status) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("TERM", "xterm", 1);
    unsetenv("NO_COLOR");
    execl(CONSOLE_DEMO, CONSOLE_DEMO, mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  close(master);
  waitpid(pid, status, 0);
  return out;
}

TEST(ConsoleTerminalTest, FramesAndFinalLinesOnAPseudoTerminal) {
  int status = 0;
  std::string out = RunOnTerminal("steps", &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // The terminal turns "\n" into "\r\n".
  EXPECT_THAT(out,
              HasSubstr(std::string(kFrameStart) + "/\x1b[0m\x1b[33m Analyzing application app-1"));
  EXPECT_THAT(out, HasSubstr("\u221a Analyzed app-1 (100%)\r\n"));
  EXPECT_THAT(out, HasSubstr("\x1b[33m Packing\x1b[0m"));
  EXPECT_THAT(out,
              EndsWith("\r\x1b[K\x1b[?25h\x1b[32mDone\r\n\x1b[0m\r\nSummary: 1 application\r\n"));
}

TEST(ConsoleTerminalTest, ExitWhileTurningErasesTheLineAndShowsTheCursor) {
  int status = 0;
  std::string out = RunOnTerminal("exit", &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << out;
  EXPECT_THAT(out, HasSubstr(std::string(kFrameStart)));
  EXPECT_THAT(out, EndsWith("\r\x1b[K\x1b[?25h"));
}

TEST(ConsoleTerminalTest, PipeWithoutColoursHasNoEscapeCodes) {
  for (const char* mode : {"steps", "fail", "exit"}) {
    SCOPED_TRACE(mode);
    CommandResult r = RunCommand(std::string("NO_COLOR=1 ") + CONSOLE_DEMO + " " + mode);
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\r'), std::string::npos) << r.output;
    EXPECT_THAT(r.output, testing::StartsWith(" Analyzing application app-1\n"));
  }
  CommandResult steps = RunCommand(std::string(CONSOLE_DEMO) + " steps");
  EXPECT_EQ(steps.output,
            " Analyzing application app-1\n\u221a Analyzed app-1 (100%)\n Packing\n"
            "Done\n\nSummary: 1 application\n");
  CommandResult fail = RunCommand(std::string(CONSOLE_DEMO) + " fail");
  EXPECT_EQ(fail.output,
            " Analyzing application app-1\n\u221a Analyzed app-1 (100%)\n Packing\n"
            "Failed Packing\n\n" +
                errors::InvalidArguments()->Error() + "\n");
}

}  // namespace
}  // namespace baxtrel::progress
