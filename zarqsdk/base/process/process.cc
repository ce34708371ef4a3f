#include "zarqsdk/base/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/process/detail/guardian.h"

extern char** environ;

namespace zarq::base::process {
namespace {

using detail::Record;
using detail::Request;

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// The guardian as this process sees it. The socket keeps its descriptor
// number for the life of the process (a new guardian's socket is put in its
// place), so that KillAll may send on it without the lock.
struct Link {
  std::mutex mu;
  std::atomic<int> sock{-1};
  pid_t guardian = -1;
  // StopAll was called: with this grace, the pipes whose ends say that the
  // stop is over.
  bool stopping = false;
  std::chrono::milliseconds grace{0};
  std::vector<int> done;
  std::atomic<bool> ending{false};
};

// Never destroyed: a thread may use it while the process exits.
std::atomic<Link*> current_link{nullptr};

// In a process forked from this one (by fork, not by this file): a
// guardian of its own, started when it needs one. The parent's guardian
// must not see this copy holding its socket (nor serve it).
void ForgetTheParentsGuardian() {
  Link* parent = current_link.load();
  if (parent != nullptr) {
    CloseFd(parent->sock.load());
    for (int fd : parent->done) CloseFd(fd);
  }
  current_link.store(new Link);
}

Link& L() {
  static std::once_flag once;
  std::call_once(once, [] {
    current_link.store(new Link);
    ::pthread_atfork(nullptr, nullptr, ForgetTheParentsGuardian);
  });
  return *current_link.load();
}

// Sends one request with `fds`; the errno value of a failure.
int Send(int sock, const Request& req, const int* fds, int nfds, int flags = 0) {
  iovec iov{const_cast<Request*>(&req), sizeof req};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * detail::kSpawnFds)];
  if (nfds > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
  }
  for (;;) {
    if (::sendmsg(sock, &msg, MSG_NOSIGNAL | flags) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Under l.mu: asks the guardian to stop everything, with a pipe whose end
// tells AwaitStopped that the stop is over.
void SendStopAll(Link& l) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const Request req{.op = detail::kStopAll, .grace_ms = l.grace.count()};
  if (Send(l.sock.load(), req, &fds[1], 1) == 0) {
    l.done.push_back(fds[0]);
  } else {
    ::close(fds[0]);
  }
  ::close(fds[1]);
}

// Under l.mu: a guardian that runs, started (again) when there is none or
// the last one has gone; the errno value when none can be started.
int EnsureGuardian(Link& l, bool restart) {
  if (l.sock.load() >= 0 && !restart) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  // The guardian must not run a handler of this process before it has put
  // its own dispositions in place.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = detail::ForkGuardian(pair[1]);
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return fork_errno;
  }
  if (l.guardian > 0) {
    int status = 0;
    ::waitpid(l.guardian, &status, WNOHANG);  // the one that has gone
  }
  l.guardian = pid;
  if (l.sock.load() < 0) {
    l.sock.store(pair[0]);
  } else {
    ::dup3(pair[0], l.sock.load(), O_CLOEXEC);
    ::close(pair[0]);
  }
  if (l.ending.load()) {
    const Request kill{.op = detail::kKillAll};
    Send(l.sock.load(), kill, nullptr, 0);
  } else if (l.stopping) {
    SendStopAll(l);
  }
  return 0;
}

// The blob of a spawn request (detail/guardian.h) in a memfd; -errno.
int WriteBlob(const Command& command, uint32_t& size) {
  std::vector<std::string_view> texts(command.argv.begin(), command.argv.end());
  size_t envc = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++envc) texts.emplace_back(*e);
  texts.emplace_back(command.path);
  std::string blob(8 + 4 * texts.size(), '\0');
  const uint32_t counts[2] = {static_cast<uint32_t>(command.argv.size()),
                              static_cast<uint32_t>(envc)};
  std::memcpy(blob.data(), counts, sizeof counts);
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto off = static_cast<uint32_t>(blob.size());
    std::memcpy(blob.data() + 8 + 4 * i, &off, sizeof off);
    blob.append(texts[i]);
    blob.push_back('\0');
  }
  if (blob.size() > UINT32_MAX) return -E2BIG;
  const int fd = ::memfd_create("zarq-child", MFD_CLOEXEC);
  if (fd < 0) return -errno;
  for (size_t done = 0; done < blob.size();) {
    const ssize_t n = ::write(fd, blob.data() + done, blob.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return -err;
    }
    done += static_cast<size_t>(n);
  }
  size = static_cast<uint32_t>(blob.size());
  return fd;
}

// The signals this process ignores, which its children go on ignoring (as
// under nohup); SIGPIPE, SIGINT and SIGQUIT are reset all the same.
uint64_t IgnoredSignals() {
  uint64_t ignored = 0;
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sig == SIGPIPE || sig == SIGINT || sig == SIGQUIT) {
      continue;
    }
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored |= uint64_t{1} << (sig - 1);
    }
  }
  return ignored;
}

