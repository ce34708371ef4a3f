// Metric collection and reporting over the process-wide records, with real
// files in a temporary workspace.
#include "baxtrel/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "baxtrel/analyze/analyze.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/osutil/osutil.h"
#include "baxtrel/utils/states/states.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testlog/testlog.h"

namespace baxtrel::metrics {
namespace {

// Stands in for the running program's path lookup. The tests give it a path under the temporary
// folder, and no file has to exist there.
class FixedExe final : public osutil::OsHelper {
 public:
  explicit FixedExe(std::string p) : path(std::move(p)) {}
  // Succeeds on each call with a copy of the path, so the error branch of the lookup is not
  // reached through this helper.
  std::expected<std::string, zarq::base::Error> Executable() override { return path; }
  std::string path;
};

// Pins the host facts, so the run map's host_os and host_osversion can be compared with literals
// on whatever machine runs the tests.
class FixedHost final : public osutil::OsUtil {
 public:
  std::expected<types::MetricHostInfo, zarq::base::Error> GetMetricHostInfo() override {
    return types::MetricHostInfo{"Windows Server 2019 Datacenter", "10.0"};
  }
};

// Replaces the network sender. Metric sends are kept for inspection; the other two calls succeed
// and leave no trace, so the size of sent counts metric sends alone.
class RecordingSender final : public sendLogsAndMetrics {
 public:
  zarq::base::Error SendLogData(const zarq::Context&, const std::string&, const std::string&,
                                const std::string&, const std::string&) override {
    return nullptr;
  }
  zarq::base::Error SendMetricData(const zarq::Context&, std::shared_ptr<const std::string> body,
                                   const std::string& profile) override {
    // Joins profile and body with a space, so one string shows both which profile was used and
    // what was sent. The body is copied, so the entry stays valid after the caller drops its
    // pointer.
    sent.push_back(profile + " " + *body);
    return nullptr;
  }
  zarq::base::Error SendPregeneratedMetrics(const zarq::Context&, const std::string&,
                                            const std::string&) override {
    return nullptr;
  }
  std::vector<std::string> sent;
};

// Fixture that builds a handler over real files and the process-wide states. Configuration goes
// through Settings, command-line options through Make, and the input of one collection or report
// through Run.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The states outlive a single test, so they are cleared before this test's configuration is
    // installed as well as in TearDown.
    states::ResetForTesting();
    std::filesystem::create_directories(dir_.path() + "/bin");
    // A sibling of bin, where the fixed executable path points. The inventory test puts the build
    // manifest here and expects its hash in the run map.
    std::filesystem::create_directories(dir_.path() + "/resources");
    std::filesystem::create_directories(dir_.path() + "/ws");
    conf_ = std::make_shared<types::InitConfTempl>();
    conf_->MetricsPerm = true;
    conf_->Ws = dir_.path() + "/ws";
    conf_->ZARQProfile = "p";
    states::SetCurrentInitConf(conf_);
    sender_ = std::make_shared<RecordingSender>();
    Make({});
  }
  // Runs even when an assertion ended the test early, so neither the states nor METRICS_LOG, which
  // belongs to the whole process, reaches the next test.
  void TearDown() override {
    states::ResetForTesting();
    unsetenv("METRICS_LOG");
  }
  // Replaces the handler with one that sees the given options. Sender and configuration are kept,
  // so sends recorded earlier still count after a second call.
  void Make(const RunOptions& opts) {
    Sources s;
    s.options = [opts] { return opts; };
    // Fixed extract_all totals: 7 applications, 4 succeeded, 2 failed, 1 internal error, 0
    // skipped. The extract_all expectations below repeat these numbers.
    s.extract_all_counters = [] { return ExtractAllCounters{7, 4, 2, 1, 0}; };
    handler_ = std::make_unique<metricsHandler>(
        osutil::NewOsFs(), std::make_shared<metricsImpl>(std::make_shared<FixedHost>()), sender_,
        std::make_shared<FixedExe>(dir_.path() + "/bin/baxtrel"), s);
  }
  // Edits a copy and installs it, leaving the object that was current before untouched. Since
  // conf_ moves to the copy, edits add up within a test: a later call keeps what earlier ones set.
  void Settings(const std::function<void(types::InitConfTempl&)>& edit) {
    auto c = std::make_shared<types::InitConfTempl>(*conf_);
    edit(*c);
    conf_ = c;
    states::SetCurrentInitConf(c);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_.path() + "/ws/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Builds the input only; no command is executed. A null err stands for a successful run, and an
  // empty app gives metric names without an id suffix.
  types::MetricInput Run(std::string cmd, zarq::base::Error err = nullptr, std::string app = "") {
    types::MetricInput in;
    in.Cmd = std::move(cmd);
    // The error goes through Explain of a new run context with its own latch, so no interruption
    // from another test can colour the result.
    in.Err = interrupt::RunContext(std::make_shared<interrupt::Latch>()).Explain(err);
    in.AppId = std::move(app);
    in.StartTime = std::chrono::system_clock::now();
    return in;
  }

  tempdir::TempDir dir_;
  std::shared_ptr<types::InitConfTempl> conf_;
  std::shared_ptr<RecordingSender> sender_;
  std::unique_ptr<metricsHandler> handler_;
};

TEST_F(MetricsTest, InventoryRunMap) {
  // The blanks around the hash are deliberate: the expected build_hash is the bare abc123, so the
  // reader has to trim both ends.
  std::ofstream(dir_.path() + "/resources/build.manifest.sha256") << "  abc123\n";
  std::map<std::string, types::InventoryInfo> inv;
  for (auto [id, type] :
       {std::pair{"a", "IIS"}, {"b", "IIS"}, {"c", "IIS"}, {"d", "Service"}, {"e", "Service"}}) {
    inv[id].AppType = type;
  }
  states::LoadedInventory() = inv;
  auto in = Run("inventory");
  auto maps = handler_->CollectMetrics(in);
  ASSERT_EQ(maps.size(), 1u);  // no error, no feature
  MetricMap& run = maps[0];
  EXPECT_TRUE(run.contains("duration"));
  // The duration depends on the clock, so its presence is checked first and the key is then
  // removed to allow an exact comparison of the rest.
  run.erase("duration");
  // Comparing the whole map also proves absence: with no message and no request id in the input,
  // neither key may appear. Counts are decimal strings, here 3 IIS plus 2 Service entries making 5
  // applications.
  EXPECT_EQ(run, (MetricMap{{"build_hash", "abc123"},
                            {"cli_version", "1.34"},
                            {"client-id", "baxtrel"},
                            {"cmd", "inventory"},
                            {"host_os", "Windows Server 2019 Datacenter"},
                            {"host_osversion", "10.0"},
                            {"metricName", "inventory-run"},
                            {"num_inventoried_apps", "5"},
                            {"num_inventoried_iis_sites", "3"},
                            {"num_inventoried_services", "2"},
                            {"serviceName", "baxtrel"},
                            {"status", "Success"}}));

  // With only services, no IIS count at all; --override-config is a feature.
  inv.erase("a"), inv.erase("b"), inv.erase("c");
  states::LoadedInventory() = inv;
  Make({.override_config = "x.json"});
  maps = handler_->CollectMetrics(in);
  ASSERT_EQ(maps.size(), 2u);
  // The key has to be missing, not "0". contains is used because operator[] would insert the key
  // it is asked about.
  EXPECT_FALSE(maps[0].contains("num_inventoried_iis_sites"));
  EXPECT_EQ(maps[1]["inventory-override-config"], "enabled");
}

// Each failure must show up twice: as error keys inside the run map, and as a separate error map
// that follows it.
TEST_F(MetricsTest, ErrorsInTheRunAndErrorMaps) {
  // The cases cover a plain error, reported as UnnamedError with its text; a named error, which
  // carries no error_message; and a named error with a sub-error, where error_sub_type2 and the
  // message come from the inner error while type and sub type come from the outer one.
  const struct {
    zarq::base::Error err;
    MetricMap run_part;  // error keys of the run map
    MetricMap error_map;
  } cases[] = {
      {zarq::base::NewError("disk gone"),
       {{"error_type", "internal-error"},
        {"error_sub_type", "UnnamedError"},
        {"error_message", "disk gone"}},
       {{"extract-error", "internal-error"}, {"extract-internal-error", "UnnamedError"}}},
      {errors::AppIdDoesNotExist(),
       {{"error_type", "user-validation-error"}, {"error_sub_type", "AppIdDoesNotExist"}},
       {{"extract-error", "user-validation-error"},
        {"extract-user-validation-error", "AppIdDoesNotExist"}}},
      {errors::PanicError()->SetSubError(errors::ReadFileError(zarq::base::NewError("cut"))),
       {{"error_type", "internal-error"},
        {"error_sub_type", "PanicError"},
        {"error_sub_type2", "ReadFileError"},
        {"error_message", errors::ReadFileError(zarq::base::NewError("cut"))->Error()}},
       {{"extract-error", "internal-error"}, {"extract-internal-error", "PanicError"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err->Error());
    auto in = Run("extract", c.err, "app-abc");
    auto maps = handler_->CollectMetrics(in);
    ASSERT_GE(maps.size(), 2u);
    // Collecting rewrites the caller's input: the application id is replaced by its digest, and
    // the metric names below are built from that.
    EXPECT_EQ(in.AppId, hashId("app-abc").value());
    EXPECT_EQ(maps[0]["status"], "Failed");
    EXPECT_EQ(maps[0]["metricName"], "extract-run-" + in.AppId);
    MetricMap part;
    for (const char* k : {"error_type", "error_sub_type", "error_sub_type2", "error_message"}) {
      // Copies just the keys that exist, so the comparison with run_part also fails when an
      // unexpected one turns up, such as error_sub_type2 for a plain error.
      if (maps[0].contains(k)) part[k] = maps[0][k];
    }
    EXPECT_EQ(part, c.run_part);
    MetricMap want = c.error_map;
    want["serviceName"] = "baxtrel";
    want["metricName"] = "extract-error-" + in.AppId;
    EXPECT_EQ(maps[1], want);
  }
}

TEST_F(MetricsTest, CountersFeaturesAndDigest) {
  // Pins the digest itself, ten characters for this input. A change to the hashing would rename
  // the metrics of every application.
  EXPECT_EQ(hashId("abc").value(), "ungWv48Bz-");
  analyze::Counters() = {
      .analyzed = 10, .failed = 2, .internal_errors = 1, .cannot_containerize = 3};
  auto in = Run("analyze_all");
  auto maps = handler_->CollectMetrics(in);
  // 10 analyzed less 2 failed less 3 that cannot be containerized leaves 5. The internal error is
  // reported separately and not subtracted again.
  EXPECT_EQ(maps[0]["num_can_be_containerized"], "5");
  EXPECT_EQ(maps[0]["num_analyze_internal_errors"], "1");
  // This test writes no manifest, so the explanatory text takes the place of the hash and
  // collection still goes on.
  EXPECT_EQ(maps[0]["build_hash"], "couldn't find build.manifest.sha256");
  // The counters are process-wide, so they are put back to zero by hand once checked.
  analyze::Counters() = {};

  in = Run("extract_all");
  EXPECT_EQ(handler_->CollectMetrics(in)[0]["num_extract_failed"], "2");

  Settings([](types::InitConfTempl& c) { c.SseKmsUrx = "urx:kms"; });
  // The output name is matched with its case: kvarn yields the feature key, Kvarn does not, while
  // the other two features stay in both rounds.
  for (auto [output, want] : {std::pair{"kvarn", true}, {"Kvarn", false}}) {
    Make({.output = output, .separate_files = true});
    in = Run("extract", nullptr, "x");
    auto m = handler_->CollectMetrics(in);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].contains("extract-output-kvarn"), want) << output;
    EXPECT_TRUE(m[1].contains("extract-separate-files"));
    EXPECT_TRUE(m[1].contains("extract-sse-kms"));
  }

  Settings([](types::InitConfTempl& c) { c.UseInstanceProfile = true, c.DCT = true; });
  in = Run("init");
  auto init = handler_->CollectMetrics(in);
  ASSERT_EQ(init.size(), 2u);
  // The KMS setting and the separate_files option are still in force from the steps above, yet add
  // nothing: the features reported depend on the command.
  EXPECT_EQ(init[1].size(), 5u);  // the two fixed keys, instance profile, no uploads, content trust

  // Not permitted: nothing, though the id became its digest.
  Settings([](types::InitConfTempl& c) { c.MetricsPerm = false; });
  in = Run("analyze", nullptr, "abc");
  EXPECT_TRUE(handler_->CollectMetrics(in).empty());
  EXPECT_EQ(in.AppId, "ungWv48Bz-");
}

// Turns on many settings, options and counters at once, then checks per command that exactly its
// own keys appear, so a key leaking from one command into another fails.
TEST_F(MetricsTest, KeysOfEachMetricKindPerCommand) {
  std::map<std::string, types::InventoryInfo> inv;
  for (auto [id, type] : {std::pair{"a", "IIS"}, {"b", "IIS"}, {"c", "Service"}})
    inv[id].AppType = type;
  states::LoadedInventory() = inv;
  analyze::Counters() = {
      .analyzed = 4, .failed = 1, .internal_errors = 1, .cannot_containerize = 1};
  Settings([](types::InitConfTempl& c) {
    c.UseInstanceProfile = true, c.DCT = true, c.UploadPerm = false, c.SseKmsUrx = "urx:kms";
  });
  // One discovered web app and Windows authentication are what the analyze case expects to see as
  // webapps-detected and gmsa-detected.
  types::AnalysisInfo analysis;
  analysis.DiscoveredWebApps.resize(1);
  analysis.SiteUsesWindowsAuth = true;
  states::CurrentAppUnit().AnalysisInfo = analysis;
  Make({.override_config = "o.json", .output = "kvarn", .separate_files = true});

  // Run-map keys every command reports (with a message and a request id).
  const std::set<std::string> common = {"build_hash",
                                        "cli_version",
                                        "client-id",
                                        "cmd",
                                        "duration",
                                        "host_os",
                                        "host_osversion",
                                        "message",
                                        "metricName",
                                        "num_inventoried_iis_sites",
                                        "num_inventoried_services",
                                        "request_id",
                                        "serviceName",
                                        "status"};
  // run_extra is checked by key and value, the common keys by presence alone, and feature lists
  // keys whose value must be "enabled".
  const struct {
    std::string cmd;
    std::string app;
    MetricMap run_extra;            // keys beyond the common ones
    std::set<std::string> feature;  // feature keys beyond serviceName and metricName
  } cases[] = {
      {"init",
       "",
       {},
       {"init-override-config", "init-use-instance-profile", "init-dont-upload-logs",
        "init-docker-content-trust"}},
      {"inventory", "", {{"num_inventoried_apps", "3"}}, {"inventory-override-config"}},
      {"analyze",
       "a",
       {},
       {"analyze-override-config", "analyze-webapps-detected", "analyze-gmsa-detected"}},
      {"analyze_all",
       "",
       {{"num_applications_analyzed", "4"},
        {"num_analyze_errors", "1"},
        {"num_analyze_internal_errors", "1"},
        {"num_cannot_be_containerized", "1"},
        {"num_can_be_containerized", "2"}},
       {"analyze_all-override-config"}},
      {"extract",
       "a",
       {},
       {"extract-override-config", "extract-separate-files", "extract-output-kvarn",
        "extract-sse-kms"}},
      {"extract_all",
       "",
       {{"num_total_applications", "7"},
        {"num_extract_succeeded", "4"},
        {"num_extract_failed", "2"},
        {"num_extract_internal_errors", "1"},
        {"num_extract_application_skipped", "0"}},
       {"extract_all-override-config", "extract_all-separate-files", "extract_all-output-kvarn",
        "extract_all-sse-kms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto in = Run(c.cmd, nullptr, c.app);
    in.Message = "note";
    in.RequestId = "rid";
    auto maps = handler_->CollectMetrics(in);
    ASSERT_EQ(maps.size(), 2u);  // a success: the run and the feature metric
    // With an id the names end in its digest, as in analyze-run- followed by the digest of "a";
    // without one the name stops at init-run.
    const std::string suffix = c.app.empty() ? "" : "-" + hashId(c.app).value();
    std::set<std::string> run_keys;
    // Keys are gathered before the value checks below, whose operator[] would insert a missing key
    // and hide its absence.
    for (const auto& [k, v] : maps[0]) run_keys.insert(k);
    std::set<std::string> want = common;
    for (const auto& [k, v] : c.run_extra) {
      want.insert(k);
      EXPECT_EQ(maps[0][k], v) << k;
    }
    EXPECT_EQ(run_keys, want);
    EXPECT_EQ(maps[0]["metricName"], c.cmd + "-run" + suffix);
    EXPECT_EQ(maps[0]["cmd"], c.cmd);
    EXPECT_EQ(maps[0]["request_id"], "rid");
    EXPECT_EQ(maps[0]["message"], "note");
    std::set<std::string> feature_keys;
    for (const auto& [k, v] : maps[1]) {
      if (k == "serviceName" || k == "metricName") continue;
      feature_keys.insert(k);
      EXPECT_EQ(v, "enabled") << k;
    }
    EXPECT_EQ(feature_keys, c.feature);
    EXPECT_EQ(maps[1]["metricName"], c.cmd + "-feature" + suffix);
  }
  analyze::Counters() = {};
}

// Follows one input through the sending mode, a cancelled context, the file mode and a missing
// profile, using the sender's count to tell which reports went out.
TEST_F(MetricsTest, ReportSendsOrWritesTheFiles) {
  testlog::ScopedCapture log;
  auto in = Run("inventory");
  handler_->ReportMetrics(zarq::Background(), in);
  ASSERT_EQ(sender_->sent.size(), 1u);
  // rfind from position 0 is a prefix test: the profile p comes first, then a body opening with
  // requestMetadata.
  EXPECT_EQ(sender_->sent[0].rfind("p {\"requestMetadata\"", 0), 0u);

  // A stopped run sends nothing.
  auto [stopped, stop] = zarq::WithCancel(zarq::Background());
  // Cancels before the report starts, so the count must stay at 1 and an INFO line gives the
  // reason.
  stop();
  handler_->ReportMetrics(stopped, in);
  EXPECT_EQ(sender_->sent.size(), 1u);
  EXPECT_TRUE(log->Has("INFO", "Metrics inventory not sent: the run was stopped"));

  // Only the lowercase "true" is expected to switch the log on. This report is still sent, raising
  // the count to 2.
  setenv("METRICS_LOG", "TRUE", 1);
  handler_->ReportMetrics(zarq::Background(), in);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/ws/metrics.log"));
  setenv("METRICS_LOG", "true", 1);
  Settings([](types::InitConfTempl& c) { c.MetricsFile = true; });
  for (int i = 0; i < 3; ++i) handler_->ReportMetrics(zarq::Background(), in);
  const std::string lines = Read("metrics.log");
  // metrics.log grows by one line per report, while metrics.json holds just the latest one.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  const std::string file = Read("metrics.json");
  // Starting at size - 2 skips the final newline and finds the one before the last line. For
  // "a\nb\n" the search starts at 2, finds 1, and the substring from 2 is "b\n".
  EXPECT_EQ(lines.substr(lines.rfind('\n', lines.size() - 2) + 1), file + "\n");  // the last report
  EXPECT_NE(file.find(R"({"Value":"remote","Name":"type"})"), std::string::npos);
  EXPECT_EQ(sender_->sent.size(), 2u);  // the file mode sends nothing

  // No profile and no instance profile: one error line, nothing written.
  std::filesystem::remove(dir_.path() + "/ws/metrics.json");
  // File mode and METRICS_LOG remain on from above, so the missing profile alone must keep
  // metrics.json from reappearing after its removal.
  Settings([](types::InitConfTempl& c) { c.ZARQProfile = ""; });
  handler_->ReportMetrics(zarq::Background(), in);
  EXPECT_TRUE(log->Has("ERROR", "Failed to send metrics inventory due to no profile set yet"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/ws/metrics.json"));
}

}  // namespace
}  // namespace baxtrel::metrics
