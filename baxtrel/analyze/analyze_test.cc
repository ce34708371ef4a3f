/*
 * Checks what the analysis step tells the user and writes for other tools: the next-steps text,
 * the JSON form of an analyze-all result, the placeholder summary, and a whole batch run. The
 * batch object receives its file system, analyzer, host and interrupt context through its
 * constructor, so the tests pass in a scripted analyzer and a recording host and then compare what
 * the batch returned with what it passed to them. The init configuration, inventory, counters and
 * standard output are reached through global functions, so a test sets the ones it needs before
 * the call, and those that change the states end with ResetForTesting.
 */
#include "baxtrel/analyze/analyze.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/term/term.h"
#include "zarqsdk/base/json/binding.h"

namespace baxtrel::analyze {
namespace {

TEST(NextStepsTest, PortsDecideTheThirdStep) {
  // The path helper depends on the current init configuration, so the workspace has to be set
  // first: "/ws" with "app-1" gives /ws/app-1/analysis.json.
  auto conf = std::make_shared<types::InitConfTempl>();
  conf->Ws = "/ws";
  states::SetCurrentInitConf(conf);
  EXPECT_EQ(NextSteps(GetAnalysisJsonPath("app-1").value(), "app-1", true),
            "Next Steps:\n1. View the application analysis file at /ws/app-1/analysis.json.\n"
            "2. Edit the application analysis file as needed.\n"
            "3. Start the containerization process using this command: baxtrel containerize "
            "--application-id app-1");
  // The comparison starts at the third step, the one the ports flag decides. If "3. " were
  // missing, find would return npos and substr would throw, so the test could not pass by
  // accident.
  EXPECT_EQ(
      NextSteps("/ws/app-1/analysis.json", "app-1", false)
          .substr(NextSteps("/ws/app-1/analysis.json", "app-1", false).find("3. ")),
      "3. Since this application has no listening TCP or UDP ports, Baxtrel doesn't support "
      "containerization of it alone.\n   If desired you can containerize this application along "
      "with another one which does have listening TCP or UDP ports by\n   adding \"app-1\" to the "
      "\"additionalApps\" section of analysis.json before containerization.");
  states::ResetForTesting();
}

TEST(SummaryTest, FailedDiscoveryHasNullApplications) {
  AnalyzeAllResult failed{"1.0", "failure", "e<&>", "internal-error", std::nullopt, "windows", "r"};
  EXPECT_EQ(zarq::base::json::Marshal(failed, {.indent = " "}),
            "{\n \"q2VTemplateVersion\": \"1.0\",\n \"status\": \"failure\",\n \"error\": "
            "\"e\\u003c\\u0026\\u003e\",\n \"error_type\": \"internal-error\",\n \"applications\": "
            "null,\n"
            " \"os\": \"windows\",\n \"run_request-id\": \"r\"\n}");
  // An empty list is written as [], which lets a reader tell a discovery that found nothing from
  // one that failed.
  AnalyzeAllResult none{"1.0", "success", "", "", std::vector<AnalyzeResult>{}, "windows", "r"};
  EXPECT_NE(zarq::base::json::Marshal(none, {.indent = " "}).find("\"applications\": [],"),
            std::string::npos);
}

class ScriptedAnalyzer final : public AnalyzeRunner {
 public:
  std::map<std::string, zarq::base::Error> failures;
  // An id without an entry in the map counts as a successful run, since a null error means
  // success.
  zarq::base::Error RunAnalyze(const std::string& app_id) override {
    auto it = failures.find(app_id);
    return it == failures.end() ? nullptr : it->second;
  }
};

class RecordingHost final : public analyzeAllHost {
 public:
  std::vector<std::string> contexts;
  // Each report is stored as a copy, because the caller passes a reference it may change later.
  // Entry i here and entry i in the folder list come from the same call.
  std::vector<types::MetricInput> reports;
  std::vector<std::string> folders;
  void InitApp(const std::string& command, const std::string& app_id) override {
    contexts.push_back(command + " " + app_id);
  }
  void ReportAppRun(types::MetricInput& input, const std::string& metrics_folder) override {
    reports.push_back(input);
    folders.push_back(metrics_folder);
  }
};

TEST(SummaryTest, AnUnfinishedRunReplacesAnEarlierSummary) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a string
  // literal.
  char made[] = "/tmp/bx-analyze-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::filesystem::path ws = std::filesystem::path(made) / "ws";
  auto conf = std::make_shared<types::InitConfTempl>();
  conf->Ws = ws.string();
  states::SetCurrentInitConf(conf);
  analyzeAllImpl batch(osutil::NewOsFs(), std::make_shared<ScriptedAnalyzer>(),
                       std::make_shared<RecordingHost>(),
                       interrupt::RunContext(std::make_shared<interrupt::Latch>()));

