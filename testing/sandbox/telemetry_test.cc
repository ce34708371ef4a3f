// Metrics and support bundles of the real program, inside the network
// sandbox against the fake cloud's operations service over HTTPS, on a
// stand-in Windows server. Needs root and ip netns; skipped otherwise.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One analyzable service, one without ports (a user error) and one whose
// analysis fails inside the script (an internal error).
constexpr char kThreeApps[] = R"json({"machineGuid": "M", "iis": {"sites": []},
  "services": [{"name": "Good"}, {"name": "NoPorts"}, {"name": "Broken"}],
  "analysis": {
    "NoPorts": {"error": {"ErrorType": "AppHasNoPorts", "ErrorMessage": ""}},
    "Broken": {"error": {"ErrorType": "InvalidAppType", "ErrorMessage": "boom"}}}})json";

// A metric of a received body: its name and dimensions.
struct Metric {
  std::string name;
  std::map<std::string, std::string> dims;
};

class TelemetrySandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip netns here";
    char templ[] = "/tmp/bxtelemetry-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    host_ = dir_ / "host";
    std::ofstream(dir_ / "fixture.json") << kThreeApps;
    const std::string make =
        std::string(BX_PYTHON3 " " BX_SOURCE_DIR "/testing/winhost/make-host ") +
        (dir_ / "fixture.json").string() + " " + host_.string() +
        " --program " BX_BAXTREL_BINARY " --settings >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path Workspace() const { return host_ / "workspace"; }

  // Settings with the sandbox's [default] profile and the given switches.
  void Settings(const std::string& name, bool metrics, bool uploads, bool metrics_file) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::ofstream(dir_ / (name + ".conf"))
        << R"({"q2VTemplateVersion":"1.0","workspace":")" << Workspace().string()
        << R"(","useInstanceProfile":false,"profileRegion":"eu-west-1","zarqProfile":"default",)"
        << R"("checkUpgrade":false,"metricsReportPermission":)" << b(metrics)
        << R"(,"supportBundleUploadPermission":)" << b(uploads) << R"(,"metricsFile":)"
        << b(metrics_file) << R"(,"disableTermNiceties":true})";
  }

  // Runs the steps in one sandbox; each step installs its settings, runs
  // the program and keeps what the fake recorded during it.
  void RunSteps(const std::string& steps) {
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    std::ofstream(dir_ / "script.sh")
        << "set -u\n"
           "out="
        << out.string() << " dir=" << dir_.string() << " ws=" << Workspace().string()
        << "\n"
           "export SystemRoot="
        << (host_ / "Windows").string()
        << "\n"
           "export LOCALAPPDATA="
        << (host_ / "LocalAppData").string()
        << "\n"
           "export SSL_CERT_FILE=\"$ZARQ_CA_BUNDLE\" ZARQ_NODRA_METADATA_DISABLED=true "
           "ZARQ_REGION=eu-west-1\n"
           "b="
        << (host_ / "bin" / "baxtrel").string()
        << "\n"
           "ctl=\"$FAKEZARQ_CONTROL\"\n"
           "step() { name=$1; shift; cp \"$dir/$name.conf\" "
           "\"$LOCALAPPDATA/.baxtrel-config/baxtrel.conf\";"
           " curl -sf -X DELETE \"$ctl/requests\" >/dev/null; \"$@\" >\"$out/$name.out\" 2>&1;"
           " echo $? >\"$out/$name.status\"; curl -sf \"$ctl/requests\" >\"$out/$name.requests\";"
           " curl -sf \"$ctl/operations\" >\"$out/$name.operations\"; }\n"
        << steps;
    const std::string cmd = std::string(BX_SOURCE_DIR "/testing/sandbox/run --fake ") +
                            BX_BINARY_DIR "/testing/fakezarq/fakezarq -- bash " +
                            (dir_ / "script.sh").string() + " >" + (dir_ / "sandbox.log").string() +
                            " 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(dir_ / "sandbox.log");
  }
  std::string Out(const std::string& step, const std::string& what) const {
    return Slurp(dir_ / "out" / (step + "." + what));
  }
  zarq::base::json::Value Json(const std::string& step, const std::string& what) const {
    auto doc = zarq::base::json::Parse(Out(step, what));
    EXPECT_TRUE(doc.has_value()) << step << "." << what << ": " << Out(step, what);
    return doc.value_or(zarq::base::json::Value());
  }
  // The operations messages that arrived during a step (the fake keeps
  // them across steps).
  std::vector<zarq::base::json::Value> Messages(const std::string& step,
                                                const std::string& before) const {
    std::vector<zarq::base::json::Value> all = Json(step, "operations").items();
    const size_t skip = before.empty() ? 0 : Json(before, "operations").items().size();
    return {all.begin() + static_cast<long>(std::min(skip, all.size())), all.end()};
  }
  static std::vector<Metric> Metrics(const zarq::base::json::Value& message) {
    std::vector<Metric> out;
    auto body = zarq::base::json::Parse(message.Find("body")->text());
    if (!body || !body->Find("metrics")) return out;
    for (const auto& m : body->Find("metrics")->items()) {
      Metric metric{m.Find("metricName")->text(), {}};
      for (const auto& d : m.Find("dimensions")->items())
        metric.dims[d.Find("Name")->text()] = d.Find("Value")->text();
      out.push_back(std::move(metric));
    }
    return out;
  }

  fs::path dir_;
  fs::path host_;
};

