#include "baxtrel/analyze/analyze.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json/binding.h"
#include "baxtrel/states/states.h"

namespace baxtrel::analyze {
namespace {

TEST(NextStepsTest, PortsDecideTheThirdStep) {
  auto conf = std::make_shared<types::InitConfTempl>();
  conf->Ws = "/ws";
  states::SetCurrentInitConf(conf);
  EXPECT_EQ(NextSteps("app-1", true),
            "Next Steps:\n1. View the application analysis file at /ws/app-1/analysis.json.\n"
            "2. Edit the application analysis file as needed.\n"
            "3. Start the containerization process using this command: baxtrel containerize "
            "--application-id app-1");
  EXPECT_EQ(NextSteps("app-1", false).substr(NextSteps("app-1", false).find("3. ")),
            "3. Since this application has no listening TCP or UDP ports, Baxtrel doesn't support "
            "containerization of it alone.\n   If desired you can containerize this application along "
            "with another one which does have listening TCP or UDP ports by\n   adding \"app-1\" to the "
            "\"additionalApps\" section of analysis.json before containerization.");
  states::ResetForTesting();
}

TEST(UuidTest, VersionFourCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = genUuid();
    ASSERT_EQ(id.size(), 36u);
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SummaryTest, FailedDiscoveryHasNullApplications) {
  AnalyzeAllResult failed{"1.0", "failure", "e<&>", "internal-error", std::nullopt, "windows", "r"};
  EXPECT_EQ(base::json::Marshal(failed, {.indent = " "}),
            "{\n \"q2VTemplateVersion\": \"1.0\",\n \"status\": \"failure\",\n \"error\": "
            "\"e\\u003c\\u0026\\u003e\",\n \"error_type\": \"internal-error\",\n \"applications\": null,\n"
            " \"os\": \"windows\",\n \"run_request-id\": \"r\"\n}");
  AnalyzeAllResult none{"1.0", "success", "", "", std::vector<AnalyzeResult>{}, "windows", "r"};
  EXPECT_NE(base::json::Marshal(none, {.indent = " "}).find("\"applications\": [],"), std::string::npos);
}

}  // namespace
}  // namespace baxtrel::analyze
