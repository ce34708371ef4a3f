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
      {"not a template", "{{if .VER}}{}{{end}}", std::nullopt, "unsupported action \"if\""},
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
