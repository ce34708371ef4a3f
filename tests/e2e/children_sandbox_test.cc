// A credential process (`credential_process` of the shared config file)
// under the real program on a stand-in server inside the network sandbox,
// against the fake cloud: it runs as part of the run and ends with it. An
// interrupt (SIGINT, SIGTERM), a second one, SIGKILL of the program or the
// run's own end leaves none of the run's processes behind six seconds
// later (the script, what it started, a process that left for a session of
// its own); on a terminal the script reads what the user types, and Ctrl-C
// there ends it and the run. Needs root and ip netns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/support/winhost.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReadFile;
using ::testing::HasSubstr;

constexpr char kBucket[] = "kids-bkt";
// The credential process waits this long unless it is ended; the program
// gives it a minute: a run that ends within half of that did not wait for
// its limit.
constexpr int kScriptSeconds = 300;
constexpr int kEndsWithinMs = 30000;
// Every process of a run carries this variable in its environment, the
// test's folder its value.
constexpr char kMark[] = "BX_CHILDREN_TEST_RUN";

// How the run meets its credential process.
struct Case {
  const char* label;
  const char* command;  // the program's arguments, before --application-id for extract
  // Sent once the credential process waits: INT, TERM, KILL, INT INT (the
  // second once the run has said it stops), or "" (the run goes on).
  const char* signals;
  const char* status;        // how the program ends
  bool ignore_term = false;  // the script ignores SIGTERM
  bool metrics = false;      // the run sends metrics (analyze-all's only use of credentials)
  bool linger = true;        // the script waits before it answers
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.command << " / " << c.signals; }

class CredentialProcessSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = e2e::SandboxMissing()) GTEST_SKIP() << why;
    host_ = std::make_unique<e2e::WinHost>(
        R"json({"machineGuid": "M", "iis": {"sites": []}, "services": [{"name": "Alpha"}]})json");
    alpha_ = host_->OnlyApplicationId();
    ASSERT_FALSE(alpha_.empty());
    ASSERT_EQ(host_->Run({"analyze-all"}).status, 0);
    Settings(false);
    // The credential process: with cp.session it first starts a process in
    // a session of its own, with cp.ignore-term it ignores SIGTERM, with
    // cp.sleep it waits in a child (its ids in a file); with cp.ask it asks
    // for an MFA code on the terminal and takes 123456 only, and notes an
    // interrupt it gets there.
    const fs::path d = Dir();
    fs::create_directories(d);
    std::ofstream(d / "cp.sh") << "d=" << d.string() << "\n"
                               << "if [ -f $d/cp.session ]; then\n"
                               << "  setsid sleep " << kScriptSeconds
                               << " </dev/null >/dev/null 2>&1 &\n"
                               << "  echo $! >$d/session.tmp && mv $d/session.tmp $d/session\n"
                               << "fi\n"
                               << "[ -f $d/cp.ignore-term ] && trap '' TERM\n"
                               << "if [ -f $d/cp.sleep ]; then\n"
                               << "  sleep " << kScriptSeconds << " &\n"
                               << "  echo $$ $! >$d/pids.tmp && mv $d/pids.tmp $d/pids\n"
                               << "  wait $!\n"
                               << "fi\n"
                               << "if [ -f $d/cp.ask ]; then\n"
                               << "  trap 'echo INT >$d/interrupted; exit 130' INT\n"
                               << "  printf 'MFA code: ' >&2\n"
                               << "  read -r code\n"
                               << "  [ \"$code\" = 123456 ] || { echo 'wrong code' >&2; exit 1; }\n"
                               << "fi\n"
                               << "printf '{\"Version\": 1, \"AccessKeyId\": \"%s\", "
                                  "\"SecretAccessKey\": \"%s\"}\\n' \"$KEY\" \"$SECRET\"\n";
  }

  // The settings: the machine's own credentials (the SDK's chain, which
  // finds the credential process in the default profile) and region (the
  // instance metadata service), the bucket, metrics on or off, nothing else
  // reported.
  void Settings(bool metrics) {
    host_->WriteSettings(std::string(R"("useInstanceProfile":true,"profileRegion":"",)") +
                         R"("kvarnBucket":")" + kBucket + R"(","checkUpgrade":false,)" +
                         R"("metricsReportPermission":)" + (metrics ? "true" : "false") +
                         R"(,"supportBundleUploadPermission":false)");
  }

  fs::path Dir() const { return host_->root() / "cp"; }
  std::string Mark() const { return std::string(kMark) + "=" + host_->root().string(); }
  fs::path Out() const { return host_->root() / "out"; }
  std::string Text(const std::string& name) const { return ReadFile((Out() / name).string()); }
  void Flag(const std::string& name) const { e2e::WriteFile((Dir() / name).string(), ""); }
  std::string Args(const std::string& command) const {
    return command.starts_with("extract ") ? command + " --application-id " + alpha_ : command;
  }

  // Runs `run` (a command line under a driver) in the sandbox with the
  // credential process as the default profile's only credentials, marked;
  // six seconds after it ends, writes what still runs of the run (id, name,
  // command line) to Out()/left.
  void RunInSandbox(const std::string& run) {
    const fs::path script = host_->root() / "run.sh";
    std::ofstream s(script);
    s << "set -u\n"
      << host_->SandboxExports()
      << " ENABLE_EXTRACT_ALL=true\n"
      // The region comes from the instance metadata service (which every
      // test's environment switches off).
      << "unset ZARQ_NODRA_METADATA_DISABLED\n"
      // The fake's key pair, for the script to answer with.
      << "c=\"$HOME/.zarq/credentials\"\n"
      << "export KEY=$(sed -n 's/^zarq_access_key_id = //p' \"$c\")\n"
      << "export SECRET=$(sed -n 's/^zarq_secret_access_key = //p' \"$c\")\n"
      << "rm -f \"$c\"\n"
      << "printf '[default]\\nregion = zi-voro-1\\ncredential_process = sh "
      << (Dir() / "cp.sh").string() << "\\n' >\"$HOME/.zarq/config\"\n"
      << "curl -sf -X PUT -d '' \"$FAKEZARQ_CONTROL/buckets/" << kBucket << "\" >/dev/null\n"
      << "env " << Mark() << " " << run << "\n"
      << "sleep 6\n"
      << "for f in /proc/[0-9]*/environ; do\n"
      << "  grep -qzxF '" << Mark() << "' \"$f\" 2>/dev/null || continue\n"
      << "  p=${f#/proc/}; p=${p%/environ}\n"
      << "  echo \"$p $(cat /proc/$p/comm) $(tr '\\0' ' ' </proc/$p/cmdline)\"\n"
      << "done >" << (Out() / "left").string() << "\n";
    s.close();
    fs::create_directories(Out());
    ASSERT_TRUE(host_->RunInSandbox(script, kBucket)) << ReadFile(host_->root() / "sandbox.log");
  }

  // The driver of a run that gets signals once `conditions` hold in turn.
  std::string Interrupting(const std::string& signal, const std::vector<std::string>& conditions,
                           const std::string& command) const {
    std::string run = BX_PYTHON3 " " BX_SOURCE_DIR "/tests/e2e/support/interrupt-run --signal " +
                      signal + " " + Out().string();
    for (const std::string& c : conditions) run += " '" + c + "'";
    return run + " -- " + Program() + " " + Args(command);
  }
  std::string Program() const { return (host_->root() / "bin" / "baxtrel").string(); }

  // Runs `command` on a terminal, the credential process asking for a
  // code, and types `keys` at its question.
  void OnATerminal(const std::string& keys, const std::string& command) {
    Flag("cp.ask");
    RunInSandbox(std::string(BX_PYTHON3 " " BX_SOURCE_DIR "/tests/e2e/support/terminal-run ") +
                 Out().string() + " --at 'MFA code: ' --type '" + keys + "' -- " + Program() + " " +
                 Args(command));
    if (HasFatalFailure()) return;
    ASSERT_EQ(Text("gave-up"), "") << Text("screen");
  }

  // Holds once the script waits in its child, the child of the run (its
  // environment carries the mark).
  std::string Waiting() const {
    const std::string pids = (Dir() / "pids").string();
    return "[ -s " + pids + " ] && grep -qzxF " + Mark() + " /proc/$(cut -d\" \" -f2 " + pids +
           ")/environ";
  }
  std::string Stopping() const {
    return "grep -q \"stopping the run\" " + (Out() / "stdout").string();
  }

  std::unique_ptr<e2e::WinHost> host_;
  std::string alpha_;
};

