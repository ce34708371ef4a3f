/*
 * Runs the discovery against an imitation Windows server in a temporary folder and checks the ids,
 * the returned JSON, inventory.json and the errors. MakeHost turns a JSON fixture into that
 * server, points the process-wide start-up paths and settings at it and only then builds the
 * InventoryImpl under test. The tests call StartInventory or VerifyAppId and then look at the file
 * on disk, the tools' call log or the loaded inventory. These states belong to the process, so the
 * fixture resets them before and after each test.
 */
#include "baxtrel/inventory/inventory.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/states/states.h"
#include "zarqsdk/base/json/json.h"

namespace baxtrel::inventory {
namespace {

namespace fs = std::filesystem;

TEST(AppIdTest, HashInputAndCleaning) {
  // Reference digests computed with sha256sum over the hashed texts.
  EXPECT_EQ(HashWithSalt("Default Web Site", "M", ""), "61767551");
  EXPECT_EQ(HashWithSalt("Default Web Site", "M", "S"), "46e8154cee27");
  EXPECT_EQ(HashWithSalt("Default Web Site", "", ""), "acba185f");
  // A run of characters that are not kept gives one hyphen, so " (" in "My Site (Test)" becomes
  // "-", and a run at the end adds nothing before the hash's own hyphen. The prefix's hyphen is
  // not merged with what follows, hence "service--a-b-h". The bytes E2 84 AA are the Kelvin sign,
  // whose lower-case form is a plain k.
  invUtilImpl util;
  struct Row {
    std::string name, want;
  } rows[] = {
      {"iis-Default Web Site", "iis-default-web-site-h"},
      {"iis-My Site (Test)", "iis-my-site-test-h"},
      {"service-Spooler", "service-spooler-h"},
      {"service-__A$$b--", "service--a-b-h"},
      {"iis-Caf\xC3\xA9 \xE2\x84\xAA", "iis-caf-k-h"},
      {"iis-", "iis-h"},
  };
  for (const auto& r : rows) EXPECT_EQ(util.getAppId(r.name, "h"), r.want) << r.name;
}

// A stand-in server laid out by make-host in a temporary folder.
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side apart; the removal below
    // clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() /
            ("bx-inv-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    states::ResetForTesting();
  }
  void TearDown() override {
    fs::remove_all(root_);
    states::ResetForTesting();
  }

  // May run more than once in a test: each call overwrites the fixture, lays the host out in the
  // same folder and replaces inv_. ASSERT_EQ requires the void return type.
  void MakeHost(const std::string& fixture, const std::string& salt = "") {
    const fs::path fx = root_ / "fixture.json";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed before
    // make-host opens the file.
    std::ofstream(fx) << fixture;
    const std::string cmd = BX_PYTHON3 " " BX_SOURCE_DIR "/testing/winhost/make-host " +
                            fx.string() + " " + (root_ / "host").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const fs::path host = root_ / "host";
    states::StartupPaths p = states::ComputeStartupPaths(
        (host / "bin").string(), (host / "LocalAppData").string(), (host / "Windows").string());
    // New() takes its discovery paths from the start-up state, so the paths have to be set before
    // it runs.
    states::SetPathsForTesting(p);
    states::SetInventoryPaths();
    auto conf = std::make_shared<types::InitConfTempl>();
    conf->LongIdSalt = salt;
    states::SetCurrentInitConf(conf);
    inv_ = InventoryImpl::New();
  }

  std::string InventoryFile() { return states::CurrentInventoryPaths().InventoryFile; }
  std::string Calls() {
    std::ifstream f(root_ / "host" / "calls.log");
    return {std::istreambuf_iterator<char>(f), {}};
  }

  fs::path root_;
  std::shared_ptr<InventoryImpl> inv_;
};

// Two sites and two services, one of them filtered: a filtered full discovery yields 3
// applications, an unfiltered one 4.
constexpr char kServer[] = R"json({
  "machineGuid": "M",
  "iis": {"sites": [
    {"name": "Default Web Site", "bindings": "http/*:80:,https/*:443:", "apps": ["/", "/shop", "/shop/admin", "/blog"]},
    {"name": "My Site (Test)", "bindings": ""}]},
  "services": [{"name": "Spooler"}, {"name": "Hidden", "filtered": true}]
})json";

