#include "baxtrel/upgrade/upgrade.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/term/term.h"
#include "testing/fakezarq/fakezarq.h"
#include "testing/testlog/testlog.h"

namespace baxtrel::upgrade {
namespace {

TEST(UpgradeNoticeTest, VersionsAndWarnings) {
  struct Case {
    const char* name;
    std::string published;
    std::vector<std::string> unhealthy;
    std::string want;
  };
  const std::string lines =
      "Your current version: 1.34\nThere is a new version: 1.40 available for upgrade\n"
      "You can run 'baxtrel upgrade' to get the latest version\n";
  const Case cases[] = {
      {"same version", "1.34", {}, ""},
      {"newer version", "1.40", {}, lines},
      {"older published version is also a difference",
       "1.2",
       {},
       "Your current version: 1.34\nThere is a new version: 1.2 available for upgrade\n"
       "You can run 'baxtrel upgrade' to get the latest version\n"},
      {"each matching entry warns", "1.40", {"1.34", "1.0", "*"}, "bad\nbad\n" + lines},
      {"star spares the published version", "1.34", {"*"}, ""},
      {"the running version itself", "1.34", {"1.34"}, "bad\n"},
      {"texts, not numbers",
       "1.34.0",
       {},
       "Your current version: 1.34\nThere is a new version: 1.34.0 "
       "available for upgrade\nYou can run 'baxtrel upgrade' to get "
       "the latest version\n"},
  };
  for (const Case& c : cases) {
    VerManifest m;
    m.PackageVer = c.published;
    m.UnhealthyVers = c.unhealthy;
    m.OverrideMsg = "bad";
    EXPECT_EQ(UpgradeNotice("1.34", m), c.want) << c.name;
  }
}

class CheckUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Install(logger_);
    log::SetDebugEnabled(true);
    term::SetStdout(out_);
  }
  void TearDown() override {
    log::Install(nullptr);
    term::SetStdout(nullptr);
    ::unsetenv("UPGRADE_LINK");
  }

  // A checker pointed at the fake (UPGRADE_LINK with a path of its own).
  std::shared_ptr<UpgradeChecker> Start(const std::string& manifest) {
    fakezarq::Config config;
    config.upgrade_manifest = manifest;
    auto fake = fakezarq::StartLocal(config);
    EXPECT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    ::setenv("UPGRADE_LINK", (fake_->Endpoint() + "/mirror/baxtrel").c_str(), 1);
    return NewUpgradeChecker(osutil::NewOsFs());
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  std::shared_ptr<testlog::CapturingLogger> logger_ = std::make_shared<testlog::CapturingLogger>();
  std::shared_ptr<term::StringSink> out_ = std::make_shared<term::StringSink>();
  std::unique_ptr<fakezarq::Server> fake_;
};

TEST_F(CheckUpgradeTest, PrintsTheNoticeOfTheFilledManifest) {
  auto checker = Start(R"({"1.0": {"PackageVer": "0.1"}, "1.2": {"packagever": "1.40",
      "unhealthyVers": ["{{.VER}}"], "OverrideMsg": "Version {{.VER}} loses data, upgrade now"}})");
  checker->CheckUpgrade();
  EXPECT_EQ(out_->Text(),
            "Version 1.34 loses data, upgrade now\nYour current version: 1.34\n"
            "There is a new version: 1.40 available for upgrade\n"
            "You can run 'baxtrel upgrade' to get the latest version\n\n");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /mirror/baxtrel",
                                               "GET /mirror/baxtrel/ver-latest.json"}));
  EXPECT_TRUE(logger_->Has("DEBUG", "Starting download workflow"));
  EXPECT_TRUE(logger_->Has("DEBUG", "\"OverrideMsg\": \"Version 1.34 loses data"));
}

TEST_F(CheckUpgradeTest, TheRunningVersionPrintsNothing) {
  auto checker = Start("");  // the fake's own manifest names 1.34
  checker->CheckUpgrade();
  EXPECT_EQ(out_->Text(), "");
  EXPECT_TRUE(logger_->At("ERROR").empty());
}