  // No workspace folder yet (the analyses make it): nothing to replace.
  EXPECT_EQ(batch.markAnalyzeAllUnfinished("run-1"), nullptr);
  // A null error is not enough here: the call must also leave the folder uncreated.
  EXPECT_FALSE(std::filesystem::exists(ws));

  std::filesystem::create_directories(ws);
  const std::filesystem::path file = ws / "analyze-all-summary.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the batch replaces it.
  std::ofstream(file) << R"({"status": "success", "run_request-id": "earlier"})";
  ASSERT_EQ(batch.markAnalyzeAllUnfinished("run-2"), nullptr);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comparing the whole text proves that nothing of the earlier success is merged in: a run that
  // stops early leaves a failure under its own request id.
  EXPECT_EQ(text,
            "{\n \"q2VTemplateVersion\": \"1.0\",\n \"status\": \"failure\",\n \"error\": "
            "\"analyze-all has not finished\",\n \"error_type\": \"internal-error\",\n "
            "\"applications\": null,\n \"os\": \"windows\",\n \"run_request-id\": \"run-2\"\n}");
  std::filesystem::remove_all(made);
  states::ResetForTesting();
}

TEST(AnalyzeAllTest, EveryApplicationRunsIsReportedAndCounted) {
  states::LoadedInventory() = inventory::AppInventoryInfo{
      {"a-good", {}}, {"b-no-ports", {}}, {"c-internal", {}}, {"d-user", {}}};
  auto analyzer = std::make_shared<ScriptedAnalyzer>();
  // One application for each outcome: no entry is a success, missing ports mean it cannot be
  // containerized, a plain error counts as internal, and an invalid-arguments error is a failure
  // that is not internal.
  analyzer->failures = {{"b-no-ports", errors::AppHasNoPorts()},
                        {"c-internal", zarq::base::NewError("script crashed")},
                        {"d-user", errors::InvalidArguments()}};
  auto host = std::make_shared<RecordingHost>();
  auto out = std::make_shared<term::StringSink>();
  term::SetStdout(out);
  // The expected counts below are absolute, so counts left by earlier code must be cleared before
  // the run.
  Counters() = {};

  analyzeAllImpl batch(osutil::NewOsFs(), analyzer, host,
                       interrupt::RunContext(std::make_shared<interrupt::Latch>()));
  AnalyzeAllResult summary = batch.analyzeAll("analyze-all", "run-1", "/ws/metrics/run-1");

  EXPECT_EQ(summary.Status, "success");
  ASSERT_TRUE(summary.Applications);
  std::vector<std::string> statuses;
  for (const auto& app : *summary.Applications)
    statuses.push_back(app.ApplicationId + " " + app.Status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"a-good success", "b-no-ports cannot-containerize",
                                                "c-internal failure", "d-user failure"}));
  EXPECT_EQ(summary.Applications->front().AnalyzeFilePath, "a-good\\analysis.json");
  EXPECT_EQ(Counters().analyzed, 4);
  // The failures are c-internal and d-user; b-no-ports is counted apart, so 1 success + 1 without
  // ports + 2 failures make up the 4 analyzed.
  EXPECT_EQ(Counters().failed, 2);
  EXPECT_EQ(Counters().internal_errors, 1);
  EXPECT_EQ(Counters().cannot_containerize, 1);
  EXPECT_NE(out->Text().find("4 app(s) analyzed. 1 app(s) can be containerized. 1 app(s) cannot be "
                             "containerized. 2 app(s) failed\n"),
            std::string::npos)
      << out->Text();

  // The log is switched to each application before its run, and each run is
  // reported with the run's request id and folder.
  EXPECT_EQ(host->contexts,
            (std::vector<std::string>{"analyze-all a-good", "analyze-all b-no-ports",
                                      "analyze-all c-internal", "analyze-all d-user"}));
  // The loop below indexes the reports, so a wrong size must end the test here.
  ASSERT_EQ(host->reports.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(host->reports[i].AppId, (*summary.Applications)[i].ApplicationId);
    EXPECT_EQ(host->reports[i].Cmd, "analyze");
    EXPECT_EQ(host->reports[i].RequestId, "run-1");
    // The error is absent just for the first application, so the one without ports is reported
    // with its error too, although it is not counted as failed.
    EXPECT_EQ(!host->reports[i].Err, i == 0) << i;
    EXPECT_EQ(host->folders[i], "/ws/metrics/run-1");
  }
  term::SetStdout(nullptr);
  states::ResetForTesting();
}

}  // namespace
}  // namespace baxtrel::analyze
