/*
 * Starts child processes, collects their output and status, stops them at the end of the program,
 * and copies files. For one child, pipes are requested first; the child's ends wait in the object
 * until Start hands them over and closes them, and Wait then collects the status once.
 * CombinedOutput runs that whole sequence over a single pipe, and ExecCmd builds on it.
 * StopRunningChildren leaves its time and grace in a shared record from which AwaitStoppedChildren
 * works out its deadline.
 */
#include "baxtrel/utils/executil/executil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/path.h"
#include "zarqsdk/base/errors/errno_text.h"
#include "zarqsdk/base/process/process.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/base/strings/strings.h"

namespace baxtrel::executil {
namespace {

// The error number is a parameter because building the text here could itself change errno.
zarq::base::Error ErrnoError(std::string_view what, int err) {
  return zarq::base::NewError(std::string(what) + ": " + osutil::ErrnoText(err));
}

// Setting the descriptor to -1 makes a repeated close harmless. Without it, a second close could
// hit an unrelated file that has since been given the same number.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe: [0] read end, [1] write end.
zarq::base::Error MakePipe(int fds[2]) {
  // The flag is set as the pipe is created; a separate fcntl would leave a moment in which a child
  // started by another thread could inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  return nullptr;
}

// When the children were told to stop, and how long they had.
struct StopRequest {
  // Guards both fields below, which are written together and must be read together.
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;
  std::chrono::milliseconds grace{0};
};
StopRequest& Stopping() {
  // Never deleted, so the record stays usable for threads that still run while static objects are
  // being destroyed.
  static StopRequest* stop = new StopRequest;
  return *stop;
}

// How long AwaitStoppedChildren waits, after the grace, for the killed to go.
constexpr std::chrono::seconds kAfterTheGrace{5};

// The regular-file test is needed because folders usually carry the execute permission too and
// would pass access alone. stat follows symbolic links, so a link to a program counts.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pipe ends

PipeReader::~PipeReader() { Close(); }
void PipeReader::Close() { CloseFd(fd_); }

// A result of 0 means the end of the stream, reached when every copy of the write end is closed. A
// read interrupted by a signal is repeated and not reported.
std::expected<size_t, zarq::base::Error> PipeReader::Read(char* buf, size_t size) {
  if (fd_ < 0) return std::unexpected(zarq::base::NewError("read |0: file already closed"));
  for (;;) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(ErrnoError("read |0", errno));
  }
}

PipeWriter::~PipeWriter() { Close(); }
void PipeWriter::Close() { CloseFd(fd_); }

// One write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. After an error, an unknown part of the data may already have gone out.
zarq::base::Error PipeWriter::Write(std::string_view data) {
  if (fd_ < 0) return zarq::base::NewError("write |1: file already closed");
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write |1", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// The signal takes precedence: code 3 with signal 0 reads "exit status 3", while any nonzero
// signal is named and the code is ignored.
std::string ExitError::Error() const {
  if (signal_ != 0) {
    return "signal: " + zarq::base::SignalMessage(signal_);
  }
  return "exit status " + std::to_string(exit_code_);
}

// ---------------------------------------------------------------------------
// The child process

cmdOutputImpl::cmdOutputImpl(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}

// The child's ends are still open here only if Start never got to close them. The wait blocks for
// as long as the child runs, so destroying a started object can take time.
cmdOutputImpl::~cmdOutputImpl() {
  CloseChildEnds();
  // How it ended is no one's concern, but it ends before this does.
  if (started_ && !waited_) child_->Wait();
}

void cmdOutputImpl::CloseChildEnds() {
  CloseFd(child_stdin_);
  CloseFd(child_stdout_);
  CloseFd(child_stderr_);
}

std::expected<int, zarq::base::Error> cmdOutputImpl::NewPipe(int& child_end, bool child_reads,
                                                             std::string_view stream) {
  // Needs its own test: Start resets the child's ends to -1, so the check below would not notice a
  // request that comes too late.
  if (started_) {
    return std::unexpected(
        zarq::base::NewError("exec: " + std::string(stream) + "Pipe after process started"));
  }
  if (child_end >= 0)
    return std::unexpected(zarq::base::NewError("exec: " + std::string(stream) + " already set"));
  int fds[2];
  if (zarq::base::Error err = MakePipe(fds)) return std::unexpected(err);
  // Index 0 is the read end. For Stdin the child keeps fds[0] and the caller gets fds[1]; for the
  // two outputs it is the other way round.
  child_end = child_reads ? fds[0] : fds[1];
  return child_reads ? fds[1] : fds[0];
}

std::expected<std::unique_ptr<PipeReader>, zarq::base::Error> cmdOutputImpl::StdoutPipe() {
  auto fd = NewPipe(child_stdout_, false, "Stdout");
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<PipeReader>(*fd);
}

std::expected<std::unique_ptr<PipeReader>, zarq::base::Error> cmdOutputImpl::StderrPipe() {
  auto fd = NewPipe(child_stderr_, false, "Stderr");
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<PipeReader>(*fd);
}

std::expected<std::unique_ptr<PipeWriter>, zarq::base::Error> cmdOutputImpl::StdinPipe() {
  auto fd = NewPipe(child_stdin_, true, "Stdin");
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<PipeWriter>(*fd);
}

// A failed start also closes the child's ends, so the parent's readers see the end of the stream
// instead of waiting forever. The requested pipes are then used up: another Start would connect
// those streams to the null device.
zarq::base::Error cmdOutputImpl::Start() {
  if (started_) return zarq::base::NewError("exec: already started");
  std::string path = program_;
  if (path.find('/') == std::string::npos) {
    auto found = LookPathIn(path);
    if (!found) {
      CloseChildEnds();
      return found.error();
    }
    path = *found;
  }

  // The child starts with an empty signal mask and default signal handling
  // (but what this process ignores since it started), whatever this
  // process blocks, and leads a process group of its own, so that a
  // terminal's Ctrl-C reaches it only through this program.
  auto stream = [](int fd) { return fd >= 0 ? fd : zarq::base::process::kNullDevice; };
  std::vector<std::string> argv;
  argv.reserve(args_.size() + 1);
  // The child sees the name as it was given, not the path found: "ls" stays "ls" even when
  // /usr/bin/ls is run.
  argv.push_back(program_);
  argv.insert(argv.end(), args_.begin(), args_.end());
  auto child = zarq::base::process::Start({.path = path,
                                           .argv = std::move(argv),
                                           .stdin_fd = stream(child_stdin_),
                                           .stdout_fd = stream(child_stdout_),
                                           .stderr_fd = stream(child_stderr_),
                                           .own_group = true});
  // The child holds its own copies now; closing ours lets the parent's
  // readers see the end of the streams when the child ends (or never began).
  CloseChildEnds();
  if (!child) return ErrnoError("fork/exec " + path, child.error());
  child_.emplace(std::move(*child));
  started_ = true;
  return nullptr;
}

// Blocks until the child ends and may succeed in collecting the status only once. A nonzero status
// and a death by signal both come back as an ExitError; the other errors mean a call out of order.
zarq::base::Error cmdOutputImpl::Wait() {
  if (!started_) return zarq::base::NewError("exec: not started");
  if (waited_) return zarq::base::NewError("exec: Wait was already called");
  const int status = child_->Wait();
  waited_ = true;
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
    if (exit_code_ == 0) return nullptr;
    return std::make_shared<ExitError>(exit_code_, 0);
  }
  // A child ended by signal 15 gets exit code -1 and ExitError(-1, 15).
  exit_code_ = -1;
  return std::make_shared<ExitError>(-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// -1 therefore stands both for a child not yet waited for and for one ended by a signal.
int cmdOutputImpl::GetProcessExitCode() { return waited_ ? exit_code_ : -1; }

CombinedResult cmdOutputImpl::CombinedOutput() {
  CombinedResult result;
  if (child_stdout_ >= 0 || child_stderr_ >= 0) {
    result.err = zarq::base::NewError("exec: Stdout already set");
    return result;
  }
  int fds[2];
  if ((result.err = MakePipe(fds))) return result;
  child_stdout_ = fds[1];
  // A second descriptor for the same write end, so that each member owns its own and
  // CloseChildEnds does not close one number twice. Sharing one pipe is what keeps the two outputs
  // in the order written.
  child_stderr_ = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
  // Takes over the read end before the checks that follow, so each later return closes it.
  PipeReader reader(fds[0]);
  if (child_stderr_ < 0) {
    result.err = ErrnoError("dup", errno);
    CloseChildEnds();
    return result;
  }
  if ((result.err = Start())) return result;
  char buf[65536];
  // Reads to the end before waiting: a child that fills the pipe blocks until someone reads, and
  // would never end if Wait came first. The end comes only when the last holder of the write end
  // closes it, which can be a process the child left behind.
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    result.output.append(buf, *n);
  }
  result.err = Wait();
  return result;
}

// The first call fixes the time and the grace; later calls return without changing either. The
// lock is released before StopAll, so it is held only for the bookkeeping.
void StopRunningChildren(std::chrono::milliseconds grace) {
  {
    StopRequest& stop = Stopping();
    std::lock_guard lock(stop.mu);
    if (stop.at) return;
    stop.at = std::chrono::steady_clock::now();
    stop.grace = grace;
  }
  zarq::base::process::StopAll(grace);
}

void AwaitStoppedChildren() {
  StopRequest& stop = Stopping();
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds grace;
  {
    std::lock_guard lock(stop.mu);
    if (!stop.at) return;
    at = *stop.at;
    grace = stop.grace;
  }
  // The deadline counts from the stop request, not from this call: with a grace of 2000 ms it lies
  // 7000 ms after the request, and time already spent in between is used up. The values were
  // copied so that the lock is not held while waiting.
  const std::optional<int> killed = zarq::base::process::AwaitStopped(at + grace + kAfterTheGrace);
  // No value means that the deadline passed with processes still running; a count of 0 means that
  // none had to be killed, and nothing is logged.
  if (!killed) {
    log::Infof(
        "Processes that the children started still run %d ms after SIGTERM",
        std::chrono::duration_cast<std::chrono::milliseconds>(grace + kAfterTheGrace).count());
  } else if (*killed > 0) {
    log::Infof("%d processes that the children started still ran %d ms after SIGTERM: sent SIGKILL",
               *killed, grace.count());
  }
}

// Leaves no stop request behind, so AwaitStoppedChildren does not wait on account of this call
// alone.
void KillRunningChildren() { zarq::base::process::KillAll(); }

// ---------------------------------------------------------------------------
// Helpers

std::expected<std::string, zarq::base::Error> LookPathIn(std::string_view name) {
  auto not_found = [&] {
    return std::unexpected(zarq::base::NewError("exec: " + zarq::base::strfmt::Quote(name) +
                                                ": executable file not found in $PATH"));
  };
  if (name.empty()) return not_found();
  // A name with a slash is a path already; PATH is not searched and the name comes back unchanged.
  if (name.find('/') != std::string_view::npos) {
    if (IsExecutableFile(std::string(name))) return std::string(name);
    return not_found();
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  // Folders are tried in order and the first match wins. An empty entry means the current folder:
  // with PATH "/usr/bin::bin" the name "tool" is tried as /usr/bin/tool, ./tool and bin/tool.
  for (;;) {
    const size_t colon = dirs.find(':');
    // At the last entry colon is npos, so substr takes all that is left, and the loop ends after
    // that candidate.
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = osutil::JoinPath({dir.empty() ? "." : dir, name});
    if (dir.empty() || dir[0] != '/') {
      // A relative folder of PATH gives a relative path; keep it usable as such.
      if (candidate.find('/') == std::string::npos) candidate = "./" + candidate;
    }
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return not_found();
}

// Stops at the first failure, and what was written until then stays with the writer while the
// count is lost. A read of 0 bytes counts as the end, so a reader must not return 0 merely because
// it has nothing yet.
std::expected<int64_t, zarq::base::Error> ioHelperImpl::Copy(osutil::Writer& writer,
                                                             osutil::Reader& reader) {
  char buf[65536];
  int64_t total = 0;
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    if (zarq::base::Error err = writer.Write(std::string_view(buf, *n)))
      return std::unexpected(err);
    total += static_cast<int64_t>(*n);
  }
}

std::expected<std::string, zarq::base::Error> execUtilImpl::ExecCmd(
    const std::vector<std::string>& argv) {
  // Protects argv[0] and begin() + 1 below, which need at least one element.
  if (argv.empty()) return std::unexpected(zarq::base::NewError("empty command string"));
  std::unique_ptr<CmdOutput> process =
      exec_->Command(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  CombinedResult res = exec_->CombinedOutput(*process);
  if (res.err) {
    log::Errorf("Error running %s, output was: %v, and error output: %v", argv, res.output,
                res.err);
    // The cause is flattened into text, for example "exit status 2:" followed by the untrimmed
    // output, so callers cannot get at the ExitError or its code.
    return std::unexpected(zarq::base::NewError(res.err->Error() + ":" + res.output));
  }
  // Strips the listed characters from both ends only: the output "1.2" in quotes with a line feed
  // after it becomes 1.2, while quotes inside the text stay.
  return std::string(zarq::base::strings::Trim(res.output, "\r\n\"'"));
}

zarq::base::Error execUtilImpl::CopyFile(const std::string& source, const std::string& target,
                                         bool /*overwrite*/, mode_t mode) {
  auto src_exists = fs_->Exists(source);
  // Only a check that fails ends the copy here; a source that is merely absent goes on and is
  // reported when it is opened.
  if (!src_exists) {
    log::Errorf("Failed to check if src %s exist with err %s", source, src_exists.error());
    return src_exists.error();
  }
  auto dst_exists = fs_->Exists(target);
  if (!dst_exists) {
    log::Errorf("Failed to check if dst %s exist with err %s", target, dst_exists.error());
    return dst_exists.error();
  }
  // Checked before opening: opening a pipe waits for a writer, and a device
  // never ends.
  if (auto info = fs_->Stat(source); info && !info->IsRegular()) {
    log::Errorf("Failed with %s while trying to open %s",
                zarq::base::Errorf("open %s: not a regular file", source), source);
    return errors::FileOperationFailed();
  }
  // Also catches a source that Stat could not examine, since the test above lets that case
  // through.
  auto in = fs_->Open(source);
  if (!in) {
    log::Errorf("Failed with %s while trying to open %s", in.error(), source);
    return errors::FileOperationFailed();
  }
  if (*dst_exists) {
    auto si = (*in)->Stat();
    auto ti = fs_->Stat(target);
    // Compares device and inode because names do not settle it: a hard link or a different
    // spelling of the path can lead to the same file.
    if (si && ti && si->dev == ti->dev && si->ino == ti->ino) {
      log::Errorf("Failed with %s while trying to create %s",
                  zarq::base::NewError("source and target are the same file"), target);
      return errors::FileOperationFailed();
    }
  }
  // Set as soon as the callback runs, so a failure with this still false happened before there was
  // a file to write to. It only selects the log text.
  bool created = false;
  zarq::base::Error copy_err;
  zarq::base::Error err = osutil::ReplaceFileWith(*fs_, target, mode, [&](osutil::File& out) {
    created = true;
    auto copied = io_->Copy(out, **in);
    if (!copied) copy_err = copied.error();
    // Returning the copy's error makes the replacement fail; null lets it go on.
    return copy_err;
  });
  (*in)->Close();
  if (!err) return nullptr;
  if (!created) {
    log::Errorf("Failed with %s while trying to create %s", err, target);
  } else {
    // A failed read names the source, which the replacement's error would
    // tell as the target.
    log::Errorf("Failed with %s while trying to copy from %s to %s", copy_err ? copy_err : err,
                source, target);
  }
  // The cause is only in the log; the caller gets the bare catalogue entry without a sub-error.
  return errors::FileOperationFailed();
}

}  // namespace baxtrel::executil
