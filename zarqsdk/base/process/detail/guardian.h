// The guardian's side of process.h: the process that starts every child,
// and what the two sides send each other.
//
// The guardian is forked from a process that may run other threads, so it
// may do only what is safe after such a fork: it calls no function of the C
// library but syscall() and clone(), allocates nothing, takes no lock, and
// is built without sanitizers (whose run-time it must not enter).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace zarq::base::process::detail {

// What this process asks of the guardian, one message a request on their
// SOCK_SEQPACKET socket, with descriptors (SCM_RIGHTS) as each op says.
enum Op : uint32_t {
  // Start a child. Descriptors: the write end of the child's status pipe,
  // a memfd with the child's texts (the blob, below), the working folder,
  // standard input, output and error.
  kSpawn = 1,
  // Stop the child `pid` and what it started (SIGTERM, SIGKILL after the
  // grace). No descriptors.
  kStop = 2,
  // Stop everything, now and whatever starts later. Descriptor: the write
  // end of a pipe, which the guardian closes once it has no process left
  // (after writing, as one int32_t, how many it killed at their grace).
  kStopAll = 3,
  // Kill everything, now and whatever starts later. No descriptors.
  kKillAll = 4,
};

inline constexpr int kSpawnFds = 6;

struct Request {
  uint32_t op = 0;
  int32_t pid = 0;         // kStop
  int64_t grace_ms = 0;    // kStop, kStopAll
  int32_t pgid = 0;        // kSpawn: 0 a group of its own, else the group to join
  uint32_t blob_size = 0;  // kSpawn
  uint64_t ignored = 0;    // kSpawn: bit s-1 set: signal s stays ignored in the child
};

// The blob of a kSpawn: uint32_t argc, uint32_t envc, then argc + envc + 1
// uint32_t offsets into the blob of NUL-terminated texts (the arguments,
// the environment's entries, the program's path), then the texts.

// What the guardian writes on a child's status pipe: first kStarted (with
// the child's pid) or kFailed (with the errno value; the pipe then closes),
// then kExited with the wait status; then the pipe closes.
enum Kind : int32_t { kStarted = 1, kFailed = 2, kExited = 3 };
struct Record {
  int32_t kind = 0;
  int32_t value = 0;
};

// Forks the guardian, which serves `sock`; its pid, or -1 with errno set.
// All signals must be blocked in the calling thread.
pid_t ForkGuardian(int sock);

// The guardian's life, in the forked process: serves `sock` until it
// closes and no process is left below the guardian. All signals must be
// blocked when it is entered.
[[noreturn]] void GuardianMain(int sock);

}  // namespace zarq::base::process::detail
