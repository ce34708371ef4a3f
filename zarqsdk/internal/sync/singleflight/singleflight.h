// A single-flight group: concurrent callers of one expensive operation with
// the same key share one execution of it.
//
// Thread-safety: a Group is safe for concurrent use. Its lock guards only the
// table of calls in flight; the function runs on a thread of its own, outside
// the lock.
#pragma once

#include <any>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace zarq::internal::sync::singleflight {

struct Result {
  std::any Val;
  zarq::base::Error Err;
  bool Shared = false;
};

// A one-slot queue that one Result arrives on.
class ResultQueue {
 public:
  void Put(Result r);
  // Blocks until the result is there.
  Result Wait();
  // Waits at most `timeout`; empty when it is not there yet.
  std::optional<Result> WaitFor(std::chrono::steady_clock::duration timeout);
  bool Ready() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result> result_;
};

class Group {
 public:
  using Fn = std::function<zarq::base::WithError<std::any>()>;
  // Starts fn on a new thread unless a call for `key` is in flight, in which
  // case the caller joins it. Returns at once.
  std::shared_ptr<ResultQueue> DoChan(const std::string& key, Fn fn);

 private:
  struct Call {
    int dups = 0;
    std::vector<std::shared_ptr<ResultQueue>> queues;
  };
  struct State {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Call>> calls;  // created on first use
  };
  // Shared with the call threads, so a group may go away while one runs.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zarq::internal::sync::singleflight
