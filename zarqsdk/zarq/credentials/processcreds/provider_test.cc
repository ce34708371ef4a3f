#include "zarqsdk/zarq/credentials/processcreds/provider.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/processes/processes.h"
#include "testing/tempdir/tempdir.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials::processcreds {
namespace {

using namespace std::chrono_literals;

std::string CauseText(const zarq::base::Error& err) {
  auto b = zarq::base::As<zarqerr::BatchedErrors>(err);
  std::string out;
  if (b) {
    for (const auto& c : b->OrigErrs()) out += (c ? c->Error() : "") + ";";
  } else if (auto c = zarq::base::As<zarqerr::Error>(err); c && c->OrigErr()) {
    out = c->OrigErr()->Error();
  }
  return out;
}

TEST(ProcessProvider, ReadsTheDocumentItPrints) {
  struct Case {
    const char* name;
    std::string command;
  };
  const Case cases[] = {
      {"no expiration", R"(printf '{"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK"}')"},
      {"keys in any case, unknown keys, white space",
       R"(printf ' \n{"version":1,"accesskeyid":"AK","SECRETACCESSKEY":"SK","SessionToken":"TOK","Other":[1]}\n')"},
      {"escaped quotes",
       R"(printf '%s' '{\"Version\":1,\"AccessKeyId\":\"AK\",\"SecretAccessKey\":\"SK\"}')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessProvider p(c.command);
    auto [v, err] = p.Retrieve();
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(v.AccessKeyID, "AK");
    EXPECT_EQ(v.SecretAccessKey, "SK");
    EXPECT_EQ(v.ProviderName, "ProcessProvider");
    EXPECT_FALSE(p.IsExpired());
  }
}

TEST(ProcessProvider, ExpirationWithWindow) {
  ProcessProvider p(
      R"(printf '{"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","SessionToken":"T","Expiration":"2100-01-02T03:04:05Z"}')");
  p.ExpiryWindow = 10min;
  auto [v, err] = p.Retrieve();
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v.SessionToken, "T");
  EXPECT_FALSE(p.IsExpired());
  auto want = std::chrono::sys_days{std::chrono::year{2100} / 1 / 2} + 3h + 4min + 5s - 10min;
  EXPECT_EQ(p.ExpiresAt(), want);

  ProcessProvider past(
      R"(printf '{"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":"2000-01-01T00:00:00+02:00"}')");
  ASSERT_EQ(past.Retrieve().err, nullptr);
  EXPECT_TRUE(past.IsExpired());
}

TEST(ProcessProvider, Errors) {
  struct Case {
    const char* name;
    std::string command;
    std::string code;
    std::string message;
    std::string cause;  // part of the cause's text
  };
  const std::string doc = R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK"})";
  const Case cases[] = {
      {"blank command", "  \t ", "ProcessProviderExecutionError",
       "failed to prepare command: command must not be empty", ""},
      {"non-zero exit after a valid document", "printf '" + doc + "'; exit 1",
       "ProcessProviderExecutionError", "error in credential_process", "exit status 1"},
      {"killed by a signal", "kill -9 $$", "ProcessProviderExecutionError",
       "error in credential_process", "signal: Killed"},
      {"not JSON", "echo secret-looking-output", "ProcessProviderParseError",
       "parse failed of credential_process output", ""},
      {"text after the object", "printf '" + doc + " trailing'", "ProcessProviderParseError",
       "parse failed of credential_process output", ""},
      {"wrong member type", R"(printf '{"Version":"1"}')", "ProcessProviderParseError",
       "parse failed of credential_process output", "cannot unmarshal"},
      {"bad expiration",
       R"(printf '{"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"soon"}')",
       "ProcessProviderParseError", "parse failed of credential_process output", ""},
      {"version 2", R"(printf '{"Version":2,"AccessKeyId":"A","SecretAccessKey":"S"}')",
       "ProcessProviderVersionError", "wrong version in process output (not 1)", ""},
      {"no version", R"(printf '{"AccessKeyId":"A","SecretAccessKey":"S"}')",
       "ProcessProviderVersionError", "wrong version in process output (not 1)", ""},
      {"no key id", R"(printf '{"Version":1,"SecretAccessKey":"S"}')",
       "ProcessProviderRequiredError", "missing AccessKeyId in process output", ""},
      {"no secret", R"(printf '{"Version":1,"AccessKeyId":"A"}')", "ProcessProviderRequiredError",
       "missing SecretAccessKey in process output", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessProvider p(c.command);
    auto [v, err] = p.Retrieve();
    ASSERT_NE(err, nullptr);
    auto coded = zarq::base::As<zarqerr::Error>(err);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Code(), c.code);
    EXPECT_EQ(coded->Message(), c.message);
    EXPECT_NE(CauseText(err).find(c.cause), std::string::npos) << CauseText(err);
    EXPECT_EQ(v.AccessKeyID, "");
    EXPECT_EQ(v.ProviderName, "ProcessProvider");
    EXPECT_EQ(zarq::base::ErrorText(err).find("secret-looking-output"), std::string::npos);
    EXPECT_TRUE(p.IsExpired());
  }
}

