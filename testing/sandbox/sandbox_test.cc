// The network sandbox: what is reachable inside, what is not, and that it
// leaves nothing behind. Needs root (ip netns); skipped otherwise.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kRun = BX_SOURCE_DIR "/testing/sandbox/run";
const std::string kFake = BX_BINARY_DIR "/testing/fakezarq/fakezarq";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The ids of processes whose command line holds `text` (the pattern is
// written so that it does not match the shell that runs pgrep).
std::string Processes(const std::string& text) {
  return Shell("pgrep -f -- '[" + text.substr(0, 1) + "]" + text.substr(1) + "'");
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip netns here";
    dir_ = fs::temp_directory_path() /
           ("sandbox-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs `script` (bash) in a sandbox; returns the exit status, output in out_.
  int Run(const std::string& script, const std::string& options = "") {
    std::ofstream(dir_ / "script.sh") << script;
    std::string cmd = kRun + " --fake " + kFake + " " + options + " -- bash " +
                      (dir_ / "script.sh").string() + " >" + (dir_ / "out").string() + " 2>&1";
    int status = std::system(cmd.c_str());
    out_ = Slurp(dir_ / "out");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Checks that a run whose netns name and folder the script wrote left
  // nothing behind.
  void ExpectNothingLeft(const std::string& marker) {
    std::string netns = Slurp(dir_ / "netns");
    while (!netns.empty() && netns.back() == '\n') netns.pop_back();
    ASSERT_FALSE(netns.empty()) << out_;
    std::string sandbox_dir = Slurp(dir_ / "sandbox_dir");
    while (!sandbox_dir.empty() && sandbox_dir.back() == '\n') sandbox_dir.pop_back();
    EXPECT_EQ(Shell("ip netns list").find(netns), std::string::npos);
    EXPECT_FALSE(fs::exists("/etc/netns/" + netns));
    EXPECT_FALSE(fs::exists("/run/netns/" + netns));
    EXPECT_EQ(Slurp("/proc/self/mountinfo").find(netns), std::string::npos);
    EXPECT_FALSE(sandbox_dir.empty());
    EXPECT_FALSE(fs::exists(sandbox_dir));
    EXPECT_EQ(Processes(marker), "");
    EXPECT_EQ(Processes(kFake + " --config " + sandbox_dir), "");
  }

  // Starts a sandbox run of script.sh in the background; its process id, or
  // -1.
  pid_t SpawnRun() {
    std::vector<std::string> args = {
        "/bin/bash", kRun, "--fake", kFake, "--", "bash", (dir_ / "script.sh").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
  }

  fs::path dir_;
  std::string out_;
};

TEST_F(SandboxTest, CloudIsReachableAndNothingElse) {
  const std::string script = R"sh(
set -u
curl -sS --cacert "$ZARQ_CA_BUNDLE" https://kvarn.zi-voro-1.zarqapis.test/ | grep -q '<Code>AccessDenied</Code>' && echo KVARN-OK
curl -sS --cacert "$ZARQ_CA_BUNDLE" -o /dev/null -w '%{http_code}\n' https://bkt.kvarn.zi-voro-1.zarqapis.test/k | grep -q 403 && echo VHOST-OK
curl -sS http://169.254.169.254/ | grep -q latest && echo METADATA-OK
curl -sS -g 'http://[fd00:7a71::254]/latest/meta-data/instance-id' | grep -q '^i-' && echo METADATA6-OK
(exec 3<>/dev/tcp/2001:db8::1/80) 2>&1 | grep -q "unreachable" && echo NO-ROUTE6
curl -sS http://169.254.171.2/creds | grep -q AccessKeyId && echo CONTAINER-OK
curl -sS "$FAKEZARQ_CONTROL/health" | grep -q true && echo CONTROL-OK
grep -q zarq_access_key_id "$HOME/.zarq/credentials" && [ -d "$LOCALAPPDATA" ] && echo HOME-OK
# Only reserved documentation and link-local addresses, and only once we
# know we are inside the namespace.
[ -n "$(ip netns identify)" ] || { echo NOT-IN-SANDBOX; exit 1; }
# A connect that nothing routes fails at once; one that waits for an answer
# runs into the limit (status 124), however loaded the machine is.
for target in 192.0.2.1/80 198.51.100.7/443 169.254.1.1/80 203.0.113.9/53; do
  timeout 10 bash -c "exec 3<>/dev/tcp/$target" 2>/dev/null
  case $? in
    0) echo "REACHED $target" ;;
    124) ;;
    *) echo "REFUSED-AT-ONCE $target" ;;
  esac
done
err=$(bash -c 'exec 3<>/dev/tcp/192.0.2.1/80' 2>&1)
case "$err" in *"Network is unreachable"*) echo NO-ROUTE ;; esac
getent hosts example.org >/dev/null || echo NO-DNS
)sh";
  EXPECT_EQ(Run(script, "--bucket bkt"), 0);
  std::vector<std::string> expected = {"KVARN-OK",
                                       "VHOST-OK",
                                       "METADATA-OK",
                                       "CONTAINER-OK",
                                       "CONTROL-OK",
                                       "HOME-OK",
                                       "REFUSED-AT-ONCE 192.0.2.1/80",
                                       "REFUSED-AT-ONCE 198.51.100.7/443",
                                       "REFUSED-AT-ONCE 169.254.1.1/80",
                                       "REFUSED-AT-ONCE 203.0.113.9/53",
                                       "NO-ROUTE",
                                       "NO-DNS"};
  if (out_.find("no IPv6 here") == std::string::npos) {
    expected.push_back("METADATA6-OK");
    expected.push_back("NO-ROUTE6");
  }
  for (const auto& line : expected) {
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\n" << out_;
  }
  EXPECT_EQ(out_.find("REACHED"), std::string::npos) << out_;
}

