// init's dialogue as the real program runs it, reading a pipe and reading a
// pseudo-terminal. Nothing reaches the network: the machine has no cloud
// profile and no instance metadata, and usage metrics are declined.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tests/e2e/support/process.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;

// Runs the built program's init against a throwaway home and checks what it prints, its exit
// status and the settings file it leaves. Each test makes its own Machine, whose temporary
// directory serves as both home and local application data, so no settings carry over between
// tests. Three tests feed the same kDialogue answers, either as one block of input or one by one
// on a terminal, and end in CheckSaved, which holds the values those answers must produce. The
// skeleton test reaches the settings through a JSON file instead, and goes on to temporary-file
// cleanup and rejected arguments.
struct Machine {
  e2e::TempDir tmp;
  std::string local() const { return tmp.path() + "/local"; }
  std::string conf() const { return local() + "/.baxtrel-config/baxtrel.conf"; }
  std::map<std::string, std::optional<std::string>> env() const {
    return {
        {"LOCALAPPDATA", local()}, {"HOME", tmp.path()}, {"ZARQ_NODRA_METADATA_DISABLED", "true"}};
  }
};

// The questions of the basic dialogue with no instance profile, and answers.
const std::vector<std::pair<std::string, std::string>> kDialogue = {
    {"Workspace directory path for artifacts[default: ", "WS"},
    {"Optional ZARQ Profile (configured using 'zarq configure --profile')[default: default]: ",
     "nobody"},
    {"Optional Kvarn bucket for application artifacts: ", "my-bucket"},
    {"Report usage metrics to ZARQ? (Y/N)[default: y]: ", "n"},
    {"Automatically upload logs and Baxtrel generated artifacts on crashes and internal errors? "
     "(Y/N)[default: y]: ",
     "N"},
    {"Require images to be signed using Docker Content Trust (DCT)? (Y/N)[default: n]: ", "yes"},
};

// The expected values mirror kDialogue: "n" and "N" must both be stored as false and "yes" as
// true, so a changed answer there needs a change here. A failed ASSERT returns from this function
// only; the calling test carries on.
void CheckSaved(const Machine& m, const std::string& ws) {
  auto doc = zarq::base::json::Parse(e2e::ReadFile(m.conf()));
  ASSERT_TRUE(doc.has_value()) << e2e::ReadFile(m.conf());
  EXPECT_EQ(doc->Find("workspace")->text(), ws);
  EXPECT_EQ(doc->Find("zarqProfile")->text(), "nobody");
  EXPECT_EQ(doc->Find("kvarnBucket")->text(), "my-bucket");
  EXPECT_FALSE(doc->Find("metricsReportPermission")->bool_value());
  EXPECT_FALSE(doc->Find("supportBundleUploadPermission")->bool_value());
  EXPECT_TRUE(doc->Find("dockerContentTrust")->bool_value());
  EXPECT_TRUE(fs::is_directory(ws));
  EXPECT_NE(e2e::ReadFile(ws + "/log/baxtrel.log").find("Init successful (advanced = false)"),
            std::string::npos);
}