TEST_F(CheckUpgradeTest, FailuresAreOnlyLogged) {
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<fakezarq::Fault> fault;
    std::string logged;
  };
  fakezarq::Fault forbidden{.service = fakezarq::Service::kUpgrade,
                            .operation = "GetManifest",
                            .kind = fakezarq::FaultKind::kStatus,
                            .status = 403,
                            .message = "<html><body>403 Forbidden</body></html>"};
  fakezarq::Fault reset{.service = fakezarq::Service::kUpgrade,
                        .operation = "GetManifest",
                        .kind = fakezarq::FaultKind::kReset};
  const Case cases[] = {
      {"error page instead of the manifest", "", forbidden,
       "Upgrade check failed: Error parsing json. Please examine the edited json file and ensure "
       "it is a "
       "valid json: invalid character '<' looking for beginning of value. Moving on."},
      {"manifest request fails", "", reset, "Error querying uri"},
      {"not a template", "{{define \"x\"}}{}{{end}}", std::nullopt,
       "unsupported action \"define\""},
      {"no section 1.2", R"({"1.1": {"PackageVer": "9"}})", std::nullopt,
       "Upgrade check failed: Cannot find target section in manifest file. Moving on."},
      {"wrong member type", R"({"1.2": {"PackageVer": 9}})", std::nullopt,
       "Error unmarshalling json"},
  };
  for (const Case& c : cases) {
    logger_ = std::make_shared<testlog::CapturingLogger>();
    log::Install(logger_);
    auto checker = Start(c.manifest);
    if (c.fault) fake_->AddFault(*c.fault);
    checker->CheckUpgrade();
    EXPECT_EQ(out_->Text(), "") << c.name;
    bool found = false;
    for (const std::string& line : logger_->At("ERROR"))
      found |= line.find(c.logged) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": " << ::testing::PrintToString(logger_->At("ERROR"));
    EXPECT_TRUE(logger_->At("ERROR").back().ends_with(". Moving on.")) << c.name;
  }
}