TEST_F(SandboxTest, RemoteCredentialsFromContainerThenInstanceRole) {
  std::ofstream(dir_ / "fake.json") << R"({
    "metadata": {"mode": "tokens_required"},
    "container": {"path": "/v2/credentials/probe", "authorization_token": "probe-token"}
  })";
  const std::string probe = BX_BINARY_DIR "/testing/sandbox/remote_creds_probe";
  const std::string script = R"sh(
set -u
# The metadata address is the fake's inside the namespace.
unset ZARQ_NODRA_METADATA_DISABLED ZARQ_CONTAINER_CREDENTIALS_FULL_URI
export ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI=/v2/credentials/probe
export ZARQ_CONTAINER_AUTHORIZATION_TOKEN=probe-token
echo "== container"
)sh" + probe + R"sh( container-bucket || echo CONTAINER-FAILED
unset ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI ZARQ_CONTAINER_AUTHORIZATION_TOKEN
echo "== role"
)sh" + probe + R"sh( role-bucket || echo ROLE-FAILED
curl -sS "$FAKEZARQ_CONTROL/requests" > "$SANDBOX_DIR/requests.json"
grep -o '"operation": *"[A-Za-z]*"' "$SANDBOX_DIR/requests.json" | tr -d ' "' | sed 's/operation://' | tr '\n' ' '
echo
grep -o '"signature": *"[a-z-]*"' "$SANDBOX_DIR/requests.json" | tr -d ' "' | sed 's/signature://' | tr '\n' ' '
echo
)sh";
  ASSERT_EQ(Run(script, "--config " + (dir_ / "fake.json").string()), 0) << out_;
  const std::string expected =
      "== container\nprovider CredentialsEndpointProvider\nkeys QSIA\nstatus 200\n"
      "== role\nprovider NodraRoleProvider\nkeys QSIA\nstatus 200\n"
      "GetCredentials CreateBucket GetToken GetMetadata GetMetadata CreateBucket \n"
      "unsigned valid unsigned unsigned unsigned valid \n";
  EXPECT_EQ(out_, expected);
}

