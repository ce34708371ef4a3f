// The guardian process. Everything here runs in a process forked from one
// that may have other threads (whose locks it may have copied held): only
// raw system calls, no allocation, no C library function but syscall(),
// _Fork() and clone() (none of them intercepted by the sanitizers, which
// this file is built without), state in fixed tables of its own.
#include "zarqsdk/base/process/detail/guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

namespace zarq::base::process::detail {
namespace {

template <class T>
long Arg(T v) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return reinterpret_cast<long>(v);
  } else {
    return static_cast<long>(v);
  }
}

// A system call: its result, or -errno.
template <class... A>
long Sys(long number, A... args) {
  const long r = ::syscall(number, Arg(args)...);
  return r < 0 ? -errno : r;
}

void Close(int fd) {
  if (fd >= 0) Sys(SYS_close, fd);
}

int64_t NowMs() {
  timespec ts{};
  Sys(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The kernel's signal action and mask (64 signals, as rt_sigaction takes them).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr long kSigsetSize = 8;
constexpr int kLastSignal = 64;

uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

void SetAction(int sig, void (*handler)(int)) {
  KernelSigaction action{};
  action.handler = handler;
  Sys(SYS_rt_sigaction, sig, &action, nullptr, kSigsetSize);
}

void SetMask(uint64_t mask) { Sys(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, kSigsetSize); }

// Decimal digits of `v` at `out`; returns the end.
char* Digits(char* out, long v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *out++ = tmp[--n];
  return out;
}

char* Append(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// Calls `fn` with the number that names each entry of the folder `path`
// (entries whose names are not numbers are skipped).
template <class Fn>
void ForEachNumbered(const char* path, Fn fn) {
  const long dir = Sys(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[2048];
  long n;
  while ((n = Sys(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
    for (long off = 0; off < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      const auto reclen = *reinterpret_cast<const uint16_t*>(entries + off + 16);
      const char* name = entries + off + 19;
      off += reclen;
      long number = 0;
      bool digits = *name != '\0';
      for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') digits = false;
        number = number * 10 + (*c - '0');
      }
      if (digits) fn(number, static_cast<int>(dir));
    }
  }
  Close(static_cast<int>(dir));
}

// ---------------------------------------------------------------------------
// The processes below the guardian, read from the kernel's lists of each
// thread's children (/proc/PID/task/TID/children).

constexpr size_t kMaxTree = 8192;

struct Tree {
  int32_t pids[kMaxTree];
  size_t size = 0;
  bool Has(int32_t pid) const {
    for (size_t i = 0; i < size; ++i) {
      if (pids[i] == pid) return true;
    }
    return false;
  }
  void Add(int32_t pid) {
    if (size < kMaxTree && !Has(pid)) pids[size++] = pid;
  }
};

// Adds the children of every thread of `pid` to `tree`.
void AddChildren(int32_t pid, Tree& tree) {
  char path[64];
  char* end = Append(Digits(Append(path, "/proc/"), pid), "/task");
  *end = '\0';
  ForEachNumbered(path, [&](long tid, int) {
    char file[96];
    char* f = Append(Digits(Append(Append(file, path), "/"), tid), "/children");
    *f = '\0';
    const long fd = Sys(SYS_openat, AT_FDCWD, file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // "pid pid pid ": numbers separated by blanks, read in pieces.
    char buf[1024];
    long value = -1;
    long got;
    while ((got = Sys(SYS_read, fd, buf, sizeof buf)) > 0) {
      for (long i = 0; i < got; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          value = (value < 0 ? 0 : value * 10) + (buf[i] - '0');
        } else if (value >= 0) {
          tree.Add(static_cast<int32_t>(value));
          value = -1;
        }
      }
    }
    if (value >= 0) tree.Add(static_cast<int32_t>(value));
    Close(static_cast<int>(fd));
  });
}

// `root` (when `with_root`) and every process below it, parents before
// their children.
void Collect(int32_t root, bool with_root, Tree& tree) {
  tree.size = 0;
  if (with_root) tree.Add(root);
  AddChildren(root, tree);
  for (size_t i = with_root ? 1 : 0; i < tree.size; ++i) AddChildren(tree.pids[i], tree);
}

Tree scratch;  // one walk at a time; the guardian has one thread
Tree below;    // everything below the guardian, for the checks of a stop

void SignalAll(const Tree& tree, int sig) {
  for (size_t i = 0; i < tree.size; ++i) Sys(SYS_kill, tree.pids[i], sig);
}

// ---------------------------------------------------------------------------
// The guardian's state.

struct Kid {
  int32_t pid = 0;
  int status_fd = -1;  // -1: a free slot
};

// A stop of one child: the processes of its tree at its SIGTERM, which get
// SIGKILL (with what they started since) when they still run at the
// deadline.
struct Stop {
  bool used = false;
  bool killing = false;
  int64_t deadline = 0;
  size_t size = 0;
  int32_t pids[256];
};

constexpr int kMaxKids = 256;
constexpr int kMaxStops = 64;
constexpr int kMaxDone = 16;

struct State {
  int sock = -1;
  int signals = -1;  // signalfd of SIGCHLD
  int32_t self = 0;
  Kid kids[kMaxKids];
  Stop stops[kMaxStops];
  // kStopAll: its deadline (0: none yet), whether its grace is over, the
  // pipes to close once nothing is left, and how many were killed at it.
  int64_t stop_all = 0;
  bool stop_all_killing = false;
  int done[kMaxDone];
  int done_count = 0;
  int32_t killed_at_grace = 0;
  bool killing = false;  // kKillAll, or this process's end
} g;

Kid* FindKid(int32_t pid) {
  for (Kid& k : g.kids) {
    if (k.status_fd >= 0 && k.pid == pid) return &k;
  }
  return nullptr;
}

void Report(int fd, int32_t kind, int32_t value) {
  const Record r{kind, value};
  Sys(SYS_write, fd, &r, sizeof r);
}

bool HasChildren() {
  siginfo_t info{};
  return Sys(SYS_waitid, P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT, nullptr) == 0;
}

// Reaps every process below the guardian that has ended; a child started
// on request has its end reported.
void Reap() {
  for (;;) {
    siginfo_t info{};
    if (Sys(SYS_waitid, P_ALL, 0, &info, WEXITED | WNOHANG, nullptr) != 0) return;
    if (info.si_pid == 0) return;
    Kid* kid = FindKid(info.si_pid);
    if (kid == nullptr) continue;  // an orphan that came to the guardian
    int status = 0;
    if (info.si_code == CLD_EXITED) {
      status = (info.si_status & 0xff) << 8;
    } else {
      status = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    }
    Report(kid->status_fd, kExited, status);
    Close(kid->status_fd);
    kid->status_fd = -1;
  }
}

// ---------------------------------------------------------------------------
// Starting a child.

struct Program {
  const char* path;
  char* const* argv;
  char* const* envp;
  int32_t pgid;
  uint64_t ignored;
  int cwd, in, out, err;
  int report;  // the write end of a close-on-exec pipe for exec's errno
};

// In the new process, before its program: its group, folder, signals and
// standard streams; its errno goes to `report` when the program cannot run.
// It runs in the guardian's memory, the guardian suspended until the
// program runs or the process ends (clone's CLONE_VM | CLONE_VFORK): it
// writes nothing there but its own stack and the errno of syscall(); its
// signal actions are its own.
int BecomeChild(void* arg) {
  const Program& l = *static_cast<const Program*>(arg);
  long rc = Sys(SYS_setpgid, 0, l.pgid);
  if (rc == 0) rc = Sys(SYS_fchdir, l.cwd);
  if (rc == 0) {
    for (int sig = 1; sig <= kLastSignal; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      SetAction(sig, (l.ignored & Bit(sig)) ? SIG_IGN : SIG_DFL);
    }
    const int from[3] = {l.in, l.out, l.err};
    for (int fd = 0; fd < 3 && rc == 0; ++fd) rc = std::min(Sys(SYS_dup3, from[fd], fd, 0), 0L);
  }
  if (rc == 0) {
    SetMask(0);
    rc = Sys(SYS_execve, l.path, l.argv, l.envp);
  }
  const int32_t err = static_cast<int32_t>(-rc);
  Sys(SYS_write, l.report, &err, sizeof err);
  Sys(SYS_exit_group, 127);
  return 127;
}

// The stack of the process that BecomeChild runs in, one at a time.
alignas(64) char child_stack[64 * 1024];

// Starts the program that the blob names, with the descriptors of the
// request; its pid, or -errno.
long Start(const Request& req, const int fds[kSpawnFds], const char* blob) {
  const auto* words = reinterpret_cast<const uint32_t*>(blob);
  const uint64_t argc = words[0], envc = words[1];
  const uint64_t texts = argc + envc + 1;  // the arguments, the environment, the path
  if (argc == 0 || 8 + 4 * texts > req.blob_size || blob[req.blob_size - 1] != '\0') return -EINVAL;
  for (uint64_t i = 0; i < texts; ++i) {
    if (words[2 + i] >= req.blob_size) return -EINVAL;
  }
  // execve's vectors: the arguments and a null, the environment and a null.
  const size_t bytes = (texts + 1) * sizeof(char*);
  const long map =
      Sys(SYS_mmap, nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map < 0) return map;
  char** vectors = reinterpret_cast<char**>(map);
  for (uint64_t i = 0; i < argc; ++i) vectors[i] = const_cast<char*>(blob + words[2 + i]);
  vectors[argc] = nullptr;
  for (uint64_t i = 0; i < envc; ++i) {
    vectors[argc + 1 + i] = const_cast<char*>(blob + words[2 + argc + i]);
  }
  vectors[argc + 1 + envc] = nullptr;
  int report[2];
  long result = Sys(SYS_pipe2, report, O_CLOEXEC);
  if (result == 0) {
    const Program l{.path = blob + words[2 + argc + envc],
                    .argv = vectors,
                    .envp = vectors + argc + 1,
                    .pgid = req.pgid,
                    .ignored = req.ignored,
                    .cwd = fds[2],
                    .in = fds[3],
                    .out = fds[4],
                    .err = fds[5],
                    .report = report[1]};
    // A process sharing the guardian's memory until its exec: no copy of
    // the guardian's pages (the program's as they were when the guardian
    // was forked), whatever their size.
    result = ::clone(BecomeChild, child_stack + sizeof child_stack,
                     CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<Program*>(&l));
    if (result < 0) result = -errno;
    Close(report[1]);
    if (result > 0) {
      // Nothing to read once the program runs (the pipe closed at its exec).
      int32_t err = 0;
      long got;
      while ((got = Sys(SYS_read, report[0], &err, sizeof err)) == -EINTR) {
      }
      if (got == static_cast<long>(sizeof err)) {
        siginfo_t info{};
        Sys(SYS_waitid, P_PID, result, &info, WEXITED, nullptr);
        result = err > 0 ? -err : -EIO;
      }
    }
    Close(report[0]);
  }
  Sys(SYS_munmap, map, bytes);
  return result;
}

// Start, with the blob mapped from its memfd.
long Launch(const Request& req, const int fds[kSpawnFds]) {
  if (req.blob_size < 8) return -EINVAL;
  const long map = Sys(SYS_mmap, nullptr, req.blob_size, PROT_READ, MAP_PRIVATE, fds[1], 0);
  if (map < 0) return map;
  const long result = Start(req, fds, reinterpret_cast<const char*>(map));
  Sys(SYS_munmap, map, req.blob_size);
  return result;
}

// ---------------------------------------------------------------------------
// Stopping.

// Everything below the guardian, now.
void CollectBelow() { Collect(g.self, false, below); }

void StopKid(int32_t pid, int64_t grace_ms) {
  if (FindKid(pid) == nullptr) return;  // it has ended (what it left behind goes with the rest)
  Stop* stop = nullptr;
  for (Stop& s : g.stops) {
    if (!s.used) {
      stop = &s;
      break;
    }
  }
  Collect(pid, true, scratch);
  SignalAll(scratch, SIGTERM);
  if (stop == nullptr) return;  // too many at once: the SIGTERM alone
  stop->used = true;
  stop->killing = false;
  stop->deadline = NowMs() + grace_ms;
  stop->size = 0;
  for (size_t i = 0; i < scratch.size && stop->size < sizeof stop->pids / sizeof stop->pids[0];
       ++i) {
    stop->pids[stop->size++] = scratch.pids[i];
  }
}

// SIGKILL to what is left of a stop's processes, and what they started
// since; the stop is over once none of them is below the guardian.
void KillStop(Stop& stop) {
  CollectBelow();
  bool left = false;
  for (size_t i = 0; i < stop.size; ++i) {
    if (!below.Has(stop.pids[i])) continue;
    left = true;
    Collect(stop.pids[i], true, scratch);
    SignalAll(scratch, SIGKILL);
  }
  if (!left) stop.used = false;
}

void StopEverything(int64_t grace_ms) {
  if (g.stop_all != 0) return;
  g.stop_all = NowMs() + grace_ms;
  CollectBelow();
  SignalAll(below, SIGTERM);
}

// SIGKILL to everything below the guardian; how many were sent one.
size_t KillEverything() {
  CollectBelow();
  SignalAll(below, SIGKILL);
  return below.size;
}

// ---------------------------------------------------------------------------
// Requests.

void Serve(const Request& req, int* fds, int nfds) {
  switch (req.op) {
    case kSpawn: {
      if (nfds != kSpawnFds) break;
      Kid* slot = nullptr;
      for (Kid& k : g.kids) {
        if (k.status_fd < 0) {
          slot = &k;
          break;
        }
      }
      const long pid = slot != nullptr ? Launch(req, fds) : -EAGAIN;
      if (pid < 0) {
        Report(fds[0], kFailed, static_cast<int32_t>(-pid));
        break;  // fds[0] closes with the others
      }
      slot->pid = static_cast<int32_t>(pid);
      slot->status_fd = fds[0];
      fds[0] = -1;
      Report(slot->status_fd, kStarted, slot->pid);
      if (g.killing || g.stop_all_killing) {
        Sys(SYS_kill, pid, SIGKILL);
      } else if (g.stop_all != 0) {
        Sys(SYS_kill, pid, SIGTERM);
      }
      break;
    }
    case kStop:
      if (nfds == 0 && req.grace_ms >= 0) StopKid(req.pid, req.grace_ms);
      break;
    case kStopAll:
      if (nfds == 1 && g.done_count < kMaxDone) {
        g.done[g.done_count++] = fds[0];
        fds[0] = -1;
      }
      StopEverything(req.grace_ms < 0 ? 0 : req.grace_ms);
      break;
    case kKillAll:
      g.killing = true;
      break;
    default:
      break;
  }
  for (int i = 0; i < nfds; ++i) Close(fds[i]);
}

// Takes every request waiting on the socket; false once it has closed.
bool ReadRequests() {
  for (;;) {
    Request req{};
    iovec iov{&req, sizeof req};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kSpawnFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const long n = Sys(SYS_recvmsg, g.sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n == -EINTR) continue;
    if (n == -EAGAIN) return true;
    if (n <= 0) return false;
    int fds[kSpawnFds];
    int nfds = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
      for (size_t i = 0; i < count; ++i) {
        if (nfds < kSpawnFds) {
          fds[nfds++] = in[i];
        } else {
          Close(in[i]);
        }
      }
    }
    if (n != static_cast<long>(sizeof req) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
      for (int i = 0; i < nfds; ++i) Close(fds[i]);
      continue;
    }
    Serve(req, fds, nfds);
  }
}

// Once nothing is left below the guardian: the waits for the end of a stop
// are over.
void ReleaseDone() {
  for (int i = 0; i < g.done_count; ++i) {
    Sys(SYS_write, g.done[i], &g.killed_at_grace, sizeof g.killed_at_grace);
    Close(g.done[i]);
  }
  g.done_count = 0;
}

// Closes every descriptor from 3 on but `keep`.
void CloseAllBut(int keep) {
  if (Sys(SYS_close_range, 3, keep - 1, 0) == 0 && Sys(SYS_close_range, keep + 1, ~0U, 0) == 0) {
    return;
  }
  // Without close_range (before Linux 5.9): those /proc/self/fd lists.
  ForEachNumbered("/proc/self/fd", [&](long fd, int dir) {
    if (fd > 2 && fd != keep && fd != dir) Close(static_cast<int>(fd));
  });
}

// The descriptors and signals of the guardian: its own process group (a
// terminal's keys and a kill of this process's group do not reach it), the
// null device for its standard streams (it holds none of this process's),
// nothing else open but the socket, and every signal that might end it
// ignored; the ends of its children through a signalfd.
void Setup(int sock) {
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) SetAction(sig, SIG_DFL);
  }
  constexpr int kIgnored[] = {SIGINT,  SIGQUIT,   SIGTERM, SIGHUP,  SIGPIPE,
                              SIGUSR1, SIGUSR2,   SIGALRM, SIGTSTP, SIGTTIN,
                              SIGTTOU, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
  for (int sig : kIgnored) SetAction(sig, SIG_IGN);
  Sys(SYS_setpgid, 0, 0);
  g.sock = sock;
  CloseAllBut(sock);
  const long null = Sys(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) Sys(SYS_dup3, null, fd, 0);
    if (null > 2) Close(static_cast<int>(null));
  }
  Sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  Sys(SYS_prctl, PR_SET_NAME, "zarq-guardian", 0, 0, 0);
  g.self = static_cast<int32_t>(Sys(SYS_getpid));
  const uint64_t chld = Bit(SIGCHLD);
  g.signals =
      static_cast<int>(Sys(SYS_signalfd4, -1, &chld, kSigsetSize, SFD_NONBLOCK | SFD_CLOEXEC));
  SetMask(chld);
}

}  // namespace

pid_t ForkGuardian(int sock) {
  const pid_t pid = ::_Fork();
  if (pid == 0) GuardianMain(sock);
  return pid;
}

[[noreturn]] void GuardianMain(int sock) {
  Setup(sock);
  bool open = true;
  for (;;) {
    const int64_t now = NowMs();
    if (!open) g.killing = true;
    if (g.stop_all != 0 && !g.stop_all_killing && now >= g.stop_all) {
      g.stop_all_killing = true;
      g.killed_at_grace = static_cast<int32_t>(KillEverything());
    }
    if (g.killing || g.stop_all_killing) {
      KillEverything();
    } else {
      for (Stop& s : g.stops) {
        if (s.used && (s.killing || now >= s.deadline)) {
          s.killing = true;
          KillStop(s);
        }
      }
    }
    Reap();
    if (!HasChildren()) {
      ReleaseDone();
      for (Stop& s : g.stops) s.used = false;
      if (!open) Sys(SYS_exit_group, 0);
    }
    // Sleeps until a request, a child's end or the next deadline; while
    // killing, it looks again soon for what the killed started.
    int64_t wake = -1;
    auto soon = [&](int64_t at) {
      const int64_t in = at > now ? at - now : 0;
      if (wake < 0 || in < wake) wake = in;
    };
    bool killing_any = g.killing || g.stop_all_killing;
    for (const Stop& s : g.stops) {
      if (!s.used) continue;
      if (s.killing) killing_any = true;
      soon(s.deadline);
    }
    if (killing_any && HasChildren()) soon(now + 20);
    if (g.stop_all != 0 && !g.stop_all_killing) soon(g.stop_all);
    pollfd fds[2] = {{open ? g.sock : -1, POLLIN, 0}, {g.signals, POLLIN, 0}};
    timespec timeout{wake / 1000, (wake % 1000) * 1000000};
    Sys(SYS_ppoll, fds, 2, wake < 0 ? nullptr : &timeout, nullptr, kSigsetSize);
    signalfd_siginfo drained[8];
    while (Sys(SYS_read, g.signals, drained, sizeof drained) > 0) {
    }
    if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) open = ReadRequests();
  }
}

}  // namespace zarq::base::process::detail
