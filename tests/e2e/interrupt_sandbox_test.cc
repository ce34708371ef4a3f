// Interrupts of the real program on a stand-in server inside the network
// sandbox against the fake cloud, which holds back what the program waits
// for. The program runs under tests/e2e/support/interrupt-run, which sends
// SIGINT once the program is at the step under test. Needs root and ip
// netns.
//
// InterruptSandboxTest: extract-all --output kvarn --separate-files while a
// multipart upload is on the wire (the part uploads and, in the second
// test, the abort held). ReportingInterruptSandboxTest: with metrics and
// support bundles on, while the operations service holds a metric or a
// bundle upload, while the token service holds the profile check, and
// while a large ContainerFiles.zip is written.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/winhost.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;
using e2e::Member;
using e2e::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kBucket[] = "intr-bkt";
// How long the fake holds back what it delays: a run that ends within half
// of it did not wait for the answer.
constexpr int kHeldMs = 120000;

class InterruptSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Beta's archive takes three parts; Alpha's and Gamma's one PutObject each.
    Prepare(R"json({"machineGuid": "M", "iis": {"sites": []},
      "services": [{"name": "Alpha"}, {"name": "Beta"}, {"name": "Gamma"}],
      "extract": {"service-beta": {"bytes": 12582912}}})json");
  }

  // A stand-in server of the fixture's services Alpha, Beta and Gamma, all
  // analyzed, with settings for the bucket and reporting off.
  void Prepare(const std::string& fixture) {
    if (const char* why = e2e::SandboxMissing()) GTEST_SKIP() << why;
    host_ = std::make_unique<e2e::WinHost>(fixture);
    auto inv = zarq::base::json::Parse(host_->Run({"inventory"}).out);
    ASSERT_TRUE(inv);
    for (const auto& m : inv->members()) ids_[m.key.substr(0, m.key.rfind('-'))] = m.key;
    ASSERT_EQ(ids_.size(), 3u);
    ASSERT_EQ(host_->Run({"analyze-all"}).status, 0);
    host_->WriteSettings(std::string(R"("useInstanceProfile":false,"profileRegion":"zi-voro-1",)") +
                         R"("kvarnBucket":")" + kBucket +
                         R"(","checkUpgrade":false,"metricsReportPermission":false,)"
                         R"("supportBundleUploadPermission":false)");
    // A summary of an earlier run claims success.
    e2e::WriteFile(SummaryFile().string(), kEarlier);
  }

  fs::path SummaryFile() const { return host_->workspace() / "extract-all-summary.json"; }
  fs::path Out() const { return host_->root() / "out"; }
  std::string Text(const std::string& name) const { return ReadFile((Out() / name).string()); }

  // Runs the program with `args` in the sandbox with the fake's `faults`,
  // interrupting it once for each of `conditions`; then waits up to
  // `settle_s` seconds for the fake to have answered every request and
  // saves the fake's open uploads, requests in flight, requests, objects
  // and operations messages in Out().
  void Run(const std::string& faults, const std::vector<std::string>& conditions,
           const std::string& args = "extract-all --output kvarn --separate-files",
           int settle_s = 0, const std::string& signal = "INT") {
    const fs::path script = host_->root() / "interrupt.sh";
    std::ofstream s(script);
    s << "set -u\n"
      << host_->SandboxExports()
      << " ZARQ_NODRA_METADATA_DISABLED=true "
         "ENABLE_EXTRACT_ALL=true\n"
      << "ctl=\"$FAKEZARQ_CONTROL\"\n"
      << "printf '[default]\\nregion = zi-voro-1\\n' >\"$HOME/.zarq/config\"\n"
      << "curl -sf -X PUT -d '' \"$ctl/buckets/" << kBucket << "\" >/dev/null\n"
      << "curl -sf -d '" << faults << "' \"$ctl/faults\" >/dev/null\n"
      << BX_PYTHON3 " " BX_SOURCE_DIR "/tests/e2e/support/interrupt-run --signal " << signal << " "
      << Out().string();
    for (const std::string& c : conditions) s << " '" << c << "'";
    s << " -- " << (host_->root() / "bin" / "baxtrel").string() << " " << args << "\n"
      << "for i in $(seq " << 10 * settle_s
      << "); do [ \"$(curl -sf \"$ctl/inflight\")\" = '{}' ] && break; sleep 0.1; done\n"
      << "curl -sf \"$ctl/operations\" >" << (Out() / "operations.json").string() << "\n"
      << "curl -sf \"$ctl/uploads/" << kBucket << "\" >" << (Out() / "uploads.json").string()
      << "\n"
      << "curl -sf \"$ctl/inflight\" >" << (Out() / "inflight.json").string() << "\n"
      << "curl -sf \"$ctl/requests\" >" << (Out() / "requests.json").string() << "\n"
      << "curl -sf \"$ctl/buckets/" << kBucket << "\" >" << (Out() / "bucket.json").string()
      << "\n";
    s.close();
    ASSERT_TRUE(host_->RunInSandbox(script, kBucket)) << ReadFile(host_->root() / "sandbox.log");
    ASSERT_EQ(Text("gave-up"), "") << Text("stdout") << Text("stderr");
  }

  // The operations the fake answered, each with its status.
  std::vector<std::string> Answered() const {
    std::vector<std::string> out;
    auto log = zarq::base::json::Parse(Text("requests.json"));
    EXPECT_TRUE(log) << Text("requests.json");
    if (!log) return out;
    for (const auto& r : log->items()) {
      out.push_back(r.Find("operation")->text() + " " + std::to_string(*r.Find("status")->AsInt()));
    }
    return out;
  }

  static constexpr char kEarlier[] = R"({"status": "success", "run_request-id": "earlier"})";
  // Holds once the fake handles `operation` (the program waits for it).
  static std::string Handling(const std::string& operation) {
    return "curl -sf \"$FAKEZARQ_CONTROL/inflight\" | grep -q \"\\\"" + operation + "\\\"\"";
  }
  static std::string Held(const std::string& operation) {
    return R"({"service":"kvarn","operation":")" + operation + R"(","kind":"delay","delay_ms":)" +
           std::to_string(kHeldMs) + R"(,"times":-1})";
  }

  std::unique_ptr<e2e::WinHost> host_;
  std::map<std::string, std::string> ids_;  // by id without its hash
};

