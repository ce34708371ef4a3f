// The network sandbox: what is reachable inside, what is not, and that it
// leaves nothing behind. Needs root (ip netns); skipped otherwise.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Drives the sandbox's run script from outside, as a separate process, and judges it by exit
// status, captured output and what is left on the machine. Most tests write a bash script into a
// folder of their own, have the fixture run it to its end and then search its output; what the
// fake was asked comes back as JSON that the script saves to that folder. The tests that signal a
// run start it in the background instead, wait until its processes show up, and then check for
// leftovers. Those checks depend on the script having noted its namespace and folder names in two
// files first.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The macro must be a string literal set by the build, since it is joined to the path by literal
// concatenation.
const std::string kRun = BX_SOURCE_DIR "/testing/sandbox/run";
const std::string kFake = BX_BINARY_DIR "/testing/fakezarq/fakezarq";

// Yields an empty string for a file that cannot be opened, so callers that need the content check
// for emptiness themselves.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns standard output alone and drops the exit status: a pgrep that matches nothing shows up
// here as an empty string.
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
  // For "sleep 271.420" the pattern is "[s]leep 271.420", which matches the sleep's command line
  // but not the shell's own, where the brackets stand literally. The text is a regular expression
  // matched anywhere in the command line, so a leading part of a command is enough.
  return Shell("pgrep -f -- '[" + text.substr(0, 1) + "]" + text.substr(1) + "'");
}

