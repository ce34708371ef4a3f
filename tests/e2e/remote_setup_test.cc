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

TEST_F(RemoteSetupTest, CopiesThePlacedFilesAndUninstallRemovesWorkspaceAndSettings) {
  const fs::path ws = root_ / "data" / "deep" / "ws";
  PlaceSettings(ws.string());
  WriteFile(placed("inventory.json"), "{\"iis-a\":{}}");
  WriteFile(placed("coopInventory.json"), "{\"coop\":1}");
  WriteFile(placed("analysis.json"), "{\"a\":1}");

  auto r = Run({"remote-system-setup", "--application-id", "iis-a"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "\u221a Created artifacts folder " + (ws / "iis-a").string() + "\n");
  EXPECT_EQ(ReadFile(config_dir() / "baxtrel.conf"), ReadFile(placed("baxtrel.conf")));
  EXPECT_EQ(ReadFile(config_dir() / "inventory.json"), "{\"iis-a\":{}}");
  EXPECT_EQ(ReadFile(config_dir() / "coopInventory.json"), "{\"coop\":1}");
  EXPECT_EQ(ReadFile(ws / "iis-a" / "analysis.json"), "{\"a\":1}");
  // Nothing else: the setup keeps no record of its own.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(config_dir())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"baxtrel.conf", "coopInventory.json", "inventory.json"}));
  struct stat st {};
  ASSERT_EQ(::stat((config_dir() / "baxtrel.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((config_dir() / "inventory.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string log = ReadFile(ws / "log" / "baxtrel.log");
  EXPECT_NE(log.find("[remote-system-setup iis-a]"), std::string::npos) << log;
  EXPECT_NE(log.find("Remote server successfully setup!"), std::string::npos) << log;

  // A second setup replaces the files again.
  WriteFile(placed("inventory.json"), "{\"iis-b\":{}}");
  r = Run({"remote-system-setup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(config_dir() / "inventory.json"), "{\"iis-b\":{}}");

  // The workspace goes with everything in it, and the settings folder; the
  // folders above them stay.
  r = Run({"remote-system-setup", "--uninstall", "--application-id", "ignored"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(ws));
  EXPECT_FALSE(fs::exists(config_dir()));
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "deep"));
  EXPECT_TRUE(fs::is_directory(local()));
  const std::string uninstall_log = ReadFile(root_ / "server" / "bin" / "baxtrel.log");
  EXPECT_NE(uninstall_log.find("[remote-system-setup ]"), std::string::npos) << uninstall_log;
  EXPECT_NE(uninstall_log.find("Remote server successfully cleaned up!"), std::string::npos);
}

// The start of the console text of a failed setup, an internal error whose
// cause is the copy's.
constexpr char kCopyFailed[] =
    "Failed\n\nInternal error occurred\nError setting up on remote machine: File operation "
    "failed\nCheck the logs located at ";

TEST_F(RemoteSetupTest, MissingPlacedFiles) {
  const fs::path ws = root_ / "ws";
  PlaceSettings(ws.string());
  // No inventories: the settings alone are set up.
  auto r = Run({"remote-system-setup"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(config_dir() / "baxtrel.conf"));
  EXPECT_FALSE(fs::exists(config_dir() / "inventory.json"));
  EXPECT_TRUE(fs::is_directory(ws));

  // An application id without its analysis file fails after the folder is
  // made, as a failed copy.
  r = Run({"remote-system-setup", "--application-id", "iis-a"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(fs::is_directory(ws / "iis-a"));
  EXPECT_EQ(
      r.out.rfind("\u221a Created artifacts folder " + (ws / "iis-a").string() + "\n" + kCopyFailed,
                  0),
      0u)
      << r.out;
  const std::string source = placed("analysis.json").string();
  const std::string log = ReadFile(ws / "log" / "baxtrel.log");
  EXPECT_NE(log.find("Failed with open " + source +
                     ": no such file or directory while trying "
                     "to open " +
                     source + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Error copying analysis file to " + (ws / "iis-a" / "analysis.json").string() +
                     ": File operation failed\n"),
            std::string::npos)
      << log;

  // An id that is not one folder name is refused.
  r = Run({"remote-system-setup", "--application-id", "../x"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_NE(ReadFile(ws / "log" / "baxtrel.log")
                .find("Error setting up app dir: Invalid arguments provided. Please provide valid "
                      "arguments: application id \"../x\" is not a valid folder name\n"),
            std::string::npos);
}

TEST_F(RemoteSetupTest, EachCopyThatFailsEndsTheSetupWithItsOwnLine) {
  const fs::path ws = root_ / "ws";
  PlaceSettings(ws.string());
  WriteFile(placed("inventory.json"), "{}");
  WriteFile(placed("coopInventory.json"), "{}");
  WriteFile(placed("analysis.json"), "{}");
  struct Case {
    std::string name;
    fs::path target;
    std::string line;  // what the failure writes (the console before the log exists)
  };
  const Case cases[] = {
      {"baxtrel.conf", config_dir() / "baxtrel.conf", "Error copying init file to "},
      {"inventory.json", config_dir() / "inventory.json", "Error copying inventory file to "},
      {"coopInventory.json", config_dir() / "coopInventory.json",
       "Error copying coop inventory file to "},
      {"analysis.json", ws / "iis-a" / "analysis.json", "Error copying analysis file to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws);
    fs::remove_all(config_dir());
    // A folder in the way of the copy.
    fs::create_directories(c.target / "in-the-way");
    auto r = Run({"remote-system-setup", "--application-id", "iis-a"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(fs::exists(c.target / "in-the-way"));
    const std::string failure = c.line + c.target.string() + ": File operation failed";
    const std::string copy =
        "while trying to copy from " + placed(c.name).string() + " to " + c.target.string() + "\n";
    if (c.name == "baxtrel.conf") {
      // No log yet: the line is printed, with no line feed of its own.
      EXPECT_EQ(r.out.rfind("[ERROR]: " + failure + kCopyFailed, 0), 0u) << r.out;
    } else {
      const std::string made = c.name == "analysis.json" ? "\u221a Created artifacts folder " +
                                                               (ws / "iis-a").string() + "\n"
                                                         : "";
      EXPECT_EQ(r.out.rfind(made + kCopyFailed, 0), 0u) << r.out;
      const std::string log = ReadFile(ws / "log" / "baxtrel.log");
      EXPECT_NE(log.find(failure + "\n"), std::string::npos) << log;
      EXPECT_NE(log.find(copy), std::string::npos) << log;
    }
  }
}

TEST_F(RemoteSetupTest, PlacedSettingsThatAreNotJsonEndWith255AfterTheCopy) {
  WriteFile(placed("baxtrel.conf"), "{not json");
  auto r = Run({"remote-system-setup"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error unmarshalling Init conf. Please run init with proper json\n");
  EXPECT_EQ(ReadFile(config_dir() / "baxtrel.conf"), "{not json");
}

TEST_F(RemoteSetupTest, UninstallRemovesTheWorkspaceOfTheSettingsButNeverAnUnsafeOne) {
  // A workspace that existed before the setup goes with everything in it.
  const fs::path existing = root_ / "existing";
  WriteFile(existing / "sub" / "file.txt", "x");
  PlaceSettings(existing.string());
  ASSERT_EQ(Run({"remote-system-setup"}).status, 0);
  auto r = Run({"remote-system-setup", "--uninstall"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(existing));
  EXPECT_FALSE(fs::exists(config_dir()));

  // The workspace of the settings installed now, as a clean path: not the
  // one the setup made, and not the folder "made/.." would name unclean.
  PlaceSettings((root_ / "made").string());
  ASSERT_EQ(Run({"remote-system-setup"}).status, 0);
  WriteFile(root_ / "other" / "file.txt", "x");
  WriteFile(config_dir() / "baxtrel.conf",
            "{\"workspace\":\"" + (root_ / "made" / ".." / "other").string() + "\"}");
  r = Run({"remote-system-setup", "--uninstall"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(root_ / "other"));
  EXPECT_TRUE(fs::is_directory(root_ / "made"));

  // Workspaces that are never removed: the root and the home folder, also
  // named through a link, a relative path and none.
  fs::create_directory_symlink(root_, root_ / "up");
  for (const std::string& ws :
       {std::string("/"), (root_ / "home").string(), (root_ / "up" / "home").string(),
        std::string("relative/ws"), std::string("")}) {
    SCOPED_TRACE(ws);
    fs::create_directories(config_dir());
    WriteFile(config_dir() / "baxtrel.conf", "{\"workspace\":\"" + ws + "\"}");
    WriteFile(root_ / "home" / "file", "x");
    r = Run({"remote-system-setup", "--uninstall"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(fs::exists(config_dir() / "baxtrel.conf"));
    EXPECT_TRUE(fs::exists(root_ / "home" / "file"));
    EXPECT_NE(
        ReadFile(root_ / "server" / "bin" / "baxtrel.log")
            .find("Error deleting workspace dir " + ws + ": refusing to remove \"" + ws + "\""),
        std::string::npos);
  }
}

}  // namespace
