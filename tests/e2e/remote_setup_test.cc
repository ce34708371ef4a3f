// remote-system-setup and --uninstall, run as the real program from a copy
// placed in a server folder, with the files another machine left above it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/e2e/support/process.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) { return e2e::ReadFile(p.string()); }

void WriteFile(const fs::path& p, const std::string& text) { e2e::WriteFile(p.string(), text); }

// Every path below `root` with its kind, sizes of files included.
std::set<std::string> Listing(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    out.insert(e.is_directory() ? rel + "/" : rel + " " + std::to_string(e.file_size()));
  }
  return out;
}

class RemoteSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the commands need administrator rights";
    root_ = tmp_.path();
    fs::create_directories(root_ / "server" / "bin");
    fs::copy_file(BX_BAXTREL_BINARY, program());
    fs::create_directories(root_ / "home");
  }

  fs::path program() const { return root_ / "server" / "bin" / "baxtrel"; }
  fs::path placed(const std::string& name) const { return root_ / "server" / name; }
  fs::path local() const { return root_ / "local"; }
  fs::path config_dir() const { return local() / ".baxtrel-config"; }

  // Settings whose workspace is `ws` (a JSON text of the path).
  void PlaceSettings(const std::string& ws) {
    WriteFile(placed("baxtrel.conf"),
              "{\"workspace\":\"" + ws + "\",\"disableTermNiceties\":true}");
  }

  e2e::Result Run(std::vector<std::string> args) const {
    args.insert(args.begin(), program().string());
    return e2e::RunProcess(args, {.env = {{"LOCALAPPDATA", local().string()},
                                          {"HOME", (root_ / "home").string()},
                                          {"SystemRoot", std::nullopt},
                                          {"ZARQ_NODRA_METADATA_DISABLED", "true"}}});
  }

  e2e::TempDir tmp_;
  fs::path root_;
};

