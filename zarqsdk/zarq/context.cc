/*
 * Implements cancellation as shared state behind Context handles, where a null state means the
 * background context. Cancel is the one place that marks a state done: cancel functions, a
 * parent's callback and passed deadlines all end there. Deadlines are noticed either by a thread
 * that asks or waits, or by a single timer thread that serves all contexts. Callbacks run with no
 * context mutex held, so they may use contexts themselves.
 */
#include "zarqsdk/zarq/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zarq {
namespace {

// The timeout flag also selects the type name and makes the error temporary, so only the deadline
// error reports itself as a time-out.
class ContextError final : public zarq::base::ErrorBase {
 public:
  ContextError(std::string text, bool timeout) : text_(std::move(text)), timeout_(timeout) {}
  std::string Error() const override { return text_; }
  std::string TypeName() const override {
    return timeout_ ? "context.deadlineExceededError" : "*errors.errorString";
  }
  bool Timeout() const { return timeout_; }
  bool Temporary() const { return timeout_; }

 private:
  std::string text_;
  bool timeout_;
};

}  // namespace

const zarq::base::Error& ErrCanceled() {
  static const zarq::base::Error e = std::make_shared<ContextError>("context canceled", false);
  return e;
}

const zarq::base::Error& ErrDeadlineExceeded() {
  static const zarq::base::Error e =
      std::make_shared<ContextError>("context deadline exceeded", true);
  return e;
}

namespace internal {

// mu guards the fields below, except that Cancel resets parent_registration after releasing it.
// Once done is true, err no longer changes.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  zarq::base::Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  Context::Registration parent_registration;

  // The first caller wins: later calls see done and return, so the reason stays fixed and no
  // callback runs twice.
  void Cancel(const zarq::base::Error& reason) {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = reason;
      // Taking the callbacks out under the lock lets them run after it is released; a callback
      // that calls Err() or OnDone() on this context would otherwise deadlock.
      fns.swap(callbacks);
    }
    cv.notify_all();
    // This locks the parent's mutex, so it must come after mu is released.
    parent_registration.Reset();
    // Ids only grow and the map is ordered, so callbacks run in the order they were registered.
    for (auto& [id, fn] : fns) fn();
  }

  // Marks the context done when its deadline has passed; true when done.
  bool CheckDone() {
    {
      std::lock_guard lock(mu);
      if (done) return true;
      if (!deadline || Context::Clock::now() < *deadline) return false;
    }
    // Cancel takes mu itself, so the lock above must be gone. If another thread cancels in
    // between, its reason stands and this call does nothing.
    Cancel(ErrDeadlineExceeded());
    return true;
  }
};

namespace {

// One thread that fires the deadlines of all contexts.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService service;
    return service;
  }

  // The weak reference keeps a pending timer from holding a context alive after its last handle is
  // gone. The thread starts with the first deadline, so programs without deadlines never create
  // it.
  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      timers_.emplace(when, std::move(state));
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
      }
    }
    cv_.notify_all();
  }

 private:
  TimerService() = default;
  ~TimerService() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

  // Holds mu_ except while waiting or ending a context. The multimap is sorted by time, so the
  // first entry is always the next one due.
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (timers_.empty()) {
        cv_.wait(lock, stop, [&] { return !timers_.empty(); });
        continue;
      }
      auto first = timers_.begin();
      const auto when = first->first;
      if (Context::Clock::now() < when) {
        // Wakes early when an earlier timer arrives.
        cv_.wait_until(lock, stop, when,
                       [&] { return timers_.empty() || timers_.begin()->first < when; });
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      timers_.erase(first);
      // Callbacks may create a context with a deadline, which calls Add and needs mu_; keeping it
      // locked here would deadlock.
      lock.unlock();
      if (auto state = weak.lock()) state->CheckDone();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> timers_;
  std::jthread thread_;
};

}  // namespace
}  // namespace internal

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Drops the callback held so far before taking over the other one.
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

// If Cancel has already taken the callbacks, erase finds nothing: Reset neither stops nor waits
// for one that is about to run or running.
void Context::Registration::Reset() {
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mu);
    state->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context::Context() = default;

bool Context::Done() const { return state_ && state_->CheckDone(); }

// Done() comes first because it turns a passed deadline into a recorded error.
zarq::base::Error Context::Err() const {
  if (!Done()) return nullptr;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

// Sleeps until the timeout or the deadline, whichever is earlier: with a timeout of 1h and a
// deadline 30ms away it wakes after about 30ms. It need not wait for the timer thread, because
// CheckDone then ends the context on this thread.
bool Context::WaitFor(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  auto until = Clock::now() + timeout;
  {
    std::unique_lock lock(state_->mu);
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    state_->cv.wait_until(lock, until, [&] { return state_->done; });
    if (state_->done) return true;
  }
  return state_->CheckDone();
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  // Waits in slices of an hour; WaitFor returns true only once the context is done.
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!state_) return reg;
  {
    std::lock_guard lock(state_->mu);
    // Testing done and adding the callback under one lock leaves no gap in which Cancel could miss
    // it.
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Runs after the lock is released, so fn may use this context.
  fn();
  return reg;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<internal::ContextState>();
  // Copying the deadline lets the child notice it by itself, even before the parent has been
  // marked done.
  state->deadline = parent.Deadline();
  std::weak_ptr<internal::ContextState> weak = state;
  Context child(state);
  if (parent.state_) {
    std::weak_ptr<internal::ContextState> parent_weak = parent.state_;
    // If the parent is already done, this runs at once and the child starts out done with the
    // parent's reason.
    Context::Registration reg = parent.OnDone([weak, parent_weak] {
      auto p = parent_weak.lock();
      auto s = weak.lock();
      if (!p || !s) return;
      zarq::base::Error reason;
      {
        std::lock_guard lock(p->mu);
        reason = p->err;
      }
      s->Cancel(reason ? reason : ErrCanceled());
    });
    std::lock_guard lock(state->mu);
    // Cancel resets parent_registration without the lock once done is set, so it may be written
    // only while done is false. Otherwise reg unregisters itself at the end of this block.
    if (!state->done) state->parent_registration = std::move(reg);
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto [child, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(child.state_->mu);
    // A child can shorten an inherited deadline but not extend it: under a parent with 30ms left,
    // asking for 1h keeps the 30ms.
    if (!child.state_->deadline || deadline < *child.state_->deadline)
      child.state_->deadline = deadline;
  }
  internal::TimerService::Get().Add(deadline, child.state_);
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithoutCancel(const Context&) { return Background(); }

}  // namespace zarq
