// inventory, analyze and analyze-all run as the real program against a
// stand-in Windows server laid out by testing/winhost/make-host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/support/winhost.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/base/strings/strings.h"

namespace {

namespace fs = std::filesystem;

using e2e::ReadFile;
using Host = e2e::WinHost;

// Both apps belong to the one site, and an inventory of this server has one entry for the site and
// one for the service.
constexpr char kOneSite[] = R"json({"machineGuid": "M",
  "iis": {"sites": [{"name": "Default Web Site", "apps": ["/", "/shop"]}]},
  "services": [{"name": "Spooler"}]})json";

// The three runs share one host and depend on their order: the first fills the inventory file, the
// second must add to it without dropping anything, and the third must be refused.
TEST(InventoryE2eTest, IdsTypesAndTheMergedFile) {
  Host host(kOneSite);
  auto r = host.Run({"inventory"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto doc = zarq::base::json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_NE(doc->Find("iis-default-web-site-61767551"), nullptr) << r.out;
  // One site plus one service makes 2. The app "/shop" gets no entry of its own.
  EXPECT_EQ(doc->members().size(), 2u);

  auto services = host.Run({"inventory", "--type", "service"});
  ASSERT_EQ(services.status, 0);
  EXPECT_EQ(services.out.find("iis-"), std::string::npos);
  // The run just before printed services only, so an IIS entry in the file can only come from the
  // first run.
  auto file = zarq::base::json::Parse(ReadFile(host.inventory_file()));
  EXPECT_NE(file->Find("iis-default-web-site-61767551"), nullptr) << "earlier IIS entries stay";

  // The type is matched by case: "iis" is accepted in the salted test below, "IIS" is not.
  auto upper = host.Run({"inventory", "--type", "IIS"});
  EXPECT_EQ(upper.status, 1);
  // rfind with position 0 can match only at the start, so this checks a prefix without searching
  // the rest. The error and the help text go to stdout, and the "Error: " line alone to stderr.
  EXPECT_EQ(upper.out.rfind(
                "Invalid arguments provided. Please provide valid arguments\nDescription\n", 0),
            0u)
      << upper.out;
  EXPECT_EQ(upper.err, "Error: Invalid arguments provided. Please provide valid arguments\n");
}

// The same machine and site name as in the unsalted test, but the salt changes the end of the id
// from 8 digits to 12 hex digits. The quotes in the searched text pin the whole id, so a longer
// one would not match.
TEST(InventoryE2eTest, SaltedIds) {
  Host host(R"json({"machineGuid": "M", "longIdSalt": "S",
    "iis": {"sites": [{"name": "Default Web Site"}]}})json");
  auto r = host.Run({"inventory", "--type", "iis"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"iis-default-web-site-46e8154cee27\""), std::string::npos) << r.out;
}

// The fixture has no "iis" key at all, which is different from an empty site list. A full
// inventory then fails as a whole, although a service is there to be found, while asking for
// services alone still works.
TEST(InventoryE2eTest, ServerWithoutTheIisTool) {
  Host host(R"json({"machineGuid": "M", "services": [{"name": "Spooler"}]})json");
  auto r = host.Run({"inventory"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find(
          "Error running inventory. Either IIS is not installed, or IIS Management Scripts and "
          "Tools are not enabled"),
      std::string::npos)
      << r.out;
  auto services = host.Run({"inventory", "--type", "service"});
  EXPECT_EQ(services.status, 0) << services.out;
  EXPECT_NE(services.out.find("service-spooler-"), std::string::npos);
}

// Blanks, a dollar sign and an apostrophe in the program's path each break a script call that is
// quoted carelessly. The recorded call shows that the script was found and what it received.
TEST(InventoryE2eTest, ProgramFolderWithBlanksQuotesAndDollars) {
  Host host(kOneSite, "Program Files $x it's");
  auto r = host.Run({"inventory", "--type", "service", "--nofilter"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("service-spooler-"), std::string::npos);
  auto calls = host.Calls("listServices.ps1");
  ASSERT_EQ(calls.size(), 1u);
  // --nofilter arrives as two separate arguments, and "$true" is still literal text: nothing on
  // the way expanded it as a variable.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-listAll", "$true"}));
}

TEST(AnalyzeE2eTest, AnalyzesOneApplicationWithTheScriptsArguments) {
  Host host(kOneSite);
  // analyze looks the id up in the inventory file, so an inventory has to come first.
  ASSERT_EQ(host.Run({"inventory"}).status, 0);
  const std::string id = "iis-default-web-site-61767551";
  auto r = host.Run({"analyze", "--application-id", id});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Analysis successful for application " + id), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Next Steps:\n1. View the application analysis file at "),
            std::string::npos);
  // The next steps end the output with exactly one line feed.
  const std::string last = "baxtrel containerize --application-id " + id + "\n";
  EXPECT_TRUE(r.out.ends_with(last)) << r.out;
  EXPECT_TRUE(fs::exists(host.workspace() / id / "analysis.json"));

  auto calls = host.Calls("powershell.exe");
  std::vector<std::string> analyze;
  for (const auto& c : calls) {
    // The size check keeps c[2] in range for short calls. The last matching call wins; if none
    // matches, the vector stays empty and the comparison below fails.
    if (c.size() > 4 && c[2] == "-file") analyze = c;
  }
  // lexically_normal folds "bin/.." away in the text alone, so the expected path is
  // root/resources/windows/cli/analyze.ps1, with no ".." left in it.
  const std::string script =
      (host.root() / "bin" / ".." / "resources" / "windows" / "cli" / "analyze.ps1").string();
  EXPECT_EQ(
      analyze,
      (std::vector<std::string>{
          "-ExecutionPolicy", "Bypass", "-file", fs::path(script).lexically_normal().string(),
          "-schemaVersion", "1.0", "-appName", "Default Web Site", "-appId", id, "-workspacePath",
          host.workspace().string(), "-appType", "IIS", "-disableTermNiceties", "true"}));
  // The script's output lines are in the log.
  EXPECT_NE(ReadFile(host.workspace() / "log" / "baxtrel.log").find("Analysis written"),
            std::string::npos);
}

TEST(AnalyzeE2eTest, UnknownIdsAndMissingInventory) {
  Host host(kOneSite);
  auto none = host.Run({"analyze", "--application-id", "iis-x-1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("Please run inventory first"), std::string::npos) << none.out;
  // This run is what separates the two errors: the same unknown id is first answered with "run
  // inventory first" and afterwards with "wasn't found".
  ASSERT_EQ(host.Run({"inventory"}).status, 0);
  auto unknown = host.Run({"analyze", "--application-id", "iis-x-1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("wasn't found in the inventory results"), std::string::npos);
  // Refused as a folder name before the inventory is asked.
  auto escape = host.Run({"analyze", "--application-id", "../../etc"});
  EXPECT_EQ(escape.status, 1);
  EXPECT_NE(escape.out.find("Invalid arguments provided. Please provide valid arguments: "
                            "application id \"../../etc\" is not a valid folder name"),
            std::string::npos)
      << escape.out;
  EXPECT_FALSE(fs::exists(host.root() / "etc"));
  // Covers all three analyze runs on this host: none of them got as far as the script.
  EXPECT_TRUE(host.Calls("analyze.ps1").empty());
}

// One application for each outcome. "Good" has no entry under "analysis" and succeeds, and the
// other two get the error given there. The empty site list matters: without the "iis" key
// discovery itself would fail, as in the failed discovery test below.
constexpr char kThreeApps[] = R"json({"machineGuid": "M", "iis": {"sites": []},
  "services": [{"name": "Good"}, {"name": "NoPorts"}, {"name": "Broken"}],
  "analysis": {
    "NoPorts": {"stdout": ["no listening ports"], "error": {"ErrorType": "AppHasNoPorts", "ErrorMessage": ""}},
    "Broken": {"error": {"ErrorType": "InvalidAppType", "ErrorMessage": "boom"}}}})json";

TEST(AnalyzeAllE2eTest, CountsTotalsAndWritesTheSummary) {
  Host host(kThreeApps);
  auto r = host.Run({"analyze-all"});
  // One failed application does not fail the batch: the command still exits with 0.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find(
          "3 app(s) analyzed. 1 app(s) can be containerized. 1 app(s) cannot be containerized. "
          "1 app(s) failed\n"),
      std::string::npos)
      << r.out;
  // The raw text is compared first because the parsed document would not show the layout: one
  // blank of indentation, and the version and status ahead of the rest.
  const std::string text = ReadFile(host.workspace() / "analyze-all-summary.json");
  EXPECT_EQ(text.rfind("{\n \"q2VTemplateVersion\": \"1.0\",\n \"status\": \"success\",", 0), 0u)
      << text;
  auto doc = zarq::base::json::Parse(text);
  ASSERT_TRUE(doc);
  std::map<std::string, std::pair<std::string, std::string>> by_name;
  for (const auto& app : doc->Find("applications")->items()) {
    const std::string id = app.Find("application_id")->text();
    // Cuts the id at its last hyphen, so the test does not depend on the generated ending:
    // "service-good-" plus an ending becomes "service-good".
    by_name[id.substr(0, id.rfind('-'))] = {app.Find("status")->text(),
                                            app.Find("error_type")->text()};
  }
  // Indexing a name that is missing gives a pair of empty strings, which matches none of the
  // expected statuses, so a lost application fails here too.
  EXPECT_EQ(by_name["service-good"], (std::pair<std::string, std::string>{"success", ""}));
  EXPECT_EQ(by_name["service-noports"],
            (std::pair<std::string, std::string>{"cannot-containerize", "user-validation-error"}));
  EXPECT_EQ(by_name["service-broken"],
            (std::pair<std::string, std::string>{"failure", "internal-error"}));
  const std::string id = doc->Find("run_request-id")->text();
  EXPECT_EQ(id.size(), 36u);
  // A random (version 4) UUID has 32 hex digits and 4 hyphens, 36 characters. Its version digit
  // opens the third group: 8 + 1 + 4 + 1 puts it at index 14.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
}

TEST(AnalyzeAllE2eTest, FailingRandomSourceEndsTheRunBeforeAnyWork) {
  // OpenSSL set up with a random generator it cannot load: the real source
  // fails, and no run request id may be made from predictable bytes.
  Host host(kThreeApps);
  const fs::path conf = host.root() / "no-random.cnf";
  // Each value names the next section: openssl_conf leads to [init], whose random line leads to
  // [random], which asks for the generator that does not exist.
  std::ofstream(conf) << "openssl_conf = init\n[init]\nrandom = random\n"
                         "[random]\nrandom = NO-SUCH-GENERATOR\n";
  auto r = host.Run({"analyze-all"}, {{"OPENSSL_CONF", conf.string()}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Execution Failure with ERROR: crypto/rand: failed to read random data"),
            std::string::npos)
      << r.out << r.err;
  // Unlike a failed discovery, which leaves a failure summary, this failure leaves none.
  EXPECT_FALSE(fs::exists(host.workspace() / "analyze-all-summary.json"));
}

// The missing "iis" key makes discovery fail. The summary is written all the same, and its
// applications are null, not an empty list, so a reader must allow for both.
TEST(AnalyzeAllE2eTest, FailedDiscoveryWritesAFailureSummary) {
  Host host(R"json({"machineGuid": "M"})json");
  auto r = host.Run({"analyze-all"});
  EXPECT_EQ(r.status, 1);
  auto doc = zarq::base::json::Parse(ReadFile(host.workspace() / "analyze-all-summary.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Find("status")->text(), "failure");
  EXPECT_TRUE(doc->Find("applications")->is_null());
  EXPECT_EQ(doc->Find("error_type")->text(), "user-validation-error");
}

TEST(AnalyzeAllE2eTest, ScriptFailureRecordOfANameWithQuotesAndBackslashes) {
  // The analysis stand-in reports a missing analysis with the application's
  // name in its failure record.
  const std::string name = "Say \"hi\" \\o/";
  // The JSON escapes here and the C++ escapes above spell the same name, Say "hi" \o/, so the two
  // must be changed together.
  Host host(R"json({"machineGuid": "M", "iis": {"sites": []},
    "services": [{"name": "Say \"hi\" \\o/"}]})json");
  std::string hex;
  for (unsigned char c : name) {
    char digits[3];
    snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  // remove returns false when there was no such file, so a wrongly built name stops the test here
  // and not later with a puzzling successful analysis.
  ASSERT_TRUE(fs::remove(host.root() / "host" / "analyze" / (hex + ".json")));
  auto r = host.Run({"analyze-all"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto doc = zarq::base::json::Parse(ReadFile(host.workspace() / "analyze-all-summary.json"));
  ASSERT_TRUE(doc);
  const auto& apps = doc->Find("applications")->items();
  ASSERT_EQ(apps.size(), 1u);
  // The name must come back exactly as it was, with its quotes and backslash neither doubled nor
  // lost on the way through the script's record and the summary.
  EXPECT_EQ(apps[0].Find("error")->text(),
            "Unknown exception while running Powershell script: no analysis for " + name);
}

TEST(AnalyzeAllE2eTest, ClientIdQjxRunsTheMetricFileMode) {
  // Metrics are permitted but no profile is set, so a report ends in the
  // log, never on the network. In the metric-file mode every run's metrics
  // go into files of the run's metrics folder instead.
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (bool files : {true, false}) {
    SCOPED_TRACE(files ? "--client-id QJX" : "no client id");
    // A new host for each mode, so that neither the log counts nor the metrics folder carry over
    // from the run before.
    Host host(kThreeApps);
    const fs::path conf = host.root() / "metrics.conf";
    std::ofstream(conf)
        << R"({"q2VTemplateVersion":"1.0","workspace":")" << host.workspace().string()
        << R"(","zarqProfile":"","metricsReportPermission":true,"disableTermNiceties":true})";
    std::vector<std::string> args = {"analyze-all", "--debug", "--override-config", conf.string()};
    if (files) args.insert(args.end(), {"--client-id", "QJX"});
    auto r = host.Run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto doc = zarq::base::json::Parse(ReadFile(host.workspace() / "analyze-all-summary.json"));
    ASSERT_TRUE(doc);
    const auto& apps = doc->Find("applications")->items();
    EXPECT_EQ(apps.size(), 3u);

    const std::string log = ReadFile(host.workspace() / "log" / "baxtrel.log");
    const auto not_sent = [&](const std::string& cmd) {
      // The text after the command's name keeps the counts apart: "analyze due to" does not match
      // a line about "analyze_all".
      return count(log, "Failed to send metrics " + cmd + " due to no profile set yet");
    };
    EXPECT_EQ(not_sent("inventory"), files ? 0u : 1u) << log;
    // One report for each of the three applications, against a single one for the inventory.
    EXPECT_EQ(not_sent("analyze"), files ? 0u : 3u) << log;
    // The run itself is reported either way, and saved for its file in the mode.
    EXPECT_EQ(not_sent("analyze_all"), 1u) << log;

    ASSERT_EQ(fs::exists(host.workspace() / "metrics"), files);
    if (!files) continue;
    std::vector<std::string> names;
    for (const auto& run : fs::directory_iterator(host.workspace() / "metrics")) {
      // Files are gathered from every run folder into one list, so a second folder with files in
      // it would add names and fail the comparison.
      for (const auto& f : fs::directory_iterator(run.path()))
        names.push_back(f.path().filename().string());
    }
    // Directory order is unspecified and the ids' endings are generated, so both lists are sorted
    // before they are compared. Five names are expected: the two fixed ones and one for each
    // application.
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {"analyze-all.json", "inventory.json"};
    for (const auto& app : apps) want.push_back(app.Find("application_id")->text() + ".json");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    // A saved body counts the batch and says the mode.
    for (const auto& run : fs::directory_iterator(host.workspace() / "metrics")) {
      const std::string batch = ReadFile(run.path() / "analyze-all.json");
      // The values are JSON strings, not numbers. 3 counts every application, the failed one
      // included, and 1 below is "Good" alone.
      EXPECT_NE(batch.find(R"({"Value":"3","Name":"num_applications_analyzed"})"),
                std::string::npos)
          << batch;
      EXPECT_NE(batch.find(R"({"Value":"1","Name":"num_can_be_containerized"})"), std::string::npos)
          << batch;
    }
  }
}

}  // namespace