TEST_F(SandboxTest, LeavesNothingBehindTwice) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string marker = "sleep 271." + std::to_string(getpid()) + std::to_string(round);
    const std::string script = "ip netns identify > " + (dir_ / "netns").string() +
                               "\necho \"$SANDBOX_DIR\" > " + (dir_ / "sandbox_dir").string() +
                               "\nsetsid " + marker + " </dev/null >/dev/null 2>&1 &\nexit 3\n";
    EXPECT_EQ(Run(script), 3) << out_;
    ExpectNothingLeft(marker);
  }
}

TEST_F(SandboxTest, InterruptTearsDown) {
  const std::string marker = "sleep 272." + std::to_string(getpid());
  std::ofstream(dir_ / "script.sh")
      << "ip netns identify > " << (dir_ / "netns").string() << "\necho \"$SANDBOX_DIR\" > "
      << (dir_ / "sandbox_dir").string() << "\n"
      << marker << "\n";
  pid_t pid = SpawnRun();
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 200 && Processes(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(Processes(marker), "");
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  ExpectNothingLeft(marker);
}

TEST_F(SandboxTest, KilledRunIsClearedByTheNext) {
  const std::string marker = "sleep 273." + std::to_string(getpid());
  const std::string command = "sleep 274." + std::to_string(getpid());
  std::ofstream(dir_ / "script.sh")
      << "ip netns identify > " << (dir_ / "netns").string() << "\necho \"$SANDBOX_DIR\" > "
      << (dir_ / "sandbox_dir").string() << "\nsetsid " << marker
      << " </dev/null >/dev/null 2>&1 &\nexec " << command << "\n";
  pid_t pid = SpawnRun();
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 200 && (Processes(marker).empty() || Processes(command).empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(Processes(marker), "");
  std::string sandbox_dir = Slurp(dir_ / "sandbox_dir");
  while (!sandbox_dir.empty() && sandbox_dir.back() == '\n') sandbox_dir.pop_back();
  ASSERT_FALSE(sandbox_dir.empty());
  const std::string fake = kFake + " --config " + sandbox_dir;
  ASSERT_NE(Processes(fake), "");

  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The fake (root, listening on 443) and the command die with the run.
  for (int i = 0; i < 100 && !(Processes(fake) + Processes(command)).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Processes(fake), "");
  EXPECT_EQ(Processes(command), "");

  // The next run removes the rest: the namespace, its files, the folder with
  // the test CA's key and the credentials, and the command's daemon.
  fs::path killed = dir_ / "killed";
  fs::create_directories(killed);
  fs::rename(dir_ / "netns", killed / "netns");
  fs::rename(dir_ / "sandbox_dir", killed / "sandbox_dir");
  EXPECT_EQ(Run("exit 0"), 0) << out_;
  fs::rename(killed / "netns", dir_ / "netns");
  fs::rename(killed / "sandbox_dir", dir_ / "sandbox_dir");
  ExpectNothingLeft(marker);
}

// A dead run may leave its folder after its namespace is gone (killed
// during its teardown): the next run removes the folder and goes on.
TEST_F(SandboxTest, StaleFolderWithoutNamespaceIsSwept) {
  std::string stale = fs::temp_directory_path() / "bxsandbox.XXXXXX";
  ASSERT_NE(mkdtemp(stale.data()), nullptr);
  std::ofstream(fs::path(stale) / "lock");
  EXPECT_EQ(Run("exit 0"), 0) << out_;
  EXPECT_FALSE(fs::exists(stale));
  fs::remove_all(stale);
}

TEST_F(SandboxTest, SeveralRunAtOnce) {
  auto one = [this](int i) {
    fs::path out = dir_ / ("out" + std::to_string(i));
    std::string cmd = kRun + " --fake " + kFake +
                      " -- bash -c 'sleep 0.3; curl -sS --cacert \"$ZARQ_CA_BUNDLE\" "
                      "https://kvarn.zarqapis.test/ | grep -c AccessDenied' >" +
                      out.string() + " 2>&1";
    int status = std::system(cmd.c_str());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out));
  };
  auto a = std::async(std::launch::async, one, 1);
  auto b = std::async(std::launch::async, one, 2);
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.first, 0) << ra.second;
  EXPECT_EQ(rb.first, 0) << rb.second;
}

}  // namespace