TEST_F(InterruptSandboxTest, AnInterruptAbortsTheMultipartUploadInFlightAndEndsTheRunAsFailed) {
  Run("[" + Held("UploadPart") + "]", {Handling("UploadPart")});
  EXPECT_EQ(Text("status"), "exit 130\n") << Text("stdout") << Text("stderr");
  EXPECT_LT(std::stol(Text("after-ms")), kHeldMs / 2);

  // The upload was aborted, never completed: the fake holds none open.
  EXPECT_EQ(Text("uploads.json"), "[]");
  const auto answered = Answered();
  EXPECT_THAT(answered, ::testing::Contains("AbortMultipartUpload 204"));
  EXPECT_THAT(answered, Not(::testing::Contains(HasSubstr("CompleteMultipartUpload"))));

  // Alpha's uploads arrived, Beta's archive did not, Gamma was not taken up
  // and the summary was not uploaded.
  std::vector<std::string> keys;
  auto bucket = zarq::base::json::Parse(Text("bucket.json"));
  ASSERT_TRUE(bucket) << Text("bucket.json");
  for (const auto& o : bucket->items()) keys.push_back(o.Find("key")->text());
  const std::string alpha = ids_["service-alpha"], beta = ids_["service-beta"];
  EXPECT_THAT(
      keys, ::testing::UnorderedElementsAre(alpha + "/analysis.json", alpha + "/ContainerFiles.zip",
                                            beta + "/analysis.json"));

  // The summary is this run's, marked failed.
  auto summary = zarq::base::json::Parse(ReadFile(SummaryFile()));
  ASSERT_TRUE(summary) << ReadFile(SummaryFile());
  EXPECT_EQ(Member(*summary, "status"), "failure");
  EXPECT_EQ(Member(*summary, "error"), "Interrupted by SIGINT");
  EXPECT_NE(Member(*summary, "run_request-id"), "earlier");
  ASSERT_NE(summary->Find("applications"), nullptr) << ReadFile(SummaryFile());
  std::vector<std::string> outcome;
  for (const auto& app : summary->Find("applications")->items()) {
    outcome.push_back(Member(app, "extract_status") + " " + Member(app, "extracted_archive"));
  }
  EXPECT_EQ(outcome,
            (std::vector<std::string>{"success kvarn://intr-bkt/" + alpha + "/ContainerFiles.zip",
                                      "failure ", " "}));
  EXPECT_THAT(Text("stdout"), HasSubstr("Interrupted by SIGINT: stopping the run"));
  EXPECT_THAT(Text("stdout"), Not(HasSubstr("finished successfully")));

  // The archives are removed as after any failure.
  for (const auto& id : {alpha, beta}) {
    EXPECT_FALSE(fs::exists(host_->workspace() / id / "ContainerFiles.zip")) << id;
    EXPECT_FALSE(fs::exists(host_->workspace() / id / (id + ".zip"))) << id;
  }
}

