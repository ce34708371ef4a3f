#include "baxtrel/utils/executil/executil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/path.h"
#include "zarqsdk/base/errors/errno_text.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/base/strings/strings.h"

extern char** environ;

namespace baxtrel::executil {
namespace {

zarq::base::Error ErrnoError(std::string_view what, int err) {
  return zarq::base::NewError(std::string(what) + ": " + osutil::ErrnoText(err));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe: [0] read end, [1] write end.
zarq::base::Error MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  return nullptr;
}

using Clock = std::chrono::steady_clock;

// A child's process group (the child leads it), watched until it is empty.
struct Group {
  // When it was told to stop; unset until then.
  std::optional<Clock::time_point> stop_sent;
  bool killed = false;
  // The leader has ended and was waited for, but the group still had a
  // member: the leader stays a zombie, unreaped, so that its id (the
  // group's) cannot be taken by a new process or group while a signal to
  // the group may still be sent.
  bool leader_ended = false;
};

// The process groups of the children started here, keyed by the leader's
// id: a group stays until its leader was waited for and no other process is
// left in it. Once StopRunningChildren was called every group, also one that
// starts later, gets SIGTERM and, when it still has a member `grace` later,
// SIGKILL; once KillRunningChildren was called, SIGKILL at once. The watcher
// thread does both the escalation and the reaping of leaders whose groups
// have become empty.
struct RunningChildren {
  std::mutex mu;
  std::condition_variable changed;  // for the watcher: a group to stop or to watch
  std::condition_variable settled;  // a group was killed or left the table
  std::map<pid_t, Group> groups;
  bool stopping = false;
  std::chrono::milliseconds grace{0};
  bool watching = false;  // the watcher thread runs
  // The watcher is to look at the groups soon: a leader ended with members
  // left, or the groups were told to stop.
  bool look_soon = false;
  bool ending = false;
};

// Never destroyed: the watcher thread may wait on it while the process
// exits.
RunningChildren& Running() {
  static RunningChildren* running = new RunningChildren;
  return *running;
}

// Of `groups`, those in which a process other than the leader (which has
// ended) still lives, read from /proc: a group's own signal test
// (kill(-group, 0)) counts the unreaped leader too. Without /proc none.
std::set<pid_t> GroupsWithMembers(const std::vector<pid_t>& groups) {
  std::set<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const std::set<pid_t> wanted(groups.begin(), groups.end());
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    // "pid (name) state ppid pgrp ...": the name may hold blanks and ")".
    const std::string_view stat(buf, static_cast<size_t>(n));
    const size_t paren = stat.rfind(')');
    if (paren == std::string_view::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    const std::string rest(stat.substr(paren + 1));
    if (std::sscanf(rest.c_str(), " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (state == 'Z' || state == 'X' || pid == pgrp) continue;
    if (wanted.count(pgrp)) found.insert(pgrp);
  }
  ::closedir(proc);
  return found;
}

// The watcher's first look at a group whose leader ended and the longest
// wait between two looks; it waits twice as long each time nothing changed.
constexpr std::chrono::milliseconds kFirstLook{20};
constexpr std::chrono::milliseconds kLongestLook{1000};

// Under r.mu.
void TellToStop(RunningChildren& r, pid_t group, Group& g) {
  if (g.stop_sent) return;
  ::kill(-group, SIGTERM);
  g.stop_sent = Clock::now();
  r.changed.notify_all();
}

// Under r.mu: SIGKILL to the groups that still run `grace` after their
// SIGTERM; the earliest time another one is due, if any.
std::optional<Clock::time_point> KillOverdue(RunningChildren& r) {
  std::optional<Clock::time_point> next;
  const Clock::time_point now = Clock::now();
  for (auto& [group, g] : r.groups) {
    if (!g.stop_sent || g.killed) continue;
    const Clock::time_point due = *g.stop_sent + r.grace;
    if (due <= now) {
      log::Infof("Process group %d still runs %d ms after SIGTERM: sending SIGKILL", group,
                 r.grace.count());
      ::kill(-group, SIGKILL);
      g.killed = true;
      r.settled.notify_all();
    } else if (!next || due < *next) {
      next = due;
    }
  }
  return next;
}

// The watcher: reaps the leaders whose groups have become empty and kills
// the groups that do not stop.
void Watch() {
  RunningChildren& r = Running();
  std::unique_lock lock(r.mu);
  std::chrono::milliseconds look = kFirstLook;
  for (;;) {
    if (r.look_soon) look = kFirstLook;
    r.look_soon = false;
    std::vector<pid_t> ended;
    for (const auto& [group, g] : r.groups) {
      if (g.leader_ended) ended.push_back(group);
    }
    if (!ended.empty()) {
      // Only this thread takes such a group out of the table.
      lock.unlock();
      const std::set<pid_t> live = GroupsWithMembers(ended);
      lock.lock();
      for (pid_t group : ended) {
        if (live.count(group)) continue;
        r.groups.erase(group);
        int status = 0;
        ::waitpid(group, &status, WNOHANG);
        r.settled.notify_all();
      }
    }
    std::optional<Clock::time_point> wake = KillOverdue(r);
    const bool watching = std::any_of(r.groups.begin(), r.groups.end(),
                                      [](const auto& entry) { return entry.second.leader_ended; });
    if (watching) {
      const Clock::time_point next_look = Clock::now() + look;
      if (!wake || next_look < *wake) wake = next_look;
      look = std::min(look * 2, kLongestLook);
    }
    if (wake) {
      r.changed.wait_until(lock, *wake);
    } else {
      r.changed.wait(lock);
    }
  }
}

// Under r.mu: starts the watcher unless it runs; false when it cannot.
bool StartWatcher(RunningChildren& r) {
  if (r.watching) return true;
  try {
    std::thread(Watch).detach();
    r.watching = true;
  } catch (const std::system_error& e) {
    log::Errorf("Cannot start the thread that watches the children's process groups: %v", e.what());
  }
  return r.watching;
}

void AddRunning(pid_t pid) {
  RunningChildren& r = Running();
  std::lock_guard lock(r.mu);
  Group& g = r.groups[pid];
  if (r.ending) {
    ::kill(-pid, SIGKILL);
  } else if (r.stopping) {
    TellToStop(r, pid, g);
  }
}

// Waits for the child's end: how it ended, or the errno of a failed wait.
// The child is reaped at once when its group has no other member; else it
// stays a zombie in the table, and the watcher reaps it once the group is
// empty.
std::expected<siginfo_t, int> Reap(pid_t pid) {
  siginfo_t info = {};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  const int wait_errno = errno;
  const bool members = rc == 0 && !GroupsWithMembers({pid}).empty();
  bool reap = true, ending;
  {
    RunningChildren& r = Running();
    std::lock_guard lock(r.mu);
    if (members && StartWatcher(r)) {
      r.groups[pid].leader_ended = true;
      r.look_soon = true;
      r.changed.notify_all();
      reap = false;
    } else {
      // Out of the table while it is still a zombie, so its id cannot have
      // been reused by then.
      r.groups.erase(pid);
      r.settled.notify_all();
    }
    ending = r.ending;
  }
  if (rc == 0 && reap) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Killed because the process is ending: the caller must not go on to
  // report the child's end (a failure, a status of its own) before the
  // process exits.
  if (ending) {
    for (;;) ::pause();
  }
  if (rc != 0) return std::unexpected(wait_errno);
  return info;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pipe ends

PipeReader::~PipeReader() { Close(); }
void PipeReader::Close() { CloseFd(fd_); }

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

cmdOutputImpl::~cmdOutputImpl() {
  CloseChildEnds();
  // How it ended is no one's concern any more.
  if (started_ && !waited_) static_cast<void>(Reap(pid_));
}

void cmdOutputImpl::CloseChildEnds() {
  CloseFd(child_stdin_);
  CloseFd(child_stdout_);
  CloseFd(child_stderr_);
}

std::expected<int, zarq::base::Error> cmdOutputImpl::NewPipe(int& child_end, bool child_reads,
                                                             std::string_view stream) {
  if (started_) {
    return std::unexpected(
        zarq::base::NewError("exec: " + std::string(stream) + "Pipe after process started"));
  }
  if (child_end >= 0)
    return std::unexpected(zarq::base::NewError("exec: " + std::string(stream) + " already set"));
  int fds[2];
  if (zarq::base::Error err = MakePipe(fds)) return std::unexpected(err);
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&](int child_fd, int target, int flags) {
    if (child_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, child_fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    }
  };
  route(child_stdin_, STDIN_FILENO, O_RDONLY);
  route(child_stdout_, STDOUT_FILENO, O_WRONLY);
  route(child_stderr_, STDERR_FILENO, O_WRONLY);

  // The child starts with default signal handling and an empty signal mask,
  // whatever this process ignores or blocks, and leads a process group of
  // its own, so that stopping it reaches whatever it started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args_.size() + 2);
  argv.push_back(program_.data());
  for (std::string& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child holds its own copies now; closing ours lets the parent's
  // readers see the end of the streams when the child ends (or never began).
  CloseChildEnds();
  if (rc != 0) {
    pid_ = -1;
    return ErrnoError("fork/exec " + path, rc);
  }
  started_ = true;
  AddRunning(pid_);
  return nullptr;
}

zarq::base::Error cmdOutputImpl::Wait() {
  if (!started_) return zarq::base::NewError("exec: not started");
  if (waited_) return zarq::base::NewError("exec: Wait was already called");
  const std::expected<siginfo_t, int> ended = Reap(pid_);
  waited_ = true;
  if (!ended) return ErrnoError("wait", ended.error());
  if (ended->si_code == CLD_EXITED) {
    exit_code_ = ended->si_status;
    if (exit_code_ == 0) return nullptr;
    return std::make_shared<ExitError>(exit_code_, 0);
  }
  exit_code_ = -1;
  const bool signalled = ended->si_code == CLD_KILLED || ended->si_code == CLD_DUMPED;
  return std::make_shared<ExitError>(-1, signalled ? ended->si_status : 0);
}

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
  child_stderr_ = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
  PipeReader reader(fds[0]);
  if (child_stderr_ < 0) {
    result.err = ErrnoError("dup", errno);
    CloseChildEnds();
    return result;
  }
  if ((result.err = Start())) return result;
  char buf[65536];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    result.output.append(buf, *n);
  }
  result.err = Wait();
  return result;
}

void StopRunningChildren(std::chrono::milliseconds grace) {
  RunningChildren& r = Running();
  std::lock_guard lock(r.mu);
  if (r.stopping || r.ending) return;
  r.stopping = true;
  r.grace = grace;
  // Without the watcher the children are told to stop all the same;
  // AwaitStoppedChildren or the second interrupt kills them.
  StartWatcher(r);
  r.look_soon = true;
  for (auto& [group, g] : r.groups) TellToStop(r, group, g);
  r.changed.notify_all();
}

void AwaitStoppedChildren() {
  RunningChildren& r = Running();
  std::unique_lock lock(r.mu);
  if (!r.stopping) return;
  // The watcher takes the groups that have become empty out of the table;
  // the others are killed here when they are due, should the watcher not
  // have done so yet (or not run at all).
  while (std::optional<Clock::time_point> next = KillOverdue(r)) {
    r.settled.wait_until(lock, *next);
  }
}

void KillRunningChildren() {
  RunningChildren& r = Running();
  std::lock_guard lock(r.mu);
  r.ending = true;
  for (const auto& [group, g] : r.groups) ::kill(-group, SIGKILL);
}

// ---------------------------------------------------------------------------
// Helpers

std::expected<std::string, zarq::base::Error> LookPathIn(std::string_view name) {
  auto not_found = [&] {
    return std::unexpected(zarq::base::NewError("exec: " + zarq::base::strfmt::Quote(name) +
                                                ": executable file not found in $PATH"));
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string_view::npos) {
    if (IsExecutableFile(std::string(name))) return std::string(name);
    return not_found();
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  for (;;) {
    const size_t colon = dirs.find(':');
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
  if (argv.empty()) return std::unexpected(zarq::base::NewError("empty command string"));
  std::unique_ptr<CmdOutput> process =
      exec_->Command(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  CombinedResult res = exec_->CombinedOutput(*process);
  if (res.err) {
    log::Errorf("Error running %s, output was: %v, and error output: %v", argv, res.output,
                res.err);
    return std::unexpected(zarq::base::NewError(res.err->Error() + ":" + res.output));
  }
  return std::string(zarq::base::strings::Trim(res.output, "\r\n\"'"));
}

zarq::base::Error execUtilImpl::CopyFile(const std::string& source, const std::string& target,
                                         bool /*overwrite*/, mode_t mode) {
  auto src_exists = fs_->Exists(source);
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
  auto in = fs_->Open(source);
  if (!in) {
    log::Errorf("Failed with %s while trying to open %s", in.error(), source);
    return errors::FileOperationFailed();
  }
  if (*dst_exists) {
    auto si = (*in)->Stat();
    auto ti = fs_->Stat(target);
    if (si && ti && si->dev == ti->dev && si->ino == ti->ino) {
      log::Errorf("Failed with %s while trying to create %s",
                  zarq::base::NewError("source and target are the same file"), target);
      return errors::FileOperationFailed();
    }
  }
  bool created = false;
  zarq::base::Error copy_err;
  zarq::base::Error err = osutil::ReplaceFileWith(*fs_, target, mode, [&](osutil::File& out) {
    created = true;
    auto copied = io_->Copy(out, **in);
    if (!copied) copy_err = copied.error();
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
  return errors::FileOperationFailed();
}

}  // namespace baxtrel::executil