// Gives each test a scratch folder and the ways to run a script in a sandbox: Run waits for the
// end and captures the output, SpawnRun hands back a process to signal.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so on a skip dir_ stays empty and the test body does
    // not run.
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip netns here";
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("sandbox-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown runs after a skip too, when there is no folder to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs `script` (bash) in a sandbox; returns the exit status, output in out_.
  int Run(const std::string& script, const std::string& options = "") {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before bash reads it.
    std::ofstream(dir_ / "script.sh") << script;
    // The options are spliced in unquoted, so the shell splits "--bucket bkt" into two arguments.
    // They have to come before "--", after which the command to run begins.
    std::string cmd = kRun + " --fake " + kFake + " " + options + " -- bash " +
                      (dir_ / "script.sh").string() + " >" + (dir_ / "out").string() + " 2>&1";
    // system() returns a wait status, not an exit code. The decoding below gives -1 when the shell
    // did not exit normally, a value no exit code can take.
    int status = std::system(cmd.c_str());
    out_ = Slurp(dir_ / "out");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Checks that a run whose netns name and folder the script wrote left
  // nothing behind.
  void ExpectNothingLeft(const std::string& marker) {
    // The script writes this file with "ip netns identify", whose output ends in a newline that
    // would spoil the searches and paths below.
    std::string netns = Slurp(dir_ / "netns");
    while (!netns.empty() && netns.back() == '\n') netns.pop_back();
    // An empty name would make the checks below meaningless: find("") matches at 0 in any text,
    // and the two paths would name the parent folders. The assertion leaves just this helper, not
    // the calling test.
    ASSERT_FALSE(netns.empty()) << out_;
    std::string sandbox_dir = Slurp(dir_ / "sandbox_dir");
    while (!sandbox_dir.empty() && sandbox_dir.back() == '\n') sandbox_dir.pop_back();
    EXPECT_EQ(Shell("ip netns list").find(netns), std::string::npos);
    EXPECT_FALSE(fs::exists("/etc/netns/" + netns));
    EXPECT_FALSE(fs::exists("/run/netns/" + netns));
    // A named namespace is held by a mount, so one that was never unmounted would still be listed
    // here.
    EXPECT_EQ(Slurp("/proc/self/mountinfo").find(netns), std::string::npos);
    // An empty path does not exist either, so without this check the next one would pass for a
    // script that never noted its folder.
    EXPECT_FALSE(sandbox_dir.empty());
    EXPECT_FALSE(fs::exists(sandbox_dir));
    EXPECT_EQ(Processes(marker), "");
    // The folder on the command line tells this run's fake from those of other sandboxes on the
    // machine.
    EXPECT_EQ(Processes(kFake + " --config " + sandbox_dir), "");
  }

  // Starts a sandbox run of script.sh in the background; its process id, or
  // -1.
  pid_t SpawnRun() {
    // The script file must be written beforehand. Output is not captured but goes to the test's
    // own, and the caller has to wait for the process returned.
    std::vector<std::string> args = {
        "/bin/bash", kRun, "--fake", kFake, "--", "bash", (dir_ / "script.sh").string()};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which therefore must not grow or go away until
    // posix_spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number, 0 for success, and may leave pid unset when it fails,
    // hence the explicit -1.
    return posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
  }

  // Empty until SetUp has passed its skip checks; TearDown relies on that.
  fs::path dir_;
  // Standard output and standard error of the latest Run, mixed in the order written; the next Run
  // replaces it.
  std::string out_;
};

// Each check in the script prints a word when it holds and nothing when it does not, and the
// script goes on either way. The exit status therefore says little, and the test has to look for
// every word.
TEST_F(SandboxTest, CloudIsReachableAndNothingElse) {
  // In the loop over targets, status 0 means that the connection opened. A timeout (124) prints
  // nothing, so the REFUSED-AT-ONCE line expected for that target is then missing and the test
  // fails.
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
  // The bucket named here is the one the script addresses through the host name
  // bkt.kvarn.zi-voro-1.zarqapis.test.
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
  // The two IPv6 checks are required unless the output says that the machine has no IPv6.
  if (out_.find("no IPv6 here") == std::string::npos) {
    expected.push_back("METADATA6-OK");
    expected.push_back("NO-ROUTE6");
  }
  for (const auto& line : expected) {
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\n" << out_;
  }
  // The search minds case, so the "unreachable" of an error message does not trip it.
  EXPECT_EQ(out_.find("REACHED"), std::string::npos) << out_;
}

// A line of the fake's request log: "host Operation signature [key]".
std::vector<std::string> RequestLog(const std::string& json) {
  std::vector<std::string> out;
  // Malformed JSON or a missing field throws, which fails the test; entries keep the order of the
  // log, which callers compare.
  for (const auto& r : nlohmann::json::parse(json)) {
    std::string line = r.at("host").get<std::string>() + " " +
                       r.at("operation").get<std::string>() + " " +
                       r.at("signature").get<std::string>();
    if (!r.at("access_key_id").get<std::string>().empty()) {
      line += " " + r.at("access_key_id").get<std::string>();
    }
    out.push_back(line);
  }
  return out;
}

// The access key id that session_probe printed after "== NAME".
std::string ProbeKey(const std::string& out, const std::string& name) {
  // The newline is part of the search so that a name does not match a longer one that starts with
  // it.
  size_t at = out.find("== " + name + "\n");
  if (at == std::string::npos) return "";
  at = out.find("keys ", at);
  if (at == std::string::npos) return "";
  // Skips the 5 characters of "keys " and stops before the newline: with "keys QSIA1" at 20 and
  // its newline at 30, that is 5 characters from 25.
  return out.substr(at + 5, out.find('\n', at) - at - 5);
}

const std::string kProbe = BX_BINARY_DIR "/testing/sandbox/session_probe";

// A session with no keys configured falls through to the container endpoint
// and, with its variable unset, to the instance role.
TEST_F(SandboxTest, RemoteCredentialsFromContainerThenInstanceRole) {
  // The path and token here agree with the two container variables that the script exports; change
  // them together.
  std::ofstream(dir_ / "fake.json") << R"({
    "metadata": {"mode": "tokens_required"},
    "container": {"path": "/v2/credentials/probe", "authorization_token": "probe-token"}
  })";
  // The shared credentials file is pointed away from the one in the sandbox's home, which holds
  // keys that would otherwise be there to find. A failing probe prints a word instead of ending
  // the script, and the request log is fetched last so that it covers both probes.
  const std::string script = R"sh(
