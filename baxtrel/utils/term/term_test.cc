/*
 * Runs the colour rules, the escape sequences and the descriptor sink through the public
 * functions. In the colour tests a StringSink with a chosen terminal flag stands in for the
 * console, so the results don't depend on where the tests run. The sink, the colour switch and the
 * environment variables are process-wide, and the fixture resets them after each test.
 */
#include "baxtrel/utils/term/term.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace baxtrel::term {
namespace {

class TermTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetStdout(nullptr);
    SetColorsEnabled(true);
    // NO_COLOR and TERM are removed rather than restored, so values from the outer environment are
    // gone after the first test.
    unsetenv("NO_COLOR");
    unsetenv("TERM");
  }
};

TEST_F(TermTest, ColoursFollowTheConsoleConventions) {
  struct Case {
    const char* name;
    bool terminal;
    const char* no_color;  // null: unset
    const char* term;
    bool switch_on;
    bool coloured;
  };
  const Case cases[] = {
      {"terminal", true, nullptr, "xterm", true, true},
      {"NO_COLOR empty counts as unset", true, "", "xterm", true, true},
      {"NO_COLOR set", true, "1", "xterm", true, false},
      {"dumb terminal", true, nullptr, "dumb", true, false},
      {"not a terminal", false, nullptr, "xterm", true, false},
      {"switched off by the command layer", true, nullptr, "xterm", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetStdout(std::make_shared<StringSink>(c.terminal));
    if (c.no_color) {
      setenv("NO_COLOR", c.no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    setenv("TERM", c.term, 1);
    SetColorsEnabled(c.switch_on);
    EXPECT_EQ(ColorsEnabled(), c.coloured);
    EXPECT_EQ(Colorize(Color::kRed, "Failed 100%"),
              c.coloured ? "\x1b[91mFailed 100%\x1b[0m" : "Failed 100%");
  }
}

TEST_F(TermTest, StyledAttributesAndColourCodes) {
  SetStdout(std::make_shared<StringSink>(true));
  setenv("TERM", "xterm", 1);
  const int bold_underline[] = {1, 4};
  EXPECT_EQ(Styled(bold_underline, "Usage"), "\x1b[1;4mUsage\x1b[0m");
  EXPECT_EQ(Colorize(Color::kGreen, "ok"), "\x1b[32mok\x1b[0m");
  EXPECT_EQ(Colorize(Color::kYellow, "step"), "\x1b[33mstep\x1b[0m");
}

TEST_F(TermTest, FdSinkWritesWholeTextAndDetectsTerminals) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto sink = FdSink::Detect(fds[1]);
  EXPECT_FALSE(sink->IsTerminal());
  // Both lines are far smaller than a pipe's buffer, so the writes finish with no reader yet, and
  // the single read below gets them together.
  sink->Write("line 1\n");
  sink->Write("line 2\n");
  close(fds[1]);
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "line 1\nline 2\n");
}

}  // namespace
}  // namespace baxtrel::term
