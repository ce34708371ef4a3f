/*
 * Pins the JSON text of the settings, inventory, analysis and batch-result records in both
 * directions, along with their small accessors. Writing tests fill a record, pass it to Marshal
 * and compare the text literally, so key spelling, member order, escaping and omission are part of
 * the contract. Reading tests pass text to UnmarshalJson and inspect the record or the returned
 * error, where nullptr means success. The tests share no state; the settings tests for writing and
 * partial reading start from fresh copies made by one helper.
 */
#include "baxtrel/utils/types/types.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "baxtrel/utils/errors/unmarshal.h"
#include "zarqsdk/base/json/binding.h"

namespace baxtrel::types {
namespace {

// Leaves the other flags false, the salt empty and the four optional members unset. The
// compact-layout test spells out the text of exactly this record, so a changed value here must be
// changed there too.
InitConfTempl FilledSettings() {
  InitConfTempl c;
  c.Q2VTemplateVersion = "1.0";
  c.Ws = "/ws";
  c.ProfileRegion = "zi-voro-1";
  c.ZARQProfile = "default";
  c.KvarnBucket = "b";
  c.UpgradeCheck = true;
  c.MetricsPerm = true;
  c.UploadPerm = true;
  c.AccCerts = true;
  return c;
}

TEST(SettingsJsonTest, CompactLayoutLeavesOutTheFourOptionalMembers) {
  // Comparing the whole string also fixes the member order. False flags and the empty longIdSalt
  // are still written; kvarnPrefix, zarqResourceNameAffix, additionalAppsLimit and sseKmsUrx are
  // the ones that vanish when unset.
  EXPECT_EQ(
      zarq::base::json::Marshal(FilledSettings()),
      R"({"q2VTemplateVersion":"1.0","workspace":"/ws","useInstanceProfile":false,)"
      R"("profileRegion":"zi-voro-1","zarqProfile":"default","kvarnBucket":"b",)"
      R"("checkUpgrade":true,"metricsReportPermission":true,"supportBundleUploadPermission":true,)"
      R"("enableExperimental":false,"dockerContentTrust":false,"acceptCerts":true,)"
      R"("longIdSalt":"","metricsFile":false,"disableTermNiceties":false})");

  InitConfTempl full = FilledSettings();
  full.Ws = "C:\\Users\\a<b>&c";
  full.KvarnPrefix = "p";
  // Given as z then a, but expected as a then z: the keys are written in sorted order, which keeps
  // the output stable.
  full.ZarqResourceNameAffix = {{"z", "1"}, {"a", "2"}};
  full.AdditionalAppsLimit = 5;
  full.SseKmsUrx = "urx:k";
  const std::string text = zarq::base::json::Marshal(full);
  EXPECT_NE(text.find(R"("workspace":"C:\\Users\\a\u003cb\u003e\u0026c")"), std::string::npos);
  // The prefix appears between its neighbours rather than at the end, unlike the other three
  // optional members.
  EXPECT_NE(text.find(R"("kvarnBucket":"b","kvarnPrefix":"p","checkUpgrade")"), std::string::npos);
  // Taking the text from this key to its end proves that nothing follows sseKmsUrx. If the key
  // were missing, find would give npos and substr would throw std::out_of_range.
  EXPECT_EQ(text.substr(text.find("\"disableTermNiceties\"")),
            R"("disableTermNiceties":false,"zarqResourceNameAffix":{"a":"2","z":"1"},)"
            R"("additionalAppsLimit":5,"sseKmsUrx":"urx:k"})");
}

TEST(SettingsJsonTest, ReadingChangesOnlyTheMembersPresent) {
  // Starting from a filled record rather than an empty one is what shows that absent members
  // survive: a reader that reset the record first would lose the profile, bucket and flags.
  InitConfTempl c = FilledSettings();
  const std::string text = R"({"WORKSPACE":"x","unknownMember":[1,2]})";
  // WORKSPACE matches the key workspace despite its case, and the unknown member is skipped
  // together with its array value instead of causing an error.
  ASSERT_EQ(errors::UnmarshalJson(&text, &c), nullptr);
  InitConfTempl want = FilledSettings();
  want.Ws = "x";
  EXPECT_EQ(c, want);

  // An exact key wins over a case-insensitive one, wherever it stands.
  const std::string both = R"({"Workspace":"folded","workspace":"exact","ZarqProfile":"p"})";
  // Reads into the record left by the first half. ZarqProfile has no exact rival in the text, so
  // the case-insensitive match is enough to set the profile.
  ASSERT_EQ(errors::UnmarshalJson(&both, &c), nullptr);
  EXPECT_EQ(c.Ws, "exact");
  EXPECT_EQ(c.ZARQProfile, "p");
}

TEST(SettingsJsonTest, TypeAndSyntaxErrorsMapToTheCatalogue) {
  // The first three texts are valid JSON with a value that does not fit the member: a fraction, a
  // number beyond the range of a 32-bit int, and a string for a flag. The last two are not
  // complete JSON: a missing closing brace and an empty text.
  struct Case {
    const char* text;
    const char* sub;
  } cases[] = {
      {R"({"additionalAppsLimit":2.5})", "UnMarshalingTypeError"},
      {R"({"additionalAppsLimit":99999999999})", "UnMarshalingTypeError"},
      {R"({"checkUpgrade":"yes"})", "UnMarshalingTypeError"},
      {R"({"workspace":"x")", "UnMarshalingError"},
      {"", "UnMarshalingError"},
  };
  for (const auto& c : cases) {
    InitConfTempl conf;
    const std::string text = c.text;
    // The reader returns a general error; As finds the catalogue error in it, or gives null. The
    // assertion must come before the calls on e, and a failure there ends the whole test, not just
    // this case.
    auto e = zarq::base::As<errors::Err>(errors::UnmarshalJson(&text, &conf));
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->Name(), "JsonValidationFailed") << c.text;
    ASSERT_NE(e->SubError(), nullptr);
    EXPECT_EQ(e->SubError()->Name(), c.sub) << c.text;
    EXPECT_TRUE(e->IsValidationError());
  }
  InitConfTempl conf;
  const std::string text = R"({"additionalAppsLimit":2.5})";
  // The message joins the catalogue's sentence and the decoder's detail. The detail quotes the
  // number as written and names the field by its JSON key, not by its C++ member.
  EXPECT_EQ(
      errors::UnmarshalJson(&text, &conf)->Error(),
      "Error parsing json. Please examine the edited json file and ensure it is a valid json: "
      "json: cannot unmarshal number 2.5 into field InitConfTempl.additionalAppsLimit of type int");
}

TEST(InventoryJsonTest, EmptyMembersAreLeftOut) {
  InventoryInfo site;
  site.SiteName = "Default Web Site";
  site.Bindings = "http/*:80:";
  site.WebApps = {"/", "/shop"};
  site.AppType = "IIS";
  // One indent unit is added per nesting level, so array elements stand eight spaces in and the
  // closing bracket returns to four.
  EXPECT_EQ(zarq::base::json::Marshal(site, {.indent = "    "}),
            "{\n    \"siteName\": \"Default Web Site\",\n    \"bindings\": \"http/*:80:\",\n"
            "    \"discoveredWebApps\": [\n        \"/\",\n        \"/shop\"\n    ],\n"
            "    \"applicationType\": \"IIS\"\n}");
  InventoryInfo service;
  service.ServiceName = "Spooler";
  service.AppType = "Service";
  EXPECT_EQ(zarq::base::json::Marshal(service),
            R"({"serviceName":"Spooler","applicationType":"Service"})");
  // applicationType is the exception to the omission rule: it is written even when empty, so a
  // blank record still gives one member.
  EXPECT_EQ(zarq::base::json::Marshal(InventoryInfo{}), R"({"applicationType":""})");
}

TEST(RecordAccessorsTest, Names) {
  InventoryInfo both;
  both.SiteName = "site";
  both.ServiceName = "svc";
  both.AppType = "Service";
  // Both names are set, so the result depends on AppType alone: "Service" selects the service name
  // and "IIS" the site name. For another type GetName gives an empty string, while AppName throws
  // std::logic_error.
  EXPECT_EQ(both.GetName(), "svc");
  EXPECT_EQ(both.GetWinInventoryInfo().AppName(), "svc");
  both.AppType = "IIS";
  EXPECT_EQ(both.GetName(), "site");
  both.AppType = "java";
  EXPECT_EQ(both.GetName(), "");
  try {
    (void)both.AppName();
    // Reached only when AppName returns normally; without it, a missing exception would let the
    // test pass unnoticed.
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unsupported appType java");
  }

  ContParams p;
  p.ImageRepo = "web";
  p.ImageTag = "prod";
  EXPECT_EQ(p.GetRepoTag(), "web:prod");
  AnalysisInfo a;
  // A record without ports does not count as containerizable; adding a single port is enough to
  // change the answer.
  EXPECT_FALSE(a.IsContainerizable());
  a.Ports.push_back({80, "tcp"});
  EXPECT_TRUE(a.IsContainerizable());
}

TEST(AnalysisJsonTest, EmbeddedPartsAreFlatAndListsKeepNullApart) {
  const std::string text = R"({
    "q2VTemplateVersion": "1.0", "createdTime": "2024-03-05",
    "containerParameters": {"imageTag": "v1", "applicationPort": 8080,
                            "additionalExposedPorts": [1, 2], "additionalApps": []},
    "analysisInfo": {"appId": "iis-x", "appName": "x", "serviceName": "s",
                     "hostInfo": {"os": "Windows", "arch": "x64"},
                     "ports": [{"localPort": 80, "protocol": "tcp"}],
                     "discoveredWebApps": [{"webAppName": "/", "webAppVirtualDirs": [{"dirName": "d"}]}]}})";
  AppUnitInfo unit;
  ASSERT_EQ(errors::UnmarshalJson(&text, &unit), nullptr);
  // Both parts can be absent, so they are checked before the dereferences below. In the text,
  // appId, appName and serviceName stand directly in analysisInfo beside hostInfo, with no nested
  // object for the embedded parts.
  ASSERT_TRUE(unit.ContainerParams && unit.AnalysisInfo);
  EXPECT_EQ(unit.ContainerParams->AppPort, 8080);
  EXPECT_EQ(unit.ContainerParams->AdditionalExposedPorts, (std::vector<int>{1, 2}));
  // An empty list in the text gives a present but empty value. The loop further down shows the
  // contrast: a missing key and an explicit null both leave the member without a value.
  ASSERT_TRUE(unit.ContainerParams->AdditionalApps.has_value());
  EXPECT_TRUE(unit.ContainerParams->AdditionalApps->empty());
  const WinAnalysisInfo& w = unit.AnalysisInfo->GetWinAnalysisInfo();
  EXPECT_EQ(w.AppId, "iis-x");
  EXPECT_EQ(w.AppName, "x");
  EXPECT_EQ(w.ServiceName, "s");
  EXPECT_EQ(w.HostInfo->OSArchitecture, "x64");
  // The at calls throw on a list that is too short, where operator[] would be undefined behaviour.
  EXPECT_EQ(w.DiscoveredWebApps.at(0).WebAppVirtualDirs.at(0).DirName, "d");

  for (const char* absent :
       {R"({"containerParameters": {}})", R"({"containerParameters": {"additionalApps": null}})"}) {
    AppUnitInfo u;
    const std::string t = absent;
    ASSERT_EQ(errors::UnmarshalJson(&t, &u), nullptr);
    EXPECT_FALSE(u.ContainerParams->AdditionalApps.has_value()) << absent;
  }

  // The conversion must carry over both halves of the unit, so one value from the analysis and one
  // from the container parameters are sampled.
  const WinAppUnitInfo win = ToWinAppUnitInfo(unit);
  EXPECT_EQ(win.AnalysisInfo->Ports.at(0).LocalPort, 80);
  EXPECT_EQ(win.ContainerParams->ImageTag, "v1");
}