// The manifest is a text template over the running version: its actions,
// comparisons and variables are filled before the JSON is read.
TEST_F(CheckUpgradeTest, TheManifestIsFilledAsATextTemplate) {
  struct Case {
    const char* name;
    std::string value;  // the template of "PackageVer"
    std::string want;
  };
  const Case cases[] = {
      {"if and else", R"({{if eq .VER "1.34"}}same{{else}}other{{end}})", "same"},
      {"else if", R"({{if lt .VER "1.2"}}old{{else if eq .VER "1.34"}}this{{else}}new{{end}})",
       "this"},
      {"a false condition takes else", R"({{if eq .VER "9"}}nine{{else}}not nine{{end}})",
       "not nine"},
      {"no else", R"(a{{if ne .VER "1.34"}}b{{end}}c)", "ac"},
      {"not, and, or", R"({{if and (ne .VER "") (not (eq .VER "2.0")) (or false 1)}}ok{{end}})",
       "ok"},
      {"and and or give a value", R"([{{and 1 0 2}}][{{or "" .VER}}][{{or 0 ""}}])", "[0][1.34][]"},
      {"and stops at the first false argument", R"({{and false .Missing}})", "false"},
      {"or stops at the first true argument", R"({{or .VER .Missing}})", "1.34"},
      {"integer order", R"({{and (lt 1 2) (le 2 2) (gt 3 2) (ge 3 3) (not (lt 2 1))}})", "true"},
      {"text order", R"({{lt "1.10" "1.9"}} {{ge .VER "1.34"}})", "true true"},
      {"eq against several", R"({{eq .VER "1.0" "1.34"}} {{eq 1 2 3}})", "true false"},
      {"truth of values", R"({{if 0}}a{{end}}{{if ""}}b{{end}}{{if nil}}c{{end}}{{if .}}d{{end}})",
       "d"},
      {"variables", R"({{$v := .VER}}{{$w := "x"}}{{$w = $v}}{{$w}} {{$.VER}} {{$}})",
       "1.34 1.34 {1.34}"},
      {"a variable lives to the end of its action",
       R"({{$x := "outer"}}{{if true}}{{$x := "inner"}}{{$x}}{{end}} {{$x}})", "inner outer"},
      {"assignment reaches the outer variable",
       R"({{$x := "a"}}{{if true}}{{$x = "b"}}{{end}}{{$x}})", "b"},
      {"a variable declared by if", R"({{if $v := .VER}}{{$v}}{{end}})", "1.34"},
      {"with sets dot", R"({{with .VER}}v{{.}}{{end}}{{with ""}}no{{else}} none{{end}})",
       "v1.34 none"},
      {"range over a count, and its else",
       R"({{range $i := 3}}{{$i}}{{end}}{{range 0}}x{{else}} empty{{end}})", "012 empty"},
      {"range sets dot", R"({{range 2}}<{{.}}>{{end}})", "<0><1>"},
      {"trim markers around actions", "{{if .VER -}}  yes  {{- else -}} no {{- end}}", "yes"},
      {"nested actions",
       R"({{range $i := 2}}{{if eq $i 1}}{{with $.VER}}[{{.}}]{{end}}{{else}}-{{end}}{{end}})",
       "-[1.34]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(R"({"1.2": {"PackageVer": ")" + c.value + R"("}})");
    auto manifest = NewDownloader(osutil::NewOsFs())->DownloadManifest();
    ASSERT_TRUE(manifest.has_value()) << manifest.error()->Error();
    EXPECT_EQ(manifest->PackageVer, c.want);
  }
}

TEST_F(CheckUpgradeTest, ATemplateThatCannotBeFilledFailsTheCheck) {
  struct Case {
    std::string manifest;
    std::string logged;  // part of the ERROR line of the failing stage
  };
  std::string nested;
  for (int i = 0; i < 101; ++i) nested += "{{if 1}}";
  for (int i = 0; i < 101; ++i) nested += "{{end}}";
  const Case cases[] = {
      {"{{if .VER}}x", "Error parsing the template: template: template:1: unexpected EOF"},
      {"x\n{{end}}", "Error parsing the template: template: template:2: unexpected {{end}}"},
      {"{{else}}", "unexpected {{else}}"},
      {"{{if 1}}{{else}}{{else}}{{end}}", "expected end; found {{else}}"},
      {"{{range 1}}{{else if 1}}{{end}}", "else if is only allowed after if"},
      {"{{if}}{{end}}", "missing value for if"},
      {"{{$x}}", "undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "undefined variable \"$x\""},
      {"{{$x = 1}}", "undefined variable \"$x\""},
      {"{{$a, $b := 1}}", "too many declarations in command"},
      {"{{range $a, $b, $c := 1}}{{end}}", "too many declarations in range"},
      {"{{define \"x\"}}{{end}}", "unsupported action \"define\""},
      {"{{range 3}}{{break}}{{end}}", "unsupported action \"break\""},
      {"{{printf \"%s\" .VER}}", "function \"printf\" not defined"},
      {nested, "actions nested too deeply"},
      {"{{range .VER}}{{end}}",
       "Error executing data to the template: template: template:1: executing \"template\" at "
       "<{{range .VER}}>: range can't iterate over 1.34"},
      {"{{range $i, $e := 3}}{{end}}", "can't use 3 to iterate over more than one variable"},
      {"{{lt .VER 2}}", "error calling lt: incompatible types for comparison"},
      {"{{lt true false}}", "error calling lt: invalid type for comparison"},
      {"{{eq .VER}}", "error calling eq: missing argument for comparison"},
      {"{{not}}", "error calling not: wrong number of args for not: want 1 got 0"},
      {"{{and}}", "error calling and: wrong number of args for and: want at least 1 got 0"},
      {"{{if .Nope}}{{end}}", "can't evaluate field Nope in type manifestTemplatePrams"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.substr(0, 60));
    logger_ = std::make_shared<testlog::CapturingLogger>();
    log::Install(logger_);
    Start(c.manifest);
    auto manifest = NewDownloader(osutil::NewOsFs())->DownloadManifest();
    ASSERT_FALSE(manifest.has_value());
    EXPECT_TRUE(logger_->Has("ERROR", c.logged)) << ::testing::PrintToString(logger_->At("ERROR"));
  }
}

TEST_F(CheckUpgradeTest, AStalledProbeEndsTheCheckAfterFiveSeconds) {
  auto checker = Start("");
  fake_->AddFault({.service = fakezarq::Service::kUpgrade,
                   .operation = "Probe",
                   .kind = fakezarq::FaultKind::kDelay,
                   .delay = std::chrono::milliseconds(5800)});
  const auto start = std::chrono::steady_clock::now();
  checker->CheckUpgrade();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(5700));
  EXPECT_EQ(out_->Text(), "");
  EXPECT_EQ(logger_->At("ERROR"),
            std::vector<std::string>{"Upgrade check failed: " +
                                     errors::InternetConnectionError()->Error() + ". Moving on."});
  // The probe is still held by the fake (it is recorded once answered); no
  // manifest request was made.
  EXPECT_EQ(Paths(), std::vector<std::string>{});
}

