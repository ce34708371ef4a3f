// The settings load and log start of the commands, run as a real process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <fstream>
#include <sstream>

#include "tests/e2e/support/process.h"

namespace {

const std::string kBinary = BX_BAXTREL_BINARY;

// Does not create folders, so the parent must already exist; for the settings file SetUp makes it.
void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search in the test.
std::string Read(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  return ss.str();
}

// Each test gets its own temporary folder as LOCALAPPDATA. SetUp creates the settings folder but
// no settings file, so a test starts without settings until it writes Conf().
class SettingsLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the commands need administrator rights";
    ::mkdir((dir_.path() + "/.baxtrel-config").c_str(), 0755);
  }
  e2e::Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    return e2e::RunProcess(args,
                           {.env = {{"LOCALAPPDATA", dir_.path()}, {"SystemRoot", std::nullopt}}});
  }
  std::string Conf() const { return dir_.path() + "/.baxtrel-config/baxtrel.conf"; }
  e2e::TempDir dir_;
};

// The id "a" belongs to no application, yet the message is about init: settings are loaded before
// the id matters.
TEST_F(SettingsLoadTest, EveryCommandOfTheRunPatternNeedsSettings) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"inventory"},
                                               {"analyze", "--application-id", "a"},
                                               {"analyze-all"},
                                               {"extract", "--application-id", "a"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 255) << args[0];
    EXPECT_EQ(r.out, "Please run init before running other commands\n") << args[0];
  }
}

TEST_F(SettingsLoadTest, OverrideAndBadContent) {
  Write(Conf(), "{\"workspace\":\"" + dir_.path() + "/ws\"}");
  // The default settings file is valid at this point, so the error shows that a missing override
  // is not replaced by the default.
  auto r = Run({"inventory", "--override-config", "/nope"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "unable to read file at /nope, error = open /nope: no such file or directory\n");

  // "null" is well-formed JSON but not a settings object, and it gets the same message as broken
  // text.
  Write(Conf(), "null");
  r = Run({"inventory"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error unmarshalling Init conf. Please run init with proper json\n");
}

TEST_F(SettingsLoadTest, DevicesPipesAndDeepDocumentsEndInTheUsualMessages) {
  Write(Conf(), "{\"workspace\":\"" + dir_.path() + "/ws\"}");
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Reading /dev/zero would never end, and opening a pipe without a writer would block, so both
  // have to be turned down by file type for the run to finish.
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    auto r = Run({"inventory", "--override-config", path});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "unable to read file at " + path + ", error = read " + path +
                         ": not a regular file\n");
  }
  // The brackets are balanced, so only the depth of one million is unusual. A parser that recurses
  // without a limit could exhaust its stack here instead of reporting an error.
  Write(Conf(), "{\"x\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}");
  auto r = Run({"inventory"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error unmarshalling Init conf. Please run init with proper json\n");
}

// Once the settings are loaded a failure ends with 1, not with the 255 of the load errors, and
// leaves a log in the workspace, which the test itself never creates.
TEST_F(SettingsLoadTest, WithSettingsTheLogStartsAndFailuresEndWith1) {
  const std::string ws = dir_.path() + "/ws";
  Write(Conf(), "{\"workspace\":\"" + ws + "\",\"disableTermNiceties\":true}");
  // No PowerShell on this host: the version check fails.
  auto r = Run({"analyze", "--application-id", "app-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Failed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Internal error occurred\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
  const std::string log = Read(ws + "/log/baxtrel.log");
  EXPECT_NE(log.find("INFO [analyze app-1] "), std::string::npos) << log;
  EXPECT_NE(log.find("Starting analyze app-1"), std::string::npos) << log;
}

}  // namespace