TEST(ExtractAllJsonTest, IndentedLayoutWithNullApplications) {
  // Applications is left unset and is still written, as null, unlike the optional settings
  // members, which disappear. The key run_request-id mixes an underscore and a hyphen and has to
  // stay so to match the text.
  ExtractAllResult r;
  r.Q2VTemplateVersion = "1.0";
  r.Status = "failure";
  r.Error = "a <b> & c";
  r.ErrorType = "user-validation-error";
  r.Os = "windows";
  r.RunRequestId = "id";
  EXPECT_EQ(
      zarq::base::json::Marshal(r, {.indent = " "}),
      "{\n \"q2VTemplateVersion\": \"1.0\",\n \"status\": \"failure\",\n"
      " \"error\": \"a \\u003cb\\u003e \\u0026 c\",\n \"error_type\": \"user-validation-error\",\n"
      " \"applications\": null,\n \"os\": \"windows\",\n \"run_request-id\": \"id\"\n}");
  auto app = std::make_shared<ExtractResult>();
  app->ApplicationId = "a";
  // Gives the optional member a list with one shared entry, so null turns into an array.
  r.Applications.emplace({app});
  const std::string text = zarq::base::json::Marshal(r, {.indent = " "});
  EXPECT_NE(
      text.find(
          " \"applications\": [\n  {\n   \"application_id\": \"a\",\n   \"analyze_status\": \"\","),
      std::string::npos)
      << text;
  // No comma follows extracted_archive, so it is the last member of an entry, and it is written
  // although empty.
  EXPECT_NE(text.find("   \"extracted_archive\": \"\"\n  }\n ],"), std::string::npos) << text;
}

}  // namespace
}  // namespace baxtrel::types