TEST_F(CheckUpgradeTest, AnErrorStatusOfTheProbeIsIgnoredAndTheManifestIsFetchedOnce) {
  auto checker = Start(R"({"1.2": {"PackageVer": "2.0"}})");
  fake_->AddFault({.service = fakezarq::Service::kUpgrade,
                   .operation = "Probe",
                   .times = -1,
                   .kind = fakezarq::FaultKind::kStatus,
                   .status = 404});
  auto downloader = NewDownloader(osutil::NewOsFs());
  for (int i = 0; i < 2; ++i) {
    auto m = downloader->DownloadManifest();
    ASSERT_TRUE(m.has_value()) << m.error()->Error();
    EXPECT_EQ(m->PackageVer, "2.0");
  }
  checker->CheckUpgrade();
  EXPECT_NE(out_->Text().find("There is a new version: 2.0"), std::string::npos) << out_->Text();
  EXPECT_EQ(Paths(),
            (std::vector<std::string>{"GET /mirror/baxtrel/ver-latest.json", "GET /mirror/baxtrel",
                                      "GET /mirror/baxtrel/ver-latest.json"}));
}

TEST(UpgradeLocationsTest, BuiltInAndOverridden) {
  auto logger = std::make_shared<testlog::CapturingLogger>();
  log::Install(logger);
  ::unsetenv("UPGRADE_LINK");
  ::unsetenv("KEY_LINK");
  auto d = NewDownloader(osutil::NewOsFs());
  EXPECT_EQ(d->UpgradeLocation(), "https://releases.baxtrel.example.com/baxtrel");
  EXPECT_EQ(d->KeyLocation(), "https://releases.baxtrel.example.com/baxtrel/keys");
  ::setenv("UPGRADE_LINK", "https://mirror.example.com/u", 1);
  ::setenv("KEY_LINK", "https://mirror.example.com/k", 1);
  d = NewDownloader(osutil::NewOsFs());
  EXPECT_EQ(d->UpgradeLocation(), "https://mirror.example.com/u");
  EXPECT_EQ(d->KeyLocation(), "https://mirror.example.com/k");
  EXPECT_EQ(
      logger->At("INFO"),
      (std::vector<std::string>{
          "Detected UPGRADE_LINK var. Overriding UpgradeBucket to https://mirror.example.com/u",
          "Detected KEY_LINK var. Overriding KeyBucket to https://mirror.example.com/k"}));
  ::unsetenv("UPGRADE_LINK");
  ::unsetenv("KEY_LINK");
  log::Install(nullptr);
}

TEST(GetLogDirTest, UnderTheHomeFolder) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/admin", 1);
  EXPECT_EQ(GetLogDir().value_or("?"), "/home/admin/baxtrel/log");
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace baxtrel::upgrade
