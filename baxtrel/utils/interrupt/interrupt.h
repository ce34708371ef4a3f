// Interrupts of the process: SIGINT (Ctrl-C), SIGTERM and SIGHUP (a closed
// terminal or a dropped remote session, handled as SIGTERM).
//
// Install() puts a handler on these signals that only writes the signal's
// number into a pipe (the one thing a handler may safely do); a watcher
// thread reads the pipe and acts on it:
//
//   - While a command that stops on its own is running (a CancelScope is
//     alive), the first interrupt stops the run, on a thread of its own:
//     first the `announce` hook runs (the command layer says, on the
//     console and in the log, that the run stops), then the process's Latch
//     trips: its context is cancelled, so cloud calls in flight end and the
//     multipart uploads they started are aborted; then the `stop` hook runs
//     (the command layer stops the child processes there). So nothing that
//     fails because of the interrupt can be said before the announcement,
//     and the watcher stays free for a further interrupt while the
//     announcement waits for the console. The command then ends through its
//     usual error path with the latch's error, whatever its steps and
//     children do after the signal (RunContext::Explain), and the process
//     exits with status 130.
//   - Otherwise (no command watching, or an interrupt after the first) the
//     `exit` hook runs (it says why the process ends, children killed,
//     cursor shown again; it must wait for no other thread) and the process
//     ends at once with status 130. A hang-up after the first interrupt is
//     not "an interrupt again": a shell that loses its terminal passes
//     SIGHUP on to its jobs and the kernel sends another when the session's
//     leader ends, and nobody is there to ask for the exit at once; it
//     changes nothing.
//
//   interrupt::Install({.announce = ..., .stop = ..., .exit = ...});  // once, main thread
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
// own (the latch's contexts are the ones made from the background context).
//
// What a run records (its summaries and their entries, its metric record,
// the failure the console shows) is written from an Outcome, which only
// RunContext::Explain makes: the one place that decides what a step or the
// run ended with once the interrupt is taken into account.
//
// A signal that was ignored when the process started (a background job of
// a shell, nohup) stays ignored.
//
// Thread-safety: everything may be called from any thread; the hooks run on
// the watcher thread (`exit`) and on the thread that stops the run
// (`announce`, `stop`).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace baxtrel::interrupt {

class Latch;
class RunContext;

// What a step or a run ended with, as the run's records state it: the
// step's error, or, once the run was interrupted, the interrupt's, whatever
// the step ended with (what failed then failed because of the interrupt,
// and a step that succeeded, such as a script that ignored the signal and
// ended well, does not make the interrupted run a success). Only a run
// decides one (RunContext::Explain); a default-made Outcome is a success.
// The records take their error from an Outcome, so that none can carry an
// error the interrupt caused without naming it.
class Outcome {
 public:
  Outcome() = default;

  // Null for a success.
  const zarq::base::Error& error() const { return err_; }
  explicit operator bool() const { return err_ != nullptr; }
  // The error a step or a command returns.
  operator const zarq::base::Error&() const { return err_; }  // NOLINT(google-explicit-constructor)
  // A record's "error" and "error_type": the error's text and its type
  // ("user-validation-error" for a catalogue entry with the user flag, the
  // interrupt's included, else "internal-error"); both empty for a success.
  std::string Text() const;
  std::string Type() const;

 private:
  friend class RunContext;
  explicit Outcome(zarq::base::Error err) : err_(std::move(err)) {}

  zarq::base::Error err_;
};

// What an interrupt stops: a context that is cancelled when the latch trips,
// and the error that a run stopped by it returns.
class Latch {
 public:
  Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Cancelled by the first Trip.
  const zarq::Context& Context() const { return ctx_; }
  // Never cancelled: for what a stopped run still writes on this machine.
  const zarq::Context& LocalContext() const { return local_; }
  // Null until tripped; then the user error "Interrupted by SIGINT" (or the
  // signal that tripped it).
  zarq::base::Error Err() const;
  bool Tripped() const { return signal_.load() != 0; }
  // Trips the latch for `signal` and cancels the context; true for the
  // first call, which alone has an effect.
  bool Trip(int signal);

 private:
  zarq::Context ctx_;
  zarq::CancelFunc cancel_;
  zarq::Context local_;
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
  // Not cancelled by the run's interrupt: for the local records that a
  // stopped run still writes (its metric files, whose body takes the
  // program's digest). Nothing is sent under it, and nothing that waits on
  // the outside runs under it; the exit at once ends it with the process.
  // Done from the start for a run that was never bound.
  const zarq::Context& LocalContext() const;
  // Null while the run goes on; then why it stopped ("Interrupted by SIGINT").
  zarq::base::Error Err() const;
  bool Stopped() const { return !latch_ || latch_->Tripped(); }
  // What a step that ended with `err` (null: a success) ended with for the
  // run's records: Err() once stopped, whatever `err` is; `err` otherwise.
  Outcome Explain(const zarq::base::Error& err) const;

 private:
  std::shared_ptr<const Latch> latch_;  // null: bound to no run
};

// Each hook is given the signal it runs for.
struct Hooks {
  // At the first interrupt of a watching command, before the latch trips:
  // says that the run stops. It may wait for the console; a further
  // interrupt ends the process meanwhile.
  std::function<void(int signal)> announce;
  // After the latch tripped at that interrupt.
  std::function<void(int signal)> stop;
  // Right before the process ends at once; must not wait for other threads
  // (no lock that another thread may hold).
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
// "Interrupted by SIGINT" (SignalName): the text of the error a run that
// `signal` stopped ends with (Latch::Err), with which the lines that say
// so on the console begin.
std::string StopReason(int signal);

}  // namespace baxtrel::interrupt
