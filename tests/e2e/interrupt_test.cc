// Interrupts of the real program on a stand-in server (no cloud): SIGINT,
// SIGTERM or SIGHUP while a script runs. extract, extract-all and
// analyze-all stop on their own at the first interrupt (the script and what
// it started end, killed when they ignore SIGTERM, the batch takes up no
// further application, the summary says the run failed), exit 130 whatever
// the script does afterwards; a second interrupt, or an interrupt of a
// command that does not stop on its own, ends the process at once, its
// children killed. The program runs under tests/e2e/support/interrupt-run,
// which sends the signals once the stand-in script is waiting (it notes its
// process ids first).
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/winhost.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/base/strings/strings.h"

namespace {

namespace fs = std::filesystem;
using e2e::Member;
using e2e::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

// The script of every test waits this long unless it is stopped: a run that
// ends within half of it was not waiting for the script.
constexpr int kScriptSeconds = 300;
constexpr int kStoppedWithinMs = kScriptSeconds * 1000 / 2;
// A script that ignores SIGTERM waits this long: long enough that a run
// that waited for it is told from one that killed it, short enough that a
// run that waits fails its checks within the test's time limit.
constexpr int kIgnoringSeconds = 60;
constexpr int kKilledWithinMs = kIgnoringSeconds * 1000 / 2;

const std::string kFixture = R"json({"machineGuid": "M", "iis": {"sites": []},
  "services": [{"name": "Alpha"}, {"name": "Beta"}, {"name": "Gamma"}],
  "analysis": {"Beta": {"sleep": 300}},
  "extract": {"service-beta": {"sleep": 300}}})json";

// True once no process of the list runs (a zombie has ended).
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

// The two process ids of a stand-in's .pids or .left file.
std::vector<pid_t> Pids(const fs::path& file) {
  std::vector<pid_t> out;
  for (const std::string& p :
       zarq::base::strings::Split(zarq::base::strings::TrimSpace(ReadFile(file.string())), " ")) {
    if (!p.empty()) out.push_back(static_cast<pid_t>(std::stol(p)));
  }
  EXPECT_EQ(out.size(), 2u) << file;
  return out;
}