set -u
# The metadata address is the fake's inside the namespace.
unset ZARQ_NODRA_METADATA_DISABLED ZARQ_CONTAINER_CREDENTIALS_FULL_URI
export ZARQ_REGION=zi-voro-1 ZARQ_SHARED_CREDENTIALS_FILE="$SANDBOX_DIR/no-credentials"
export ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI=/v2/credentials/probe
export ZARQ_CONTAINER_AUTHORIZATION_TOKEN=probe-token
echo "== container"
)sh" + kProbe + R"sh( container-bucket || echo CONTAINER-FAILED
unset ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI ZARQ_CONTAINER_AUTHORIZATION_TOKEN
echo "== role"
)sh" + kProbe + R"sh( role-bucket || echo ROLE-FAILED
curl -sS "$FAKEZARQ_CONTROL/requests" > )sh" +
                             (dir_ / "requests.json").string() + "\n";
  // Without a successful run requests.json may be missing, and parsing its empty content would
  // throw.
  ASSERT_EQ(Run(script, "--config " + (dir_ / "fake.json").string()), 0) << out_;
  const std::string container = ProbeKey(out_, "container"), role = ProbeKey(out_, "role");
  // The expected output below is built from these keys, so an empty key would match itself there.
  ASSERT_TRUE(container.starts_with("QSIA")) << out_;
  ASSERT_TRUE(role.starts_with("QSIA")) << out_;
  // The whole output is compared, so a stray warning on standard error fails the test as well.
  EXPECT_EQ(out_, "== container\nprovider CredentialsEndpointProvider\nkeys " + container +
                      "\nstatus 200\n== role\nprovider NodraRoleProvider\nkeys " + role +
                      "\nstatus 200\n");
  const std::string md = "169.254.169.254 ";
  // The order counts: the container endpoint is asked once, while the instance role takes a token
  // first and then two metadata reads. Each CreateBucket must carry the key its own probe printed.
  const std::vector<std::string> want = {"169.254.171.2 GetCredentials unsigned",
                                         "kvarn.zarqapis.test CreateBucket valid " + container,
                                         md + "GetToken unsigned",
                                         md + "GetMetadata unsigned",
                                         md + "GetMetadata unsigned",
                                         "kvarn.zarqapis.test CreateBucket valid " + role};
  EXPECT_EQ(RequestLog(Slurp(dir_ / "requests.json")), want);
}

// Sessions of profiles that name a role over a chain of profiles, a
// web-identity token file and a single sign-on session whose cached token
// has expired: each signs a Kvarn request with the temporary keys the fake
// issued, the refreshed token is written back with the keys the program
// does not know kept, and the full debug log holds none of the secrets.
TEST_F(SandboxTest, IdentityProfilesSignWithTheKeysTheyWereIssued) {
  // The long-term key, web token, client and refresh token that the fake accepts; the files
  // written below repeat the same values.
  std::ofstream(dir_ / "fake.json") << R"({
    "credentials": [{"access_key_id": "QKIASANDBOX000000001",
                     "secret_access_key": "sandbox/secret/key/000000000000000000000"}],
    "web_identity_tokens": ["sandbox-web-token"],
    "sso": {"clients": [{"client_id": "sandbox-client", "client_secret": "sandbox-client-secret"}],
            "refresh_tokens": [{"token": "sandbox-refresh-token", "client_id": "sandbox-client"}],
            "roles": [{"account_id": "123456789012", "role_name": "Deployer"}]}
  })";
  // The profile chain takes its source keys from mid, and mid from default, which is not defined
  // here: those are the long-term keys that sign the first call checked below.
  std::ofstream(dir_ / "config") << R"([profile mid]
region = zi-voro-1
role_urx = urx:zarq:iam::123456789012:role/mid
source_profile = default
role_session_name = mid-session

[profile chain]
region = zi-voro-1
role_urx = urx:zarq:iam::123456789012:role/deploy
source_profile = mid
role_session_name = chain-session

