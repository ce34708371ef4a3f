// What the real program starts on a stand-in server (no cloud) ends with
// it, even when it is killed outright: SIGKILL while a script waits in its
// child, with a process that an earlier script left behind ignoring
// SIGTERM, leaves none of the run's processes six seconds later.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/winhost.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReadFile;

// Every process of a run carries this variable in its environment, the
// test's folder its value.
constexpr char kMark[] = "BX_CHILDREN_TEST_RUN";

// The processes (not zombies) whose environment holds `mark`, each as "id
// name".
std::vector<std::string> Marked(const std::string& mark) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = '\0' + ReadFile("/proc/" + pid + "/environ");
    if (env.find('\0' + mark + '\0') == std::string::npos) continue;
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] == 'Z') continue;
    out.push_back(pid + " " + ReadFile("/proc/" + pid + "/comm"));
  }
  return out;
}

// The batch command killed: analyze-all or extract-all.
class KilledRunTest : public ::testing::TestWithParam<std::string> {};

TEST_P(KilledRunTest, LeavesNoProcessOfTheRunBehind) {
  const std::string command = GetParam();
  e2e::WinHost host(R"json({"machineGuid": "M", "iis": {"sites": []},
    "services": [{"name": "Alpha"}, {"name": "Beta"}]})json");
  ASSERT_EQ(host.Run({"inventory"}).status, 0);
  ASSERT_EQ(host.Run({"analyze-all"}).status, 0);
  // Alpha's script leaves a process that ignores SIGTERM; Beta's waits.
  const fs::path data = host.root() / "host";
  const std::string kind = command == "analyze-all" ? "analyze" : "extract";
  const std::string alpha = kind == "analyze" ? "416c706861" : "service-alpha";
  const std::string beta = kind == "analyze" ? "42657461" : "service-beta";
  e2e::WriteFile((data / kind / (alpha + ".leave")).string(), "300\n");
  e2e::WriteFile((data / kind / (beta + ".sleep")).string(), "300\n");
  const fs::path pids = data / kind / (beta + ".pids");

  const fs::path out = host.root() / "run";
  auto r =
      host.RunUnder({BX_PYTHON3, BX_SOURCE_DIR "/tests/e2e/support/interrupt-run", "--signal",
                     "KILL", out.string(), "[ -s '" + pids.string() + "' ]", "--"},
                    {command}, {{"ENABLE_EXTRACT_ALL", "true"}, {kMark, host.root().string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(ReadFile((out / "gave-up").string()), "") << ReadFile((out / "stdout").string());
  EXPECT_EQ(ReadFile((out / "status").string()), "signal 9\n");
  // The process Alpha's script left was running when the program was killed.
  EXPECT_NE(ReadFile((data / kind / (alpha + ".left")).string()), "");

  std::this_thread::sleep_for(std::chrono::seconds(6));
  const std::vector<std::string> left = Marked(std::string(kMark) + "=" + host.root().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "the run's processes 6 s after its end";
  for (const std::string& p : left) ::kill(std::stoi(p), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Batches, KilledRunTest, ::testing::Values("analyze-all", "extract-all"),
                         [](const auto& info) {
                           return info.param == "analyze-all" ? "AnalyzeAll" : "ExtractAll";
                         });

}  // namespace