TEST(ProcessProvider, OutputAboveTheLimitIsRefusedAndTheCommandStopped) {
  // Endless output: the limit ends the run, not the time limit (which would
  // give an execution error).
  ProcessProvider p("yes x");
  p.Timeout = 40s;
  auto start = std::chrono::steady_clock::now();
  auto [v, err] = p.Retrieve();
  EXPECT_LT(std::chrono::steady_clock::now() - start, p.Timeout / 2);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(zarqerr::CodeOf(err), "ProcessProviderParseError");

  // A valid document padded past a smaller limit.
  std::string doc = R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK"})";
  ProcessProvider small("printf '" + doc + "'");
  small.MaxBufSize = doc.size() - 1;
  EXPECT_EQ(zarqerr::CodeOf(small.Retrieve().err), "ProcessProviderParseError");
  small.MaxBufSize = doc.size();
  EXPECT_EQ(small.Retrieve().err, nullptr);
}

TEST(ProcessProvider, AHangingCommandIsKilledWithWhatItStarted) {
  tempdir::TempDir dir;
  const std::string pidfile = dir.Path("pid");
  // A background helper that keeps the output open, and a hanging foreground:
  // left alone, both would run for 30 seconds.
  ProcessProvider p("sh -c 'echo $$ > " + pidfile + "; exec sleep 30' & sleep 30");
  p.Timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto [v, err] = p.Retrieve();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(err, nullptr);
  auto coded = zarq::base::As<zarqerr::Error>(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), "ProcessProviderExecutionError");
  EXPECT_EQ(coded->Message(), "credential process timed out");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 15s);
  std::ifstream in(pidfile);
  pid_t helper = 0;
  ASSERT_TRUE(in >> helper);
  EXPECT_TRUE(processes::AllEnd({helper}));
}

TEST(ProcessProvider, InheritsTheEnvironmentAndRunsOncePerRetrieval) {
  ::setenv("PROCESSCREDS_TEST_KEY", "FROMENV", 1);
  tempdir::TempDir dir;
  const std::string count = dir.Path("runs");
  auto creds = NewCredentials(
      "echo run >> " + count +
          R"(; printf '{"Version":1,"AccessKeyId":"%s","SecretAccessKey":"SK"}' "$PROCESSCREDS_TEST_KEY")",
      {[](ProcessProvider& p) { p.Timeout = 10s; }});
  for (int i = 0; i < 3; ++i) {
    auto [v, err] = creds->Get();
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(v.AccessKeyID, "FROMENV");
  }
  creds->Expire();
  ASSERT_EQ(creds->Get().err, nullptr);
  std::ifstream in(count);
  int lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_EQ(lines, 2);  // never-expiring keys are cached until told otherwise
}

