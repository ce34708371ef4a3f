/*
 * Runs the polling loop and decides after each attempt whether it is over. WaitWithContext makes a
 * new request, sends it and hands the request and its error to the acceptors in order; the first
 * one that asks to stop fixes the result. An acceptor first matches by its mode and only then
 * turns its state into an outcome, so a mismatch and a matched retry both let the loop go on. The
 * options only edit the Waiter's public fields, so they must be applied before the wait starts.
 */
#include "zarqsdk/zarq/request/waiter.h"

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/shape/shape.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::request {
namespace {

// Whether one value of an output record equals the acceptor's expectation.
bool Equals(shape::ConstValue v, const WaiterExpected& expected) {
  // Must come before the dereferences below. An unset value equals nothing, so a single one is
  // enough to defeat the path and pathAll modes.
  if (!v.IsValid() || !v.IsSet()) return false;
  switch (v.kind()) {
    case shape::Kind::kString:
      return std::holds_alternative<std::string>(expected) &&
             *shape::AsString(v) == std::get<std::string>(expected);
    case shape::Kind::kBool:
      return std::holds_alternative<bool>(expected) &&
             *shape::AsBool(v) == std::get<bool>(expected);
    case shape::Kind::kInt64:
      return std::holds_alternative<int64_t>(expected) &&
             *shape::AsInt64(v) == std::get<int64_t>(expected);
    case shape::Kind::kFloat64:
      // WaiterExpected has no floating-point alternative, so the expected integer is widened: 3
      // matches 3.0 but not 3.5.
      return std::holds_alternative<int64_t>(expected) &&
             *shape::AsFloat64(v) == static_cast<double>(std::get<int64_t>(expected));
    default:
      return false;
  }
}

}  // namespace

std::string String(WaiterState s) {
  switch (s) {
    case WaiterState::SuccessWaiterState:
      return "success";
    case WaiterState::FailureWaiterState:
      return "failure";
    case WaiterState::RetryWaiterState:
      return "retry";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown waiter state";
}

std::string String(WaiterMatchMode m) {
  switch (m) {
    case WaiterMatchMode::PathAllWaiterMatch:
      return "pathAll";
    case WaiterMatchMode::PathWaiterMatch:
      return "path";
    case WaiterMatchMode::PathAnyWaiterMatch:
      return "pathAny";
    case WaiterMatchMode::PathListWaiterMatch:
      return "pathList";
    case WaiterMatchMode::StatusWaiterMatch:
      return "status";
    case WaiterMatchMode::ErrorWaiterMatch:
      return "error";
  }
  return "unknown waiter match mode";
}

void waiterLogf(const std::shared_ptr<::zarq::Logger>& logger, const char* format,
                std::initializer_list<zarq::base::strfmt::Arg> values) {
  if (!logger) return;
  const std::string text = zarq::base::strfmt::Format(
      format, std::span<const zarq::base::strfmt::Arg>(values.begin(), values.size()));
  logger->Log({zarq::base::strfmt::Arg(text)});
}

WaiterAcceptor::Outcome WaiterAcceptor::match(const std::string& name,
                                              const std::shared_ptr<::zarq::Logger>& logger,
                                              const Request& req,
                                              const zarq::base::Error& err) const {
  bool matched = false;
  switch (Matcher) {
    case WaiterMatchMode::PathAllWaiterMatch:
    case WaiterMatchMode::PathWaiterMatch:
    case WaiterMatchMode::PathAnyWaiterMatch: {
      const shape::Record* out = req.Data.record();
      if (out == nullptr) break;
      auto values = zarqutil::ValuesAtPath(*out, Argument);
      // An empty list is no match. Without this check the path and pathAll loop, which starts from
      // true, would match on no values at all.
      if (!values || values->empty()) break;
      if (Matcher == WaiterMatchMode::PathAnyWaiterMatch) {
        for (const auto& v : *values) matched = matched || Equals(v, Expected);
      } else {
        matched = true;
        for (const auto& v : *values) matched = matched && Equals(v, Expected);
      }
      break;
    }
    case WaiterMatchMode::PathListWaiterMatch:
      break;
    case WaiterMatchMode::StatusWaiterMatch:
      // The alternative is tested before std::get, which throws on the wrong one. With no response
      // there is no match.
      matched = req.HTTPResponse != nullptr && std::holds_alternative<int64_t>(Expected) &&
                req.HTTPResponse->StatusCode == std::get<int64_t>(Expected);
      break;
    case WaiterMatchMode::ErrorWaiterMatch: {
      // A null err casts to null, so a request that succeeded never matches in this mode.
      auto coded = std::dynamic_pointer_cast<const zarqerr::CodedError>(err);
      matched = coded != nullptr && std::holds_alternative<std::string>(Expected) &&
                coded->Code() == std::get<std::string>(Expected);
      break;
    }
    default:
      waiterLogf(logger, "WARNING: Waiter %s encountered unexpected matcher: %s",
                 {name, String(Matcher)});
      break;
  }
  if (!matched) return {};
  switch (State) {
    case WaiterState::SuccessWaiterState:
      return {true, nullptr};
    case WaiterState::FailureWaiterState:
      // Wraps the request's own error as the cause; that is null when a path or status acceptor
      // found the failure on a request that succeeded.
      return {true, zarqerr::New("ResourceNotReady", "failed waiting for successful resource state",
                                 err)};
    case WaiterState::RetryWaiterState:
      // Same outcome as no match, so the acceptors after this one are still tried on the same
      // answer.
      return {};
  }
  waiterLogf(logger, "WARNING: Waiter %s encountered unexpected state: %s", {name, String(State)});
  return {};
}

WaiterDelay ConstantWaiterDelay(Duration d) {
  return [d](int) { return d; };
}

WaiterOption WithWaiterMaxAttempts(int attempts) {
  return [attempts](Waiter& w) { w.MaxAttempts = attempts; };
}
WaiterOption WithWaiterDelay(WaiterDelay delay) {
  return [delay = std::move(delay)](Waiter& w) { w.Delay = delay; };
}
WaiterOption WithWaiterLogger(std::shared_ptr<::zarq::Logger> logger) {
  return [logger = std::move(logger)](Waiter& w) { w.Logger = logger; };
}
WaiterOption WithWaiterRequestOptions(std::vector<Option> options) {
  return [options = std::move(options)](Waiter& w) {
    // Appends to the options already there, while the other setters replace their field.
    w.RequestOptions.insert(w.RequestOptions.end(), options.begin(), options.end());
  };
}

void Waiter::ApplyOptions(const std::vector<WaiterOption>& options) {
  for (const auto& o : options) {
    // Options run in order, so a later one overrides an earlier one. Empty ones are skipped, as
    // calling an empty std::function throws.
    if (o) o(*this);
  }
}

zarq::base::Error Waiter::WaitWithContext(const Context& ctx) {
  for (int attempt = 1;; ++attempt) {
    auto made = NewRequest ? NewRequest(RequestOptions)
                           : std::unexpected(zarq::base::NewError("waiter has no request maker"));
    if (!made) {
      waiterLogf(Logger, "unable to create request %v", {made.error()});
      return made.error();
    }
    std::shared_ptr<Request> r = std::move(*made);
    r->Handlers.Build.PushBack(MakeAddToUserAgentFreeFormHandler("Waiter"));
    // The error is not returned from here. If no acceptor stops on it, the loop simply tries
    // again.
    const zarq::base::Error err = r->Send();
    for (const auto& a : Acceptors) {
      auto outcome = a.match(Name, Logger, *r, err);
      if (outcome.stop) return outcome.err;
    }
    // Attempts count from 1, so a limit of 0 or less is never equal and the loop has no end of its
    // own. The test stands before the pause: a limit of 3 gives three requests and two pauses.
    if (attempt == MaxAttempts) {
      return zarqerr::New("ResourceNotReady", "exceeded wait attempts", nullptr);
    }
    const Duration delay = Delay ? Delay(attempt) : Duration::zero();
    // The request's own SleepDelay wins over the context-aware sleep. It is not given ctx, so
    // "RequestCanceled" can come only from the other branch.
    if (r->Config.SleepDelay) {
      r->Config.SleepDelay(delay);
    } else {
      const auto& sleep = SleepWithContext ? SleepWithContext : ::zarq::SleepWithContext;
      if (zarq::base::Error e = sleep(ctx, delay)) {
        return zarqerr::New("RequestCanceled", "waiter context canceled", e);
      }
    }
  }
}

}  // namespace zarq::request
