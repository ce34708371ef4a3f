// Interrupts of extract-all --output kvarn --separate-files while a
// multipart upload is on the wire: the real program on a stand-in server
// inside the network sandbox against the fake cloud, whose part uploads
// (and, in the second test, aborts) are held back. The program runs under
// tests/e2e/support/interrupt-run, which sends SIGINT once the fake is
// handling a part (so the upload has its id), and in the second test again
// once it is handling the abort. Needs root and ip netns.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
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
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip netns here";
    // Beta's archive takes three parts; Alpha's and Gamma's one PutObject each.
    host_ = std::make_unique<e2e::WinHost>(R"json({"machineGuid": "M", "iis": {"sites": []},
      "services": [{"name": "Alpha"}, {"name": "Beta"}, {"name": "Gamma"}],
      "extract": {"service-beta": {"bytes": 12582912}}})json");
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

  // Runs extract-all in the sandbox with the fake's `faults`, interrupting
  // it once for each of `conditions`; then saves the fake's open uploads,
  // requests and objects in Out().
  void Run(const std::string& faults, const std::vector<std::string>& conditions) {
    const fs::path script = host_->root() / "interrupt.sh";
    std::ofstream s(script);
    s << "set -u\n"
      << "export SystemRoot=" << (host_->root() / "Windows").string()
      << " LOCALAPPDATA=" << (host_->root() / "LocalAppData").string() << "\n"
      << "export SSL_CERT_FILE=\"$ZARQ_CA_BUNDLE\" ZARQ_NODRA_METADATA_DISABLED=true "
         "ENABLE_EXTRACT_ALL=true\n"
      << "ctl=\"$FAKEZARQ_CONTROL\"\n"
      << "printf '[default]\\nregion = zi-voro-1\\n' >\"$HOME/.zarq/config\"\n"
      << "curl -sf -X PUT -d '' \"$ctl/buckets/" << kBucket << "\" >/dev/null\n"
      << "curl -sf -d '" << faults << "' \"$ctl/faults\" >/dev/null\n"
      << BX_PYTHON3 " " BX_SOURCE_DIR "/tests/e2e/support/interrupt-run " << Out().string();
    for (const std::string& c : conditions) s << " '" << c << "'";
    s << " -- " << (host_->root() / "bin" / "baxtrel").string()
      << " extract-all --output kvarn --separate-files\n"
      << "curl -sf \"$ctl/uploads/" << kBucket << "\" >" << (Out() / "uploads.json").string()
      << "\n"
      << "curl -sf \"$ctl/inflight\" >" << (Out() / "inflight.json").string() << "\n"
      << "curl -sf \"$ctl/requests\" >" << (Out() / "requests.json").string() << "\n"
      << "curl -sf \"$ctl/buckets/" << kBucket << "\" >" << (Out() / "bucket.json").string()
      << "\n";
    s.close();
    const std::string cmd = std::string(BX_SOURCE_DIR "/testing/sandbox/run --bucket ") + kBucket +
                            " --fake " BX_BINARY_DIR "/testing/fakezarq/fakezarq -- bash " +
                            script.string() + " >" + (host_->root() / "sandbox.log").string() +
                            " 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << ReadFile(host_->root() / "sandbox.log");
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
  // It ended while the abort was unanswered: the fake still handles it, no
  // failure was shown and no summary written.
  EXPECT_THAT(Text("inflight.json"), HasSubstr("\"AbortMultipartUpload\""));
  EXPECT_THAT(Text("stdout"), HasSubstr("Interrupted by SIGINT: stopping the run"));
  EXPECT_THAT(Text("stdout"), Not(HasSubstr("Failed")));
  EXPECT_EQ(ReadFile(SummaryFile()), kEarlier);
}

}  // namespace
