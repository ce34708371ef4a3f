// A shared config and credentials file at the size limit, as the program
// meets them on a stand-in server inside the network sandbox: an interrupt
// while the files are read ends the run at once. Needs root and ip netns.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/support/winhost.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReadFile;

constexpr char kBucket[] = "files-bkt";

class LargeSharedFilesSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = e2e::SandboxMissing()) GTEST_SKIP() << why;
    host_ = std::make_unique<e2e::WinHost>(
        R"json({"machineGuid": "M", "iis": {"sites": []}, "services": [{"name": "Alpha"}]})json");
    id_ = host_->OnlyApplicationId();
    ASSERT_FALSE(id_.empty());
    ASSERT_EQ(host_->Run({"analyze", "--application-id", id_}).status, 0);
    host_->WriteSettings(std::string(R"("useInstanceProfile":false,"profileRegion":"zi-voro-1",)") +
                         R"("kvarnBucket":")" + kBucket +
                         R"(","checkUpgrade":false,"metricsReportPermission":false,)"
                         R"("supportBundleUploadPermission":false)");
  }

  fs::path Out() const { return host_->root() / "out"; }
  std::string Text(const std::string& name) const { return ReadFile((Out() / name).string()); }

  std::unique_ptr<e2e::WinHost> host_;
  std::string id_;
};

// Both files just under 16 MiB of small sections (the credentials file
// keeps the sandbox's keys first). SIGINT once the program has begun to
// make its session: the read stops there, rather than going through the
// files before the run sees the interrupt.
TEST_F(LargeSharedFilesSandboxTest, AnInterruptWhileTheFilesAreReadEndsTheRun) {
  const fs::path log = host_->workspace() / "log" / "baxtrel.log";
  const fs::path script = host_->root() / "large-files.sh";
  std::ofstream s(script);
  s << "set -eu\n"
    << host_->SandboxExports() << " ZARQ_NODRA_METADATA_DISABLED=true\n"
    << "curl -sf -X PUT -d '' \"$FAKEZARQ_CONTROL/buckets/" << kBucket << "\" >/dev/null\n"
    << "printf '[default]\\nregion = zi-voro-1\\n' >\"$HOME/.zarq/config\"\n"
    << BX_PYTHON3 " - \"$HOME/.zarq/config\" \"$HOME/.zarq/credentials\" <<'EOF'\n"
    << "import os, sys\n"
    << "for path in sys.argv[1:]:\n"
    << "    size, parts, i = os.path.getsize(path), [], 0\n"
    << "    while size < (16 << 20) - 64:\n"
    << "        part = '[p%d]\\nk=v\\n' % i\n"
    << "        parts.append(part); size += len(part); i += 1\n"
    << "    with open(path, 'a') as f: f.write(''.join(parts))\n"
    << "EOF\n"
    << "rm -f " << log.string() << "\n"
    << BX_PYTHON3 " " BX_SOURCE_DIR "/tests/e2e/support/interrupt-run " << Out().string()
    << " \"grep -q 'Using profile default' " << log.string() << "\" -- "
    << (host_->root() / "bin" / "baxtrel").string() << " extract --output kvarn --application-id "
    << id_ << "\n";
  s.close();
  ASSERT_TRUE(host_->RunInSandbox(script, kBucket)) << ReadFile(host_->root() / "sandbox.log");
  ASSERT_EQ(Text("gave-up"), "") << Text("stdout") << Text("stderr");
  EXPECT_EQ(Text("status"), "exit 130\n") << Text("stdout") << Text("stderr");
  // Reading the files to their ends (five parses of 16 MiB: the session's,
  // its monitoring settings' and the keys') took 9 s after the signal at a
  // load of 15; the stop takes a fraction of a second.
  EXPECT_LT(std::stol(Text("after-ms")), 3000);
  EXPECT_NE(Text("stdout").find("Interrupted by SIGINT"), std::string::npos) << Text("stdout");
}

}  // namespace
