#include "baxtrel/utils/executil/quoting.h"

#include <gtest/gtest.h>

namespace baxtrel::executil {
namespace {

// How a Windows C runtime splits a command line back into arguments
// (2n backslashes + quote: n backslashes and a quote toggle; 2n+1
// backslashes + quote: n backslashes and a literal quote).
std::vector<std::string> SplitLikeWindows(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(QuotingTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
      {R"(C:\dir\)", R"(C:\dir\)"},           // no blank: backslashes stay as they are
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // closing quote: trailing backslashes doubled
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"tab\there", "\"tab\there\""},
      {R"(\\server\share)", R"(\\server\share)"},
      {"-Command", "-Command"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.in), c.want) << c.in;
}

TEST(QuotingTest, CommandLineRoundTrips) {
  const std::vector<std::string> argv = {
      R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)",
      "-Command",
      R"(& 'C:\Program Files\baxtrel\resources\listServices.ps1' -listAll $true)",
      "",
      R"(trail\\)",
      R"(in "quotes" \")",
      R"(sp ace\\)",
      "\"",
      "\\",
  };
  const std::string line = WindowsCommandLine(argv);
  EXPECT_EQ(SplitLikeWindows(line), argv) << line;
}

}  // namespace
}  // namespace baxtrel::executil
