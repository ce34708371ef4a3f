// Cancellation contexts.
//
// A Context travels with every SDK operation and tells it that the caller no
// longer wants the result: it becomes done when it is cancelled or its
// deadline passes, and then Err() says why ("context canceled" or "context
// deadline exceeded"). The background context is never done. Contexts form a
// tree: a child is done when its parent is.
//
//   auto [ctx, cancel] = zarq::WithTimeout(zarq::Background(), 2s);
//   auto err = req->SetContext(ctx) ... ; cancel();
//
// Thread-safety: a Context is a cheap handle to shared state; every operation
// may be called from any thread. Done callbacks run on the thread that
// cancels (or on the timer thread for deadlines) and must be short.
//
// Code that must only ever run under its caller's context is compiled with
// ZARQ_CONTEXT_FROM_CALLER defined. For it the ways to a context of one's
// own do not compile: Background(), a default-made Context, WithoutCancel,
// and the SDK's forms of a call that run it under the background context
// for their caller (an operation without a context, Credentials::Get, ...),
// each marked ZARQ_OWN_CONTEXT (ZARQ_BACKGROUND_FORM); the compiler's message
// says what to call instead. Everywhere else the mark is nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "zarqsdk/base/errors/error.h"

#if defined(ZARQ_CONTEXT_FROM_CALLER) && (defined(__GNUC__) || defined(__clang__))
#define ZARQ_OWN_CONTEXT(why) __attribute__((unavailable(why)))
#elif defined(ZARQ_CONTEXT_FROM_CALLER)
#define ZARQ_OWN_CONTEXT(why) [[deprecated(why)]]
#else
#define ZARQ_OWN_CONTEXT(why)
#endif
// The mark of a form that runs a call under the background context, naming
// the form that takes the caller's context instead.
#define ZARQ_BACKGROUND_FORM(instead) \
  ZARQ_OWN_CONTEXT("uses the background context: call " #instead " with the caller's context")

namespace zarq {

namespace internal {
struct ContextState;
}

// The error of a cancelled context: "context canceled".
const zarq::base::Error& ErrCanceled();
// The error of a context whose deadline passed: "context deadline exceeded".
// It reports itself as a time-out and as temporary.
const zarq::base::Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A registration of a done callback; dropping it unregisters the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<internal::ContextState> state_;
    uint64_t id_ = 0;
  };

  // The background context.
  ZARQ_OWN_CONTEXT("a default-made Context is the background context: take the caller's context")
  Context();

  // True once the context is done (never blocks).
  bool Done() const;
  // Null while the context is not done; then the reason.
  zarq::base::Error Err() const;
  // The deadline, when the context or an ancestor has one.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `timeout` passed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done.
  void Wait() const;

  // Calls `fn` once when the context becomes done, or at once (on this
  // thread) when it already is. The background context never calls it.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // True when both handles name the same context.
  bool operator==(const Context& other) const { return state_ == other.state_; }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::ContextState> state_;  // null for the background context
};

using CancelFunc = std::function<void()>;

// The context that is never done.
ZARQ_OWN_CONTEXT("the background context is a context of one's own: take the caller's context")
Context Background();

// A child context with a cancel function. Calling cancel (any number of
// times, from any thread) makes the child done with ErrCanceled().
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child context that is done at `deadline` (with ErrDeadlineExceeded()), when
// cancelled, or when its parent is done.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// A context that is never done and has no deadline, for work that must not be
// cut short when the caller that started it gives up.
ZARQ_OWN_CONTEXT("a context that no cancel reaches is one of its own: take the caller's context")
Context WithoutCancel(const Context& parent);

}  // namespace zarq
