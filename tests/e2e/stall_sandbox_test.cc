// One interrupt while one service of the fake cloud (or the profile's
// credential process) stalls, for each command that reaches it: the real
// program on a stand-in server inside the network sandbox, with metrics,
// support bundles, the local metrics log and the upgrade check on. The
// profile's credentials come from the instance metadata service (its role,
// and its region: no profile region in the settings, no credentials file),
// the container endpoint, the single sign-on portal or a credential_process
// script that sleeps. The fake holds every request of the stalled service
// for minutes; one signal (SIGINT, SIGTERM or SIGHUP) goes out once such a
// request is held, or once the script runs. The application's archive is
// large enough for a multipart upload.
//
// Every case asserts what the run leaves: status 130 soon after the signal
// (a held CreateMultipartUpload within the abort's limit), no request after
// the signal but the abort of an open upload, the stop line whole and
// before any failure text on the console and in the log, the interrupt as
// the error of the batch's summary and of the run's metric record (written
// to the local metrics log, and sent nowhere), and no process of the run,
// the SDK's credential process included, alive 6 s after its end. Needs
// root and ip netns.
//
// Each case writes its row of the table (command, stalled service, signal,
// seconds from the signal to the end, the summary's error) to
// tests/e2e/stall-matrix/ in the build tree.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/support/winhost.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/base/strings/strings.h"

namespace {

namespace fs = std::filesystem;
using e2e::Member;
using e2e::ReadFile;
using ::testing::HasSubstr;

constexpr char kBucket[] = "stall-bkt";
// How long the fake holds a request of the stalled service (it lets them go
// once the run has ended), and how long the credential process sleeps:
// longer than any limit of the program's own.
constexpr int kStallMs = 240000;
// The bound on the time from the signal to the end: under the shortest limit
// of the program's own on a stalled service (the upgrade probe's 5 s), so a
// run that ends within it did not wait for one; still many times what the
// stop takes on a machine at a load of 40.
constexpr int kEndsWithinMs = 4000;
// A CreateMultipartUpload on the wire is waited for, for its id and the
// abort, up to the abort's limit of 10 s.
constexpr int kCreateEndsWithinMs = 10000 + kEndsWithinMs;

// Where the profile's credentials come from.
enum class Source { kInstance, kContainer, kSso, kProcess };

struct Service {
  const char* name;   // as in the table
  const char* fault;  // the fake's rule that stalls it; none for the credential process
  // While the fake holds a request of it, /inflight (by operation) or
  // /inflight?by=service lists this name.
  const char* held;
  bool by_service = true;
  Source source = Source::kInstance;
  // Held once the fake holds this many of them (every part of the upload:
  // none can start after the signal).
  int count = 0;
};
constexpr Service kMetadata{"instance metadata", R"("service":"metadata")", "metadata"};
constexpr Service kIdentity{"identity", R"("service":"ivrix")", "ivrix"};
constexpr Service kKvarn{"Kvarn", R"("service":"kvarn")", "kvarn"};
constexpr Service kCreate{"Kvarn CreateMultipartUpload",
                          R"("service":"kvarn","operation":"CreateMultipartUpload")",
                          "CreateMultipartUpload", false};
constexpr Service kUploadPart{"Kvarn UploadPart", R"("service":"kvarn","operation":"UploadPart")",
                              "UploadPart",       false,
                              Source::kInstance,  3};
constexpr Service kComplete{"Kvarn CompleteMultipartUpload",
                            R"("service":"kvarn","operation":"CompleteMultipartUpload")",
                            "CompleteMultipartUpload", false};
constexpr Service kOperations{"operations", R"("service":"operations")", "operations"};
// The whole upgrade site: the probe is the first request held.
constexpr Service kUpgradeSite{"upgrade site", R"("service":"upgrade")", "upgrade"};
// The probe is answered; the manifest is held.
constexpr Service kUpgradeManifest{
    "upgrade manifest", R"("service":"upgrade","operation":"GetManifest")", "GetManifest", false};
constexpr Service kContainer{"container endpoint", R"("service":"container")", "container", true,
                             Source::kContainer};
constexpr Service kSsoPortal{"SSO portal", R"("service":"sso")", "sso", true, Source::kSso};
constexpr Service kProcess{"credential process", "", "", true, Source::kProcess};

struct Case {
  const char* label;    // the case's name
  const char* command;  // the program's arguments, before --application-id for extract
  Service service;
  const char* signal = "INT";
  int ends_within_ms = kEndsWithinMs;
};

// What CTest lists after the case's name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.command << " / " << c.service.name << " / SIG" << c.signal;
}