// Waits (generously) until every process named in the stand-in's .pids file
// has ended; false when one still runs.
bool AllEnded(const fs::path& pids_file) {
  const std::vector<pid_t> pids = Pids(pids_file);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool all = true;
    for (pid_t p : pids) all = all && Ended(p);
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The processes of a process group that have not ended (zombies left out).
std::vector<pid_t> LiveMembers(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile("/proc/" + name + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

// Waits (generously: a process killed may take a while to be scheduled and
// end) until no process of the group lives; false when one still does.
bool GroupEnded(pid_t group) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!LiveMembers(group).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto inv = zarq::base::json::Parse(host_.Run({"inventory"}).out);
    ASSERT_TRUE(inv);
    for (const auto& m : inv->members()) ids_[m.key.substr(0, m.key.rfind('-'))] = m.key;
    ASSERT_EQ(ids_.size(), 3u);
  }

  // How a run under interrupt-run ended.
  struct Outcome {
    std::string status, out, gave_up;
    long after_ms = -1;
  };

  // Runs the program with `args`, sending `signal` once for each condition.
  // With `pty` on a terminal; with `ignored` the program starts with both
  // signals ignored.
  // With `signal` "KEY" (and `pty`) the terminal's interrupt key is typed.
  Outcome Interrupt(const std::vector<std::string>& conditions, std::vector<std::string> args,
                    const std::string& signal = "INT", bool pty = false, bool ignored = false) {
    const fs::path out = host_.root() / ("run-" + std::to_string(runs_++));
    std::vector<std::string> wrapper = {BX_PYTHON3,
                                        BX_SOURCE_DIR "/tests/e2e/support/interrupt-run"};
    if (signal == "KEY") {
      wrapper.push_back("--key");
    } else {
      wrapper.insert(wrapper.end(), {"--signal", signal});
    }
    if (pty) wrapper.push_back("--pty");
    if (ignored) wrapper.push_back("--ignored");
    wrapper.push_back(out.string());
    wrapper.insert(wrapper.end(), conditions.begin(), conditions.end());
    wrapper.push_back("--");
    auto r = host_.RunUnder(wrapper, std::move(args), env_);
    EXPECT_EQ(r.status, 0) << r.err;
    Outcome o;
    o.status = ReadFile((out / "status").string());
    o.out = ReadFile((out / "stdout").string());
    o.gave_up = ReadFile((out / "gave-up").string());
    const std::string ms = ReadFile((out / "after-ms").string());
    if (!ms.empty()) o.after_ms = std::stol(ms);
    return o;
  }

  // analyze-all, without lingering in Beta's analysis.
  void AnalyzeAll() {
    fs::remove(host_.root() / "host/analyze/42657461.sleep");  // "Beta" in hex
    ASSERT_EQ(host_.Run({"analyze-all"}).status, 0);
  }

  // The extraction script of Beta ignores SIGTERM and then waits `seconds`.
  void ExtractIgnoresTerm(int seconds) {
    e2e::WriteFile((host_.root() / "host/extract/service-beta.ignore-term").string(), "");
    e2e::WriteFile((host_.root() / "host/extract/service-beta.sleep").string(),
                   std::to_string(seconds) + "\n");
  }

  // A summary of an earlier run that claims success.
  fs::path EarlierSuccess(const std::string& name) {
    const fs::path file = host_.workspace() / name;
    e2e::WriteFile(file.string(), R"({"status": "success", "run_request-id": "earlier"})");
    return file;
  }

  // Checks that `file` is this run's summary, marked failed by the
  // interrupt `signal`; returns "<id> <status> <error>" for each of its
  // applications, their status from the member `status_key`.
  std::vector<std::string> InterruptedSummary(const fs::path& file, const std::string& signal,
                                              const char* status_key) {
    const std::string text = ReadFile(file.string());
    auto summary = zarq::base::json::Parse(text);
    EXPECT_TRUE(summary) << text;
    if (!summary) return {};
    EXPECT_EQ(Member(*summary, "status"), "failure");
    EXPECT_EQ(Member(*summary, "error"), "Interrupted by " + signal);
    EXPECT_EQ(Member(*summary, "error_type"), "user-validation-error");
    EXPECT_NE(Member(*summary, "run_request-id"), "earlier");
    std::vector<std::string> outcome;
    if (summary->Find("applications") == nullptr) return {"<no applications>"};
    for (const auto& app : summary->Find("applications")->items()) {
      outcome.push_back(Member(app, "application_id") + " " + Member(app, status_key) + " " +
                        Member(app, "error"));
    }
    return outcome;
  }

  // The condition that holds once the stand-in script lingers.
  std::string Lingering(const fs::path& pids) { return "[ -s '" + pids.string() + "' ]"; }
  // The condition that holds once the next run has printed its stop line.
  std::string Stopping() const {
    const fs::path record = host_.root() / ("run-" + std::to_string(runs_)) / "stdout";
    return "grep -q 'stopping the run' '" + record.string() + "' 2>/dev/null";
  }
  fs::path ExtractPids() const { return host_.root() / "host/extract/service-beta.pids"; }

  e2e::WinHost host_{kFixture};
  std::map<std::string, std::string> ids_;  // by id without its hash
  int runs_ = 0;
  // The environment of the runs, over the host's.
  std::map<std::string, std::optional<std::string>> env_ = {{"ENABLE_EXTRACT_ALL", "true"}};
};

TEST_F(InterruptTest, ExtractAllStopsBetweenApplicationsAndRecordsTheRunAsFailed) {
  AnalyzeAll();
  // A summary of an earlier run claims success.
  const fs::path summary_file = host_.workspace() / "extract-all-summary.json";
  e2e::WriteFile(summary_file.string(), R"({"status": "success", "run_request-id": "earlier"})");

  Outcome o = Interrupt({Lingering(ExtractPids())}, {"extract-all"});
  ASSERT_EQ(o.gave_up, "");
  EXPECT_EQ(o.status, "exit 130\n") << o.out;
  EXPECT_LT(o.after_ms, kStoppedWithinMs);
  EXPECT_TRUE(AllEnded(ExtractPids())) << "the script and its child still run";
  EXPECT_THAT(o.out, HasSubstr("Interrupted by SIGINT: stopping the run (interrupt again to exit "
                               "at once)\n"));
  EXPECT_THAT(o.out, HasSubstr("Failed Extracting artifacts for application " +
                               ids_["service-beta"] + "\n\nInterrupted by SIGINT\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("Extract-all finished successfully")));
  EXPECT_THAT(o.out, Not(HasSubstr("Attempted extraction")));

  // The summary is this run's, marked failed; the applications after the
  // interrupted one were not taken up.
  EXPECT_EQ(InterruptedSummary(summary_file, "SIGINT", "extract_status"),
            (std::vector<std::string>{ids_["service-alpha"] + " success ",
                                      ids_["service-beta"] + " failure Interrupted by SIGINT",
                                      ids_["service-gamma"] + "  "}));
  for (const auto& call : host_.Calls("extract.ps1")) {
    EXPECT_THAT(call, Not(::testing::Contains(ids_["service-gamma"])));
  }
}

TEST_F(InterruptTest, ExtractEndsItsScriptAndWhatTheScriptStartedOnSigterm) {
  AnalyzeAll();
  Outcome o = Interrupt({Lingering(ExtractPids())},
                        {"extract", "--application-id", ids_["service-beta"]}, "TERM");
  ASSERT_EQ(o.gave_up, "");
  EXPECT_EQ(o.status, "exit 130\n") << o.out;
  EXPECT_LT(o.after_ms, kStoppedWithinMs);
  EXPECT_TRUE(AllEnded(ExtractPids())) << "the script and its child still run";
  EXPECT_THAT(o.out, HasSubstr("Failed Extracting artifacts for application " +
                               ids_["service-beta"] + "\n\nInterrupted by SIGTERM\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("Extraction successful")));
}

TEST_F(InterruptTest, ASecondInterruptEndsTheRunAtOnceAndLeavesTheTerminalSane) {
  // The script ignores SIGTERM, so the first interrupt cannot end it; the
  // spinner turns (a terminal, niceties on).
  AnalyzeAll();
  e2e::WriteFile((host_.root() / "host/extract/service-beta.ignore-term").string(), "");
  e2e::WriteFile(host_.settings_file().string(),
                 R"({"q2VTemplateVersion":"1.0","workspace":")" + host_.workspace().string() +
                     R"(","zarqProfile":"default","checkUpgrade":false,)"
                     R"("metricsReportPermission":false,"supportBundleUploadPermission":false,)"
                     R"("disableTermNiceties":false})");
  const std::string stopping = "stopping the run (interrupt again to exit at once)";
  const fs::path record = host_.root() / "run-0" / "stdout";
  Outcome o = Interrupt({Lingering(ExtractPids()),
                         "grep -q '" + stopping + "' '" + record.string() + "' 2>/dev/null"},
                        {"extract", "--application-id", ids_["service-beta"]}, "INT",
                        /*pty=*/true);
  ASSERT_EQ(o.gave_up, "");
  EXPECT_EQ(o.status, "exit 130\n") << o.out;
  EXPECT_LT(o.after_ms, kStoppedWithinMs);
  EXPECT_TRUE(AllEnded(ExtractPids())) << "the script and its child still run";
  // Ended at once: no failure shown, and the cursor that the spinner hid is
  // shown again.
  EXPECT_THAT(o.out, Not(HasSubstr("Failed")));
  const size_t hidden = o.out.rfind("\x1b[?25l");
  ASSERT_NE(hidden, std::string::npos) << "the spinner never turned: " << o.out;
  EXPECT_NE(o.out.find("\x1b[?25h", hidden), std::string::npos) << o.out;
}

TEST_F(InterruptTest, AnInterruptEndsACommandThatDoesNotWatchAtOnceWithItsChildren) {
  const fs::path pids = host_.root() / "host/analyze/42657461.pids";  // "Beta" in hex
  for (const char* signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    fs::remove(pids);
    Outcome o =
        Interrupt({Lingering(pids)}, {"analyze", "--application-id", ids_["service-beta"]}, signal);
    ASSERT_EQ(o.gave_up, "");
    EXPECT_EQ(o.status, "exit 130\n") << o.out;
    EXPECT_LT(o.after_ms, kStoppedWithinMs);
    EXPECT_TRUE(AllEnded(pids)) << "the script and its child still run";
    EXPECT_THAT(o.out, Not(HasSubstr("stopping the run")));
    // It says why it ended, as the last line of the console and of the log.
    const std::string why = std::string("Interrupted by SIG") + signal + ": exiting at once\n";
    EXPECT_TRUE(o.out.ends_with("\n" + why)) << o.out;
    const std::string log = ReadFile(host_.workspace() / "log" / "baxtrel.log");
    EXPECT_TRUE(log.ends_with(why)) << log;
    const size_t line = log.rfind('\n', log.size() - 2);
    EXPECT_THAT(log.substr(line + 1),
                ::testing::StartsWith("ERROR [analyze " + ids_["service-beta"]))
        << log;
  }
}

TEST_F(InterruptTest, AnInterruptIgnoredWhenTheProgramStartedStaysIgnored) {
  // As for a background job of a shell, or a run under nohup: the run goes
  // on to its end.
  AnalyzeAll();
  e2e::WriteFile((host_.root() / "host/extract/service-beta.sleep").string(), "2\n");
  for (const char* signal : {"INT", "HUP"}) {
    SCOPED_TRACE(signal);
    fs::remove(ExtractPids());
    Outcome o = Interrupt({Lingering(ExtractPids())},
                          {"extract", "--application-id", ids_["service-beta"]}, signal,
                          /*pty=*/false, /*ignored=*/true);
    ASSERT_EQ(o.gave_up, "");
    EXPECT_EQ(o.status, "exit 0\n") << o.out;
    EXPECT_THAT(o.out, HasSubstr("Extraction successful for application " + ids_["service-beta"]));
  }
}

TEST_F(InterruptTest, AScriptThatIgnoresTheInterruptAndThenSucceedsLeavesTheRunInterrupted) {
  // The script ends well on its own, a few seconds after the signal.
  AnalyzeAll();
  ExtractIgnoresTerm(3);
  const std::string beta = ids_["service-beta"];
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"extract", "--application-id", beta}, {"extract-all"}}) {
    SCOPED_TRACE(args[0]);
    fs::remove(ExtractPids());
    Outcome o = Interrupt({Lingering(ExtractPids())}, args);
    ASSERT_EQ(o.gave_up, "");
    EXPECT_EQ(o.status, "exit 130\n") << o.out;
    EXPECT_TRUE(AllEnded(ExtractPids())) << "the script and its child still run";
    EXPECT_THAT(o.out, HasSubstr("Failed Extracting artifacts for application " + beta +
                                 "\n\nInterrupted by SIGINT\n"));
    EXPECT_THAT(o.out, Not(HasSubstr("Extraction successful")));
    EXPECT_THAT(o.out, Not(HasSubstr("Successfully extracted application " + beta)));
    // Nothing after the stop claims that Beta's script did its work.
    const size_t stop = o.out.find("stopping the run");
    ASSERT_NE(stop, std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Extracted container artifacts", stop), std::string::npos) << o.out;
    EXPECT_THAT(o.out, Not(HasSubstr("Extract-all finished successfully")));
  }
  // The batch recorded the application as interrupted.
  EXPECT_EQ(InterruptedSummary(host_.workspace() / "extract-all-summary.json", "SIGINT",
                               "extract_status"),
            (std::vector<std::string>{ids_["service-alpha"] + " success ",
                                      beta + " failure Interrupted by SIGINT",
                                      ids_["service-gamma"] + "  "}));
}

// A command whose script ignores SIGTERM and would wait long.
struct IgnoringCase {
  const char* name;
  std::vector<std::string> args;  // "<beta>" stands for Beta's id
};
void PrintTo(const IgnoringCase& c, std::ostream* os) { *os << c.name; }

class IgnoredTermTest : public InterruptTest, public ::testing::WithParamInterface<IgnoringCase> {};

TEST_P(IgnoredTermTest, AScriptThatIgnoresSigtermIsKilledWithItsGroupAndTheRunEnds) {
  AnalyzeAll();
  ExtractIgnoresTerm(kIgnoringSeconds);
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    if (a == "<beta>") a = ids_["service-beta"];
  }
  Outcome o = Interrupt({Lingering(ExtractPids())}, args, "TERM");
  ASSERT_EQ(o.gave_up, "");
  EXPECT_EQ(o.status, "exit 130\n") << o.out;
  EXPECT_LT(o.after_ms, kKilledWithinMs) << "the run waited for the script";
  EXPECT_TRUE(AllEnded(ExtractPids())) << "the script and its child still run";
  EXPECT_THAT(o.out, HasSubstr("Failed Extracting artifacts for application " +
                               ids_["service-beta"] + "\n\nInterrupted by SIGTERM\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("successful")));
}

INSTANTIATE_TEST_SUITE_P(Commands, IgnoredTermTest,
                         ::testing::Values(IgnoringCase{"Extract",
                                                        {"extract", "--application-id", "<beta>"}},
                                           IgnoringCase{"ExtractAll", {"extract-all"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterruptTest, AHangUpStopsExtractAsSigtermDoes) {
  AnalyzeAll();
  Outcome o = Interrupt({Lingering(ExtractPids())},
                        {"extract", "--application-id", ids_["service-beta"]}, "HUP");
  ASSERT_EQ(o.gave_up, "");
  EXPECT_EQ(o.status, "exit 130\n") << o.out;
  EXPECT_LT(o.after_ms, kStoppedWithinMs);
  EXPECT_TRUE(AllEnded(ExtractPids())) << "the script and its child still run";
  // A further hang-up would change nothing: the line names what ends the
  // run at once.
  EXPECT_THAT(o.out, HasSubstr("Interrupted by SIGHUP: stopping the run (send SIGINT or SIGTERM "
                               "to exit at once)\n"));
  EXPECT_THAT(o.out, HasSubstr("Failed Extracting artifacts for application " +
                               ids_["service-beta"] + "\n\nInterrupted by SIGHUP\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("Extraction successful")));
}

TEST_F(InterruptTest, AHangUpSentTwiceStopsExtractAllAndRecordsTheRunAsFailed) {
  // A shell that loses its terminal passes SIGHUP on to its jobs, and the
  // kernel sends another when the session's leader ends: the second is no
  // request to exit at once, so the run still writes its summary.
  AnalyzeAll();
  const fs::path summary_file = EarlierSuccess("extract-all-summary.json");
  Outcome o =
      Interrupt({Lingering(ExtractPids()), Lingering(ExtractPids())}, {"extract-all"}, "HUP");
  ASSERT_EQ(o.gave_up, "");
  EXPECT_EQ(o.status, "exit 130\n") << o.out;
  EXPECT_LT(o.after_ms, kStoppedWithinMs);
  EXPECT_TRUE(AllEnded(ExtractPids())) << "the script and its child still run";
  EXPECT_THAT(o.out, HasSubstr("Interrupted by SIGHUP\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("Extract-all finished successfully")));
  EXPECT_EQ(InterruptedSummary(summary_file, "SIGHUP", "extract_status"),
            (std::vector<std::string>{ids_["service-alpha"] + " success ",
                                      ids_["service-beta"] + " failure Interrupted by SIGHUP",
                                      ids_["service-gamma"] + "  "}));
}

TEST_F(InterruptTest, AnalyzeAllStopsBetweenApplicationsAndRecordsTheRunAsFailed) {
  const fs::path summary_file = EarlierSuccess("analyze-all-summary.json");
  const fs::path pids = host_.root() / "host/analyze/42657461.pids";  // "Beta" in hex
  Outcome o = Interrupt({Lingering(pids)}, {"analyze-all"});
  ASSERT_EQ(o.gave_up, "");
  EXPECT_EQ(o.status, "exit 130\n") << o.out;
  EXPECT_LT(o.after_ms, kStoppedWithinMs);
  EXPECT_TRUE(AllEnded(pids)) << "the script and its child still run";
  EXPECT_THAT(o.out, HasSubstr("Interrupted by SIGINT: stopping the run (interrupt again to exit "
                               "at once)\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("Analyze-all finished successfully")));
  EXPECT_THAT(o.out, Not(HasSubstr("app(s) analyzed")));

  // The summary is this run's, marked failed; the applications after the
  // interrupted one were not taken up.
  EXPECT_EQ(InterruptedSummary(summary_file, "SIGINT", "status"),
            (std::vector<std::string>{ids_["service-alpha"] + " success ",
                                      ids_["service-beta"] + " failure Interrupted by SIGINT"}));
  for (const auto& call : host_.Calls("analyze.ps1")) {
    EXPECT_THAT(call, Not(::testing::Contains(::testing::HasSubstr("Gamma"))));
  }
}

// An interrupted run's metric records go to the local metric files, each
// with the error its run decided: the interrupted application's and the
// run's own with the interrupt, the application done before with its
// success. Nothing is sent (and nothing could be: the settings write
// metrics.json instead).
TEST_F(InterruptTest, AnInterruptedRunsMetricRecordsGoToTheLocalMetricFiles) {
  host_.WriteSettings(R"("metricsReportPermission":true,"metricsFile":true,"checkUpgrade":false,)"
                      R"("supportBundleUploadPermission":false)");
  env_["METRICS_LOG"] = "true";
  const fs::path pids = host_.root() / "host/analyze/42657461.pids";  // "Beta" in hex
  Outcome o = Interrupt({Lingering(pids)}, {"analyze-all"}, "TERM");
  ASSERT_EQ(o.gave_up, "");
  EXPECT_EQ(o.status, "exit 130\n") << o.out;
  std::vector<std::string> records;
  for (const std::string& line : zarq::base::strings::Split(
           zarq::base::strings::TrimSpace(ReadFile(host_.workspace() / "metrics.log")), "\n")) {
    records.push_back(e2e::RunMetricOf(line));
  }
  EXPECT_EQ(records,
            (std::vector<std::string>{"inventory Success  ", "analyze Success  ",
                                      "analyze Failed Interrupted user-validation-error",
                                      "analyze_all Failed Interrupted user-validation-error"}));
  EXPECT_EQ(e2e::RunMetricOf(ReadFile(host_.workspace() / "metrics.json")), records.back());
  EXPECT_THAT(ReadFile(host_.workspace() / "log/baxtrel.log"),
              HasSubstr("The run was interrupted: no metrics and no support bundle are sent"));
}

// A script leaves a process in its group that ignores SIGTERM: whether the
// script has ended before the interrupt or ends at its SIGTERM, the process
// does not outlive the run, killed once the grace is over, or at once when
// the run ends at once.
TEST_F(InterruptTest, WhatAScriptLeftInItsGroupDoesNotOutliveAnInterruptedRun) {
  AnalyzeAll();
  const fs::path beta_left = host_.root() / "host/extract/service-beta.left";
  const fs::path alpha_left = host_.root() / "host/extract/service-alpha.left";
  e2e::WriteFile((host_.root() / "host/extract/service-beta.leave").string(), "300\n");
  e2e::WriteFile((host_.root() / "host/extract/service-alpha.leave").string(), "300\n");
  std::vector<pid_t> left_behind;
  // Checks that the run ended as interrupted and that no process of the
  // group in the stand-in's `left` file lives.
  auto check = [&](const Outcome& o, const fs::path& left) {
    ASSERT_EQ(o.gave_up, "");
    EXPECT_EQ(o.status, "exit 130\n") << o.out;
    EXPECT_LT(o.after_ms, kKilledWithinMs);
    EXPECT_TRUE(AllEnded(ExtractPids())) << "the script and its child still run";
    const std::vector<pid_t> group = Pids(left);
    ASSERT_EQ(group.size(), 2u);
    left_behind.push_back(group[1]);
    EXPECT_TRUE(GroupEnded(group[0])) << "a process of the script's group still runs: " << left;
  };
  // Beta's script itself ends at its SIGTERM.
  check(Interrupt({Lingering(ExtractPids())}, {"extract", "--application-id", ids_["service-beta"]},
                  "TERM"),
        beta_left);

  // Alpha's script left its process and ended well before the interrupt;
  // Beta's ignores SIGTERM, and a second interrupt ends the run at once.
  fs::remove(ExtractPids());
  fs::remove(host_.root() / "host/extract/service-beta.leave");
  e2e::WriteFile((host_.root() / "host/extract/service-beta.ignore-term").string(), "");
  check(Interrupt({Lingering(ExtractPids()), Stopping()}, {"extract-all"}), alpha_left);
  for (pid_t p : left_behind) ::kill(p, SIGKILL);
}

TEST_F(InterruptTest, AnExitAtOnceEndsTheLineOfTheInterruptKeyOnATerminal) {
  // The terminal echoes each Ctrl-C as "^C" where its cursor is; the shell's
  // prompt must not follow on that line. The script ignores SIGTERM, so the
  // first Ctrl-C only stops the run.
  AnalyzeAll();
  e2e::WriteFile((host_.root() / "host/extract/service-beta.ignore-term").string(), "");
  Outcome o = Interrupt({Lingering(ExtractPids()), Stopping()},
                        {"extract", "--application-id", ids_["service-beta"]}, "KEY",
                        /*pty=*/true);
  ASSERT_EQ(o.gave_up, "");
  EXPECT_EQ(o.status, "exit 130\n") << o.out;
  EXPECT_TRUE(AllEnded(ExtractPids())) << "the script and its child still run";
  EXPECT_THAT(o.out, HasSubstr("Interrupted by SIGINT: stopping the run (interrupt again to exit "
                               "at once)\r\n^C"));
  EXPECT_TRUE(o.out.ends_with("^C\r\nInterrupted by SIGINT: exiting at once\r\n")) << o.out;
}

// A batch that ends at once (a second interrupt, or SIGKILL) once it has
// begun to replace files.
struct AbruptEnd {
  const char* name;
  const char* command;  // analyze-all or extract-all
  const char* signal;   // INT: sent twice, the script ignoring SIGTERM
};
void PrintTo(const AbruptEnd& c, std::ostream* os) { *os << c.name; }

class AbruptEndTest : public InterruptTest, public ::testing::WithParamInterface<AbruptEnd> {};

TEST_P(AbruptEndTest, LeavesNoEarlierSummaryThatClaimsSuccess) {
  const AbruptEnd& c = GetParam();
  const std::string command = c.command;
  const bool analyze = command == "analyze-all";
  AnalyzeAll();
  // The earlier run succeeded: extract-all would take it as it is.
  const fs::path summary_file = analyze ? host_.workspace() / "analyze-all-summary.json"
                                        : EarlierSuccess("extract-all-summary.json");
  const std::string earlier = ReadFile(summary_file.string());
  const fs::path linger =
      host_.root() / (analyze ? "host/analyze/42657461" : "host/extract/service-beta");
  const fs::path pids = linger.string() + ".pids";
  e2e::WriteFile(linger.string() + ".sleep", "300\n");
  std::vector<std::string> conditions = {Lingering(pids)};
  if (std::string(c.signal) == "INT") {
    e2e::WriteFile(linger.string() + ".ignore-term", "");
    conditions.push_back(Stopping());
  }

  Outcome o = Interrupt(conditions, {command}, c.signal);
  ASSERT_EQ(o.gave_up, "");
  if (std::string(c.signal) == "KILL") {
    EXPECT_EQ(o.status, "signal 9\n") << o.out;
    for (pid_t p : Pids(pids)) ::kill(p, SIGKILL);  // nothing was there to stop them
  } else {
    EXPECT_EQ(o.status, "exit 130\n") << o.out;
    // Nothing written after the stop line but why the run ended at once,
    // and no empty line on a console that is no terminal.
    EXPECT_TRUE(
        o.out.ends_with("(interrupt again to exit at once)\n"
                        "Interrupted by SIGINT: exiting at once\n"))
        << o.out;
  }
  EXPECT_TRUE(AllEnded(pids)) << "the script and its child still run";

  const std::string text = ReadFile(summary_file.string());
  EXPECT_NE(text, earlier);
  auto summary = zarq::base::json::Parse(text);
  ASSERT_TRUE(summary) << text;
  EXPECT_EQ(Member(*summary, "status"), "failure");
  EXPECT_EQ(Member(*summary, "error"), command + " has not finished");
  EXPECT_EQ(Member(*summary, "error_type"), "internal-error");

  if (!analyze) return;
  // The next extract-all does not take the analyses for done.
  fs::remove(host_.root() / "host/extract/service-beta.sleep");
  e2e::Result next = host_.Run({"extract-all"}, {{"ENABLE_EXTRACT_ALL", "true"}});
  EXPECT_EQ(next.status, 1) << next.out;
  EXPECT_THAT(next.out, HasSubstr("Not able to proceed with extract-all as analyze-all failed. "
                                  "Please re-run \"analyze-all\" command: analyze-all has not "
                                  "finished"));
  EXPECT_THAT(next.out, Not(HasSubstr("succeeded")));
  EXPECT_THAT(next.out, Not(HasSubstr("finished successfully")));
}

INSTANTIATE_TEST_SUITE_P(Batches, AbruptEndTest,
                         ::testing::Values(AbruptEnd{"AnalyzeAllKilled", "analyze-all", "KILL"},
                                           AbruptEnd{"AnalyzeAllInterruptedTwice", "analyze-all",
                                                     "INT"},
                                           AbruptEnd{"ExtractAllKilled", "extract-all", "KILL"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
