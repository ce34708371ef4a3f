// What the upload and download managers share inside the package.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/kvarn/kvarnmanager/batch.h"
#include "zarqsdk/zarq/logger.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::service::kvarn::kvarniface {
class KvarnAPI;
}

namespace zarq::service::kvarn::kvarnmanager {

// Writes `text` when `client` is a Kvarn client whose configuration has a
// logger and a log level holding every bit of `level`.
void logMessage(const kvarniface::KvarnAPI* client, LogLevelType level, const std::string& text);

// `options` followed by the option that appends "KvarnManager" to the
// User-Agent header.
std::vector<request::Option> WithManagerUserAgent(std::vector<request::Option> options);

// The result of a batch: its entries, plus one for a failed iterator, as a
// BatchError; no error when there is no entry.
zarq::base::Error BatchResult(std::vector<kvarnmanager::Error> errs, zarq::base::Error iter_err,
                              const char* code, const char* message);

// A queue of fixed room between one producer and several consumers: Push
// waits while it is full, Pop while it is empty and open; after Close, Pop
// drains what is left and then returns nothing.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t room) : room_(room > 0 ? room : 1) {}
  void Push(T v) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < room_; });
    items_.push_back(std::move(v));
    not_empty_.notify_one();
  }
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  size_t room_;
  bool closed_ = false;
};

}  // namespace zarq::service::kvarn::kvarnmanager
