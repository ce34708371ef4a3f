// Child processes that end with this process.
//
// Every child started here is started by the guardian: a small process that
// this one forks when it starts its first child, and that is the parent of
// every child and, as a child subreaper, of whatever they start, also of a
// process that leaves its group or its session (setsid) or whose own parent
// ended. So what a child started stays within reach, found from the
// guardian's own descendants (the kernel's list of each process's children,
// never a scan of the machine's processes), and it ends with this process:
// when this process ends, however it ends (a SIGKILL included), the
// guardian's end of their socket closes, and the guardian kills every
// process it has below it and ends too. The guardian reaps every process
// that comes to it; only the end of a child started here is reported, to
// the Child that started it, so no one's exit status is taken by someone
// else.
//
//   auto child = process::Start({.path = "/bin/sh", .argv = {"sh", "-c", "..."}});
//   if (!child) ... child.error() is an errno value
//   int status = child->Wait();   // a wait status, as waitpid gives it
//
// A child starts with the environment and working folder this process has
// at Start, its standard streams as asked (the null device unless given),
// an empty signal mask, and default handling of every signal but those this
// process ignores (SIGPIPE, SIGINT and SIGQUIT are always reset to the
// default). Its umask, limits and priority are those this process had when
// the guardian started.
//
// Thread-safety: the functions may be called from any thread; a Child
// belongs to one thread at a time. KillAll never waits for another thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zarq::base::process {

// A standard stream of a child that is the null device.
inline constexpr int kNullDevice = -1;

struct Command {
  // The program's path, run as it is (no search of PATH).
  std::string path;
  // The arguments, the program's name first.
  std::vector<std::string> argv;
  // Descriptors of this process whose copies become the child's standard
  // input, output and error (the caller keeps its own), or kNullDevice.
  int stdin_fd = kNullDevice;
  int stdout_fd = kNullDevice;
  int stderr_fd = kNullDevice;
  // True: the child leads a process group of its own (a terminal's keys do
  // not reach it). False: it joins this process's group, so that it can
  // read this process's terminal when this process is in its foreground,
  // and the terminal's Ctrl-C reaches it together with this process.
  bool own_group = true;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Never waits: a child still running goes on under the guardian, which
  // reaps it.
  ~Child();

  pid_t pid() const { return pid_; }
  // Waits for the child's end and returns its wait status (as waitpid
  // gives it; a child whose guardian was killed counts as killed by
  // SIGKILL). Once KillAll was called, a wait that sees the child's end
  // never returns: the process is ending.
  int Wait();
  // Wait, for at most `timeout`: nothing when the child still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  // A descriptor that becomes readable once the child's end is known, for a
  // caller that waits for other things too (then WaitFor(0) takes it).
  int EndFd() const { return status_fd_; }
  // SIGTERM to the child and to everything it started that still runs,
  // and SIGKILL to those of them that still run `grace` later, also after
  // the child itself has ended. Returns at once.
  void Stop(std::chrono::milliseconds grace);

 private:
  friend std::expected<Child, int> Start(const Command& command);
  Child(pid_t pid, int status_fd) : pid_(pid), status_fd_(status_fd) {}
  pid_t pid_ = -1;
  int status_fd_ = -1;
  std::optional<int> status_;
};

// Starts a child; the errno value when it cannot be started (ENOENT for a
// program that is not there, EACCES for one that cannot be run).
std::expected<Child, int> Start(const Command& command);

// Stops every child and everything they started: SIGTERM now, and to every
// child started later at its start; SIGKILL to what still runs `grace`
// after its SIGTERM. The first call alone has an effect.
void StopAll(std::chrono::milliseconds grace);

// After StopAll: waits until nothing the children started runs any more,
// or until `deadline`. Returns how many processes still ran at their grace
// and got SIGKILL (those known by then), or nothing when some still ran at
// the deadline.
std::optional<int> AwaitStopped(std::chrono::steady_clock::time_point deadline);

// SIGKILL to every child and everything they started, because the process
// ends at once: from now on a Start, and a wait that sees a child's end,
// never return (the thread waits for the process's end instead).
void KillAll();

}  // namespace zarq::base::process
