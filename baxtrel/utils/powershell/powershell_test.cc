/*
 * Runs the script runner and the version check against real child processes, with shell scripts
 * standing in for PowerShell. Each script is written to a temporary folder, and the tests compare
 * the returned catalogue error and the captured log with what the script wrote and its exit
 * status. Between them they cover split, malformed and oversized output, failed starts, and
 * version answers that are too old or not numbers.
 */
#include "baxtrel/utils/powershell/powershell.h"

#include <gtest/gtest.h>

#include "baxtrel/utils/errors/errors.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testlog/testlog.h"

namespace baxtrel::powershell {
namespace {

using tempdir::TempDir;

class PowershellExecTest : public ::testing::Test {
 protected:
  // A script stand-in: a shell script run in place of PowerShell.
  std::string Script(const std::string& body) {
    // The counter gives each script its own file name, so one test can run several.
    return dir_.Write("ps" + std::to_string(++n_), "#!/bin/sh\n" + body, 0755);
  }
  // Uses a new runner per call. The script bodies get "-File" and "x.ps1" as arguments and do not
  // read them.
  zarq::base::Error Run(const std::string& body) {
    return PowershellExec().ExecAndPipeOutput(zarq::Background(), {Script(body), "-File", "x.ps1"});
  }

  TempDir dir_;
  testlog::ScopedCapture log_;
  int n_ = 0;
};

// The pause cuts the record between its two fields, so it must be put together before it is
// parsed. Its message is empty, which is why the result equals the catalogue entry itself.
TEST_F(PowershellExecTest, FailureRecordSplitOverTwoWritesAndOutputInTheLog) {
  zarq::base::Error err =
      Run("echo 'line one'\n"
          "echo 'line two'\n"
          "printf '{\"ErrorType\":\"AppHasNoPorts\",' >&2\n"
          "sleep 0.05\n"
          "printf '\"ErrorMessage\":\"\"}' >&2\n"
          "exit 1\n");
  EXPECT_EQ(err, errors::AppHasNoPorts());
  EXPECT_EQ(log_->At("INFO"), (std::vector<std::string>{"line one", "line two"}));
  EXPECT_TRUE(log_->Has("ERROR", "failed with non-zero exit status."));
}

// The rows vary the kind of message and the kind of entry. The lone byte 0xE9 is not valid UTF-8
// and must come out as U+FFFD without losing the record, and "accessdenied" must stay unknown
// because the lookup respects case.
TEST_F(PowershellExecTest, FailureRecordMapping) {
  struct Case {
    const char* name;
    const char* stderr_text;
    std::string want_text;
    // Whether the result must count as a validation error, including a flag handed up from a
    // nested entry.
    bool user;
    const char* entry;
  } cases[] = {
      {"empty message is the entry itself", R"({"ErrorType":"IISSiteNotFound","ErrorMessage":""})",
       errors::IISSiteNotFound()->Error(), true, "IISSiteNotFound"},
      {"free text on a user entry",
       R"({"ErrorType":"AccessDenied","ErrorMessage":"C:\\x is locked"})",
       errors::WindowsAccessDenied()->Error() + ": C:\\x is locked", true, "WindowsAccessDenied"},
      {"free text on an internal entry",
       R"({"ErrorType":"InvalidAppType","ErrorMessage":"bad type"})",
       errors::InvalidAppType()->Error() + ": bad type", false, "InvalidAppType"},
      {"a message that is a key passes its flag on",
       R"({"ErrorType":"PSUnknownException","ErrorMessage":"PathNotFound"})",
       errors::PSUnknownException()->Error() + ": " + errors::PathNotFound()->Error(), true,
       "PSUnknownException"},
      {"a message in the ANSI code page",
       "{\"ErrorType\":\"AccessDenied\",\"ErrorMessage\":\"caf\xe9\"}",
       errors::WindowsAccessDenied()->Error() + ": caf\uFFFD", true, "WindowsAccessDenied"},
      {"record broken at line ends",
       "{\"ErrorType\":\n\"CommandNotFound\",\r\n\"ErrorMessage\":\"\"}\n",
       errors::CommandNotFound()->Error(), true, "CommandNotFound"},
      {"unknown type", R"({"ErrorType":"accessdenied","ErrorMessage":"x"})",
       errors::ExecFailed()->Error() + ": powershell returned unknown errStr " +
           R"({"ErrorType":"accessdenied","ErrorMessage":"x"})",
       false, "ExecFailed"},
  };
  for (const auto& c : cases) {
    std::string quoted;
    // The record goes into a single-quoted shell word, where a quote has to close the word, be
    // escaped, and open it again.
    for (char ch : std::string(c.stderr_text))
      quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    zarq::base::Error err = Run("printf '%s' '" + quoted + "' >&2\nexit 1\n");
    auto e = zarq::base::As<errors::Err>(err);
    // The conversion gives null for an error of another type, so this must stop the test before
    // the error is used.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Name(), c.entry) << c.name;
    EXPECT_EQ(e->Error(), c.want_text) << c.name;
    EXPECT_EQ(e->IsValidationError(), c.user) << c.name;
  }
}

// The bodies give no usable record in different ways: nothing at all, plain text, null, a number
// as ErrorType, and a million opening brackets. The last requires that deep nesting ends in a
// decode error and does not exhaust the stack.
TEST_F(PowershellExecTest, NoRecordGivesPSUnknownException) {
  for (const char* body : {"exit 1\n", "echo 'not json' >&2; exit 4\n", "echo null >&2; exit 1\n",
                           "echo '{\"ErrorType\": 7}' >&2; exit 1\n",
                           "yes '[' | head -n 1000000 | tr -d '\\n' >&2; exit 1\n"}) {
    auto e = zarq::base::As<errors::Err>(Run(body));
    ASSERT_NE(e, nullptr) << body;
    EXPECT_EQ(e->Name(), "PSUnknownException") << body;
    EXPECT_NE(e->Error().find("error Unmarshalling data,will default to PSUnknownException:"),
              std::string::npos);
  }
  EXPECT_TRUE(log_->Has("ERROR", "Error Unmarshalling data, will default to PSUnknownException: "));
}

// The record on standard error is well formed, but exit status 0 must win over it.
TEST_F(PowershellExecTest, SuccessIgnoresStandardError) {
  EXPECT_EQ(Run("echo '{\"ErrorType\":\"IISSiteNotFound\"}' >&2; echo done\n"), nullptr);
  EXPECT_EQ(log_->At("INFO"), std::vector<std::string>{"done"});
}

// An empty command is refused before a process is created and gives a plain error; a program that
// does not exist gets as far as the start and gives the catalogue entry.
TEST_F(PowershellExecTest, StartFailureIsExecFailed) {
  PowershellExec exec;
  EXPECT_EQ(exec.ExecAndPipeOutput(zarq::Background(), {})->Error(), "empty command string");
  auto e = zarq::base::As<errors::Err>(
      exec.ExecAndPipeOutput(zarq::Background(), {dir_.Path("missing.exe"), "-File"}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "ExecFailed");
  EXPECT_TRUE(
      log_->Has("DEBUG", "Start command: [" + dir_.Path("missing.exe") + " -File] failed with"));
  // The runner is still usable afterwards.
  EXPECT_EQ(exec.ExecAndPipeOutput(zarq::Background(), {Script("echo again\n")}), nullptr);
}

// A pipe holds far less than 4 MiB, so a runner that reads the streams in turn would hang here.
// The spaces before the record are JSON whitespace and do not spoil it.
TEST_F(PowershellExecTest, FloodOnBothStreamsNeverBlocks) {
  // 4 MiB on each stream, a 200 KB line on standard output, then a record.
  zarq::base::Error err =
      Run("head -c 4194304 /dev/zero | tr '\\0' 'o'\n"
          "echo\n"
          "head -c 200000 /dev/zero | tr '\\0' 'L'; echo\n"
          "head -c 4194304 /dev/zero | tr '\\0' ' ' >&2\n"
          "printf '{\"ErrorType\":\"PathNotFound\",\"ErrorMessage\":\"\"}' >&2\n"
          "exit 1\n");
  EXPECT_EQ(err, errors::PathNotFound());
  size_t logged = 0;
  for (const auto& line : log_->At("INFO")) logged += line.size();
  // Only the byte total is compared, 4394304 in all, so the test does not depend on how long lines
  // are cut into log entries.
  EXPECT_EQ(logged, 4194304u + 200000u);
}

class VersionCheckTest : public ::testing::Test {
 protected:
  // A stand-in PowerShell that answers the two version queries.
  std::string FakePowershell(const std::string& major, const std::string& minor, int status = 0) {
    // Single quotes keep the shell from expanding the query text. The answers are printf formats,
    // so a caller's "5\\r\\n" is printed as 5, CR, LF. The status applies to both queries.
    return dir_.Write("powershell.exe",
                      "#!/bin/sh\n"
                      "case \"$1\" in\n"
                      "  '$PSVersionTable.PSVersion.Major') printf '" +
                          major +
                          "';;\n"
                          "  '$PSVersionTable.PSVersion.Minor') printf '" +
                          minor +
                          "';;\n"
                          "  *) echo \"unexpected $*\" >&2; exit 9;;\n"
                          "esac\n"
                          "exit " +
                          std::to_string(status) + "\n",
                      0755);
  }
  TempDir dir_;
  testlog::ScopedCapture log_;
};

// Against a required "5", the versions 5.1 and 7.4 pass and 4.0 is too old.
TEST_F(VersionCheckTest, ComparesMajorDotMinor) {
  psVersionChecker checker;
  EXPECT_EQ(
      checker.PowerShellVersionCheck(zarq::Background(), FakePowershell("5\\r\\n", "1\\r\\n"), "5"),
      nullptr);
  EXPECT_TRUE(log_->Has("INFO", "Powershell Version detected: 5.1"));
  EXPECT_EQ(checker.PowerShellVersionCheck(zarq::Background(), FakePowershell("7", "4"), "5"),
            nullptr);
  EXPECT_EQ(checker.PowerShellVersionCheck(zarq::Background(), FakePowershell("4", "0"), "5"),
            errors::PSVersionCheckError());

  // "five.1" cannot be compared, and the comparison's own error is returned and not the one for an
  // old version.
  zarq::base::Error bad =
      checker.PowerShellVersionCheck(zarq::Background(), FakePowershell("five", "1"), "5");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Error(), "Malformed version: five.1");
  EXPECT_TRUE(log_->Has("INFO", "Unable to compare powershell versions"));
}

// With status 3 the first query already fails, so the log names the major version. The Linux
// checker gets a path that does not exist: an answer of none shows that nothing was started.
TEST_F(VersionCheckTest, FailuresAndOtherPlatforms) {
  psVersionChecker checker;
  zarq::base::Error err =
      checker.PowerShellVersionCheck(zarq::Background(), FakePowershell("5", "1", 3), "5");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "exit status 3");
  EXPECT_TRUE(log_->Has("INFO", "Unable to check powershell major version"));

  psVersionChecker elsewhere(std::make_shared<executil::execHelperImpl>(), "linux");
  EXPECT_EQ(elsewhere.PowerShellVersionCheck(zarq::Background(), dir_.Path("absent"), "5"),
            nullptr);
  EXPECT_TRUE(log_->Has("INFO", "Skipping powershell version check"));
}

}  // namespace
}  // namespace baxtrel::powershell