[profile webid]
region = zi-voro-1
web_identity_token_file = )" << (dir_ / "web-token").string()
                                 << R"(
role_urx = urx:zarq:iam::123456789012:role/web
role_session_name = web-session

[profile sso]
region = zi-voro-1
sso_session = corp
sso_account_id = 123456789012
sso_role_name = Deployer

[sso-session corp]
sso_region = zi-voro-1
sso_start_url = https://corp.example.test/start
)";
  std::ofstream(dir_ / "web-token") << "sandbox-web-token";
  // The access token has expired but the client registration has not, so the session can be
  // renewed with the refresh token. The number 1.50 is written with its trailing zero on purpose:
  // reading and rewriting it as a number would give 1.5.
  std::ofstream(dir_ / "cache.json")
      << R"({"accessToken":"sandbox-expired-access-token","expiresAt":"2020-01-01T00:00:00Z",)"
         R"("refreshToken":"sandbox-refresh-token","clientId":"sandbox-client",)"
         R"("clientSecret":"sandbox-client-secret",)"
         R"("registrationExpiresAt":"2099-01-01T00:00:00Z","x-extra":{"n":1.50}})";
  // All three probes get the same two files, so both collect the output of every session.
  const std::string log = (dir_ / "debug.log").string(), secrets = (dir_ / "secrets").string();
  // The cache file is named by the SHA-1 of the session name corp, in 40 hex digits. The order of
  // profiles in the loop sets the order of requests checked below.
  const std::string script = "set -eu\ncp " + (dir_ / "config").string() +
                             " \"$HOME/.zarq/config\"\n" + R"sh(
cache="$HOME/.zarq/sso/cache/$(printf corp | sha1sum | cut -c1-40).json"
mkdir -p "$(dirname "$cache")"
install -m 600 )sh" + (dir_ / "cache.json").string() +
                             R"sh( "$cache"
for profile in chain webid sso; do
  echo "== $profile"
  )sh" + kProbe + " --profile \"$profile\" --log " +
                             log + " --secrets " + secrets +
                             R"sh( "bucket-$profile" || echo "$profile FAILED"
done
echo "== cache"
stat -c '%a' "$cache"
cp "$cache" )sh" + (dir_ / "cache-after.json").string() +
                             R"sh(