// Waits (up to 30 s) until `file` is there.
void AwaitFile(const std::string& file) {
  for (int i = 0; i < 3000 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(10ms);
}

// The numbers in `file` once it is there (written whole, by a rename).
std::vector<pid_t> PidsOnceWritten(const std::string& file) {
  AwaitFile(file);
  std::ifstream in(file);
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Writes the ids of the command's shell and of a child that ignores SIGTERM
// to `file`, then hangs.
std::string HangingFamily(const std::string& file) {
  return "(trap '' TERM; exec sleep 300) & echo $$ $! > " + file + ".tmp; mv " + file + ".tmp " +
         file + "; sleep 300";
}

TEST(ProcessProvider, TheCallersCancellationEndsTheCommandAndWhatItStarted) {
  tempdir::TempDir dir;
  auto creds = NewCredentials(HangingFamily(dir.Path("pids")),
                              {[](ProcessProvider& p) { p.Timeout = 600s; }});
  auto [ctx, cancel] = WithCancel(Background());
  auto got = std::async(std::launch::async, [&, ctx = ctx] { return creds->GetWithContext(ctx); });
  const std::vector<pid_t> family = PidsOnceWritten(dir.Path("pids"));
  ASSERT_EQ(family.size(), 2u);
  cancel();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(zarqerr::CodeOf(got.get().err), "RequestCanceled");
  // The command at its SIGTERM, its child (which ignores it) at the grace.
  for (pid_t p : family) EXPECT_TRUE(processes::AllEnd({p})) << p << " still runs";
}

TEST(ProcessProvider, OneCallerGivingUpDoesNotEndTheRunAnotherWaitsFor) {
  tempdir::TempDir dir;
  const std::string go = dir.Path("go");
  auto creds =
      NewCredentials("echo run >> " + dir.Path("runs") + "; while [ ! -e " + go +
                         " ]; do sleep 0.05; done; echo "
                         "'{\"Version\":1,\"AccessKeyId\":\"AK\",\"SecretAccessKey\":\"SK\"}'",
                     {[](ProcessProvider& p) { p.Timeout = 600s; }});
  // One caller waits for the command, which has started; another joins and
  // gives up.
  auto staying = std::async(std::launch::async, [&] { return creds->Get(); });
  AwaitFile(dir.Path("runs"));
  auto [ctx, cancel] = WithCancel(Background());
  auto leaving =
      std::async(std::launch::async, [&, ctx = ctx] { return creds->GetWithContext(ctx); });
  // The command finishes once `go` is there, also when a check below fails
  // (before the callers are waited for).
  struct Release {
    std::string file;
    ~Release() { std::ofstream(file).put('\n'); }
  } release{go};
  std::this_thread::sleep_for(100ms);
  cancel();
  ASSERT_EQ(leaving.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(zarqerr::CodeOf(leaving.get().err), "RequestCanceled");
  std::ofstream(go).put('\n');
  ASSERT_EQ(staying.wait_for(60s), std::future_status::ready);
  auto [v, err] = staying.get();
  EXPECT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v.AccessKeyID, "AK");
  std::ifstream runs(dir.Path("runs"));
  int count = 0;
  for (std::string l; std::getline(runs, l);) ++count;
  EXPECT_EQ(count, 1);
}

// A program on a pseudo-terminal of its own (forked from the test): it
// retrieves credentials from a command that asks for an MFA code on the
// terminal, and prints what it got. The command notes an interrupt it gets
// in `dir`/interrupted, and its ids and its child's in `dir`/pids.
struct OnATerminal {
  pid_t pid = -1;
  int master = -1;
  std::string seen;
  // Reads the terminal until `text` shows; false at its end or after 60 s.
  bool Await(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{.fd = master, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;  // EIO: the terminal's last user has gone
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Type(const std::string& keys) const {
    ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  int Status() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return status;
  }
};

volatile sig_atomic_t g_interrupted = 0;
extern "C" void NoteInterrupt(int) { g_interrupted = 1; }

// With `handles_interrupt` the program notes SIGINT, as a program that stops
// on its own does, and ends with status 130 once the retrieval returns.
OnATerminal StartOnATerminal(const tempdir::TempDir& dir, bool handles_interrupt = false) {
  OnATerminal t;
  t.pid = ::forkpty(&t.master, nullptr, nullptr, nullptr);
  if (t.pid == 0) {
    if (handles_interrupt) ::signal(SIGINT, NoteInterrupt);
    const std::string pids = dir.Path("pids");
    ProcessProvider p(
        "trap 'echo INT > " + dir.Path("interrupted") + "; exit 130' INT; " +
        "sleep 300 & echo $$ $! > " + pids + ".tmp; mv " + pids + ".tmp " + pids +
        "; printf 'MFA code: ' >&2; read code; "
        "printf '{\"Version\":1,\"AccessKeyId\":\"AK%s\",\"SecretAccessKey\":\"SK\"}' "
        "\"$code\"; kill $!");
    p.Timeout = 60s;
    auto [v, err] = p.Retrieve();
    std::printf("got %s\n", err ? zarq::base::ErrorText(err).c_str() : v.AccessKeyID.c_str());
    std::fflush(stdout);
    _exit(g_interrupted ? 130 : 0);
  }
  return t;
}

TEST(ProcessProvider, TheCommandReadsWhatTheUserTypesOnTheTerminal) {
  tempdir::TempDir dir;
  OnATerminal t = StartOnATerminal(dir);
  ASSERT_GT(t.pid, 0);
  ASSERT_TRUE(t.Await("MFA code: ")) << t.seen;
  t.Type("123456\n");
  EXPECT_TRUE(t.Await("got ")) << t.seen;
  EXPECT_TRUE(t.Await("\n")) << t.seen;
  EXPECT_NE(t.seen.find("got AK123456"), std::string::npos) << t.seen;
  EXPECT_EQ(t.Status(), 0);
}

TEST(ProcessProvider, CtrlCOnTheTerminalEndsTheCommandWithTheProgram) {
  tempdir::TempDir dir;
  // The program notes the key and goes on until the retrieval returns, so
  // the command's own answer to it is complete when the program ends (a
  // program that died of the key at once would have the guardian kill the
  // command, maybe before its trap ran).
  OnATerminal t = StartOnATerminal(dir, /*handles_interrupt=*/true);
  ASSERT_GT(t.pid, 0);
  ASSERT_TRUE(t.Await("MFA code: ")) << t.seen;
  const std::vector<pid_t> family = PidsOnceWritten(dir.Path("pids"));
  ASSERT_EQ(family.size(), 2u);
  t.Type("\x03");
  EXPECT_TRUE(t.Await("got ")) << t.seen;
  EXPECT_TRUE(t.Await("\n")) << t.seen;
  EXPECT_EQ(t.seen.find("got AK"), std::string::npos) << t.seen;
  const int status = t.Status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << t.seen;
  // The key reached the command as it reached the program; its child,
  // which ignores it (a shell's background command), ended with the program.
  for (pid_t p : family) EXPECT_TRUE(processes::AllEnd({p})) << p << " still runs";
  std::ifstream noted(dir.Path("interrupted"));
  std::string got;
  std::getline(noted, got);
  EXPECT_EQ(got, "INT");
}

}  // namespace
}  // namespace zarq::credentials::processcreds
