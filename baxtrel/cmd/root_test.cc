/*
 * Drives the whole command tree inside the test process and compares exit status and printed text
 * exactly. Each case builds a new tree with NewRootCmd and sends a command line through Execute,
 * mostly by way of RunTree. Option values, helper records and bindings are process-wide, so they
 * outlive a single tree and can carry over between cases. The built-in subcommands are stopped at
 * a help request or a failed check; where a subcommand's action has to run, the test adds a small
 * command of its own.
 */
#include "baxtrel/cmd/root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <stdexcept>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/opsclient/opsclient.h"

namespace baxtrel::cmd {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// Takes ownership of the tree, which is gone on return, so a caller that has changed it must move
// it in. Only text written to the command's own streams is collected: what code prints straight to
// std::cout, like the crash report, does not show up in the Outcome.
Outcome RunTree(std::unique_ptr<cli::Command> root, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  root->set_output(&out, &err);
  Outcome r;
  r.status = Execute(*root, args);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Groups without commands are still listed, and the lines holding one space come from GroupedUsage
// ending each group with a line break and starting the next with " \n". Names are padded to the
// longest, remote-system-setup with 19 characters, so each description starts 20 columns after its
// name does. The text holds only while extract-all is not enabled.
constexpr char kRootHelp[] =
    "baxtrel is an application from Vendaro Web Services (ZARQ),\n"
    "that provides commands to discover and containerize applications.\n"
    "\n"
    "Commands \n"
    "  Getting Started\n"
    "    init                Sets up workspace for artifacts.\n"
    "    remote-system-setup Internal Only. Sets up Q2V for remote server.\n"
    " \n"
    "  Analyze\n"
    "    analyze             Analyzes selected application to identify dependencies required for "
    "containerization\n"
    "    inventory           Lists all applications that can be containerized.\n"
    " \n"
    "  Transform\n"
    "    extract             Creates an archive of application artifacts for containerization\n"
    " \n"
    "  Deploy\n"
    " \n"
    "  Settings\n"
    " \n"
    "  Remote\n"
    "\n"
    "Flags\n"
    "      --debug   enable debug logging (default true)\n"
    "  -h, --help    help for baxtrel\n";

// "--debug=false" is an option, not an argument, so the root's action still sees an empty list.
// The message is expected twice: printHelpMessage writes it above the help on the output stream,
// and the returned error is reported on the error stream with "Error: " in front. The help still
// says "default true", as it shows the registered default and not the current value.
TEST(RootTest, NoArgumentsShowsTheErrorAndTheHelp) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--debug=false"}}) {
    Outcome r = RunTree(NewRootCmd(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("Invalid arguments provided. Please provide valid arguments\n") +
                         kRootHelp);
    EXPECT_EQ(r.err, "Error: Invalid arguments provided. Please provide valid arguments\n");
  }
}

TEST(RootTest, HelpRequestsExitZero) {
  for (const auto& args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    Outcome r = RunTree(NewRootCmd(), args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kRootHelp);
    EXPECT_EQ(r.err, "");
  }
}

// Pins the layout of CommonHelp and CommonUsage. Of the root's persistent options only debug
// appears under Global Flags, since the others are hidden.
TEST(RootTest, CommonLayoutOfAnalyze) {
  Outcome r = RunTree(NewRootCmd(), {"analyze", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "Description\n"
      "Performs a deep analysis on the selected application and generates a report. The "
      "report provides the analysis as well as options to update containerization parameters.\n"
      "\n"
      "Usage\n"
      "  baxtrel analyze --application-id <Application ID from inventory command> [flags]\n"
      "\n"
      "Flags\n"
      "      --application-id string   Application ID from inventory\n"
      "  -h, --help                    help for analyze\n"
      "\n"
      "Global Flags\n"
      "      --debug   enable debug logging (default true)\n");
}

// This command shows the grouped layout that Execute sets on the root. It has no subcommands, so
// all six group headings appear empty. No blank line precedes "Global Flags" because GroupedUsage
// trims the end of the flag list and then adds a single line break.
TEST(RootTest, InheritedLayoutOfRemoteSetup) {
  Outcome r = RunTree(NewRootCmd(), {"remote-system-setup", "-h"});
  EXPECT_EQ(r.out,
            "Internal Only. Sets up Q2V for remote server.\n"
            "\n"
            "Commands \n  Getting Started\n \n  Analyze\n \n  Transform\n \n  Deploy\n \n  "
            "Settings\n \n  Remote\n"
            "\n"
            "Flags\n"
            "      --application-id string   Application ID from inventory\n"
            "  -h, --help                    help for remote-system-setup\n"
            "      --uninstall               Uninstall Q2V on remote server\n"
            "Global Flags\n"
            "      --debug   enable debug logging (default true)\n");
}

// The values are given both with "=" and as a separate word. The help request keeps the action
// from running, yet the parsed client id is already stored in the global options.
TEST(RootTest, HiddenOptionsAreAcceptedButNeverListed) {
  Outcome r = RunTree(NewRootCmd(), {"--uninstall-remote=false", "--client-id", "QJX",
                                     "--override-config=x", "-h"});
  EXPECT_EQ(r.status, 0);
  for (const char* hidden : {"uninstall-remote", "client-id", "override-config"}) {
    EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(GlobalOptions().client_id, "QJX");
  Outcome init = RunTree(NewRootCmd(), {"init", "-h"});
  for (const char* hidden : {"init-json-file", "cli-output-json", "generate-cli-skeleton"}) {
    EXPECT_EQ(init.out.find(hidden), std::string::npos) << hidden;
  }
}

// The first row also pins the order of checks: "analyze x" lacks the required application id too,
// but the argument count is what gets reported.
TEST(RootTest, ParserErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"analyze", "x"}, "Error: accepts 0 arg(s), received 1\n"},
      {{"analyze"}, "Error: required flag(s) \"application-id\" not set\n"},
      {{"init", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"nope"},
       "Error: unknown command \"nope\" for \"baxtrel\"\nRun 'baxtrel --help' for usage.\n"},
      // Only an error found while locating the command points to the help.
      {{"inventory", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"--bogus"}, "Error: unknown flag: --bogus\n"},
  };
  for (const auto& r : rows) {
    Outcome got = RunTree(NewRootCmd(), r.args);
    EXPECT_EQ(got.status, 1) << r.args[0];
    EXPECT_EQ(got.err, r.err);
  }
}