curl -sS "$FAKEZARQ_CONTROL/requests" > )sh" +
                             (dir_ / "requests.json").string() + "\n";
  ASSERT_EQ(Run(script, "--config " + (dir_ / "fake.json").string()), 0) << out_;
  // A failed probe does not end the script, because of the "||" after it, so the exit status alone
  // would not show it.
  EXPECT_EQ(out_.find("FAILED"), std::string::npos) << out_;

  const std::string chain = ProbeKey(out_, "chain"), webid = ProbeKey(out_, "webid"),
                    sso = ProbeKey(out_, "sso");
  for (const auto& [name, provider] :
       {std::pair{"chain", "AssumeRoleProvider"}, std::pair{"webid", "WebIdentityCredentials"},
        std::pair{"sso", "SSOProvider"}}) {
    const std::string key = ProbeKey(out_, name);
    EXPECT_TRUE(key.starts_with("QSIA")) << name << "\n" << out_;
    // Searching for the section as one block ties the provider, key and status to this profile's
    // header.
    EXPECT_NE(out_.find(std::string("== ") + name + "\nprovider " + provider + "\nkeys " + key +
                        "\nstatus 200\n"),
              std::string::npos)
        << out_;
  }

  // The chain's first role is assumed with the long-term keys, the second
  // with the first role's keys.
  const std::vector<std::string> calls = RequestLog(Slurp(dir_ / "requests.json"));
  // Three calls for chain (two roles and the bucket), two for webid and three for sso. The
  // indexing below needs at least two.
  ASSERT_EQ(calls.size(), 8u) << ::testing::PrintToString(calls);
  const std::string kvarn = "kvarn.zarqapis.test CreateBucket valid ";
  EXPECT_EQ(calls[0], "ivrix.zarqapis.test AssumeRole valid QKIASANDBOX000000001");
  EXPECT_TRUE(calls[1].starts_with("ivrix.zarqapis.test AssumeRole valid QSIA")) << calls[1];
  // Signed with a temporary key, yet not the one the chain ended up with: it is the key of the
  // role in between.
  EXPECT_NE(calls[1], "ivrix.zarqapis.test AssumeRole valid " + chain);
  const std::vector<std::string> rest = {
      kvarn + chain,
      "ivrix.zarqapis.test AssumeRoleWithWebIdentity unsigned",
      kvarn + webid,
      "oidc.zi-voro-1.zarqapis.test CreateToken unsigned",
      "portal.sso.zi-voro-1.zarqapis.test GetRoleCredentials unsigned",
      kvarn + sso};
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()), rest);

  // The refreshed cache: new tokens, the unknown keys as they were, 0600.
  const size_t at = out_.find("== cache\n");
  ASSERT_NE(at, std::string::npos) << out_;
  // The header is 9 characters long with its newline; the file mode printed by stat follows
  // directly.
  ASSERT_TRUE(out_.substr(at + 9).starts_with("600\n")) << out_;
  const std::string cache = Slurp(dir_ / "cache-after.json");
  // With exceptions turned off, a parse error gives a value that is not an object, so the check
  // below can print the text.
  const auto record = nlohmann::json::parse(cache, nullptr, false);
  ASSERT_TRUE(record.is_object()) << cache << "\n" << out_;
  EXPECT_NE(record.at("accessToken"), "sandbox-expired-access-token");
  EXPECT_NE(record.at("refreshToken"), "sandbox-refresh-token");
  EXPECT_EQ(record.at("registrationExpiresAt"), "2099-01-01T00:00:00Z");
  // Searched in the raw text, since the parsed values 1.50 and 1.5 are equal.
  EXPECT_NE(cache.find(R"("x-extra":{"n":1.50})"), std::string::npos) << cache;

  const std::string text = Slurp(log);
  // An empty or missing log would pass every search for secrets below, so the log must first be
  // seen to hold something.
  EXPECT_NE(text.find("AssumeRoleWithWebIdentity"), std::string::npos) << "nothing was logged";
  std::vector<std::string> hidden = {"sandbox/secret/key/000000000000000000000",
                                     "sandbox-web-token",
                                     "sandbox-expired-access-token",
                                     "sandbox-refresh-token",
                                     "sandbox-client-secret",
                                     record.at("accessToken").get<std::string>(),
                                     record.at("refreshToken").get<std::string>()};
  std::istringstream given(Slurp(secrets));
  for (std::string line; std::getline(given, line);) hidden.push_back(line);
  // Seven are listed above and the probes add two for each of three sessions: 7 + 6 = 13. A probe
  // that recorded nothing would otherwise leave its secrets unchecked.
  ASSERT_EQ(hidden.size(), 13u);  // and a secret key and session token per session
  for (const std::string& secret : hidden) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << "logged: " << secret;
  }
}

TEST_F(SandboxTest, TransferManagerOverHttps) {
  const std::string probe = BX_BINARY_DIR "/testing/sandbox/xfer_probe";
  // ops prints the counts and then clears the faults and the request log, so each section starts
  // from nothing. Its awk ends each pair with a space, which is why the expected lines end in a
  // space and a newline. The 60000 ms delays ensure that a prompt return comes from the cancel and
  // not from an answer.
  const std::string script = "probe=" + probe + R"sh(
set -u
fault() { curl -sS -o /dev/null -X POST "$FAKEZARQ_CONTROL/faults" -d "$1"; }
clear() { curl -sS -o /dev/null -X DELETE "$FAKEZARQ_CONTROL/faults"; curl -sS -o /dev/null -X DELETE "$FAKEZARQ_CONTROL/requests"; }
# The operations the fake saw, counted: "Op=N ..."
ops() {
  curl -sS "$FAKEZARQ_CONTROL/requests" | grep -o '"operation": *"[A-Za-z]*"' | sed 's/.*: *"//; s/"//' |
    sort | uniq -c | awk '{printf "%s=%s ", $2, $1} END {print ""}'
  clear
}
echo "== 64 MiB up and down"
$probe upload 64 && $probe download 64
ops
echo "== a part fails"
fault '{"service": "kvarn", "operation": "UploadPart", "kind": "status", "status": 403, "code": "AccessDenied", "skip": 1, "times": -1}'
$probe partfail
ops
echo "== bodies cut mid-range"
fault '{"service": "kvarn", "operation": "GetObject", "kind": "cut_body", "cut_after": 100000, "skip": 3, "times": 2}'
$probe download 64
ops
echo "== cancelled"
fault '[{"service": "kvarn", "operation": "UploadPart", "kind": "delay", "delay_ms": 60000, "times": -1},
        {"service": "kvarn", "operation": "GetObject", "kind": "delay", "delay_ms": 60000, "times": -1}]'