// Reads one record; false at the end of the pipe.
bool ReadRecord(int fd, Record& r) {
  size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// poll of one descriptor until `deadline`, again after an interruption;
// poll's result.
int PollUntil(pollfd& p, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n >= 0 || errno != EINTR) return n;
  }
}

[[noreturn]] void AwaitTheEnd() {
  for (;;) ::pause();
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), status_fd_(other.status_fd_), status_(other.status_) {
  other.status_fd_ = -1;
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    CloseFd(status_fd_);
    pid_ = other.pid_;
    status_fd_ = other.status_fd_;
    status_ = other.status_;
    other.status_fd_ = -1;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { CloseFd(status_fd_); }

std::optional<int> Child::WaitFor(std::chrono::milliseconds timeout) {
  if (!status_) {
    pollfd p{.fd = status_fd_, .events = POLLIN, .revents = 0};
    if (PollUntil(p, std::chrono::steady_clock::now() + timeout) == 0) return std::nullopt;
    Record r;
    // Without its record the guardian has gone, killed with what it held.
    status_ = ReadRecord(status_fd_, r) && r.kind == detail::kExited ? r.value : SIGKILL;
    CloseFd(status_fd_);
    status_fd_ = -1;
  }
  if (L().ending.load()) AwaitTheEnd();
  return status_;
}

int Child::Wait() {
  std::optional<int> status;
  while (!(status = WaitFor(std::chrono::hours(24)))) {
  }
  return *status;
}

void Child::Stop(std::chrono::milliseconds grace) {
  if (status_) return;
  Link& l = L();
  std::lock_guard lock(l.mu);
  const Request req{.op = detail::kStop, .pid = pid_, .grace_ms = grace.count()};
  if (l.sock.load() >= 0) Send(l.sock.load(), req, nullptr, 0);
}

std::expected<Child, int> Start(const Command& command) {
  Link& l = L();
  if (l.ending.load()) AwaitTheEnd();
  if (command.argv.empty()) return std::unexpected(EINVAL);
  uint32_t blob_size = 0;
  const int blob = WriteBlob(command, blob_size);
  if (blob < 0) return std::unexpected(-blob);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(blob);
    return std::unexpected(err);
  }
  const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int err = cwd < 0 || null < 0 ? errno : 0;
  if (err == 0) {
    const Request req{.op = detail::kSpawn,
                      .pgid = command.own_group ? 0 : ::getpgrp(),
                      .blob_size = blob_size,
                      .ignored = IgnoredSignals()};
    auto stream = [&](int fd) { return fd == kNullDevice ? null : fd; };
    const int fds[detail::kSpawnFds] = {status[1],
                                        blob,
                                        cwd,
                                        stream(command.stdin_fd),
                                        stream(command.stdout_fd),
                                        stream(command.stderr_fd)};
    std::lock_guard lock(l.mu);
    err = EnsureGuardian(l, false);
    if (err == 0) err = Send(l.sock.load(), req, fds, detail::kSpawnFds);
    // A guardian that has gone (killed by someone): a new one.
    if (err == EPIPE || err == ECONNRESET || err == ECONNREFUSED) {
      err = EnsureGuardian(l, true);
      if (err == 0) err = Send(l.sock.load(), req, fds, detail::kSpawnFds);
    }
  }
  CloseFd(cwd);
  CloseFd(null);
  ::close(blob);
  ::close(status[1]);
  Record r;
  if (err == 0 && !ReadRecord(status[0], r)) err = EPIPE;
  if (err == 0 && r.kind != detail::kStarted) err = r.kind == detail::kFailed ? r.value : EIO;
  if (err != 0) {
    ::close(status[0]);
    return std::unexpected(err);
  }
  return Child(r.value, status[0]);
}

void StopAll(std::chrono::milliseconds grace) {
  Link& l = L();
  std::lock_guard lock(l.mu);
  if (l.stopping || l.ending.load()) return;
  l.stopping = true;
  l.grace = grace;
  if (l.sock.load() >= 0) SendStopAll(l);
}

std::optional<int> AwaitStopped(std::chrono::steady_clock::time_point deadline) {
  std::vector<int> done;
  {
    Link& l = L();
    std::lock_guard lock(l.mu);
    done.swap(l.done);
  }
  int killed = 0;
  bool all = true;
  for (int fd : done) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (PollUntil(p, deadline) <= 0) all = false;
    int32_t count = 0;
    if (all && ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
      killed += count;
    }
    ::close(fd);
  }
  if (!all) return std::nullopt;
  return killed;
}

void KillAll() {
  Link& l = L();
  l.ending.store(true);
  const int sock = l.sock.load();
  const Request req{.op = detail::kKillAll};
  if (sock >= 0) Send(sock, req, nullptr, 0, MSG_DONTWAIT);
}

}  // namespace zarq::base::process