TEST(InitE2eTest, DialogueFromAPipe) {
  Machine m;
  const std::string ws = m.tmp.path() + "/ws";
  std::string input;
  // "WS" in kDialogue is a placeholder, since the real path exists only once the test has its
  // Machine; the other answers are sent as they stand, one per line.
  for (const auto& [q, a] : kDialogue) input += (a == "WS" ? ws : a) + "\n";
  auto r = e2e::RunProcess({BX_BAXTREL_BINARY, "init"}, {.env = m.env(), .input = input});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  size_t at = 0;
  for (const auto& [q, a] : kDialogue) {
    // Searching from the previous match makes the order count: a question printed before its
    // predecessor is not found.
    at = r.out.find(q, at);
    ASSERT_NE(at, std::string::npos) << q << "\n" << r.out;
  }
  EXPECT_NE(
      r.out.find(
          "Unable to access ZARQ profile, skipping ZARQ Profile setup\nZARQ profile validation "
          "failed "
          "with error: ZARQ prerequisite check failed. Please check your ~/.zarq/credentials and "
          "~/.zarq/config files to ensure your profile configuration is correct: failed to get "
          "credentials: "),
      std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("Configuration saved\nAll application artifacts will be created under " + ws),
      std::string::npos);
  CheckSaved(m, ws);

  // A yes/no answer that is neither ends init and keeps the settings.
  const std::string before = e2e::ReadFile(m.conf());
  // The three empty lines go to the workspace, profile and bucket questions, so "maybe" lands on
  // the metrics question, the first that wants yes or no.
  auto bad =
      e2e::RunProcess({BX_BAXTREL_BINARY, "init"}, {.env = m.env(), .input = "\n\n\nmaybe\n"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("Invalid input provided. Please run init again and provide valid input"),
            std::string::npos)
      << bad.out << bad.err;
  EXPECT_EQ(e2e::ReadFile(m.conf()), before);
}

TEST(InitE2eTest, DialogueFromATerminal) {
  Machine m;
  const std::string ws = m.tmp.path() + "/ws";
  int master = -1;
  // The child gets the pseudo-terminal as its standard input, output and error, while the test
  // reads and writes the other end through master.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Every value env() returns is set, which the dereference relies on; an entry of std::nullopt
    // could not be passed this way.
    for (const auto& [name, value] : m.env()) setenv(name.c_str(), value->c_str(), 1);
    execl(BX_BAXTREL_BINARY, BX_BAXTREL_BINARY, "init", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the destructors and exit handlers the child copied
    // from the test process, and 127 then fails the exit status check below.
    _exit(127);
  }
  // Answers each question once it is on the terminal.
  std::string screen;
  // Collects output in screen until the text shows up or 20 seconds pass. The search covers
  // everything read so far, so text that arrived together with an earlier question is found
  // without another read.
  auto wait_for = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      // The 200 ms limit lets the loop look at its deadline again even when the program prints
      // nothing.
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      // On Linux, reading the master fails once the program has closed its side. What was
      // collected until then still decides the result.
      if (n <= 0) break;
      screen.append(buf, static_cast<size_t>(n));
    }
    return screen.find(text) != std::string::npos;
  };
  for (const auto& [q, a] : kDialogue) {
    ASSERT_TRUE(wait_for(q)) << q << "\n" << screen;
    const std::string line = (a == "WS" ? ws : a) + "\n";
    ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  EXPECT_TRUE(wait_for("Please ensure that the folder permissions are secure.")) << screen;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Closed only after the program was reaped: closing the master earlier would hang up its
  // terminal and could end it with SIGHUP.
  close(master);
  ASSERT_TRUE(WIFEXITED(status)) << screen;
  EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
  // The terminal echoed the answers after their questions.
  EXPECT_NE(screen.find("[default: n]: yes"), std::string::npos) << screen;
  CheckSaved(m, ws);
}

