#include "zarqsdk/zarq/credentials/processcreds/provider.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>

#include "zarqsdk/base/errors/errno_text.h"
#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/base/strings/strings.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

extern char** environ;

namespace zarq::credentials::processcreds {
namespace {

using Clock = std::chrono::steady_clock;

// The command interpreter that runs the configured text as one argument.
constexpr const char* kShell = "/bin/sh";
constexpr const char* kShellFlag = "-c";

struct Response {
  int Version = 0;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::optional<std::string> Expiration;
  static constexpr std::string_view kTypeName = "processcreds.CredentialProcessResponse";
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("Version", &Response::Version),
                      zarq::base::json::Field("AccessKeyId", &Response::AccessKeyID),
                      zarq::base::json::Field("SecretAccessKey", &Response::SecretAccessKey),
                      zarq::base::json::Field("SessionToken", &Response::SessionToken),
                      zarq::base::json::Field("Expiration", &Response::Expiration));
};

zarq::base::Error Execution(std::string message, std::vector<zarq::base::Error> causes = {}) {
  return zarqerr::NewBatchError(kErrCodeProcessProviderExecution, std::move(message),
                                std::move(causes));
}

zarq::base::Error ErrnoError(std::string_view what, int err) {
  return zarq::base::NewError(std::string(what) + ": " + zarq::base::ErrnoText(err));
}

zarq::base::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return nullptr;
    return zarq::base::NewError("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return zarq::base::NewError("signal: " + zarq::base::SignalMessage(WTERMSIG(status)));
  return zarq::base::NewError("exit status unknown");
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A started command. The child is reaped only when this goes away, so its
// process id (and with it the id of its process group) cannot be reused
// while the group may still be signalled.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (kill_group_) ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The exit status once the child has ended; it stays unreaped.
  std::optional<int> Exited() {
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) {
      return std::nullopt;
    }
    if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
    return info.si_status & 0x7f;  // the signal, in the layout of a wait status
  }
  // The whole group is killed on the way out.
  void KillGroup() { kill_group_ = true; }

 private:
  pid_t pid_;
  bool kill_group_ = false;
};

// Runs `args` with standard output into a pipe; the text read, or the
// execution error.
std::expected<std::string, zarq::base::Error> Run(const std::vector<std::string>& args,
                                                  size_t max_buf,
                                                  std::chrono::nanoseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(zarqerr::New(kErrCodeProcessProviderExecution,
                                        "failed to initialize pipe", ErrnoError("pipe", errno)));
  }
  Fd read_end(fds[0]), write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawnattr_init(&attr);
  // Its own process group, so that everything it starts can be stopped.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(
        Execution("error in credential_process", {ErrnoError("fork/exec " + args[0], rc)}));
  }
  Child child(pid);
  // Only the child holds the write end from here on: the end of data comes
  // when it (and whatever it started) has closed its standard output.
  std::vector<zarq::base::Error> causes;
  if (int err = write_end.Close(); err != 0) causes.push_back(ErrnoError("close", err));

  std::string out;
  out.reserve(max_buf);
  bool exited = false, eof = false;
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (!exited) {
      if (auto status = child.Exited()) {
        exited = true;
        if (auto err = ExitError(*status)) causes.push_back(err);
        if (!causes.empty())
          return std::unexpected(Execution("error in credential_process", std::move(causes)));
        deadline = Clock::now() + timeout;  // a new span for the rest of the output
      }
    }
    if (exited && eof) return out;
    auto now = Clock::now();
    if (now >= deadline) {
      child.KillGroup();
      return std::unexpected(Execution("credential process timed out"));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (eof) {
      // The output is complete; the exit status is still to come.
      ::usleep(static_cast<useconds_t>(std::min<long long>(left, 5) * 1000));
      continue;
    }
    pollfd p{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(exited ? left : std::min<long long>(left, 10)));
    if (n < 0 && errno != EINTR) {
      int err = errno;
      child.KillGroup();
      return std::unexpected(Execution("error in credential_process", {ErrnoError("poll", err)}));
    }
    if (n <= 0) continue;
    char buf[4096];
    size_t want = std::min(sizeof buf, max_buf - out.size());
    ssize_t got = ::read(read_end.get(), buf, want);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      eof = true;  // a failed read ends the output like the end of data
      continue;
    }
    out.append(buf, static_cast<size_t>(got));
    if (out.size() >= max_buf) {
      // The limit: nothing more is read and the command is stopped.
      child.KillGroup();
      return out;
    }
  }
}

