/*
 * Each caller gets a queue of its own; the first for a key starts a detached thread, later ones
 * add their queues to the same call, and the thread fills them all.
 */
#include "zarqsdk/internal/sync/singleflight/singleflight.h"

#include <thread>

namespace zarq::internal::sync::singleflight {

void ResultQueue::Put(Result r) {
  {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  }
  cv_.notify_all();
}

Result ResultQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value(); });
  // A copy, so the result stays for further waits.
  return *result_;
}

std::optional<Result> ResultQueue::WaitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return result_.has_value(); });
  return result_;
}

bool ResultQueue::Ready() const {
  std::lock_guard lock(mu_);
  return result_.has_value();
}

std::shared_ptr<ResultQueue> Group::DoChan(const std::string& key, Fn fn) {
  auto queue = std::make_shared<ResultQueue>();
  std::shared_ptr<Call> call;
  // The thread holds its own reference, so the table outlives the Group.
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    auto it = state->calls.find(key);
    if (it != state->calls.end()) {
      ++it->second->dups;
      it->second->queues.push_back(queue);
      return queue;
    }
    call = std::make_shared<Call>();
    call->queues.push_back(queue);
    state->calls[key] = call;
  }
  std::thread([state, key, call, fn = std::move(fn)] {
    auto [val, err] = fn();
    std::lock_guard lock(state->mu);
    // Erasing and delivering under one lock means a caller either joined in time and is served, or
    // finds no key and starts a new call.
    state->calls.erase(key);
    for (auto& q : call->queues) q->Put(Result{val, err, call->dups > 0});
  }).detach();
  return queue;
}

}  // namespace zarq::internal::sync::singleflight