TEST(InitE2eTest, SkeletonThenInputFile) {
  Machine m;
  const std::string skeleton = m.tmp.path() + "/init.json";
  auto made = e2e::RunProcess({BX_BAXTREL_BINARY, "init", "--generate-cli-skeleton",
                               "--cli-output-json", skeleton, "accept-defaults"},
                              {.env = m.env()});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_FALSE(fs::exists(m.conf())) << "a skeleton saves no settings";
  EXPECT_NE(
      made.out.find("3. Initialize Baxtrel using this command: baxtrel init --init-json-file " +
                    skeleton),
      std::string::npos)
      << made.out;
  std::string text = e2e::ReadFile(skeleton);
  // Flipping one value away from what the skeleton holds shows that the second run takes its
  // settings from the file and not from the defaults.
  const std::string metrics = "\"metricsReportPermission\": true";
  ASSERT_NE(text.find(metrics), std::string::npos) << text;
  text.replace(text.find(metrics), metrics.size(), "\"metricsReportPermission\": false");
  e2e::WriteFile(skeleton, text);
  auto r =
      e2e::RunProcess({BX_BAXTREL_BINARY, "init", "--init-json-file", skeleton}, {.env = m.env()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto doc = zarq::base::json::Parse(e2e::ReadFile(m.conf()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Find("workspace")->text(), m.local() + "/baxtrel");
  EXPECT_FALSE(doc->Find("metricsReportPermission")->bool_value());

  // A writer killed while it replaced the settings left its temporary file:
  // the next init removes it, and only it.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // Three names that differ in one respect each: stale carries the ended process's id, running the
  // id of this test, which is alive during init, and other has ".old-" in place of ".tmp-". Only
  // the first may be removed.
  const std::string stale = m.conf() + ".tmp-" + std::to_string(gone) + "-5d1f0c2e9a7b3c41";
  const std::string running = m.conf() + ".tmp-" + std::to_string(::getpid()) + "-1";
  const std::string other = m.conf() + ".old-" + std::to_string(gone) + "-1";
  for (const std::string& p : {stale, running, other}) e2e::WriteFile(p, "{\"workspace\":");
  auto again =
      e2e::RunProcess({BX_BAXTREL_BINARY, "init", "--init-json-file", skeleton}, {.env = m.env()});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other));

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case failures[] = {
      {{"init", "--init-json-file", m.tmp.path() + "/none.json"},
       "The init file is not found at the provided location"},
      {{"init", "something"}, "Invalid arguments provided. Please provide valid arguments"},
      {{"init", "--generate-cli-skeleton"}, "Error: required flag(s) \"cli-output-json\" not set"},
  };
  for (const Case& c : failures) {
    std::vector<std::string> argv = {BX_BAXTREL_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto f = e2e::RunProcess(argv, {.env = m.env()});
    EXPECT_EQ(f.status, 1) << c.want;
    // Both streams are joined, so a case does not fix which one carries the message.
    EXPECT_NE((f.out + f.err).find(c.want), std::string::npos) << f.out << f.err;
  }
}

// Off the cloud, with a CA bundle set (so the session makes an HTTP client
// of its own) and a metadata address that never answers: the instance
// profile probe keeps its 1-second, 2-retry limits. With monitoring on, the
// SDK's log lines stay off standard output too.
TEST(InitE2eTest, SilentMetadataAddressWithACABundle) {
  Machine m;
  // Makes a self-signed certificate to serve as the bundle; a missing or failing openssl stops the
  // test here.
  ASSERT_EQ(
      std::system(("cd '" + m.tmp.path() +
                   "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                   "-days 1 -subj '/CN=test ca' >/dev/null 2>&1")
                      .c_str()),
      0);
  // A listener that takes connections (the kernel completes them) and
  // never answers.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname reads it back for
  // the endpoint address.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing accepts these connections, so they stay queued; the backlog leaves room for the
  // probe's retries.
  ASSERT_EQ(listen(silent, 64), 0);
  socklen_t len = sizeof addr;
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);

  auto env = m.env();
  // Replaces the "true" that Machine sets, because this test needs the metadata probe to run.
  env["ZARQ_NODRA_METADATA_DISABLED"] = std::nullopt;
  env["ZARQ_NODRA_METADATA_SERVICE_ENDPOINT"] =
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  env["ZARQ_CA_BUNDLE"] = m.tmp.path() + "/ca.pem";
  env["ZARQ_CSM_ENABLED"] = "true";
  const std::string ws = m.tmp.path() + "/ws";
  std::string input;
  for (const auto& [q, a] : kDialogue) input += (a == "WS" ? ws : a) + "\n";
  const auto start = std::chrono::steady_clock::now();
  // The limit lies above the 45 seconds checked below, so a run of, say, 60 seconds fails on its
  // measured time.
  auto r = e2e::RunProcess({BX_BAXTREL_BINARY, "init"},
                           {.env = env, .input = input, .time_limit = std::chrono::seconds(90)});
  const auto took = std::chrono::steady_clock::now() - start;
  // Kept open until the run is over; with the listener gone, connections would be refused at once
  // instead of left unanswered.
  close(silent);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(took, std::chrono::seconds(45));
  CheckSaved(m, ws);
  for (const char* sdk_line : {"request expired", "Enabling CSM"}) {
    EXPECT_EQ(r.out.find(sdk_line), std::string::npos) << r.out;
  }
}

}  // namespace