// The position of the first of `texts` in `text`, npos for none.
size_t FirstOf(const std::string& text, const std::vector<std::string>& texts) {
  size_t first = std::string::npos;
  for (const std::string& t : texts) first = std::min(first, text.find(t));
  return first;
}

class StallSandboxTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (const char* why = e2e::SandboxMissing()) GTEST_SKIP() << why;
    // Alpha's 12 MiB archive takes three parts.
    host_ = std::make_unique<e2e::WinHost>(
        R"json({"machineGuid": "M", "iis": {"sites": []}, "services": [{"name": "Alpha"}],
                "extract": {"service-alpha": {"bytes": 12582912}}})json");
    alpha_ = host_->OnlyApplicationId();
    ASSERT_FALSE(alpha_.empty());
    // Analyzed beforehand (with reporting off) for the extractions.
    ASSERT_EQ(host_->Run({"analyze-all"}).status, 0);
    // No profile of keys: the session's own chain finds the credentials.
    const Source source = GetParam().service.source;
    host_->WriteSettings(std::string(R"("useInstanceProfile":true,"profileRegion":")") +
                         (source == Source::kInstance ? "" : "zi-voro-1") + R"(",)" +
                         R"("kvarnBucket":")" + kBucket +
                         R"(","checkUpgrade":true,"metricsReportPermission":true,)"
                         R"("supportBundleUploadPermission":true)");
    // A summary of an earlier run claims success.
    e2e::WriteFile((host_->workspace() / "extract-all-summary.json").string(),
                   R"({"status": "success", "run_request-id": "earlier"})");
  }

  fs::path Out() const { return host_->root() / "out"; }
  std::string Text(const std::string& name) const { return ReadFile((Out() / name).string()); }

  // The shell lines that give the profile its credential source (the
  // sandbox's credentials file is removed: the profile has no keys).
  std::string CredentialSource(Source source) const {
    const std::string root = host_->root().string();
    switch (source) {
      case Source::kInstance:
        // The instance metadata service, which every test's environment
        // switches off.
        return "unset ZARQ_NODRA_METADATA_DISABLED\n";
      case Source::kContainer:
        return "export ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI=/v2/credentials/stall\n";
      case Source::kSso:
        return "printf '[default]\\nregion = zi-voro-1\\nsso_session = corp\\n"
               "sso_account_id = 123456789012\\nsso_role_name = Deployer\\n"
               "[sso-session corp]\\nsso_region = zi-voro-1\\n"
               "sso_start_url = https://corp.example.test/start\\n' >\"$HOME/.zarq/config\"\n"
               "cache=\"$HOME/.zarq/sso/cache/$(printf corp | sha1sum | cut -c1-40).json\"\n"
               "mkdir -p \"$(dirname \"$cache\")\"\n"
               "printf '{\"accessToken\":\"stall-token\",\"expiresAt\":\"2099-01-01T00:00:00Z\"}' "
               ">\"$cache\"\n";
      case Source::kProcess:
        e2e::WriteFile(root + "/creds.sh", "#!/bin/sh\necho $$ >" + root + "/creds.pid\nsleep " +
                                               std::to_string(kStallMs / 1000) + "\n");
        fs::permissions(root + "/creds.sh", fs::perms::owner_all);
        return "printf '[default]\\nregion = zi-voro-1\\ncredential_process = " + root +
               "/creds.sh\\n' >\"$HOME/.zarq/config\"\n";
    }
    return "";
  }

  // Runs the case in the sandbox; once the program has ended, waits up to
  // 6 s for the processes it started (they carry its environment's mark)
  // to end, notes and kills those that did not, releases the held requests
  // and saves the fake's request log in Out().
  void Run(const Case& c) {
    std::string args = c.command;
    if (args.starts_with("extract ")) args += " --application-id " + alpha_;
    const Service& service = c.service;
    std::string until = "[ -s '" + (host_->root() / "creds.pid").string() + "' ]";
    if (service.source != Source::kProcess) {
      // Holds once the fake holds a request of the service (no single
      // quotes: the script quotes it so).
      until = std::string("curl -sf \"$FAKEZARQ_CONTROL/inflight") +
              (service.by_service ? "?by=service" : "") + "\" | grep -q \"\\\"" + service.held +
              "\\\"" + (service.count > 0 ? ": *" + std::to_string(service.count) : "") + "\"";
    }
    const std::string out = Out().string();
    const fs::path script = host_->root() / "stall.sh";
    std::ofstream s(script);
    s << "set -u\n"
      << host_->SandboxExports() << " ENABLE_EXTRACT_ALL=true METRICS_LOG=true\n"
      << "ctl=\"$FAKEZARQ_CONTROL\"\n"
      << "rm -f \"$HOME/.zarq/credentials\" " << (host_->workspace() / "log/baxtrel.log").string()
      << "\n"
      << CredentialSource(service.source) << "curl -sf -X PUT -d '' \"$ctl/buckets/" << kBucket
      << "\" >/dev/null\n";
    if (*service.fault != '\0') {
      s << "curl -sf -d '[{" << service.fault << R"(,"kind":"delay","times":-1,"delay_ms":)"
        << kStallMs << "}]' \"$ctl/faults\" >/dev/null\n";
    }
    s << "mark=BX_STALL_RUN=$$\n"
      << BX_PYTHON3 " " BX_SOURCE_DIR "/tests/e2e/support/interrupt-run --signal " << c.signal
      << " " << out << " '" << until << "' -- env \"$mark\" "
      << (host_->root() / "bin" / "baxtrel").string() << " " << args
      << "\n"
      // What the run started still running 6 s after its end.
      << "left=\n"
      << "for i in $(seq 60); do\n"
      << "  left=$(grep -lsxzF \"$mark\" /proc/[0-9]*/environ | cut -d/ -f3)\n"
      << "  [ -z \"$left\" ] && break; sleep 0.1\n"
      << "done\n"
      << "for p in $left; do echo \"$p $(tr '\\0' ' ' </proc/$p/cmdline)\"; kill -9 $p; done >"
      << out << "/survivors 2>/dev/null\n"
      << "curl -sf -X DELETE \"$ctl/faults\" >/dev/null\n"
      << "curl -sf -X POST -d '' \"$ctl/release\" >/dev/null\n"
      << "for i in $(seq 600); do [ \"$(curl -sf \"$ctl/inflight\")\" = '{}' ] && break; "
         "sleep 0.1; done\n"
      << "curl -sf \"$ctl/requests\" >" << out << "/requests.json\n";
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

  // The batch's summary as "<status> / <error> / <error_type>"; "-" for a
  // command that writes none.
  std::string Summary(const Case& c) const {
    const std::string command = c.command;
    const char* file = command.starts_with("analyze-all")   ? "analyze-all-summary.json"
                       : command.starts_with("extract-all") ? "extract-all-summary.json"
                                                            : nullptr;
    if (file == nullptr) return "-";
    const std::string text = ReadFile(host_->workspace() / file);
    auto summary = zarq::base::json::Parse(text);
    if (!summary) return "unreadable: " + text;
    return Member(*summary, "status") + " / " + Member(*summary, "error") + " / " +
           Member(*summary, "error_type");
  }

  // The run's own metric record, the last line of the local metrics log.
  std::string RunRecord() const {
    const std::string log = ReadFile(host_->workspace() / "metrics.log");
    const auto lines = zarq::base::strings::Split(zarq::base::strings::TrimSpace(log), "\n");
    return e2e::RunMetricOf(lines.back());
  }

  // Writes the case's row of the table and shows it.
  static void Record(const Case& c, int after_ms, const std::string& summary) {
    std::ostringstream row;
    std::string one_line = summary;
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    row << c.command << '\t' << c.service.name << "\tSIG" << c.signal << '\t' << std::fixed
        << std::setprecision(2) << after_ms / 1000.0 << '\t' << one_line << '\n';
    const fs::path dir = fs::path(BX_BINARY_DIR) / "tests" / "e2e" / "stall-matrix";
    fs::create_directories(dir);
    std::ofstream(dir / (std::string(c.label) + ".tsv"), std::ios::trunc) << row.str();
    std::cout << "stall matrix: " << row.str();
  }

  std::unique_ptr<e2e::WinHost> host_;
  std::string alpha_;
};

