// extract and extract-all run as the real program against a stand-in
// Windows server, without the cloud (no --output).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/support/winhost.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReadFile;
using Host = e2e::WinHost;

// The application ids of the host's inventory, by their name part.
std::map<std::string, std::string> Inventory(const Host& host) {
  auto r = host.Run({"inventory"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, std::string> ids;
  auto doc = zarq::base::json::Parse(r.out);
  if (!doc) return ids;
  for (const auto& m : doc->members()) ids[m.key.substr(0, m.key.rfind('-'))] = m.key;
  return ids;
}

// (A double quote cannot be part of a site name that the IIS tool lists.)
constexpr char kNamesWithQuotes[] = R"json({"machineGuid": "M",
  "iis": {"sites": [{"name": "Shop A $x it's"}]},
  "services": [{"name": "Svc $(y) 'q'"}, {"name": "Broken"}],
  "extract": {"iis-shop-a-x-it-s": {"files": ["bin/app.dll"]},
              "service-broken": {"stdout": ["copying"], "error": {"ErrorType": "WindowsServiceBinaryNotFound",
                                                                  "ErrorMessage": "gone"}}}})json";

TEST(ExtractE2eTest, EntryPointScriptArgumentsAndRefusals) {
  Host host(kNamesWithQuotes);
  auto ids = Inventory(host);
  const std::string site = ids["iis-shop-a-x-it-s"], svc = ids["service-svc-y-q"],
                    broken = ids["service-broken"];
  ASSERT_FALSE(site.empty() || svc.empty() || broken.empty());
  for (const std::string& id : {site, svc, broken})
    ASSERT_EQ(host.Run({"analyze", "--application-id", id}).status, 0);

  for (const std::string& id : {site, svc}) {
    auto r = host.Run({"extract", "--application-id", id});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Extraction successful for application " + id), std::string::npos)
        << r.out;
  }
  const fs::path art = host.workspace() / site / "Artifacts";
  EXPECT_NE(ReadFile(art / "entrypoint.ps1").find("\n$siteName = 'Shop A $x it''s'\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(host.workspace() / svc / "Artifacts" / "entrypoint.ps1")
                .find("\n$serviceName = 'Svc $(y) ''q'''\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(art / "bin" / "app.dll"), "file bin/app.dll of " + site + "\n");
  EXPECT_TRUE(fs::exists(host.workspace() / site / (site + ".zip")));

  auto calls = host.Calls("extract.ps1");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{
                "-inputScript", (host.workspace() / site / "analysis.json").string(),
                "-workspacePath", host.workspace().string(), "-appId", site, "-appType", "IIS"}));

  // Refused before any script or session: an output other than kvarn, an
  // id that is not one folder name.
  auto local = host.Run({"extract", "--application-id", site, "--output", "local"});
  EXPECT_EQ(local.status, 1);
  EXPECT_NE(local.out.find("Invalid arguments provided"), std::string::npos) << local.out;
  auto escape = host.Run({"extract", "--application-id", "../" + site});
  EXPECT_EQ(escape.status, 1);
  EXPECT_EQ(host.Calls("extract.ps1").size(), 2u);

  // The script's failure record is the command's error; the new folder keeps
  // the entry point.
  auto failed = host.Run({"extract", "--application-id", broken});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("Cannot find executable for Windows Service provided"),
            std::string::npos)
      << failed.out;
  EXPECT_TRUE(fs::exists(host.workspace() / broken / "Artifacts" / "entrypoint.ps1"));
  EXPECT_NE(ReadFile(host.workspace() / "log" / "baxtrel.log").find("copying"), std::string::npos);
}

