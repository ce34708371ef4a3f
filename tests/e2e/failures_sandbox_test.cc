// How failures show when the cloud is involved, as the real program on a
// stand-in server inside the network sandbox against the fake cloud: a
// failure after the extract-all batch, and a support bundle of a server
// whose remote copies are incomplete, and shared files that are no regular
// files. Needs root and ip netns.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "tests/e2e/support/winhost.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReadFile;

class FailuresSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip netns here";
  }

  // The application ids of the host's inventory, by their name part.
  static std::map<std::string, std::string> Ids(const e2e::WinHost& host) {
    std::map<std::string, std::string> ids;
    auto inv = zarq::base::json::Parse(host.Run({"inventory"}).out);
    EXPECT_TRUE(inv);
    if (inv) {
      for (const auto& m : inv->members()) ids[m.key.substr(0, m.key.rfind('-'))] = m.key;
    }
    return ids;
  }

  // Settings for the sandbox's [default] profile, support uploads on and
  // metrics off, with the members `extra` (",k":v... without the comma).
  static void Settings(const e2e::WinHost& host, const std::string& extra) {
    host.WriteSettings(
        R"("useInstanceProfile":false,"profileRegion":"zi-voro-1","checkUpgrade":false,)"
        R"("metricsReportPermission":false,"supportBundleUploadPermission":true)" +
        (extra.empty() ? "" : "," + extra));
  }

  // Runs `steps` (bash) in one sandbox. `run NAME ARGS...` runs the program
  // with ARGS and keeps its output and status as out/NAME.out, .status (with
  // `limit` set, a run is ended after that many seconds and killed 5 s
  // later); the fake's operations messages are kept as out/operations.json
  // at the end.
  void RunSteps(const e2e::WinHost& host, const std::string& steps) {
    out_ = host.root() / "out";
    fs::create_directories(out_);
    const fs::path script = host.root() / "steps.sh";
    std::ofstream(script)
        << "set -u\nout=" << out_.string() << " ws=" << host.workspace().string()
        << "\nexport SystemRoot=" << (host.root() / "Windows").string()
        << " LOCALAPPDATA=" << (host.root() / "LocalAppData").string()
        << "\nexport SSL_CERT_FILE=\"$ZARQ_CA_BUNDLE\" ZARQ_NODRA_METADATA_DISABLED=true "
           "ENABLE_EXTRACT_ALL=true\n"
           "printf '[default]\\nregion = zi-voro-1\\n' >\"$HOME/.zarq/config\"\n"
           "run() { name=$1; shift; ${limit:+timeout -k 5 $limit} \""
        << (host.root() / "bin" / "baxtrel").string()
        << "\" \"$@\" >\"$out/$name.out\" 2>\"$out/$name.err\"; echo $? >\"$out/$name.status\"; "
           "}\n"
        << steps << "\ncurl -sf \"$FAKEZARQ_CONTROL/operations\" >\"$out/operations.json\"\n";
    const std::string cmd = std::string(BX_SOURCE_DIR "/testing/sandbox/run --fake ") +
                            BX_BINARY_DIR "/testing/fakezarq/fakezarq -- bash " + script.string() +
                            " >" + (host.root() / "sandbox.log").string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << ReadFile(host.root() / "sandbox.log");
  }
  std::string Out(const std::string& name, const char* ext) const {
    return ReadFile(out_ / (name + ext));
  }
  // The log names of the support bundle files the fake received, without
  // the bundle's prefix.
  std::multiset<std::string> BundleNames() const {
    std::multiset<std::string> names;
    auto messages = zarq::base::json::Parse(ReadFile(out_ / "operations.json"));
    EXPECT_TRUE(messages) << ReadFile(out_ / "operations.json");
    if (!messages) return names;
    for (const auto& message : messages->items()) {
      auto body = zarq::base::json::Parse(message.Find("body")->text());
      if (!body || !body->Find("log")) continue;
      const std::string name = body->Find("log")->Find("logName")->text();
      const size_t slash = name.find('/');
      EXPECT_TRUE(name.substr(0, slash).ends_with("-support-bundle")) << name;
      names.insert(name.substr(slash + 1));
    }
    return names;
  }

  fs::path out_;
};