std::string UnescapeQuotes(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') continue;
    r.push_back(s[i]);
  }
  return r;
}

}  // namespace

zarq::base::WithError<Value> ProcessProvider::Retrieve() {
  const Value failed{.ProviderName = kProviderName};
  if (!captured_) {
    original_command_ = {configured_};
    captured_ = true;
  }
  if (original_command_.empty() || zarq::base::strings::Trim(original_command_.front()).empty()) {
    return {failed, Execution("failed to prepare command: command must not be empty")};
  }
  std::vector<std::string> args = {kShell, kShellFlag};
  args.insert(args.end(), original_command_.begin(), original_command_.end());

  auto run = Run(args, MaxBufSize, Timeout);
  if (!run) return {failed, run.error()};
  const std::string& output = *run;

  auto parsed = ParseOutput(output);
  if (!parsed) return {failed, parsed.error()};
  static_creds_ = !parsed->Expiration;
  if (parsed->Expiration) expiry_.SetExpiration(*parsed->Expiration, ExpiryWindow);
  return {std::move(parsed->Credentials), nullptr};
}

std::expected<ProcessOutput, zarq::base::Error> ParseOutput(std::string_view output) {
  Response resp;
  if (auto perr = zarq::base::json::Unmarshal(output, resp)) {
    // Some interpreters hand the quotes on escaped; try once without them.
    Response again;
    if (auto err2 = zarq::base::json::Unmarshal(UnescapeQuotes(output), again)) {
      return std::unexpected(zarqerr::New(kErrCodeProcessProviderParse,
                                          "parse failed of credential_process output", perr));
    }
    resp = std::move(again);
  }
  if (resp.Version != 1) {
    return std::unexpected(zarqerr::New(kErrCodeProcessProviderVersion,
                                        "wrong version in process output (not 1)", nullptr));
  }
  if (resp.AccessKeyID.empty()) {
    return std::unexpected(zarqerr::New(kErrCodeProcessProviderRequired,
                                        "missing AccessKeyId in process output", nullptr));
  }
  if (resp.SecretAccessKey.empty()) {
    return std::unexpected(zarqerr::New(kErrCodeProcessProviderRequired,
                                        "missing SecretAccessKey in process output", nullptr));
  }
  std::optional<std::chrono::system_clock::time_point> expiration;
  if (resp.Expiration) {
    auto t = protocol::ParseTime(protocol::kISO8601TimeFormatName, *resp.Expiration);
    if (!t) {
      return std::unexpected(zarqerr::New(kErrCodeProcessProviderParse,
                                          "parse failed of credential_process output", t.error()));
    }
    expiration = t->ToTimePoint();
  }
  return ProcessOutput{.Credentials = Value{.AccessKeyID = std::move(resp.AccessKeyID),
                                            .SecretAccessKey = std::move(resp.SecretAccessKey),
                                            .SessionToken = std::move(resp.SessionToken),
                                            .ProviderName = kProviderName},
                       .Expiration = expiration};
}

std::shared_ptr<Credentials> NewCredentials(std::string command,
                                            const std::vector<Option>& options) {
  auto p = std::make_shared<ProcessProvider>(std::move(command));
  for (const auto& o : options) o(*p);
  return credentials::NewCredentials(p);
}

}  // namespace zarq::credentials::processcreds