TEST_F(TelemetrySandboxTest, MetricsMetricFilesBundlesAndSilence) {
  Settings("sent", true, false, false);
  Settings("files", true, false, true);
  Settings("bundle", true, true, false);
  Settings("off", false, false, false);
  RunSteps(
      "step sent $b analyze-all\n"
      "step files $b analyze-all\n"
      // What a support bundle of the failed application gathers besides the log.
      "app=$(python3 -c 'import json,sys; print([k for k in json.load(open(sys.argv[1])) "
      "if k.startswith(\"service-broken\")][0])' "
      "\"$LOCALAPPDATA/.baxtrel-config/inventory.json\")\n"
      "echo \"$app\" >\"$out/app\"\n"
      "mkdir -p \"$ws/remote/srv1/log\" \"$HOME/baxtrel/log\" \"$ws/$app\"\n"
      "echo remote-log >\"$ws/remote/srv1/log/a.log\"; echo upgrade-log "
      ">\"$HOME/baxtrel/log/upgrade.log\"\n"
      "echo '{\"pipeline\":1}' >\"$ws/$app/pipeline.json\"\n"
      "step bundle $b analyze --application-id \"$app\"\n"
      "cp \"$dir/off.conf\" \"$dir/off2.conf\"\n"
      "step off $b analyze-all\n"
      "step off2 $b analyze --application-id \"$app\"\n"
      // A file that cannot be read fails the bundle while the service holds
      // the other uploads (for a minute, far beyond the client's 5-second
      // attempts): the command cancels them and ends cleanly, before any of
      // them timed out. Debug lines show in the log for this run.
      "mkdir -p \"$ws/remote/srv1/log/nested\"; cp \"$dir/bundle.conf\" \"$dir/abandon.conf\"\n"
      "curl -sf -X POST -d "
      "'{\"service\":\"operations\",\"operation\":\"PutLogData\",\"kind\":\"delay\","
      "\"delay_ms\":60000,\"times\":-1}' \"$ctl/faults\" >/dev/null\n"
      "step abandon $b --debug analyze --application-id \"$app\"\n");

  // Every request the fake saw was signed with its keys.
  for (const char* step : {"sent", "bundle"}) {
    const zarq::base::json::Value requests = Json(step, "requests");
    for (const auto& r : requests.items()) {
      EXPECT_EQ(r.Find("signature")->text(), "valid") << step << " " << r.Find("path")->text();
    }
  }

  // The profile's region serves every request: the regional endpoint,
  // signed for it.
  for (const auto& [step, before] : {std::pair{"sent", ""}, {"bundle", "files"}}) {
    for (const auto& m : Messages(step, before)) {
      EXPECT_EQ(m.Find("signing_name")->text() + " " + m.Find("region")->text() + " " +
                    m.Find("path")->text(),
                "dravonel eu-west-1 /" + m.Find("operation")->text())
          << step;
    }
  }

  // analyze-all: the discovery, each application and the batch report a
  // run metric, all with the batch's request id; the two failures also an
  // error metric.
  ASSERT_EQ(Out("sent", "status"), "0\n") << Out("sent", "out");
  std::map<std::string, Metric> runs;
  std::map<std::string, Metric> errors;
  for (const auto& message : Messages("sent", "")) {
    for (Metric& m : Metrics(message)) {
      if (m.name.find("-run") != std::string::npos) runs[m.name] = m;
      if (m.name.find("-error") != std::string::npos) errors[m.name] = m;
    }
  }
  ASSERT_EQ(runs.size(), 5u);
  ASSERT_TRUE(runs.contains("inventory-run"));
  ASSERT_TRUE(runs.contains("analyze_all-run"));
  const Metric& batch = runs["analyze_all-run"];
  const std::string request_id = batch.dims.at("request_id");
  EXPECT_EQ(request_id.size(), 36u);
  for (const auto& [key, value] :
       std::map<std::string, std::string>{{"cmd", "analyze_all"},
                                          {"status", "Success"},
                                          {"client-id", "baxtrel"},
                                          {"cli_version", "1.34"},
                                          {"num_applications_analyzed", "3"},
                                          {"num_analyze_errors", "1"},
                                          {"num_analyze_internal_errors", "1"},
                                          {"num_cannot_be_containerized", "1"},
                                          {"num_can_be_containerized", "1"}}) {
    EXPECT_EQ(batch.dims.count(key) ? batch.dims.at(key) : "<absent>", value) << key;
  }
  std::multiset<std::string> outcomes;
  for (const auto& [name, m] : runs) {
    EXPECT_EQ(m.dims.at("request_id"), request_id) << name;
    EXPECT_TRUE(m.dims.contains("duration")) << name;
    if (m.dims.at("cmd") != "analyze") continue;
    EXPECT_EQ(name.size(), std::string("analyze-run-").size() + 10) << name;  // the id's digest
    outcomes.insert(m.dims.at("status") + " " +
                    (m.dims.contains("error_sub_type")
                         ? m.dims.at("error_type") + " " + m.dims.at("error_sub_type")
                         : "-"));
  }
  EXPECT_EQ(outcomes,
            (std::multiset<std::string>{"Success -", "Failed user-validation-error AppHasNoPorts",
                                        "Failed internal-error InvalidAppType"}));
  std::set<std::string> error_entries;
  for (const auto& [name, m] : errors) {
    for (const auto& [k, v] : m.dims) error_entries.insert(k + "=" + v);
  }
  EXPECT_EQ(error_entries, (std::set<std::string>{"analyze-error=user-validation-error",
                                                  "analyze-user-validation-error=AppHasNoPorts",
                                                  "analyze-error=internal-error",
                                                  "analyze-internal-error=InvalidAppType"}));

  // metricsFile: the last report is in metrics.json, and nothing was sent.
  EXPECT_EQ(Out("files", "status"), "0\n") << Out("files", "out");
  EXPECT_EQ(Json("files", "requests").items().size(), 0u) << Out("files", "requests");
  const std::string saved = Slurp(Workspace() / "metrics.json");
  EXPECT_NE(saved.find(R"("metricName":"analyze_all-run")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"({"Value":"remote","Name":"type"})"), std::string::npos) << saved;

  // An internal error with uploads permitted: every gathered file arrives
  // once, under names that share the bundle's prefix.
  EXPECT_EQ(Out("bundle", "status"), "1\n") << Out("bundle", "out");
  EXPECT_NE(Out("bundle", "out").find("Successfully uploaded support bundle to Baxtrel support"),
            std::string::npos)
      << Out("bundle", "out");
  std::multiset<std::string> names;
  std::string prefix;
  for (const auto& message : Messages("bundle", "files")) {
    auto body = zarq::base::json::Parse(message.Find("body")->text());
    if (!body || !body->Find("log")) continue;
    const std::string name = body->Find("log")->Find("logName")->text();
    prefix = name.substr(0, name.find('/') + 1);
    auto data = zarq::base::encoding::Base64Decode(body->Find("log")->Find("logData")->text());
    names.insert(name.substr(prefix.size()) +
                 (name.ends_with(".log") && data && name.find("baxtrel") == std::string::npos
                      ? "=" + *data
                      : ""));
  }
  EXPECT_TRUE(prefix.ends_with("-support-bundle/")) << prefix;
  EXPECT_EQ(names,
            (std::multiset<std::string>{"baxtrel.log", "remote/srv1/a.log=remote-log\n",
                                        "pipeline.json", "upgradeupgrade.log=upgrade-log\n"}));

  EXPECT_EQ(Out("abandon", "status"), "1\n") << Out("abandon", "out");
  EXPECT_NE(Out("abandon", "out")
                .find("Failed Uploading logs and supporting artifacts to Baxtrel support\n"),
            std::string::npos)
      << Out("abandon", "out");
  const std::string log = Slurp(Workspace() / "log" / "baxtrel.log");
  EXPECT_NE(log.find("Concurrently uploading"), std::string::npos) << "no debug lines in the log";
  EXPECT_EQ(log.find("TVQ endpoint timed out"), std::string::npos);
  EXPECT_EQ(log.find("Fall back to q2v telemetry endpoint"), std::string::npos);
  const std::string nested = (Workspace() / "remote" / "srv1" / "log" / "nested").string();
  EXPECT_NE(log.find("failed to upload support bundle to Baxtrel support: Failed to send log " +
                     nested + ", read " + nested + ": is a directory"),
            std::string::npos);

  // Metrics and uploads off: not one request reached the fake.
  for (const char* step : {"off", "off2"}) {
    EXPECT_EQ(Json(step, "requests").items().size(), 0u) << step << ": " << Out(step, "requests");
  }
  EXPECT_EQ(Out("off2", "status"), "1\n");
}

}  // namespace