TEST_F(FailuresSandboxTest, AFailureAfterTheExtractAllBatchIsShownUnderNoApplicationsStep) {
  // The first application fails with an internal error, so a support
  // bundle upload (a step of its own) follows it; the second succeeds. The
  // bucket does not exist, which only the summary's upload after the batch
  // finds out.
  e2e::WinHost host(R"json({"machineGuid": "M", "iis": {"sites": []},
    "services": [{"name": "Alpha"}, {"name": "Beta"}],
    "extract": {"service-alpha": {"error": {"ErrorType": "PSUnknownException", "ErrorMessage": ""}}}})json");
  auto ids = Ids(host);
  const std::string alpha = ids["service-alpha"], beta = ids["service-beta"];
  ASSERT_FALSE(alpha.empty() || beta.empty());
  ASSERT_EQ(host.Run({"analyze-all"}).status, 0);
  Settings(host, R"("kvarnBucket":"no-such-bkt")");
  RunSteps(host, "run all extract-all --output kvarn");

  const std::string out = Out("all", ".out");
  EXPECT_EQ(Out("all", ".status"), "1\n") << out << Out("all", ".err");
  const size_t first = out.find("Failed Extracting artifacts for application " + alpha + "\n");
  const size_t bundle = out.find("Successfully uploaded support bundle to Baxtrel support\n");
  const size_t second = out.find("\u221a Successfully extracted application " + beta + "\n");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(bundle, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, bundle);
  EXPECT_LT(bundle, second);
  // Neither the last application's step nor the earlier upload's.
  const std::string tail =
      "\u221a Attempted extraction for 2 app(s). 1 app(s) succeeded. 1 app(s) failed. 0 app(s) "
      "skipped\n"
      "Failed\n"
      "\n"
      "Bucket provided does not exist. Please check the bucket name\n";
  EXPECT_TRUE(out.ends_with(tail)) << out;
  EXPECT_EQ(e2e::Count(out, "Failed Extracting"), 1u) << out;
  EXPECT_EQ(e2e::Count(out, "Failed Uploading"), 0u) << out;

  auto summary = zarq::base::json::Parse(ReadFile(host.workspace() / "extract-all-summary.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Find("status")->text(), "failure");
  EXPECT_EQ(summary->Find("error")->text(),
            "Bucket provided does not exist. Please check the bucket name");
  EXPECT_EQ(summary->Find("error_type")->text(), "user-validation-error");
}

TEST_F(FailuresSandboxTest, ASupportBundleTakesOnlyTheRemoteAnalysesThatExist) {
  // The analysis of "Broken" fails inside the script with an internal
  // error, so its support bundle is sent. Of two remote servers with a
  // folder for the application, only one has its analysis file.
  e2e::WinHost host(R"json({"machineGuid": "M", "iis": {"sites": []},
    "services": [{"name": "Broken"}],
    "analysis": {"Broken": {"error": {"ErrorType": "InvalidAppType", "ErrorMessage": "boom"}}}})json");
  const std::string app = Ids(host)["service-broken"];
  ASSERT_FALSE(app.empty());
  Settings(host, "");
  const fs::path remote = host.workspace() / "remote";
  e2e::WriteFile((remote / "srv1" / "log" / "a.log").string(), "remote-log\n");
  e2e::WriteFile((remote / "srv1" / app / "notes.txt").string(), "no analysis here\n");
  e2e::WriteFile((remote / "srv2" / app / "analysis.json").string(), "{}");
  RunSteps(host, "run bundle analyze --application-id \"" + app + "\"");

  const std::string out = Out("bundle", ".out");
  EXPECT_EQ(Out("bundle", ".status"), "1\n") << out << Out("bundle", ".err");
  EXPECT_NE(out.find(" Uploading logs and supporting artifacts to Baxtrel support\n"
                     "Successfully uploaded support bundle to Baxtrel support\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("failed to upload support bundle"), std::string::npos) << out;
  EXPECT_EQ(BundleNames(), (std::multiset<std::string>{"baxtrel.log", "remote/srv1/a.log",
                                                       "remote/srv2/" + app + "/analysis.json"}));
}

TEST_F(FailuresSandboxTest, AFifoOrADeviceAsTheSharedFilesEndsExtractAtOnce) {
  // Shared files that are no regular files are refused at once, never
  // waited on (a FIFO without a writer) or read without end (a device):
  // extract fails its profile check with the reason.
  e2e::WinHost host(R"json({"machineGuid": "M", "iis": {"sites": [{"name": "Shop"}]}})json");
  const std::string app = Ids(host)["iis-shop"];
  ASSERT_FALSE(app.empty());
  Settings(host, R"("kvarnBucket":"files-bkt")");
  // A run that waits is ended after a minute, far more than a prompt end
  // needs.
  RunSteps(host,
           "limit=60 z=\"$HOME/.zarq\"\n"
           "rm -f \"$z/config\" \"$z/credentials\"\n"
           "mkfifo \"$z/config\" \"$z/credentials\"\n"
           "run fifo extract --application-id '" +
               app +
               "' --output kvarn\n"
               "rm -f \"$z/config\" \"$z/credentials\"\n"
               "ln -s /dev/zero \"$z/config\"; ln -s /dev/zero \"$z/credentials\"\n"
               "run zero extract --application-id '" +
               app + "' --output kvarn\necho \"$z\" >\"$out/zarq-dir\"\n");

  std::string zarq_dir = ReadFile(out_ / "zarq-dir");
  while (!zarq_dir.empty() && zarq_dir.back() == '\n') zarq_dir.pop_back();
  for (const char* run : {"fifo", "zero"}) {
    SCOPED_TRACE(run);
    const std::string out = Out(run, ".out");
    // Ended by itself, as a failed prerequisite, not by the time limit.
    EXPECT_EQ(Out(run, ".status"), "1\n") << out;
    EXPECT_NE(out.find("failed to get credentials: SharedCredsLoad: failed to load shared "
                       "credentials file\ncaused by: FailedRead: unable to read file\ncaused by: "
                       "read " +
                       zarq_dir + "/credentials: not a regular file\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Internal error occurred"), std::string::npos) << out;
  }
}

}  // namespace
