// Polling an operation until it reaches a final state: a Waiter sends one
// request per attempt and tries its acceptors in order on the answer (values
// of the output record, the HTTP status, the error code), with a pause
// between attempts and an attempt limit.
//
// Thread-safety: a Waiter is used for one run on its caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/logger.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::request {

enum class WaiterState : int {
  SuccessWaiterState = 0,
  FailureWaiterState = 1,
  RetryWaiterState = 2
};
// "success", "failure", "retry", else "unknown waiter state".
std::string String(WaiterState s);

enum class WaiterMatchMode : int {
  PathAllWaiterMatch = 0,
  PathWaiterMatch = 1,
  PathAnyWaiterMatch = 2,
  PathListWaiterMatch = 3,
  StatusWaiterMatch = 4,
  ErrorWaiterMatch = 5,
};
// "pathAll", "path", "pathAny", "pathList", "status", "error", else
// "unknown waiter match mode".
std::string String(WaiterMatchMode m);

// What an acceptor compares with: an integer for the status mode, a text
// for the error mode, any scalar for the path modes.
using WaiterExpected = std::variant<std::monostate, bool, int64_t, std::string>;

struct WaiterAcceptor {
  WaiterState State = WaiterState::SuccessWaiterState;
  WaiterMatchMode Matcher = WaiterMatchMode::PathAllWaiterMatch;
  std::string Argument;
  WaiterExpected Expected;

  struct Outcome {
    bool stop = false;
    zarq::base::Error err;
  };
  // Whether the waiter stops after this attempt, and with which error.
  Outcome match(const std::string& name, const std::shared_ptr<::zarq::Logger>& logger,
                const Request& req, const zarq::base::Error& err) const;
};

// The pause after attempt n (from 1).
using WaiterDelay = std::function<Duration(int attempt)>;
WaiterDelay ConstantWaiterDelay(Duration d);

class Waiter;
using WaiterOption = std::function<void(Waiter&)>;
WaiterOption WithWaiterMaxAttempts(int attempts);
WaiterOption WithWaiterDelay(WaiterDelay delay);
WaiterOption WithWaiterLogger(std::shared_ptr<::zarq::Logger> logger);
WaiterOption WithWaiterRequestOptions(std::vector<Option> options);

class Waiter {
 public:
  std::string Name;
  std::vector<WaiterAcceptor> Acceptors;
  std::shared_ptr<::zarq::Logger> Logger;
  // A limit of 0 or less means no limit.
  int MaxAttempts = 0;
  WaiterDelay Delay;
  std::vector<Option> RequestOptions;
  std::function<std::expected<std::shared_ptr<Request>, zarq::base::Error>(
      const std::vector<Option>&)>
      NewRequest;
  // Unset: zarq::SleepWithContext.
  std::function<zarq::base::Error(const Context&, Duration)> SleepWithContext;

  void ApplyOptions(const std::vector<WaiterOption>& options);
  // Null when a success acceptor matched; else "ResourceNotReady",
  // "RequestCanceled" or the error of a request that could not be made.
  zarq::base::Error WaitWithContext(const Context& ctx);
};

// Formats with zarq::base::Sprintf and logs one entry, when `logger` is set.
void waiterLogf(const std::shared_ptr<::zarq::Logger>& logger, const char* format,
                std::initializer_list<zarq::base::strfmt::Arg> values);

}  // namespace zarq::request
