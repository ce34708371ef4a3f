#include "zarqsdk/zarq/credentials/processcreds/provider.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>

#include "zarqsdk/base/chrono/saturate.h"
#include "zarqsdk/base/errors/errno_text.h"
#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/base/process/process.h"
#include "zarqsdk/base/strings/strings.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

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

// How long a command whose caller has gone and what it started have after
// their SIGTERM before they get SIGKILL; a command whose time is over or
// whose output reaches the limit is killed at once.
constexpr std::chrono::seconds kStopGrace{5};
constexpr std::chrono::seconds kKillAtOnce{0};
// How often a run looks at its caller's context.
constexpr std::chrono::milliseconds kLookAtTheCaller{25};

// One of this process's standard streams for the command, or the null
// device when this process has none.
int Inherited(int fd) { return ::fcntl(fd, F_GETFD) >= 0 ? fd : zarq::base::process::kNullDevice; }

zarq::base::Error Canceled(const Context& ctx) {
  return zarqerr::New("RequestCanceled", "request context canceled", ctx.Err());
}

// Runs `command` through the interpreter with standard output into a pipe;
// the text read, or the execution error. The command runs in this
// process's group with its standard input and error, so that it can ask the
// user on this process's terminal and a Ctrl-C there reaches it; whatever
// it starts is followed by the children's guardian (zarqsdk/base/process),
// which kills it all when the run's time is over or its output reaches the
// limit, stops it (SIGTERM, SIGKILL after the grace) when the caller's
// context ends, and ends it in any case when this process ends.
std::expected<std::string, zarq::base::Error> Run(const std::string& command, size_t max_buf,
                                                  std::chrono::nanoseconds timeout,
                                                  const Context& ctx) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(zarqerr::New(kErrCodeProcessProviderExecution,
                                        "failed to initialize pipe", ErrnoError("pipe", errno)));
  }
  Fd read_end(fds[0]), write_end(fds[1]);
  auto child = zarq::base::process::Start({.path = kShell,
                                           .argv = {kShell, kShellFlag, command},
                                           .stdin_fd = Inherited(STDIN_FILENO),
                                           .stdout_fd = write_end.get(),
                                           .stderr_fd = Inherited(STDERR_FILENO),
                                           .own_group = false});
  if (!child) {
    return std::unexpected(
        Execution("error in credential_process",
                  {ErrnoError(std::string("fork/exec ") + kShell, child.error())}));
  }
  // Only the command holds the write end from here on: the end of data
  // comes when it (and whatever it started) has closed its standard output.
  std::vector<zarq::base::Error> causes;
  if (int err = write_end.Close(); err != 0) causes.push_back(ErrnoError("close", err));

  // Now plus the time allowed, held at the clock's end.
  const auto span = [&] {
    return Clock::time_point(Clock::duration(
        zarq::base::SaturatingAdd(Clock::now().time_since_epoch().count(),
                                  std::chrono::duration_cast<Clock::duration>(timeout).count())));
  };
  std::string out;
  out.reserve(max_buf);
  bool exited = false, eof = false;
  auto deadline = span();
  while (true) {
    if (ctx.Done()) {
      child->Stop(kStopGrace);
      return std::unexpected(Canceled(ctx));
    }
    if (!exited) {
      if (auto status = child->WaitFor(std::chrono::milliseconds(0))) {
        exited = true;
        if (auto err = ExitError(*status)) causes.push_back(err);
        if (!causes.empty())
          return std::unexpected(Execution("error in credential_process", std::move(causes)));
        deadline = span();  // a new span for the rest of the output
      }
    }
    if (exited && eof) return out;
    const auto now = Clock::now();
    if (now >= deadline) {
      child->Stop(kKillAtOnce);
      return std::unexpected(Execution("credential process timed out"));
    }
    const auto left = std::min<Clock::duration>(deadline - now, kLookAtTheCaller);
    pollfd p[2];
    nfds_t n = 0;
    if (!eof) p[n++] = {.fd = read_end.get(), .events = POLLIN, .revents = 0};
    if (!exited) p[n++] = {.fd = child->EndFd(), .events = POLLIN, .revents = 0};
    const int ready =
        ::poll(p, n, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      child->Stop(kStopGrace);
      return std::unexpected(Execution("error in credential_process", {ErrnoError("poll", err)}));
    }
    if (ready <= 0 || eof || p[0].revents == 0) continue;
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
      // The limit: nothing more is read and the command is killed.
      child->Stop(kKillAtOnce);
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

zarq::base::WithError<Value> ProcessProvider::RetrieveWithContext(const Context& ctx) {
  const Value failed{.ProviderName = kProviderName};
  if (!captured_) {
    original_command_ = {configured_};
    captured_ = true;
  }
  if (original_command_.empty() || zarq::base::strings::Trim(original_command_.front()).empty()) {
    return {failed, Execution("failed to prepare command: command must not be empty")};
  }
  auto run = Run(original_command_.front(), MaxBufSize, Timeout, ctx);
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