TEST_F(InventoryTest, DiscoversSitesAndServicesAndWritesTheFile) {
  MakeHost(kServer);
  auto text = inv_->StartInventory("", false);
  ASSERT_TRUE(text) << text.error()->Error();
  auto doc = zarq::base::json::Parse(*text);
  ASSERT_TRUE(doc);
  // machineGuid is "M" and no salt is set, so the id ends in the digest that AppIdTest expects for
  // this name.
  const zarq::base::json::Value* site = doc->Find("iis-default-web-site-61767551");
  ASSERT_NE(site, nullptr) << *text;
  EXPECT_EQ(site->Find("bindings")->text(), "http/*:80:,https/*:443:");
  // Four applications give three entries: the root "/" is left out, and "/shop" and "/shop/admin"
  // both come down to "shop" without being made unique.
  ASSERT_EQ(site->Find("discoveredWebApps")->items().size(), 3u);
  EXPECT_EQ(site->Find("discoveredWebApps")->items()[0].text(), "shop");
  EXPECT_EQ(site->Find("discoveredWebApps")->items()[1].text(), "shop");
  EXPECT_EQ(site->Find("applicationType")->text(), "IIS");
  // No bindings, only the root application: both members left out.
  bool found_test_site = false;
  for (const auto& m : doc->members()) {
    if (m.key.rfind("iis-my-site-test-", 0) == 0) {
      found_test_site = true;
      EXPECT_EQ(m.value.Find("bindings"), nullptr);
      EXPECT_EQ(m.value.Find("discoveredWebApps"), nullptr);
    }
  }
  EXPECT_TRUE(found_test_site);
  EXPECT_EQ(doc->members().size(), 3u) << "the filtered service is not listed";

  std::ifstream f(InventoryFile());
  const std::string file{std::istreambuf_iterator<char>(f), {}};
  EXPECT_EQ(file, *text);
  // rfind with position 0 matches only at the start, so this pins the two-tab steps and the first
  // member.
  EXPECT_EQ(file.rfind("{\n\t\t\"iis-default-web-site-61767551\": {\n\t\t\t\t\"siteName\"", 0), 0u)
      << file;
  EXPECT_NE(file.back(), '\n');
  EXPECT_EQ(fs::status(InventoryFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // The services listing is asked for with the script path as data.
  EXPECT_NE(Calls().find("-Command\x1f& '"), std::string::npos);
  EXPECT_NE(Calls().find("listServices.ps1\x1f-listAll\x1f$false"), std::string::npos);
}

TEST_F(InventoryTest, LaterRunsMergeAndKeepEarlierEntries) {
  MakeHost(kServer);
  ASSERT_TRUE(inv_->StartInventory("", true));
  auto services = inv_->StartInventory("service", false);
  ASSERT_TRUE(services);
  auto printed = zarq::base::json::Parse(*services);
  EXPECT_EQ(printed->members().size(), 1u);
  std::ifstream f(InventoryFile());
  auto file = zarq::base::json::Parse(std::string{std::istreambuf_iterator<char>(f), {}});
  EXPECT_EQ(file->members().size(), 4u) << "IIS entries and the unfiltered service stay";
  // Verification sees only what this process discovered last.
  EXPECT_EQ(inv_->VerifyAppId(printed->members()[0].key), nullptr);
  // The id is still in inventory.json, but the loaded table is not empty, so the file is not
  // consulted.
  EXPECT_EQ(inv_->VerifyAppId("iis-default-web-site-61767551"), errors::AppIdDoesNotExist());
}

TEST_F(InventoryTest, SaltMakesLongIds) {
  MakeHost(kServer, "S");
  auto text = inv_->StartInventory("iis", false);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"iis-default-web-site-46e8154cee27\""), std::string::npos) << *text;
}

TEST_F(InventoryTest, MachineIdFallsBackToTheSqmValueThenToEmpty) {
  // Without machineGuid the SQM value is used, and its braces are removed: "{M}" hashes like "M".
  MakeHost(R"json({"sqmMachineId": "{M}", "services": [{"name": "Spooler"}]})json");
  auto text = inv_->StartInventory("service", false);
  ASSERT_TRUE(text);
  const std::string with_m = "service-spooler-" + HashWithSalt("Spooler", "M", "");
  EXPECT_NE(text->find(with_m), std::string::npos) << *text;

  // With neither value the machine id is empty and the discovery still succeeds.
  MakeHost(R"json({"services": [{"name": "Spooler"}]})json");
  text = inv_->StartInventory("service", false);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("service-spooler-" + HashWithSalt("Spooler", "", "")), std::string::npos);
}