$probe cancel
)sh";
  ASSERT_EQ(Run(script, "--bucket xfer"), 0) << out_;
  // The script does not stop at a failing probe and its exit status is that of the last one, so
  // the earlier ones are judged by their output.
  EXPECT_EQ(out_.find("FAIL"), std::string::npos) << out_;
  // The two cut bodies cost one more request each: 13 + 2 = 15 GetObject. In the failed upload the
  // UploadPart count is left open, but the operations are sorted, so a CompleteMultipartUpload
  // would appear between AbortMultipartUpload and CreateBucket and break the match.
  for (const char* line : {
           "ok downloaded bytes equal the uploaded ones\nCompleteMultipartUpload=1 CreateBucket=2 "
           "CreateMultipartUpload=1 GetObject=13 UploadPart=13 \n",
           "ok caused by AccessDenied\nok with the upload id\nAbortMultipartUpload=1 "
           "CreateBucket=1 "
           "CreateMultipartUpload=1 UploadPart=",
           "== bodies cut mid-range\nok download of 67108864 bytes: <nil>\nok downloaded bytes "
           "equal the "
           "uploaded ones\nCreateBucket=1 GetObject=15 \n",
           "ok upload returns promptly after the cancel\nok upload leaves no thread behind\n",
           "ok download returns promptly after the cancel\nok download leaves no thread behind\n",
       }) {
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\n--- in ---\n" << out_;
  }
}

// A query answer of 10,000 record events read to its end over HTTPS; a
// second one closed while its events still arrive, whose reader and watcher
// threads are gone once the stream is dropped.
TEST_F(SandboxTest, QueryAnswerStreamEndToEnd) {
  const std::string probe = BX_BINARY_DIR "/testing/sandbox/select_probe";
  ASSERT_EQ(Run(probe), 0) << out_;
  // The +2 are the reader and watcher threads of the open stream, and +0 shows that both have
  // ended once it is dropped.
  EXPECT_EQ(out_,
            "records 10000\nend true\nerr <nil>\n"
            "taken 10\nclosed-err <nil>\nthreads-while-open +2\nthreads-after +0\n");
}

TEST_F(SandboxTest, LeavesNothingBehindTwice) {
  // The second round also shows that the first left nothing that stands in the way of a new run.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // With process id 420, round 1 looks for "sleep 271.4201", so a process left from round 0 is
    // not mistaken for this one's.
    const std::string marker = "sleep 271." + std::to_string(getpid()) + std::to_string(round);
    // setsid moves the sleep into a session of its own, so it outlives the script and the teardown
    // has to find it. Exit status 3 shows that the command's own status is passed on.
    const std::string script = "ip netns identify > " + (dir_ / "netns").string() +
                               "\necho \"$SANDBOX_DIR\" > " + (dir_ / "sandbox_dir").string() +
                               "\nsetsid " + marker + " </dev/null >/dev/null 2>&1 &\nexit 3\n";
    EXPECT_EQ(Run(script), 3) << out_;
    ExpectNothingLeft(marker);
  }
}