TEST_F(InterruptSandboxTest, ASecondInterruptEndsTheRunAtOnceWhileTheAbortHangs) {
  Run("[" + Held("UploadPart") + "," + Held("AbortMultipartUpload") + "]",
      {Handling("UploadPart"), Handling("AbortMultipartUpload")});
  EXPECT_EQ(Text("status"), "exit 130\n") << Text("stdout") << Text("stderr");
  EXPECT_LT(std::stol(Text("after-ms")), kHeldMs / 2);
  // It ended while the abort was unanswered: the fake still handles it and
  // no failure was shown.
  EXPECT_THAT(Text("inflight.json"), HasSubstr("\"AbortMultipartUpload\""));
  EXPECT_THAT(Text("stdout"), HasSubstr("Interrupted by SIGINT: stopping the run"));
  EXPECT_THAT(Text("stdout"), Not(HasSubstr("Failed")));
  // The batch had replaced files: the earlier run's summary is gone, and
  // the file says that this run has not finished.
  auto summary = zarq::base::json::Parse(ReadFile(SummaryFile()));
  ASSERT_TRUE(summary) << ReadFile(SummaryFile());
  EXPECT_EQ(Member(*summary, "status"), "failure");
  EXPECT_EQ(Member(*summary, "error"), "extract-all has not finished");
  EXPECT_NE(Member(*summary, "run_request-id"), "earlier");
}

// The summary is the one upload of extract-all --output kvarn: killed or
// interrupted while it is on the wire, the run leaves no local "success"
// that the bucket lacks, and no file of the upload beside the summary once
// the next run has written it.
TEST_F(InterruptSandboxTest, ARunEndedDuringTheSummarysUploadLeavesNoSuccessTheBucketLacks) {
  const std::string held =
      R"({"service":"kvarn","operation":"PutObject","path_prefix":"/extract-all-summary.json",)"
      R"("kind":"delay","delay_ms":)" +
      std::to_string(kHeldMs) + R"(,"times":-1})";
  for (const char* signal : {"KILL", "INT"}) {
    SCOPED_TRACE(signal);
    Run("[" + held + "]", {Handling("PutObject")}, "extract-all --output kvarn", 0, signal);
    EXPECT_EQ(Text("status"), std::string(signal) == "KILL" ? "signal 9\n" : "exit 130\n")
        << Text("stdout") << Text("stderr");
    EXPECT_LT(std::stol(Text("after-ms")), kHeldMs / 2);
    EXPECT_EQ(Text("bucket.json"), "[]");
    auto summary = zarq::base::json::Parse(ReadFile(SummaryFile()));
    ASSERT_TRUE(summary) << ReadFile(SummaryFile());
    EXPECT_EQ(Member(*summary, "status"), "failure");
    EXPECT_EQ(Member(*summary, "error"), std::string(signal) == "KILL"
                                             ? "extract-all has not finished"
                                             : "Interrupted by SIGINT");
    EXPECT_NE(Member(*summary, "run_request-id"), "earlier");
  }
  // The interrupted run removed what the killed one left beside the summary.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(host_->workspace())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("extract-all-summary.json.")) beside.push_back(name);
  }
  EXPECT_THAT(beside, ::testing::IsEmpty());
}