TEST_P(StallSandboxTest, AnInterruptEndsTheRunAtOnceAndItsRecordsSayWhy) {
  const Case& c = GetParam();
  Run(c);
  if (HasFatalFailure()) return;
  const int after_ms = std::stoi(Text("after-ms"));
  const std::string signal = std::string("SIG") + c.signal;
  const std::string interrupted = "Interrupted by " + signal;
  const std::string summary = Summary(c);
  Record(c, after_ms, summary);
  const std::string out = Text("stdout"), log = ReadFile(host_->workspace() / "log/baxtrel.log");
  EXPECT_EQ(Text("status"), "exit 130\n") << out << Text("stderr");
  EXPECT_LT(after_ms, c.ends_within_ms);
  // Only the abort of an upload left open may follow the signal.
  EXPECT_THAT(AfterTheSignal(), ::testing::Each(::testing::StartsWith("AbortMultipartUpload ")))
      << out;
  // Nothing the run started outlives it.
  EXPECT_EQ(Text("survivors"), "");

  // The stop line comes whole, on a line of its own, before anything that
  // failed of the interrupt, on the console and in the log.
  const std::string stop =
      interrupted + (signal == "SIGHUP"
                         ? ": stopping the run (send SIGINT or SIGTERM to exit at once)\n"
                         : ": stopping the run (interrupt again to exit at once)\n");
  const size_t at = out.find(stop);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << out;
  EXPECT_EQ(
      FirstOf(out.substr(0, at), {"Failed", "failed", "Error", "canceled", interrupted + "\n"}),
      std::string::npos)
      << out;
  const size_t logged = log.find(stop);
  ASSERT_NE(logged, std::string::npos) << log;
  EXPECT_EQ(FirstOf(log.substr(0, logged),
                    {"Exiting due to fatal error", "canceled", interrupted + "\n"}),
            std::string::npos)
      << log;
  // The console's last lines name the interrupt: the command's error, and a
  // failure of the step under way shown after the stop line; no step begins
  // after it.
  EXPECT_TRUE(Text("stderr").ends_with("Error: " + interrupted + "\n")) << Text("stderr");
  const std::string rest = out.substr(at + stop.size());
  EXPECT_EQ(FirstOf(rest, {"failed", "canceled", "Error"}), std::string::npos) << out;
  if (rest.find("Failed") != std::string::npos) {
    EXPECT_THAT(rest, HasSubstr("\n\n" + interrupted + "\n")) << out;
  }
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("\n Extracting artifacts"))) << out;
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("\nAnalyzing application"))) << out;

  // Every record says that the run was interrupted: the batch's summary
  // (an earlier run's "success" replaced) and the run's metric record.
  if (summary != "-") {
    EXPECT_EQ(summary, "failure / " + interrupted + " / user-validation-error");
  }
  const std::string command = c.command;
  const std::string cmd = command.starts_with("analyze-all")   ? "analyze_all"
                          : command.starts_with("extract-all") ? "extract_all"
                                                               : "extract";
  EXPECT_EQ(RunRecord(), cmd + " Failed Interrupted user-validation-error");
}