// Application ids read from files (the inventory, analysis.json and its
// additionalApps, the analyze-all summary) name folders only when they are
// one path element; "../outside" would name the folder beside the
// workspace, where a decoy waits.
TEST(ExtractE2eTest, IdsFromFilesThatAreNotOneFolderNameTouchNothingOutside) {
  Host host(R"json({"machineGuid": "M", "iis": {"sites": []},
    "services": [{"name": "Alpha"}, {"name": "Bravo"}],
    "analysis": {"Alpha": {"containerParameters": {"additionalApps": ["../outside"]}},
                 "Bravo": {"analysisInfo": {"appId": "../outside"}}}})json");
  auto ids = Inventory(host);
  const std::string alpha = ids["service-alpha"], bravo = ids["service-bravo"];
  ASSERT_FALSE(alpha.empty() || bravo.empty());
  for (const std::string& id : {alpha, bravo})
    ASSERT_EQ(host.Run({"analyze", "--application-id", id}).status, 0);
  const std::string refused = "application id \"../outside\" is not a valid folder name";
  const fs::path outside = host.root() / "outside";

  // An additional application that the (edited) inventory lists: without its
  // analysis it would be analyzed into a folder made for it.
  const std::string inventory = ReadFile(host.inventory_file());
  ASSERT_EQ(inventory.front(), '{');
  e2e::WriteFile(host.inventory_file().string(),
                 R"({"../outside": {"serviceName": "Alpha", "applicationType": "Service"},)" +
                     inventory.substr(1));
  auto additional = host.Run({"extract", "--application-id", alpha});
  EXPECT_EQ(additional.status, 1);
  EXPECT_NE(additional.out.find("Additional app id was not found in inventory results. Please "
                                "ensure the additional application id is correct: " +
                                refused),
            std::string::npos)
      << additional.out;
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(host.Calls("analyze.ps1").size(), 2u);

  // The decoy: an analysis whose appId is the id, and artifacts to remove.
  fs::create_directories(outside / "Artifacts");
  e2e::WriteFile((outside / "Artifacts" / "keep.txt").string(), "keep");
  const std::string decoy = ReadFile(host.workspace() / bravo / "analysis.json");
  e2e::WriteFile((outside / "analysis.json").string(), decoy);

  // analysis.json naming another folder than its own.
  auto own = host.Run({"extract", "--application-id", bravo});
  EXPECT_EQ(own.status, 1);
  EXPECT_NE(own.out.find("does not match the application id"), std::string::npos) << own.out;

  // An analyze-all summary holding the id: that application fails as a
  // user error, the batch goes on.
  e2e::WriteFile((host.workspace() / "analyze-all-summary.json").string(),
                 R"({"q2VTemplateVersion": "1.0", "status": "success", "os": "windows",
                     "applications": [{"application_id": "../outside", "status": "success"}]})");
  auto batch = host.Run({"extract-all"}, {{"ENABLE_EXTRACT_ALL", "true"}});
  ASSERT_EQ(batch.status, 0) << batch.out << batch.err;
  EXPECT_NE(batch.out.find(refused), std::string::npos) << batch.out;
  auto summary = zarq::base::json::Parse(ReadFile(host.workspace() / "extract-all-summary.json"));
  ASSERT_TRUE(summary);
  const auto& entry = summary->Find("applications")->items().at(0);
  EXPECT_EQ(e2e::Member(entry, "extract_status"), "failure");
  EXPECT_EQ(e2e::Member(entry, "error_type"), "user-validation-error");
  EXPECT_EQ(e2e::Member(entry, "error"),
            "Invalid arguments provided. Please provide valid arguments: " + refused);

  EXPECT_EQ(ReadFile(outside / "Artifacts" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(outside / "Artifacts" / "entrypoint.ps1"));
  EXPECT_EQ(ReadFile(outside / "analysis.json"), decoy);
  EXPECT_TRUE(host.Calls("extract.ps1").empty());
}