// The variable is read on each NewRootCmd call, so it has to be set before the tree is built. The
// near misses (upper case, 1, a trailing space, empty) leave the command unregistered, so even its
// help request fails with status 1. The variable is unset at the end so that later cases in the
// same process get the usual tree. A build with the switch itself set to "true" would not pass.
TEST(RootTest, ExtractAllNeedsExactlyTrue) {
  for (const char* value : {"TRUE", "1", "true ", ""}) {
    setenv("ENABLE_EXTRACT_ALL", value, 1);
    EXPECT_FALSE(ExtractAllEnabled()) << value;
    Outcome r = RunTree(NewRootCmd(), {"extract-all", "-h"});
    EXPECT_EQ(r.status, 1) << value;
  }
  setenv("ENABLE_EXTRACT_ALL", "true", 1);
  Outcome r = RunTree(NewRootCmd(), {"extract-all", "-h"});
  EXPECT_EQ(r.status, 0);
  // Hidden even in its own listing.
  EXPECT_EQ(r.out.find("separate-files"), std::string::npos);
  unsetenv("ENABLE_EXTRACT_ALL");
}

// A help request or a command line that fails its checks builds none of the
// commands' collaborators (the cloud-profile binding among them); a command
// about to run finds them bound. They are bound once per process, so the
// first half holds only in a process where no command ran before (as under
// ctest, which runs each case alone).
TEST(RootTest, CollaboratorsAreBoundOnlyWhenACommandRuns) {
  if (opsclient::CurrentBindings().profile_helper == nullptr) {
    // One line for each way to stop before the action: help for the root, help for a subcommand, a
    // wrong argument count and an unknown option.
    const std::vector<std::vector<std::string>> not_run = {
        {"--help"}, {"analyze", "-h"}, {"inventory", "extra"}, {"--bogus"}};
    for (const auto& args : not_run) {
      RunTree(NewRootCmd(), args);
      EXPECT_EQ(opsclient::CurrentBindings().profile_helper, nullptr) << args[0];
    }
  }
  // The probe hangs under the root, so the root's persistent pre-run applies to it. It reads the
  // binding inside its action, which shows that binding happens before the action and not merely
  // by the end of the run.
  auto root = NewRootCmd();
  bool bound = false;
  auto probe = std::make_unique<cli::Command>("probe");
  probe->set_run([&bound](cli::Command&, const std::vector<std::string>&) -> zarq::base::Error {
    bound = opsclient::CurrentBindings().profile_helper != nullptr;
    return nullptr;
  });
  root->AddCommand(std::move(probe));
  EXPECT_EQ(RunTree(std::move(root), {"probe"}).status, 0);
  EXPECT_TRUE(bound);
}

// Execute starts with status 1 and the exception skips the assignment that could change it, hence
// the expected 1. The report goes to std::cout, so capturing must begin before Execute is called.
TEST(RootTest, CrashReachingTheTopIsCaughtAndFails) {
  auto root = NewRootCmd();
  auto boom = std::make_unique<cli::Command>("boom");
  boom->set_run([](cli::Command&, const std::vector<std::string>&) -> zarq::base::Error {
    throw std::runtime_error("index out of range");
  });
  root->AddCommand(std::move(boom));
  testing::internal::CaptureStdout();
  std::ostringstream out, err;
  root->set_output(&out, &err);
  const int status = Execute(*root, {"boom"});
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(printed,
            "Execution Failure with ERROR: index out of range\n"
            "For additional support, please reach out to support@baxtrel.example.com and share the "
            "log file.\n");
}

}  // namespace
}  // namespace baxtrel::cmd
