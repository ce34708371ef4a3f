// One interrupt while one service of the fake cloud stalls, for each command
// that reaches it: the real program on a stand-in server inside the network
// sandbox, with metrics, support bundles and the upgrade check on, and the
// instance's role and region taken from the instance metadata service (no
// profile region in the settings, no credentials file). The fake holds every
// request of the stalled service for minutes; one SIGINT goes out once such
// a request is held. The run must end soon after with status 130, and no
// request may reach the fake after the signal but the abort of an open
// upload. Needs root and ip netns.
//
// Each case writes its row of the table (command, stalled service, seconds
// from the signal to the end) to tests/e2e/stall-matrix/ in the build tree.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/support/winhost.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReadFile;
using ::testing::HasSubstr;

constexpr char kBucket[] = "stall-bkt";
// How long the fake holds a request of the stalled service (it lets them go
// once the run has ended): longer than any limit of the program's own.
constexpr int kStallMs = 240000;
// The bound on the time from the signal to the end: under the shortest limit
// of the program's own on a stalled service (the upgrade probe's 5 s), so a
// run that ends within it did not wait for one; still many times what the
// stop takes on a machine at a load of 40.
constexpr int kEndsWithinMs = 4000;

struct Service {
  const char* name;   // as in the table
  const char* fault;  // the fake's rule that stalls it
  // While the fake holds a request of it, /inflight (by operation) or
  // /inflight?by=service lists this name.
  const char* held;
  bool by_service = true;
};
constexpr Service kMetadata{"instance metadata", R"("service":"metadata")", "metadata"};
constexpr Service kIdentity{"identity", R"("service":"ivrix")", "ivrix"};
constexpr Service kKvarn{"Kvarn", R"("service":"kvarn")", "kvarn"};
constexpr Service kOperations{"operations", R"("service":"operations")", "operations"};
// The whole upgrade site: the probe is the first request held.
constexpr Service kUpgradeSite{"upgrade site", R"("service":"upgrade")", "upgrade"};
// The probe is answered; the manifest is held.
constexpr Service kUpgradeManifest{
    "upgrade manifest", R"("service":"upgrade","operation":"GetManifest")", "GetManifest", false};

struct Case {
  const char* label;    // the case's name
  const char* command;  // the program's arguments, before --application-id for extract
  Service service;
};

// What CTest lists after the case's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.command << " / " << c.service.name; }

class StallSandboxTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip netns here";
    host_ = std::make_unique<e2e::WinHost>(
        R"json({"machineGuid": "M", "iis": {"sites": []}, "services": [{"name": "Alpha"}]})json");
    auto inv = zarq::base::json::Parse(host_->Run({"inventory"}).out);
    ASSERT_TRUE(inv);
    ASSERT_EQ(inv->members().size(), 1u);
    alpha_ = inv->members().front().key;
    // Analyzed beforehand (with reporting off) for the extractions.
    ASSERT_EQ(host_->Run({"analyze-all"}).status, 0);
    host_->WriteSettings(std::string(R"("useInstanceProfile":true,"profileRegion":"",)") +
                         R"("kvarnBucket":")" + kBucket +
                         R"(","checkUpgrade":true,"metricsReportPermission":true,)"
                         R"("supportBundleUploadPermission":true)");
  }

  fs::path Out() const { return host_->root() / "out"; }
  std::string Text(const std::string& name) const { return ReadFile((Out() / name).string()); }

  // Runs the case in the sandbox; once the program has ended, releases the
  // held requests and saves the fake's request log in Out().
  void Run(const Case& c) {
    std::string args = c.command;
    if (args.starts_with("extract ")) args += " --application-id " + alpha_;
    const std::string rule = std::string("[{") + c.service.fault +
                             R"(,"kind":"delay","times":-1,"delay_ms":)" +
                             std::to_string(kStallMs) + "}]";
    // Holds once the fake holds a request of the service (no single quotes:
    // the script quotes it so).
    const std::string until = std::string("curl -sf \"$FAKEZARQ_CONTROL/inflight") +
                              (c.service.by_service ? "?by=service" : "") + "\" | grep -q \"\\\"" +
                              c.service.held + "\\\"\"";
    const fs::path script = host_->root() / "stall.sh";
    std::ofstream s(script);
    s << "set -u\n"
      << "export SystemRoot=" << (host_->root() / "Windows").string()
      << " LOCALAPPDATA=" << (host_->root() / "LocalAppData").string() << "\n"
      << "export SSL_CERT_FILE=\"$ZARQ_CA_BUNDLE\" ENABLE_EXTRACT_ALL=true\n"
      << "ctl=\"$FAKEZARQ_CONTROL\"\n"
      // The region and credentials come from the instance metadata service
      // (which every test's environment switches off).
      << "unset ZARQ_NODRA_METADATA_DISABLED\n"
      << "rm -f \"$HOME/.zarq/credentials\"\n"
      << "curl -sf -X PUT -d '' \"$ctl/buckets/" << kBucket << "\" >/dev/null\n"
      << "curl -sf -d '" << rule << "' \"$ctl/faults\" >/dev/null\n"
      << BX_PYTHON3 " " BX_SOURCE_DIR "/tests/e2e/support/interrupt-run " << Out().string() << " '"
      << until << "' -- " << (host_->root() / "bin" / "baxtrel").string() << " " << args << "\n"
      << "curl -sf -X DELETE \"$ctl/faults\" >/dev/null\n"
      << "curl -sf -X POST -d '' \"$ctl/release\" >/dev/null\n"
      << "for i in $(seq 600); do [ \"$(curl -sf \"$ctl/inflight\")\" = '{}' ] && break; "
         "sleep 0.1; done\n"
      << "curl -sf \"$ctl/requests\" >" << (Out() / "requests.json").string() << "\n";
    s.close();
    ASSERT_TRUE(host_->RunInSandbox(script, kBucket)) << ReadFile(host_->root() / "sandbox.log");
    ASSERT_EQ(Text("gave-up"), "") << Text("stdout") << Text("stderr");
  }

  // The requests that reached the fake after the signal, as "operation path".
  std::vector<std::string> AfterTheSignal() const {
    std::vector<std::string> out;
    const long long signal_us = std::stoll(Text("signal-at-us"));
    auto log = zarq::base::json::Parse(Text("requests.json"));
    EXPECT_TRUE(log) << Text("requests.json");
    if (!log) return out;
    for (const auto& r : log->items()) {
      if (*r.Find("started_us")->AsInt() > signal_us)
        out.push_back(r.Find("operation")->text() + " " + r.Find("path")->text());
    }
    return out;
  }

  // Writes the case's row of the table and shows it.
  static void Record(const Case& c, int after_ms) {
    std::ostringstream row;
    row << c.command << '\t' << c.service.name << '\t' << std::fixed << std::setprecision(2)
        << after_ms / 1000.0 << '\n';
    const fs::path dir = fs::path(BX_BINARY_DIR) / "tests" / "e2e" / "stall-matrix";
    fs::create_directories(dir);
    std::ofstream(dir / (std::string(c.label) + ".tsv"), std::ios::trunc) << row.str();
    std::cout << "stall matrix: " << row.str();
  }

  std::unique_ptr<e2e::WinHost> host_;
  std::string alpha_;
};