class CredentialProcessRunTest : public CredentialProcessSandboxTest,
                                 public ::testing::WithParamInterface<Case> {};

TEST_P(CredentialProcessRunTest, NoProcessOfTheRunOutlivesIt) {
  const Case& c = GetParam();
  Settings(c.metrics);
  Flag("cp.session");
  if (c.linger) Flag("cp.sleep");
  if (c.ignore_term) Flag("cp.ignore-term");
  const std::string signals = c.signals;
  std::vector<std::string> conditions;
  if (c.linger) conditions.push_back(Waiting());
  if (signals == "INT INT") conditions.push_back(Stopping());
  RunInSandbox(Interrupting(signals.empty() ? "INT" : signals.substr(0, signals.find(' ')),
                            conditions, c.command));
  if (HasFatalFailure()) return;
  ASSERT_EQ(Text("gave-up"), "") << Text("stdout") << Text("stderr");
  EXPECT_EQ(Text("status"), c.status) << Text("stdout") << Text("stderr");
  if (!signals.empty()) {
    EXPECT_LT(std::stol(Text("after-ms")), kEndsWithinMs);
  }
  // The script ran (its session's process too) and nothing of the run is
  // left: the script, its sleep, the process in a session of its own.
  EXPECT_NE(ReadFile((Dir() / "session").string()), "");
  EXPECT_EQ(Text("left"), "") << "the run's processes 6 s after its end";
  if (signals == "INT" || signals == "TERM") {
    EXPECT_THAT(Text("stdout"), HasSubstr("Interrupted by SIG" + signals)) << Text("stderr");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CredentialProcessRunTest,
    ::testing::Values(
        Case{"ExtractInterrupted", "extract --output kvarn", "INT", "exit 130\n"},
        Case{"AnalyzeAllTerminated", "analyze-all", "TERM", "exit 130\n", false, true},
        Case{"ExtractAllInterrupted", "extract-all --output kvarn", "INT", "exit 130\n"},
        Case{"ExtractAllTerminatedWhileTheScriptIgnoresIt", "extract-all --output kvarn", "TERM",
             "exit 130\n", true},
        Case{"ExtractAllInterruptedTwice", "extract-all --output kvarn", "INT INT", "exit 130\n",
             true},
        Case{"ExtractAllKilled", "extract-all --output kvarn", "KILL", "signal 9\n", true},
        // The script answers at once and leaves its session's process.
        Case{"ExtractAllDone", "extract-all --output kvarn", "", "exit 0\n", false, false, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

// On a terminal: the run's terminal is the script's; it asks, the user
// types the code, the run goes on with the keys.
TEST_F(CredentialProcessSandboxTest, TheScriptReadsACodeTypedOnTheRunsTerminal) {
  OnATerminal("123456\\r", "extract --output kvarn");
  if (HasFatalFailure()) return;
  EXPECT_EQ(Text("status"), "exit 0\n") << Text("screen");
  EXPECT_THAT(Text("screen"), HasSubstr("Extraction successful for application " + alpha_));
  EXPECT_EQ(Text("left"), "");
}

// Ctrl-C at the script's question ends the script and stops the run, as
// it would any step.
TEST_F(CredentialProcessSandboxTest, CtrlCAtTheScriptsQuestionEndsItAndTheRun) {
  OnATerminal("\\x03", "extract-all --output kvarn");
  if (HasFatalFailure()) return;
  EXPECT_EQ(Text("status"), "exit 130\n") << Text("screen");
  EXPECT_THAT(Text("screen"), HasSubstr("Interrupted by SIGINT"));
  // The terminal's interrupt reached the script as it reached the program.
  EXPECT_EQ(ReadFile((Dir() / "interrupted").string()), "INT\n");
  EXPECT_EQ(Text("left"), "") << "the run's processes 6 s after its end";
}

}  // namespace
