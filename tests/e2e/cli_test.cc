// The program's front door, run as a real process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "tests/e2e/support/process.h"

namespace {

const std::string kBinary = BX_BAXTREL_BINARY;
// Printed twice on a bare run: first on stdout, above the help, and again on stderr behind "Error:
// ".
const std::string kInvalid = "Invalid arguments provided. Please provide valid arguments";

TEST(FrontDoorTest, NoArgumentsPrintsTheErrorAndTheRootHelp) {
  auto r = e2e::RunProcess({kBinary});
  ASSERT_EQ(r.status, 1) << r.err;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: the error comes first and the help follows directly.
  EXPECT_EQ(r.out.rfind(kInvalid + "\nbaxtrel is an application", 0), 0u);
  // The space after a command name matters: "    analyze " does not match a line for analyze-all.
  // The last string runs across three headings, so it also fails if a command is listed under
  // Deploy or Settings.
  for (const char* want : {"Getting Started", "    init ", "    remote-system-setup ", "  Analyze",
                           "    analyze ", "    inventory ", "  Transform", "    extract ",
                           "  Deploy\n \n  Settings\n \n  Remote\n"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(r.err, "Error: " + kInvalid + "\n");
  EXPECT_EQ(r.out.find("completion"), std::string::npos)
      << "the parser's own commands are not listed";
}

TEST(FrontDoorTest, TheDebugInformationReaderIsNotLoadedAtStartUp) {
  // Stack dumps open libdw when they need it; a run that dumps nothing never loads it.
  auto r = e2e::RunProcess({kBinary}, {.env = {{"LD_DEBUG", "libs"}}});
  // Shows that the loader's trace really reached stderr. Without it, the next check would also
  // pass on empty output.
  EXPECT_NE(r.err.find("libc.so.6"), std::string::npos) << "the loader lists what it loads";
  EXPECT_EQ(r.err.find("libdw"), std::string::npos) << r.err;
}

TEST(FrontDoorTest, NotAdministratorEndsWith255WhateverTheCommandLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // Only the first list spells out its type; the others take theirs from it. The last is the bare
  // command line, which gives root the invalid-arguments error and status 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"inventory"}, {}}) {
    // setpriv changes user and group, drops the supplementary groups and then becomes the program,
    // so the status and output below are the program's own.
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = e2e::RunProcess(argv);
    EXPECT_EQ(r.status, 255);
    // Compares all of stdout, so no help or argument error may appear beside the message, even for
    // --help.
    EXPECT_EQ(r.out,
              "Baxtrel is not run with Administrator permissions. Please run as a user with "
              "Administrator permissions\n");
  }
}

TEST(FrontDoorTest, ExtractAllExistsOnlyForExactlyTrue) {
  // The trailing space in the value is deliberate: a near miss must leave the command unknown.
  auto off = e2e::RunProcess({kBinary, "extract-all"}, {.env = {{"ENABLE_EXTRACT_ALL", "true "}}});
  EXPECT_EQ(off.status, 1);
  EXPECT_NE(off.err.find("unknown command \"extract-all\" for \"baxtrel\""), std::string::npos);
  // Asking for help shows that the command exists without starting a batch.
  auto on = e2e::RunProcess({kBinary, "extract-all", "--help"},
                            {.env = {{"ENABLE_EXTRACT_ALL", "true"}}});
  EXPECT_EQ(on.status, 0);
  EXPECT_NE(on.out.find("--output string"), std::string::npos);
}

TEST(FrontDoorTest, ArgumentRules) {
  auto extra = e2e::RunProcess({kBinary, "analyze", "x"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err, "Error: accepts 0 arg(s), received 1\n");
  auto missing = e2e::RunProcess({kBinary, "analyze"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("application-id"), std::string::npos);
  auto unknown = e2e::RunProcess({kBinary, "--nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: unknown flag: --nope\n");
  auto option = e2e::RunProcess({kBinary, "inventory", "--nope"});
  EXPECT_EQ(option.status, 1);
  EXPECT_EQ(option.err, "Error: unknown flag: --nope\n");
  auto command = e2e::RunProcess({kBinary, "nope"});
  EXPECT_EQ(command.status, 1);
  EXPECT_EQ(command.err,
            "Error: unknown command \"nope\" for \"baxtrel\"\nRun 'baxtrel --help' for usage.\n");
}

// The completions one shell offers for a command line whose last word is
// the one under the cursor, sorted and joined by ",". Empty when the shell
// is not installed ("-" then).
std::string Complete(const std::string& shell, const std::string& script,
                     std::vector<std::string> words) {
  std::vector<std::string> argv;
  if (shell == "bash") {
    // After -c, the script's path becomes $0 and the words $1 onwards. For "baxtrel", "an", $# is
    // 2 and COMP_CWORD is 1, as bash counts words from 0; zsh counts from 1, so its CURRENT is $#
    // itself.
    argv = {"bash", "-c",
            "source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _baxtrel; "
            "printf '%s\\n' \"${COMPREPLY[@]}\"",
            script};
  } else if (shell == "zsh") {
    // Outside a completion widget, words and CURRENT are plain variables:
    // the completion function runs with stand-ins for the shell's builtins.
    argv = {"zsh", "-c",
            "compdef() {}; compadd() { shift; print -rl -- \"${(M)@:#${words[CURRENT]}*}\" }; "
            "_files() {}; source \"$0\"; words=(\"$@\"); CURRENT=$#; _baxtrel",
            script};
  } else {
    // fish takes the command line as one string. An empty last word leaves a trailing space:
    // "baxtrel", "" becomes "baxtrel ", which asks for the next word instead of completing the
    // first.
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    // fish puts a tab and a description after a candidate, which the replace cuts off. That
    // replace reports failure when it changes nothing, so the closing true keeps the status at 0.
    argv = {"fish", "-c",
            "source $argv[1]; complete -C $argv[2] | string replace -r '\\t.*' ''; true", script,
            line};
    // The words are already inside the line, so the shared insert below must add nothing for fish.
    words.clear();
  }
  argv.insert(argv.end(), words.begin(), words.end());
  auto r = e2e::RunProcess(argv);
  // A missing shell needs its own answer, because an empty string is a valid result that several
  // cases expect.
  if (r.status == 127) return "-";
  EXPECT_EQ(r.status, 0) << shell << ": " << r.err;
  std::vector<std::string> got;
  // Blank lines are dropped: with no candidates bash's printf still prints one newline, which must
  // count as nothing. A last line without a newline is kept.
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    if (nl > at) got.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  // Sorting lets one expected string serve all three shells, whatever order each prints in.
  std::sort(got.begin(), got.end());
  std::string out;
  for (const auto& g : got) out += (out.empty() ? "" : ",") + g;
  return out;
}

TEST(CompletionTest, ShellsCompleteCommandsAndVisibleOptionsOfTheTypedPath) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{"baxtrel", ""},
       "analyze,analyze-all,completion,extract,help,init,inventory,remote-system-setup"},
      {{"baxtrel", "an"}, "analyze,analyze-all"},
      {{"baxtrel", "--debug", "completion", ""}, "bash,fish,powershell,zsh"},
      {{"baxtrel", "analyze", "--"}, "--application-id,--debug,--help"},
      {{"baxtrel", "inventory", "--type", "iis", "--n"}, "--nofilter"},
      // The value of a text option is not a command.
      {{"baxtrel", "analyze", "--application-id", "inventory", "--t"}, ""},
      // Hidden options are never offered.
      {{"baxtrel", "analyze-all", "--c"}, ""},
      {{"baxtrel", "--o"}, ""},
  };
  e2e::TempDir dir;
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    auto script = e2e::RunProcess({kBinary, "completion", shell});
    ASSERT_EQ(script.status, 0) << script.err;
    const std::string path = dir.path() + "/baxtrel." + shell;
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before a shell sources it.
    std::ofstream(path) << script.out;
    for (const auto& c : cases) {
      const std::string got = Complete(shell, path, c.words);
      if (got == "-") {
        std::cout << shell << " is not installed: its script is not tried\n";
        // Leaves only the loop over the cases; the next shell is still tried.
        break;
      }
      // The message names the word before the cursor, so every case needs at least two words.
      EXPECT_EQ(got, c.want) << shell << " after: " << c.words[c.words.size() - 2];
    }
  }

  // No PowerShell here: its script carries the same tables.
  auto ps = e2e::RunProcess({kBinary, "completion", "powershell"});
  ASSERT_EQ(ps.status, 0);
  for (const char* want :
       {"Register-ArgumentCompleter -Native -CommandName 'baxtrel', 'baxtrel.exe'",
        "'baxtrel completion' = @('bash', 'fish', 'powershell', 'zsh')",
        "'baxtrel inventory' = @('--type')"}) {
    EXPECT_NE(ps.out.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(ps.out.find("--client-id"), std::string::npos);
}

}  // namespace