TEST_P(StallSandboxTest, AnInterruptEndsTheRunAtOnceAndNothingIsSentAfterIt) {
  const Case& c = GetParam();
  Run(c);
  if (HasFatalFailure()) return;
  const int after_ms = std::stoi(Text("after-ms"));
  Record(c, after_ms);
  EXPECT_EQ(Text("status"), "exit 130\n") << Text("stdout") << Text("stderr");
  EXPECT_LT(after_ms, kEndsWithinMs);
  // Only the abort of an upload left open may follow the signal.
  EXPECT_THAT(AfterTheSignal(), ::testing::Each(::testing::StartsWith("AbortMultipartUpload ")))
      << Text("stdout");
  // No step begins after the stop line (the step under way may report
  // its failure).
  const std::string out = Text("stdout");
  const std::string stop = "Interrupted by SIGINT: stopping the run";
  ASSERT_THAT(out, HasSubstr(stop));
  const std::string rest = out.substr(out.find(stop));
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("\n Extracting artifacts"))) << out;
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("\nAnalyzing application"))) << out;
}

// analyze-all sends nothing to Kvarn, and to the identity service only in
// the support bundle's profile check after a failure; extract sends nothing
// to Kvarn (the extraction script uploads the archive).
INSTANTIATE_TEST_SUITE_P(
    Matrix, StallSandboxTest,
    ::testing::Values(
        Case{"AnalyzeAllMetadata", "analyze-all", kMetadata},
        Case{"AnalyzeAllOperations", "analyze-all", kOperations},
        Case{"AnalyzeAllUpgradeSite", "analyze-all", kUpgradeSite},
        Case{"AnalyzeAllUpgradeManifest", "analyze-all", kUpgradeManifest},
        Case{"ExtractMetadata", "extract --output kvarn", kMetadata},
        Case{"ExtractIdentity", "extract --output kvarn", kIdentity},
        Case{"ExtractOperations", "extract --output kvarn", kOperations},
        Case{"ExtractUpgradeSite", "extract --output kvarn", kUpgradeSite},
        Case{"ExtractUpgradeManifest", "extract --output kvarn", kUpgradeManifest},
        Case{"ExtractAllMetadata", "extract-all --output kvarn --separate-files", kMetadata},
        Case{"ExtractAllIdentity", "extract-all --output kvarn --separate-files", kIdentity},
        Case{"ExtractAllKvarn", "extract-all --output kvarn --separate-files", kKvarn},
        Case{"ExtractAllOperations", "extract-all --output kvarn --separate-files", kOperations},
        Case{"ExtractAllUpgradeSite", "extract-all --output kvarn --separate-files", kUpgradeSite},
        Case{"ExtractAllUpgradeManifest", "extract-all --output kvarn --separate-files",
             kUpgradeManifest}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