TEST_F(InventoryTest, FailuresOfTheTools) {
  MakeHost(R"json({"services": [{"name": "Spooler"}]})json");
  // An empty type covers sites and services, so a missing IIS tool fails the whole run; services
  // alone do not need it.
  auto no_iis = inv_->StartInventory("", false);
  ASSERT_FALSE(no_iis);
  EXPECT_EQ(no_iis.error(), errors::AppCmdUtilDoesNotExist());
  EXPECT_FALSE(fs::exists(InventoryFile())) << "nothing is written after a failed discovery";
  EXPECT_TRUE(inv_->StartInventory("service", false));

  MakeHost(R"json({"iis": {"fails": "ERROR ( message:boom )"}})json");
  auto failing = inv_->StartInventory("iis", false);
  ASSERT_FALSE(failing);
  auto err = std::dynamic_pointer_cast<const errors::Err>(failing.error());
  EXPECT_EQ(err->Name(), "AppCmdExecutionFailed");
  EXPECT_NE(err->Error().find("exit status 1:ERROR ( message:boom )"), std::string::npos)
      << err->Error();

  MakeHost(R"json({"listServicesFails": "cannot enumerate"})json");
  auto services = inv_->StartInventory("service", false);
  ASSERT_FALSE(services);
  EXPECT_EQ(std::dynamic_pointer_cast<const errors::Err>(services.error())->Name(),
            "ListServicesError");
}

TEST_F(InventoryTest, VerifyReadsTheFileWhenNothingIsLoaded) {
  MakeHost(kServer);
  auto missing = std::dynamic_pointer_cast<const errors::Err>(inv_->VerifyAppId("x"));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Name(), "AnalysisRunError");
  EXPECT_EQ(missing->SubError(), errors::InventoryNotRun());
  EXPECT_TRUE(missing->IsValidationError());

  ASSERT_TRUE(inv_->StartInventory("", false));
  // Dropping the loaded table puts the process back to its state before a discovery and forces the
  // read from inventory.json.
  states::LoadedInventory().reset();
  EXPECT_EQ(inv_->VerifyAppId("iis-default-web-site-61767551"), nullptr);

  std::ofstream(InventoryFile()) << "{ broken";
  states::LoadedInventory().reset();
  auto broken = std::dynamic_pointer_cast<const errors::Err>(inv_->VerifyAppId("x"));
  EXPECT_EQ(broken->SubError()->Name(), "JsonValidationFailed");
}

TEST_F(InventoryTest, TheFileIsReplacedWholeAndHostileFilesEndInTheUsualErrors) {
  MakeHost(kServer);
  ASSERT_TRUE(inv_->StartInventory("", true));
  // A second name for the old file keeps the old content: the new file is a
  // new one, renamed into place, never the old one rewritten.
  const std::string old_name = root_ / "old-inventory.json";
  fs::create_hard_link(InventoryFile(), old_name);
  auto read = [](const std::string& p) {
    std::ifstream f(p);
    return std::string{std::istreambuf_iterator<char>(f), {}};
  };
  const std::string before = read(old_name);
  ASSERT_TRUE(inv_->StartInventory("service", false));
  EXPECT_EQ(read(old_name), before);
  for (const auto& e : fs::directory_iterator(fs::path(InventoryFile()).parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }

  // Drops the loaded table first so that each call reads the file again, then gives the outer and
  // the inner error name joined by a slash.
  auto failure = [&]() -> std::string {
    states::LoadedInventory().reset();
    auto e = std::dynamic_pointer_cast<const errors::Err>(inv_->VerifyAppId("x"));
    if (!e) return "no catalogue error";
    return e->Name() + "/" + (e->SubError() ? e->SubError()->Name() : "");
  };
  fs::remove(InventoryFile());
  // Opening a pipe that has no writer would normally block, so the reader has to turn it down
  // instead of waiting.
  ASSERT_EQ(::mkfifo(InventoryFile().c_str(), 0600), 0);
  EXPECT_EQ(failure(), "AnalysisRunError/ReadFileError");
  fs::remove(InventoryFile());
  // /dev/zero never ends, so a reader without a bound would not return.
  fs::create_symlink("/dev/zero", InventoryFile());
  EXPECT_EQ(failure(), "AnalysisRunError/ReadFileError");
  // The link has to go first, or the next stream would write through it to the device.
  fs::remove(InventoryFile());
  // A million open brackets: the parser has to report an error instead of recursing until the
  // stack runs out.
  std::ofstream(InventoryFile()) << "{\"x\":" << std::string(1000000, '[');
  EXPECT_EQ(failure(), "AnalysisRunError/JsonValidationFailed");
}

TEST_F(InventoryTest, EmptyDiscoveryPrintsAnEmptyObjectAndKeepsTheFile) {
  MakeHost(kServer);
  ASSERT_TRUE(inv_->StartInventory("", false));
  // The second host shares the folder, so the first run's inventory.json is still there and must
  // survive a run that finds nothing.
  MakeHost(R"json({"iis": {"sites": []}})json");
  auto text = inv_->StartInventory("", false);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}");
  std::ifstream f(InventoryFile());
  EXPECT_EQ(
      zarq::base::json::Parse(std::string{std::istreambuf_iterator<char>(f), {}})->members().size(),
      3u);
}

}  // namespace
}  // namespace baxtrel::inventory
