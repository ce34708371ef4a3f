// Retry classification of errors, and the response read time-out.
//
// Thread-safety: the classification keeps no state. A timeout reader is used
// by one reader thread; its background read never writes into the caller's
// buffer (it reads into a buffer of its own and copies only in time).
#pragma once

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::request {

// The error is set and worth another attempt.
bool IsErrorRetryable(const zarq::base::Error& err);
// A coded error whose code is a throttling code.
bool IsErrorThrottle(const zarq::base::Error& err);
// A coded error whose code says the credentials expired.
bool IsErrorExpiredCreds(const zarq::base::Error& err);
// The connection-reset rule on an error's text.
bool IsErrConnectionReset(const zarq::base::Error& err);

// "ResponseTimeout: read on body has reached the timeout limit" (shared).
const zarq::base::Error& ErrResponseTimeout();

// Wraps each attempt's response body so that a Read that takes longer than
// `d` fails with ErrResponseTimeout().
Option WithResponseReadTimeout(Duration d);

// A reader whose every Read is bounded by a time-out.
class TimeoutReadCloser final : public ReadCloser {
 public:
  TimeoutReadCloser(std::shared_ptr<ReadCloser> reader, Duration d);
  ~TimeoutReadCloser() override;
  ReadResult Read(std::span<char> buf) override;
  zarq::base::Error Close() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Duration duration_;
};

}  // namespace zarq::request