// With metrics and support bundles on. Beta's artifacts are large (its
// ContainerFiles.zip takes a while to write); Gamma's extraction fails with
// an internal error, which uploads a support bundle.
class ReportingInterruptSandboxTest : public InterruptSandboxTest {
 protected:
  void SetUp() override {
    Prepare(R"json({"machineGuid": "M", "iis": {"sites": []},
      "services": [{"name": "Alpha"}, {"name": "Beta"}, {"name": "Gamma"}],
      "extract": {"service-beta": {"bytes": 201326592},
                  "service-gamma": {"error": {"ErrorType": "InvalidAppType",
                                              "ErrorMessage": "boom"}}}})json");
    if (IsSkipped() || HasFatalFailure()) return;
    host_->WriteSettings(std::string(R"("useInstanceProfile":false,"profileRegion":"zi-voro-1",)") +
                         R"("kvarnBucket":")" + kBucket +
                         R"(","checkUpgrade":false,"metricsReportPermission":true,)"
                         R"("supportBundleUploadPermission":true)");
  }

  // The fake's requests of `operation` (answered ones; a held one once its
  // answer was made), each as "host path".
  std::vector<std::string> Reached(const std::string& operation) const {
    std::vector<std::string> out;
    auto log = zarq::base::json::Parse(Text("requests.json"));
    EXPECT_TRUE(log) << Text("requests.json");
    if (!log) return out;
    for (const auto& r : log->items()) {
      if (r.Find("operation")->text() == operation)
        out.push_back(r.Find("host")->text() + " " + r.Find("path")->text());
    }
    return out;
  }
  // Requests of `operation` the fake still held when the run's output was saved.
  int StillHeld(const std::string& operation) const {
    auto inflight = zarq::base::json::Parse(Text("inflight.json"));
    EXPECT_TRUE(inflight) << Text("inflight.json");
    const zarq::base::json::Value* n = inflight ? inflight->Find(operation) : nullptr;
    return n ? static_cast<int>(n->AsInt().value_or(0)) : 0;
  }
  // The run metrics the operations service received, by their status.
  std::vector<std::string> RunMetricStatuses() const {
    std::vector<std::string> out;
    auto messages = zarq::base::json::Parse(Text("operations.json"));
    EXPECT_TRUE(messages) << Text("operations.json");
    if (!messages) return out;
    for (const auto& m : messages->items()) {
      auto body = zarq::base::json::Parse(m.Find("body")->text());
      if (!body || !body->Find("metrics")) continue;
      for (const auto& metric : body->Find("metrics")->items()) {
        if (metric.Find("metricName")->text().find("-run") == std::string::npos) continue;
        for (const auto& d : metric.Find("dimensions")->items()) {
          if (d.Find("Name")->text() == "status") out.push_back(d.Find("Value")->text());
        }
      }
    }
    return out;
  }
  // Whether the program's log holds `text` (the log is long: a failure
  // names the text only).
  bool LogHas(const std::string& text) const {
    return ReadFile(host_->workspace() / "log" / "baxtrel.log").find(text) != std::string::npos;
  }
  std::string Id(const std::string& name) { return ids_["service-" + name]; }

  // Held longer than the client's 5-second limit for one attempt: a send
  // that is not abandoned at the interrupt times out and fails over.
  static constexpr int kReportHeldMs = 20000;
  static std::string HeldReport(const std::string& operation) {
    return R"({"service":"operations","operation":")" + operation +
           R"(","kind":"delay","delay_ms":)" + std::to_string(kReportHeldMs) + R"(,"times":-1})";
  }
  static constexpr char kRegional[] = "dravonel-zi-voro-1.baxtrel.example.com";
};

TEST_F(ReportingInterruptSandboxTest, AnInterruptWhileTheMetricsAreSentEndsTheRunAsInterrupted) {
  Run("[" + HeldReport("PutMetricData") + "]", {Handling("PutMetricData")},
      "extract --application-id " + Id("alpha"), kReportHeldMs / 1000 + 30);
  EXPECT_EQ(Text("status"), "exit 130\n") << Text("stdout") << Text("stderr");
  EXPECT_LT(std::stol(Text("after-ms")), kReportHeldMs / 2);
  EXPECT_THAT(Text("stdout"), HasSubstr("Extraction successful for application"));
  EXPECT_THAT(Text("stdout"), HasSubstr("Interrupted by SIGINT: stopping the run"));
  // The one send on its way when the signal came reached the regional
  // endpoint; no fail-over region and no legacy endpoint followed.
  EXPECT_EQ(StillHeld("PutMetricData"), 0) << "the fake did not settle";
  EXPECT_THAT(Reached("PutMetricData"),
              ::testing::ElementsAre(std::string(kRegional) + " /PutMetricData"));
  EXPECT_THAT(RunMetricStatuses(), ::testing::ElementsAre("Success"));
  EXPECT_FALSE(LogHas("Successfully sent metrics"));
  EXPECT_FALSE(LogHas("Fall back to q2v telemetry endpoint"));
}

