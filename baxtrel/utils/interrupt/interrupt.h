// Interrupts of the process: SIGINT (Ctrl-C), SIGTERM and SIGHUP (a closed
// terminal or a dropped remote session, handled as SIGTERM).
//
// Install() puts a handler on these signals that only writes the signal's
// number into a pipe (the one thing a handler may safely do); a watcher
// thread reads the pipe and acts on it:
//
//   - While a command that stops on its own is running (a CancelScope is
//     alive), the first interrupt trips the process's Latch: its context is
//     cancelled, so cloud calls in flight end and the multipart uploads they
//     started are aborted; then the `stop` hook runs (the command layer
//     stops the child processes there and says on the console that the run
//     stops). The command then ends through its usual error path with the
//     latch's error, whatever its steps and children do after the signal
//     (Explain), and the process exits with status 130.
//   - Otherwise (no command watching, or an interrupt after the first) the
//     `exit` hook runs (children killed, cursor shown again) and the process
//     ends at once with status 130, without waiting for anything. A hang-up
//     after the first interrupt is not "an interrupt again": a shell that
//     loses its terminal passes SIGHUP on to its jobs and the kernel sends
//     another when the session's leader ends, and nobody is there to ask
//     for the exit at once; it changes nothing.
//
//   interrupt::Install({.stop = ..., .exit = ...});   // once, main thread
//   const interrupt::RunContext run(interrupt::Process());  // the command layer, once
//   {
//     interrupt::CancelScope watching;
//     ... every step under run.Context(); none starts once run.Err() ...
//     return run.Explain(step());
//   }
//
// The run's context is made once, by the command layer, from Process(); it
// binds it into every helper record and collaborator of the commands, and
// nothing below the command layer reads Process() or makes a context of its
// own (the latch's context is the one made from the background context).
//
// A signal that was ignored when the process started (a background job of
// a shell, nohup) stays ignored.
//
// Thread-safety: everything may be called from any thread; the hooks run on
// the watcher thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace baxtrel::interrupt {

// What an interrupt stops: a context that is cancelled when the latch trips,
// and the error that a run stopped by it returns.
class Latch {
 public:
  Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Cancelled by the first Trip.
  const zarq::Context& Context() const { return ctx_; }
  // Null until tripped; then the user error "Interrupted by SIGINT" (or the
  // signal that tripped it).
  zarq::base::Error Err() const;
  bool Tripped() const { return signal_.load() != 0; }
  // The outcome of a step: Err() once tripped, whatever `err` is (what
  // failed then failed because of the interrupt, and what succeeded, such
  // as a script that ignored the signal and ended well, still ends an
  // interrupted run); `err` otherwise.
  zarq::base::Error Explain(const zarq::base::Error& err) const;
  // Trips the latch for `signal` and cancels the context; true for the
  // first call, which alone has an effect.
  bool Trip(int signal);

 private:
  zarq::Context ctx_;
  zarq::CancelFunc cancel_;
  std::atomic<int> signal_{0};
};

// The process's latch, which the watcher trips.
const std::shared_ptr<Latch>& Process();

// A run as its steps see it: the context that its interrupt cancels, and the
// interrupt's error. A cheap value; copies share one latch.
//
// A default-made RunContext is bound to no run and is stopped already: its
// context is done and Err() is an internal error, so a helper that was never
// bound to a run cannot reach anything, rather than run on unstoppable.
class RunContext {
 public:
  RunContext();
  explicit RunContext(std::shared_ptr<const Latch> latch);

  // Cancelled by the run's interrupt. Every step that waits on the outside
  // (cloud calls, the upgrade site, children, archives) runs under it.
  const zarq::Context& Context() const;
  // Null while the run goes on; then why it stopped ("Interrupted by SIGINT").
  zarq::base::Error Err() const;
  bool Stopped() const { return !latch_ || latch_->Tripped(); }
  // Err() once stopped, whatever `err` is; `err` otherwise (Latch::Explain).
  zarq::base::Error Explain(const zarq::base::Error& err) const;

 private:
  std::shared_ptr<const Latch> latch_;  // null: bound to no run
};

// Each hook is given the signal it runs for.
struct Hooks {
  // After the latch tripped at the first interrupt of a watching command.
  std::function<void(int signal)> stop;
  // Right before the process ends at once; must not wait for other threads.
  std::function<void(int signal)> exit;
};

// Installs the handlers and starts the watcher; the first call only. The
// hooks are kept for the life of the process.
void Install(Hooks hooks);

// While one lives, the first interrupt trips Process() instead of ending the
// process: the command that made it stops on its own.
class CancelScope {
 public:
  CancelScope();
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
};

// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
std::string SignalName(int signal);

}  // namespace baxtrel::interrupt