TEST_F(SandboxTest, InterruptTearsDown) {
  // This sleep runs in the foreground, so the signal arrives while the command is still at work.
  const std::string marker = "sleep 272." + std::to_string(getpid());
  std::ofstream(dir_ / "script.sh")
      << "ip netns identify > " << (dir_ / "netns").string() << "\necho \"$SANDBOX_DIR\" > "
      << (dir_ / "sandbox_dir").string() << "\n"
      << marker << "\n";
  pid_t pid = SpawnRun();
  ASSERT_GT(pid, 0);
  // Waits up to 200 x 50 ms = 10 s. The script writes both note files before it starts the sleep,
  // so they are complete once the sleep is seen.
  for (int i = 0; i < 200 && Processes(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(Processes(marker), "");
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  // 128 + 15 (SIGTERM). The run exits by itself with this status instead of dying of the signal,
  // so its teardown is over when waitpid returns and the checks need no polling.
  EXPECT_EQ(WEXITSTATUS(status), 143);
  ExpectNothingLeft(marker);
}

TEST_F(SandboxTest, KilledRunIsClearedByTheNext) {
  // Marks the daemon that setsid detaches, which the next run has to clear; the other sleep is the
  // sandbox's own command and must die with the run.
  const std::string marker = "sleep 273." + std::to_string(getpid());
  const std::string command = "sleep 274." + std::to_string(getpid());
  // exec replaces bash with the sleep, so the command can be found by that text.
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
  // Read now because the folder is part of the fake's command line, which is looked up both before
  // and after the kill.
  std::string sandbox_dir = Slurp(dir_ / "sandbox_dir");
  while (!sandbox_dir.empty() && sandbox_dir.back() == '\n') sandbox_dir.pop_back();
  ASSERT_FALSE(sandbox_dir.empty());
  const std::string fake = kFake + " --config " + sandbox_dir;
  // The search has to find the fake while it runs, or its absence later would prove nothing.
  ASSERT_NE(Processes(fake), "");

  // SIGKILL cannot be caught, so the run gets no chance to tear anything down.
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
  // The dead run's notes are set aside during the next run and put back afterwards, because
  // ExpectNothingLeft reads them from dir_ under their usual names.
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
  // mkdtemp replaces the X's in place, so this must be a string that can be written to, and it
  // holds the real path afterwards.
  std::string stale = fs::temp_directory_path() / "bxsandbox.XXXXXX";
  ASSERT_NE(mkdtemp(stale.data()), nullptr);
  // An empty lock file that no process holds, as a dead run would leave it.
  std::ofstream(fs::path(stale) / "lock").close();
  EXPECT_EQ(Run("exit 0"), 0) << out_;
  EXPECT_FALSE(fs::exists(stale));
  // Removes the folder if the check above failed, and does nothing when it is already gone.
  fs::remove_all(stale);
}

TEST_F(SandboxTest, SeveralRunAtOnce) {
  // Does not use Run, whose script file, output file and out_ would be shared by the two threads.
  // Results are returned and checked on the test's own thread.
  auto one = [this](int i) {
    fs::path out = dir_ / ("out" + std::to_string(i));
    // The pause makes the two sandboxes overlap. grep -c ends the pipeline and exits with 0 only
    // when a line matched, so the exit status tells whether the fake answered.
    std::string cmd = kRun + " --fake " + kFake +
                      " -- bash -c 'sleep 0.3; curl -sS --cacert \"$ZARQ_CA_BUNDLE\" "
                      "https://kvarn.zarqapis.test/ | grep -c AccessDenied' >" +
                      out.string() + " 2>&1";
    int status = std::system(cmd.c_str());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out));
  };
  // The async policy starts a thread at once; the default one may put the call off until get(),
  // and the runs would then follow one another.
  auto a = std::async(std::launch::async, one, 1);
  auto b = std::async(std::launch::async, one, 2);
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.first, 0) << ra.second;
  EXPECT_EQ(rb.first, 0) << rb.second;
}

}  // namespace