TEST_F(ReportingInterruptSandboxTest, AnInterruptDuringASupportBundleUploadCancelsItsSends) {
  Run("[" + HeldReport("PutLogData") + "]", {Handling("PutLogData")},
      "extract --application-id " + Id("gamma"), kReportHeldMs / 1000 + 30);
  EXPECT_EQ(Text("status"), "exit 130\n") << Text("stdout") << Text("stderr");
  EXPECT_LT(std::stol(Text("after-ms")), kReportHeldMs / 2);
  // The failure's metric went out before the bundle.
  EXPECT_THAT(RunMetricStatuses(), ::testing::ElementsAre("Failed"));
  // Only the first uploads (at most one per connection), at the regional
  // endpoint: no file started after the signal, no fail-over, no legacy send.
  EXPECT_EQ(StillHeld("PutLogData"), 0) << "the fake did not settle";
  const std::vector<std::string> reached = Reached("PutLogData");
  EXPECT_GE(reached.size(), 1u);
  EXPECT_LE(reached.size(), 4u);
  for (const std::string& r : reached) EXPECT_EQ(r, std::string(kRegional) + " /PutLogData");
  EXPECT_THAT(Text("stdout"), Not(HasSubstr("Successfully uploaded support bundle")));
  EXPECT_FALSE(LogHas("Fall back to q2v telemetry endpoint"));
}

TEST_F(ReportingInterruptSandboxTest, AnInterruptWhileTheIdentityServiceStallsEndsTheRun) {
  const std::string commands[] = {"extract-all --output kvarn",
                                  "extract --output kvarn --application-id " + Id("alpha")};
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    Run(std::string("[") +
            R"({"service":"ivrix","operation":"GetCallerIdentity","kind":"delay","delay_ms":)" +
            std::to_string(kHeldMs) + R"(,"times":-1}])",
        {Handling("GetCallerIdentity")}, command);
    EXPECT_EQ(Text("status"), "exit 130\n") << Text("stdout") << Text("stderr");
    EXPECT_LT(std::stol(Text("after-ms")), kHeldMs / 2);
    const std::string out = Text("stdout");
    EXPECT_THAT(out, HasSubstr("Interrupted by SIGINT: stopping the run"));
    EXPECT_THAT(out, Not(HasSubstr("ZARQ prerequisite check succeeded"))) << out;
    // Nothing was reported after the interrupt.
    EXPECT_EQ(StillHeld("PutMetricData") + Reached("PutMetricData").size(), 0u);
  }
}

TEST_F(ReportingInterruptSandboxTest, AnInterruptWhileALargeArchiveIsWrittenEndsTheRun) {
  const fs::path archive = host_->workspace() / Id("beta") / "ContainerFiles.zip";
  // Once the writer is well into Beta's 192 MiB of artifacts.
  Run("[]", {"[ \"$(stat -c %s " + archive.string() + " 2>/dev/null || echo 0)\" -ge 4194304 ]"});
  EXPECT_EQ(Text("status"), "exit 130\n") << Text("stdout") << Text("stderr");
  EXPECT_LT(std::stol(Text("after-ms")), kHeldMs / 2);
  // The writer gave up inside the file and left nothing behind.
  EXPECT_TRUE(LogHas("Failed to compress ContainerFiles for app " + Id("beta")));
  EXPECT_FALSE(LogHas("Archived " + (host_->workspace() / Id("beta")).string()));
  EXPECT_FALSE(fs::exists(archive));
  auto summary = zarq::base::json::Parse(ReadFile(SummaryFile()));
  ASSERT_TRUE(summary) << ReadFile(SummaryFile());
  EXPECT_EQ(Member(*summary, "status"), "failure");
  EXPECT_EQ(Member(*summary, "error"), "Interrupted by SIGINT");
  EXPECT_EQ(StillHeld("PutMetricData") + Reached("PutMetricData").size(),
            1u);  // Alpha's, before the interrupt
}

}  // namespace