// analyze-all sends nothing to Kvarn, and to the identity service only in
// the support bundle's profile check after a failure; extract sends nothing
// to Kvarn (the extraction script uploads the archive). The credential
// sources other than the instance's are tried where the profile is checked
// first (extract-all), the credential process with each command.
INSTANTIATE_TEST_SUITE_P(
    Matrix, StallSandboxTest,
    ::testing::Values(
        Case{"AnalyzeAllMetadata", "analyze-all", kMetadata},
        Case{"AnalyzeAllOperations", "analyze-all", kOperations},
        Case{"AnalyzeAllOperationsHup", "analyze-all", kOperations, "HUP"},
        Case{"AnalyzeAllUpgradeSite", "analyze-all", kUpgradeSite},
        Case{"AnalyzeAllUpgradeManifest", "analyze-all", kUpgradeManifest},
        Case{"AnalyzeAllCredentialProcess", "analyze-all", kProcess},
        Case{"ExtractMetadata", "extract --output kvarn", kMetadata},
        Case{"ExtractIdentity", "extract --output kvarn", kIdentity},
        Case{"ExtractIdentityTerm", "extract --output kvarn", kIdentity, "TERM"},
        Case{"ExtractOperations", "extract --output kvarn", kOperations},
        Case{"ExtractUpgradeSite", "extract --output kvarn", kUpgradeSite},
        Case{"ExtractUpgradeManifest", "extract --output kvarn", kUpgradeManifest},
        Case{"ExtractCredentialProcess", "extract --output kvarn", kProcess},
        Case{"ExtractCredentialProcessTerm", "extract --output kvarn", kProcess, "TERM"},
        Case{"ExtractAllMetadata", "extract-all --output kvarn --separate-files", kMetadata},
        Case{"ExtractAllIdentity", "extract-all --output kvarn --separate-files", kIdentity},
        Case{"ExtractAllIdentityHup", "extract-all --output kvarn --separate-files", kIdentity,
             "HUP"},
        Case{"ExtractAllContainer", "extract-all --output kvarn --separate-files", kContainer},
        Case{"ExtractAllSsoPortal", "extract-all --output kvarn --separate-files", kSsoPortal},
        Case{"ExtractAllCredentialProcess", "extract-all --output kvarn --separate-files",
             kProcess},
        Case{"ExtractAllCredentialProcessHup", "extract-all --output kvarn --separate-files",
             kProcess, "HUP"},
        Case{"ExtractAllKvarn", "extract-all --output kvarn --separate-files", kKvarn},
        Case{"ExtractAllCreate", "extract-all --output kvarn --separate-files", kCreate, "INT",
             kCreateEndsWithinMs},
        Case{"ExtractAllUploadPart", "extract-all --output kvarn --separate-files", kUploadPart},
        Case{"ExtractAllUploadPartTerm", "extract-all --output kvarn --separate-files", kUploadPart,
             "TERM"},
        Case{"ExtractAllComplete", "extract-all --output kvarn --separate-files", kComplete},
        Case{"ExtractAllOperations", "extract-all --output kvarn --separate-files", kOperations},
        Case{"ExtractAllUpgradeSite", "extract-all --output kvarn --separate-files", kUpgradeSite},
        Case{"ExtractAllUpgradeManifest", "extract-all --output kvarn --separate-files",
             kUpgradeManifest}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
