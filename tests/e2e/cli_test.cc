// The program's front door, run as a real process.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/e2e/support/process.h"

namespace {

const std::string kBinary = BX_BAXTREL_BINARY;
const std::string kInvalid = "Invalid arguments provided. Please provide valid arguments";

TEST(FrontDoorTest, NoArgumentsPrintsTheErrorAndTheRootHelp) {
  auto r = e2e::RunProcess({kBinary});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.rfind(kInvalid + "\nbaxtrel is an application", 0), 0u);
  for (const char* want : {"Getting Started", "    init ", "    remote-system-setup ", "  Analyze",
                           "    analyze ", "    inventory ", "  Transform", "    extract ",
                           "  Deploy\n \n  Settings\n \n  Remote\n"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(r.err, "Error: " + kInvalid + "\n");
}

TEST(FrontDoorTest, TheDebugInformationReaderIsNotLoadedAtStartUp) {
  // Stack dumps open libdw when they need it; a run that dumps nothing never loads it.
  auto r = e2e::RunProcess({kBinary}, {.env = {{"LD_DEBUG", "libs"}}});
  EXPECT_NE(r.err.find("libc.so.6"), std::string::npos) << "the loader lists what it loads";
  EXPECT_EQ(r.err.find("libdw"), std::string::npos) << r.err;
}

TEST(FrontDoorTest, NotAdministratorEndsWith255WhateverTheCommandLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"inventory"}, {}}) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = e2e::RunProcess(argv);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "Baxtrel is not run with Administrator permissions. Please run as a user with "
              "Administrator permissions\n");
  }
}

TEST(FrontDoorTest, ExtractAllExistsOnlyForExactlyTrue) {
  auto off = e2e::RunProcess({kBinary, "extract-all"}, {.env = {{"ENABLE_EXTRACT_ALL", "true "}}});
  EXPECT_EQ(off.status, 1);
  EXPECT_NE(off.err.find("unknown command \"extract-all\" for \"baxtrel\""), std::string::npos);
  auto on = e2e::RunProcess({kBinary, "extract-all", "--help"}, {.env = {{"ENABLE_EXTRACT_ALL", "true"}}});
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
  EXPECT_EQ(unknown.err, "Error: unknown flag: --nope\nRun 'baxtrel --help' for usage.\n");
}

}  // namespace
