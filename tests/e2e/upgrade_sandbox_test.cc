// The upgrade check of the real program, inside the network sandbox against
// the fake cloud's upgrade site over HTTPS. Needs root and ip netns. (The
// running version, error pages and other failures are covered over loopback
// by baxtrel/upgrade's own tests.)
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/e2e/support/process.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) { return e2e::ReadFile(p.string()); }

using e2e::Count;

TEST(UpgradeSandboxTest, NoticeWarningStallAndRedirect) {
  // When the stalled probe would be answered: far beyond its 5-second limit,
  // however busy the machine.
  constexpr int kProbeAnswerMs = 20000;
  if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
  if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip netns here";
  e2e::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path host = dir / "host";
  std::ofstream(dir / "fixture.json")
      << R"({"machineGuid": "M", "iis": {"sites": [{"name": "Shop", "bindings": "http/*:80:"}]}})";
  auto made =
      e2e::RunProcess({BX_SOURCE_DIR "/testing/winhost/make-host", (dir / "fixture.json").string(),
                       host.string(), "--program", BX_BAXTREL_BINARY, "--settings"});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path conf = host / "LocalAppData" / ".baxtrel-config" / "baxtrel.conf";
  std::string settings = ReadFile(conf);
  const std::string off = "\"checkUpgrade\":false";
  ASSERT_NE(settings.find(off), std::string::npos) << settings;
  settings.replace(settings.find(off), off.size(), "\"checkUpgrade\":true");
  std::ofstream(conf, std::ios::trunc) << settings;

  std::ofstream(dir / "manifest.json")
      << R"({"1.2": {"PackageVer": "1.40", "UnhealthyVers": ["{{.VER}}", "*"], )"
         R"("OverrideMsg": "Version {{.VER}} is unhealthy, please upgrade"}})";
  const std::string out = (dir / "out").string();
  fs::create_directories(out);
  std::ofstream(dir / "script.sh")
      << "set -u\n"
         "out="
      << out
      << "\n"
         "export SystemRoot="
      << (host / "Windows").string()
      << "\n"
         "export LOCALAPPDATA="
      << (host / "LocalAppData").string()
      << "\n"
         "export SSL_CERT_FILE=\"$ZARQ_CA_BUNDLE\" ZARQ_NODRA_METADATA_DISABLED=true\n"
         "ctl=\"$FAKEZARQ_CONTROL\"\n"
         "run() { name=$1; shift; s=$(date +%s%N); \"$@\" >\"$out/$name.out\" 2>\"$out/$name.err\";"
         " echo $? >\"$out/$name.status\"; echo $(( ($(date +%s%N) - s) / 1000000 )) "
         ">\"$out/$name.ms\"; }\n"
         "b="
      << (host / "bin" / "baxtrel").string()
      << "\n"
         "curl -sf -X PUT --data-binary @"
      << (dir / "manifest.json").string()
      << " \"$ctl/upgrade/manifest\" >/dev/null\n"
         "UPGRADE_LINK=https://mirror.baxtrel.example.com/m run notice $b inventory\n"
         "curl -sf -X POST -d "
         "'{\"service\":\"upgrade\",\"operation\":\"Probe\",\"kind\":\"delay\",\"delay_ms\":"
      << kProbeAnswerMs
      << "}'"
         " \"$ctl/faults\" >/dev/null\n"
         "run stall $b inventory\n"
         // The stalled probe is listed once the fake has answered it.
         "for _ in $(seq 600); do curl -sf \"$ctl/requests\" >\"$out/requests.json\";"
         " grep -q releases.baxtrel.example.com \"$out/requests.json\" && break; sleep 0.1; done\n";
  const std::string cmd = std::string(BX_SOURCE_DIR "/testing/sandbox/run --fake ") +
                          BX_BINARY_DIR "/testing/fakezarq/fakezarq -- bash " +
                          (dir / "script.sh").string() + " >" + (dir / "sandbox.log").string() +
                          " 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir / "sandbox.log");

  auto text = [&](const std::string& name, const char* ext) {
    return ReadFile(fs::path(out) / (name + ext));
  };
  for (const char* run : {"notice", "stall"}) {
    EXPECT_EQ(text(run, ".status"), "0\n") << run << ": " << text(run, ".out") << text(run, ".err");
  }
  // A stalled site costs the probe's 5 seconds and a log line (not the wait
  // for the answer): only the inventory is printed.
  const std::string inventory = text("stall", ".out");
  ASSERT_EQ(inventory.rfind('{', 0), 0u) << inventory;
  const std::string warning = "Version 1.34 is unhealthy, please upgrade\n";
  EXPECT_EQ(text("notice", ".out"),
            warning + warning +
                "Your current version: 1.34\nThere is a new version: 1.40 available for upgrade\n"
                "You can run 'baxtrel upgrade' to get the latest version\n\n" +
                inventory);
  const int stall_ms = std::stoi(text("stall", ".ms"));
  EXPECT_GE(stall_ms, 4900);
  EXPECT_LT(stall_ms, kProbeAnswerMs * 3 / 4);

  const std::string log = ReadFile(host / "workspace" / "log" / "baxtrel.log");
  EXPECT_EQ(
      Count(
          log,
          "Upgrade check failed: Unable to connect to the internet. Please make sure your machine "
          "has an internet connection.. Moving on."),
      1u)
      << log;

  auto requests = zarq::base::json::Parse(ReadFile(fs::path(out) / "requests.json"));
  ASSERT_TRUE(requests.has_value());
  std::multiset<std::string> seen;
  for (const auto& r : requests->items())
    seen.insert(r.Find("host")->text() + r.Find("path")->text());
  const std::string probe = "releases.baxtrel.example.com/baxtrel";
  // UPGRADE_LINK sent the first run to the mirror; the stalled run probed
  // the built-in location and asked for no manifest.
  EXPECT_EQ(seen, (std::multiset<std::string>{probe, "mirror.baxtrel.example.com/m",
                                              "mirror.baxtrel.example.com/m/ver-latest.json"}));
}

}  // namespace