TEST(ExtractAllE2eTest, OneFailureInTheMiddleIsRecordedAndTheBatchGoesOn) {
  Host host(R"json({"machineGuid": "M", "iis": {"sites": []},
    "services": [{"name": "Alpha"}, {"name": "Broken"}, {"name": "NoPorts"}, {"name": "Zulu"}],
    "analysis": {"NoPorts": {"error": {"ErrorType": "AppHasNoPorts", "ErrorMessage": ""}}},
    "extract": {"service-broken": {"error": {"ErrorType": "WindowsServiceBinaryNotFound", "ErrorMessage": ""}}}})json");
  const std::map<std::string, std::optional<std::string>> on = {{"ENABLE_EXTRACT_ALL", "true"}};

  // Without the analyze-all summary the run fails and says so in its own.
  auto none = host.Run({"extract-all"}, on);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("analyze-all-summary.json does not exist"), std::string::npos)
      << none.out;
  auto failed = zarq::base::json::Parse(ReadFile(host.workspace() / "extract-all-summary.json"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Find("status")->text(), "failure");
  EXPECT_TRUE(failed->Find("applications")->is_null());
  EXPECT_EQ(failed->Find("run_request-id")->text().size(), 36u);

  ASSERT_EQ(host.Run({"analyze-all"}).status, 0);
  auto r = host.Run({"extract-all"}, on);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Attempted extraction for 4 app(s). 2 app(s) succeeded. 1 app(s) failed. 1 "
                       "app(s) skipped\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Cannot find executable for Windows Service provided"), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Extract-all finished successfully\n")) << r.out;

  const std::string text = ReadFile(host.workspace() / "extract-all-summary.json");
  auto doc = zarq::base::json::Parse(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ(doc->Find("status")->text(), "success");
  std::map<std::string, std::string> outcome;
  for (const auto& app : doc->Find("applications")->items()) {
    const std::string id = app.Find("application_id")->text();
    outcome[id.substr(0, id.rfind('-'))] =
        app.Find("extract_status")->text() + "/" + app.Find("error_type")->text();
  }
  EXPECT_EQ(outcome, (std::map<std::string, std::string>{
                         {"service-alpha", "success/"},
                         {"service-broken", "failure/user-validation-error"},
                         {"service-noports", "skipped/user-validation-error"},
                         {"service-zulu", "success/"}}));
  // Every application that was taken up was extracted, in summary order.
  EXPECT_EQ(host.Calls("extract.ps1").size(), 3u);

  // The run's metrics count the batch (metrics.json holds the last report,
  // the run's own) and name the hidden switch.
  host.WriteSettings(R"("metricsReportPermission":true,"metricsFile":true)");
  ASSERT_EQ(host.Run({"extract-all", "--separate-files"}, on).status, 0);
  const std::string metrics = ReadFile(host.workspace() / "metrics.json");
  for (const char* part :
       {R"({"Value":"4","Name":"num_total_applications"})",
        R"({"Value":"2","Name":"num_extract_succeeded"})",
        R"({"Value":"1","Name":"num_extract_failed"})",
        R"({"Value":"0","Name":"num_extract_internal_errors"})",
        R"({"Value":"1","Name":"num_extract_application_skipped"})", "-separate-files"}) {
    EXPECT_NE(metrics.find(part), std::string::npos) << part << "\n" << metrics;
  }
}

TEST(ExtractAllE2eTest, EachFailureIsShownUnderItsOwnApplicationsStep) {
  // The first failure is internal: with support uploads permitted a bundle
  // upload follows (it fails here: the profile has no keys). The
  // second application's failure is shown under its own step, not under the
  // upload's.
  Host host(R"json({"machineGuid": "M", "iis": {"sites": []},
    "services": [{"name": "Alpha"}, {"name": "Beta"}],
    "extract": {"service-alpha": {"error": {"ErrorType": "PSUnknownException", "ErrorMessage": ""}},
                "service-beta": {"error": {"ErrorType": "WindowsServiceBinaryNotFound", "ErrorMessage": ""}}}})json");
  auto ids = Inventory(host);
  const std::string alpha = ids["service-alpha"], beta = ids["service-beta"];
  ASSERT_FALSE(alpha.empty() || beta.empty());
  ASSERT_EQ(host.Run({"analyze-all"}).status, 0);
  host.WriteSettings(R"("supportBundleUploadPermission":true)");
  auto r = host.Run({"extract-all"}, {{"ENABLE_EXTRACT_ALL", "true"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string upload = "Failed Uploading logs and supporting artifacts to Baxtrel support\n";
  EXPECT_EQ(e2e::Count(r.out, upload), 1u) << r.out;
  const size_t first = r.out.find("Failed Extracting artifacts for application " + alpha + "\n");
  const size_t bundle = r.out.find(upload);
  const size_t second = r.out.find("Failed Extracting artifacts for application " + beta + "\n");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, bundle);
  EXPECT_LT(bundle, second);
  EXPECT_NE(r.out.find("Cannot find executable for Windows Service provided", second),
            std::string::npos)
      << r.out;
}

}  // namespace
