#include "baxtrel/utils/interrupt/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "baxtrel/utils/errors/errors.h"

namespace baxtrel::interrupt {
namespace {

// The pipe's write end, for the handler.
int g_write_fd = -1;
// The CancelScopes alive.
std::atomic<int> g_scopes{0};

extern "C" void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe drops the signal: the watcher has enough to act on already.
  const ssize_t written = ::write(g_write_fd, &number, 1);
  static_cast<void>(written);
  errno = saved;
}

// Stops the run at the first interrupt: announced first, so that nothing
// that fails because of it can be said before, then the latch trips and the
// children are told to stop.
void StopRun(const Hooks& hooks, int signal) {
  if (hooks.announce) hooks.announce(signal);
  Process()->Trip(signal);
  if (hooks.stop) hooks.stop(signal);
}

void Watch(int fd, const Hooks& hooks) {
  bool stopping = false;
  for (int seen = 0;;) {
    unsigned char number = 0;
    const ssize_t n = ::read(fd, &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (++seen == 1 && g_scopes.load() > 0) {
      stopping = true;
      // On a thread of its own: the announcement may wait for the console,
      // and this thread must stay free for the exit at once.
      try {
        std::thread([&hooks, number] { StopRun(hooks, number); }).detach();
      } catch (const std::system_error&) {
        StopRun(hooks, number);
      }
      continue;
    }
    // The run stops already; a further hang-up asks for nothing.
    if (seen > 1 && number == SIGHUP && stopping) continue;
    if (hooks.exit) hooks.exit(number);
    ::_exit(130);
  }
}

}  // namespace

Latch::Latch() : local_(zarq::Background()) {
  std::tie(ctx_, cancel_) = zarq::WithCancel(zarq::Background());
}

std::string Outcome::Text() const { return err_ ? err_->Error() : std::string(); }

std::string Outcome::Type() const { return err_ ? errors::GetErrorTypeStr(err_) : std::string(); }

zarq::base::Error Latch::Err() const {
  const int signal = signal_.load();
  if (signal == 0) return nullptr;
  return std::make_shared<const errors::Err>("Interrupted", true, StopReason(signal), "", false,
                                             nullptr);
}

bool Latch::Trip(int signal) {
  int none = 0;
  if (signal <= 0 || !signal_.compare_exchange_strong(none, signal)) return false;
  cancel_();
  return true;
}

const std::shared_ptr<Latch>& Process() {
  static const std::shared_ptr<Latch> latch = std::make_shared<Latch>();
  return latch;
}

RunContext::RunContext() = default;
RunContext::RunContext(std::shared_ptr<const Latch> latch) : latch_(std::move(latch)) {}

const zarq::Context& RunContext::Context() const {
  if (latch_) return latch_->Context();
  // Done from the start: nothing runs under a run that was never bound.
  static const zarq::Context unbound = [] {
    auto [ctx, cancel] = zarq::WithCancel(zarq::Background());
    cancel();
    return ctx;
  }();
  return unbound;
}

const zarq::Context& RunContext::LocalContext() const {
  return latch_ ? latch_->LocalContext() : Context();
}

zarq::base::Error RunContext::Err() const {
  if (latch_) return latch_->Err();
  static const zarq::base::Error unbound =
      zarq::base::NewError("the step was not bound to a run of the command layer");
  return unbound;
}

Outcome RunContext::Explain(const zarq::base::Error& err) const {
  zarq::base::Error stop = Err();
  return stop ? Outcome(std::move(stop)) : Outcome(err);
}

void Install(Hooks hooks) {
  static std::once_flag once;
  std::call_once(once, [&] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    // The latch exists before any signal can reach the watcher.
    Process();
    try {
      // Kept for the life of the process: the thread that stops the run
      // reads them too.
      static const Hooks* const kept = new Hooks(std::move(hooks));
      std::thread([fd = fds[0]] { Watch(fd, *kept); }).detach();
    } catch (const std::system_error&) {
      // Without a watcher the signals keep their default action.
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    g_write_fd = fds[1];
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old = {};
      if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      ::sigaction(signal, &action, nullptr);
    }
  });
}

CancelScope::CancelScope() { ++g_scopes; }
CancelScope::~CancelScope() { --g_scopes; }

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::string StopReason(int signal) { return "Interrupted by " + SignalName(signal); }

}  // namespace baxtrel::interrupt