TEST_F(RemoteSetupTest, WithoutPlacedSettingsNothingHappens) {
  auto r = Run({"remote-system-setup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(local()));
  // Nothing installed: the uninstall has nothing to do either.
  r = Run({"remote-system-setup", "--uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(root_ / "server" / "bin" / "baxtrel.log"));
}

TEST_F(RemoteSetupTest, CopiesThePlacedFilesAndUninstallLeavesTheMachineAsItWas) {
  const fs::path ws = root_ / "data" / "deep" / "ws";
  PlaceSettings(ws.string());
  WriteFile(placed("inventory.json"), "{\"iis-a\":{}}");
  WriteFile(placed("coopInventory.json"), "{\"coop\":1}");
  WriteFile(placed("analysis.json"), "{\"a\":1}");
  const auto before_local = Listing(root_ / "local");
  const auto before_data = Listing(root_ / "data");

  auto r = Run({"remote-system-setup", "--application-id", "iis-a"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "\u221a Created artifacts folder " + (ws / "iis-a").string() + "\n");
  EXPECT_EQ(ReadFile(config_dir() / "baxtrel.conf"), ReadFile(placed("baxtrel.conf")));
  EXPECT_EQ(ReadFile(config_dir() / "inventory.json"), "{\"iis-a\":{}}");
  EXPECT_EQ(ReadFile(config_dir() / "coopInventory.json"), "{\"coop\":1}");
  EXPECT_EQ(ReadFile(ws / "iis-a" / "analysis.json"), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat((config_dir() / "baxtrel.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string log = ReadFile(ws / "log" / "baxtrel.log");
  EXPECT_NE(log.find("[remote-system-setup iis-a]"), std::string::npos) << log;
  EXPECT_NE(log.find("Remote server successfully setup!"), std::string::npos) << log;

  // A second setup replaces the files again and keeps its claim on the workspace.
  WriteFile(placed("inventory.json"), "{\"iis-b\":{}}");
  r = Run({"remote-system-setup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(config_dir() / "inventory.json"), "{\"iis-b\":{}}");

  r = Run({"remote-system-setup", "--uninstall", "--application-id", "ignored"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Listing(root_ / "local"), before_local);
  EXPECT_EQ(Listing(root_ / "data"), before_data);
  EXPECT_FALSE(fs::exists(root_ / "data"));
  const std::string uninstall_log = ReadFile(root_ / "server" / "bin" / "baxtrel.log");
  EXPECT_NE(uninstall_log.find("[remote-system-setup ]"), std::string::npos) << uninstall_log;
  EXPECT_NE(uninstall_log.find("Remote server successfully cleaned up!"), std::string::npos);
}

TEST_F(RemoteSetupTest, MissingPlacedFiles) {
  const fs::path ws = root_ / "ws";
  PlaceSettings(ws.string());
  // No inventories: the settings alone are set up.
  auto r = Run({"remote-system-setup"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(config_dir() / "baxtrel.conf"));
  EXPECT_FALSE(fs::exists(config_dir() / "inventory.json"));
  EXPECT_TRUE(fs::is_directory(ws));

  // An application id without its analysis file fails after the folder is made.
  r = Run({"remote-system-setup", "--application-id", "iis-a"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(fs::is_directory(ws / "iis-a"));
  EXPECT_NE(r.out.find("Internal error occurred"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error setting up on remote machine"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(ws / "log" / "baxtrel.log").find("Error copying analysis file to"),
            std::string::npos);

  // An id that is not one folder name is refused.
  r = Run({"remote-system-setup", "--application-id", "../x"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(RemoteSetupTest, PlacedSettingsThatAreNotJsonEndWith255AfterTheCopy) {
  WriteFile(placed("baxtrel.conf"), "{not json");
  auto r = Run({"remote-system-setup"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error unmarshalling Init conf. Please run init with proper json\n");
  EXPECT_EQ(ReadFile(config_dir() / "baxtrel.conf"), "{not json");
}

TEST_F(RemoteSetupTest, UninstallRemovesNothingItDidNotPutInPlace) {
  // A workspace that existed before the setup, with someone's files.
  const fs::path precious = root_ / "precious";
  WriteFile(precious / "keep.txt", "mine");
  PlaceSettings(precious.string());
  ASSERT_EQ(Run({"remote-system-setup"}).status, 0);
  auto r = Run({"remote-system-setup", "--uninstall"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(precious / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(config_dir()));

  // Settings changed after the setup to point at another folder: only the
  // folder the setup made may go, and this is not it.
  PlaceSettings((root_ / "made").string());
  ASSERT_EQ(Run({"remote-system-setup"}).status, 0);
  WriteFile(config_dir() / "baxtrel.conf",
            "{\"workspace\":\"" + (root_ / "made" / ".." / "precious").string() + "\"}");
  r = Run({"remote-system-setup", "--uninstall"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(precious / "keep.txt"), "mine");
  EXPECT_TRUE(fs::exists(root_ / "made"));
  fs::remove_all(root_ / "made");

  // Workspaces that are never removed, whoever made them.
  for (const std::string& ws :
       {std::string("/"), (root_ / "home").string(), std::string("relative/ws"), std::string("")}) {
    fs::create_directories(config_dir());
    WriteFile(config_dir() / "baxtrel.conf", "{\"workspace\":\"" + ws + "\"}");
    WriteFile(root_ / "home" / "file", "x");
    r = Run({"remote-system-setup", "--uninstall"});
    EXPECT_EQ(r.status, 1) << ws << r.out << r.err;
    EXPECT_TRUE(fs::exists(config_dir() / "baxtrel.conf")) << ws;
    EXPECT_TRUE(fs::exists(root_ / "home" / "file")) << ws;
    EXPECT_NE(ReadFile(root_ / "server" / "bin" / "baxtrel.log").find("refusing to remove"),
              std::string::npos);
  }
}

}  // namespace
