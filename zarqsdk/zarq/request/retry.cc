/*
 * Decides whether a failed request is worth another attempt, was throttled or hit expired
 * credentials, and bounds the time of response body reads. Classification unwraps an error layer
 * by layer, judging by code, by network error type and at last by message text; the Request
 * methods put the request's own code lists and the HTTP status in front of it. The timed reader
 * runs each read on a detached thread and shares a reference-counted state with it, so the thread
 * can outlive the reader. A time-out travels back as a coded error that the classification treats
 * as retryable.
 */
#include "zarqsdk/zarq/request/retry.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

#include "zarqsdk/zarq/http/errors.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::request {
namespace {

// Built on the first call and then reused; initialisation of a function-local static is
// thread-safe.
const std::set<std::string, std::less<>>& RetryableCodes() {
  static const std::set<std::string, std::less<>> codes = {
      "RequestError", "RequestTimeout", "ResponseTimeout", "RequestTimeoutException"};
  return codes;
}

const std::set<std::string, std::less<>>& ExpiredCodes() {
  static const std::set<std::string, std::less<>> codes = {"ExpiredToken", "ExpiredTokenException",
                                                           "RequestExpired"};
  return codes;
}

const std::set<std::string, std::less<>>& ThrottleCodes() {
  static const std::set<std::string, std::less<>> codes = {"ProvisionedThroughputExceededException",
                                                           "ThrottledException",
                                                           "Throttling",
                                                           "ThrottlingException",
                                                           "RequestLimitExceeded",
                                                           "RequestThrottled",
                                                           "RequestThrottledException",
                                                           "TooManyRequestsException",
                                                           "PriorRequestNotComplete",
                                                           "TransactionInProgressException",
                                                           "NodraThrottledException"};
  return codes;
}

// Expired credentials count as retryable as well, so such a code passes both this test and the
// expiry test.
bool IsCodeRetryable(const std::string& code) {
  return RetryableCodes().count(code) || ExpiredCodes().count(code);
}

bool Contains(const std::vector<std::string>& list, const std::string& code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// Looks through the two wrapper codes for a transient cause. For example, "SerializationError"
// around "RequestTimeout" gives true. A false result is not final, since the caller goes on to
// judge the cause itself.
bool IsNestedErrorRetryable(const zarqerr::CodedError& parent) {
  std::string code = parent.Code();
  if (code != "SerializationError" && code != "ReadError") return false;
  zarq::base::Error cause = parent.OrigErr();
  if (!cause) return false;
  if (auto coded = std::dynamic_pointer_cast<const zarqerr::CodedError>(cause))
    return IsCodeRetryable(coded->Code());
  if (auto net = std::dynamic_pointer_cast<const http::NetError>(cause)) {
    return net->Temporary() || IsErrConnectionReset(cause);
  }
  return IsErrConnectionReset(cause);
}

bool ShouldRetryError(const zarq::base::Error& err) {
  // A null error is reached here through a URL error that wraps nothing, and counts as retryable.
  // The public function rejects null before calling this one.
  if (!err) return true;
  if (auto coded = std::dynamic_pointer_cast<const zarqerr::CodedError>(err)) {
    // Must come first: a cancelled request stays cancelled even when its cause would be retryable.
    if (coded->Code() == "RequestCanceled") return false;
    if (IsNestedErrorRetryable(*coded)) return true;
    bool c = false;
    if (zarq::base::Error cause = coded->OrigErr()) {
      c = ShouldRetryError(cause);
      // "RequestError" is itself in the retryable set, so without this exit the next check would
      // accept it whatever the cause. "RequestError" around "RequestCanceled" therefore ends as
      // false, while "RequestError" with no cause is true.
      if (coded->Code() == "RequestError" && !c) return false;
    }
    if (IsCodeRetryable(coded->Code())) return true;
    return c;
  }
  if (auto url = std::dynamic_pointer_cast<const http::URLError>(err)) {
    // A refused connection is retried whatever the wrapped error is; otherwise the wrapped error
    // decides.
    if (url->Error().find("connection refused") != std::string::npos) return true;
    return ShouldRetryError(url->Err());
  }
  if (auto net = std::dynamic_pointer_cast<const http::NetError>(err)) {
    // A failed dial is retried even if the error does not call itself temporary.
    if (auto op = std::dynamic_pointer_cast<const http::OpError>(err); op && op->Op() == "dial")
      return true;
    // The transport's "request canceled" errors too: they are neither
    // temporary nor resets.
    return net->Temporary() || IsErrConnectionReset(err);
  }
  // An error of no known type is retried.
  return true;
}

}  // namespace

bool IsErrConnectionReset(const zarq::base::Error& err) {
  if (!err) return false;
  std::string text = err->Error();
  // Has to precede the broader search below, which would also match this text. "write: connection
  // reset by peer" gives true, "read: connection reset by peer" gives false.
  if (text.find("read: connection reset") != std::string::npos) return false;
  return text.find("use of closed network connection") != std::string::npos ||
         text.find("connection reset") != std::string::npos ||
         text.find("broken pipe") != std::string::npos;
}

bool IsErrorRetryable(const zarq::base::Error& err) { return err && ShouldRetryError(err); }

bool IsErrorThrottle(const zarq::base::Error& err) {
  // Casting a null error gives null, so no error at all means not throttled.
  auto coded = std::dynamic_pointer_cast<const zarqerr::CodedError>(err);
  return coded && ThrottleCodes().count(coded->Code());
}

bool IsErrorExpiredCreds(const zarq::base::Error& err) {
  auto coded = std::dynamic_pointer_cast<const zarqerr::CodedError>(err);
  return coded && ExpiredCodes().count(coded->Code());
}

// The request's extra codes win first, then status 500, which gives true whatever the error is,
// even a cancellation. Only then does the general classification run.
bool Request::IsErrorRetryable() const {
  if (auto coded = std::dynamic_pointer_cast<const zarqerr::CodedError>(Error)) {
    if (Contains(RetryErrorCodes, coded->Code())) return true;
  }
  if (HTTPResponse && HTTPResponse->StatusCode == 500) return true;
  // The qualifier is needed because the member function hides the free function of the same name.
  return request::IsErrorRetryable(Error);
}

bool Request::IsErrorThrottle() const {
  if (auto coded = std::dynamic_pointer_cast<const zarqerr::CodedError>(Error)) {
    if (Contains(ThrottleErrorCodes, coded->Code())) return true;
  }
  if (HTTPResponse) {
    int s = HTTPResponse->StatusCode;
    // These statuses count as throttling even when no error is set or its code is unknown.
    if (s == 429 || s == 502 || s == 503 || s == 504) return true;
  }
  return request::IsErrorThrottle(Error);
}

bool Request::IsErrorExpired() const { return IsErrorExpiredCreds(Error); }

const zarq::base::Error& ErrResponseTimeout() {
  static const zarq::base::Error e =
      zarqerr::New("ResponseTimeout", "read on body has reached the timeout limit", nullptr);
  return e;
}

// The background read fills a buffer of the reader's own; the caller's
// buffer is written only by the caller's thread, after the read ended in
// time. After a time-out the reader is failed: later reads return the same
// error, and Close is left to the background read when one still runs.
struct TimeoutReadCloser::State {
  std::mutex mu;
  std::condition_variable cv;
  // Null once closed or handed over for closing. It must stay set while a read is running, because
  // the background thread uses it without the lock.
  std::shared_ptr<ReadCloser> reader;
  // True from the start of a read until its result is stored. While it is set, the background
  // thread owns the buffer.
  bool busy = false;
  bool failed = false;
  // Set by Close during a running read; the background thread then closes the reader itself.
  bool close_when_done = false;
  std::vector<char> buf;
  ReadResult result;
};

TimeoutReadCloser::TimeoutReadCloser(std::shared_ptr<ReadCloser> reader, Duration d)
    : state_(std::make_shared<State>()), duration_(d) {
  state_->reader = std::move(reader);
}

TimeoutReadCloser::~TimeoutReadCloser() { Close(); }

ReadResult TimeoutReadCloser::Read(std::span<char> buf) {
  // The thread gets its own reference to the state, so destroying this object during a read leaves
  // the state alive.
  auto st = state_;
  {
    std::unique_lock lock(st->mu);
    // Besides repeating the error, this keeps a second read from resizing the buffer while a
    // timed-out one may still be filling it.
    if (st->failed) return {0, ErrResponseTimeout()};
    if (!st->reader) return {0, zarq::base::NewError("http: read on closed response body")};
    st->busy = true;
    st->buf.resize(buf.size());
  }
  std::thread([st] {
    // Runs without the lock; otherwise the caller could not wake up to report the time-out.
    ReadResult r = st->reader->Read(std::span<char>(st->buf.data(), st->buf.size()));
    std::shared_ptr<ReadCloser> to_close;
    {
      std::lock_guard lock(st->mu);
      st->result = r;
      st->busy = false;
      if (st->close_when_done) to_close = std::move(st->reader);
    }
    st->cv.notify_all();
    // Closing happens outside the lock, and its error is dropped because no caller is left to
    // receive it.
    if (to_close) to_close->Close();
  }).detach();
  std::unique_lock lock(st->mu);
  // The limit applies to each Read, not to the body as a whole. The condition also covers a read
  // that finished before the wait began, and spurious wake-ups.
  if (!st->cv.wait_for(lock, duration_, [&] { return !st->busy; })) {
    st->failed = true;
    return {0, ErrResponseTimeout()};
  }
  // Caps the copy at the caller's buffer size. Bytes and an error from the same read are both
  // passed on.
  size_t n = std::min(st->result.value, buf.size());
  std::memcpy(buf.data(), st->buf.data(), n);
  return {n, st->result.err};
}

zarq::base::Error TimeoutReadCloser::Close() {
  std::shared_ptr<ReadCloser> reader;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->reader) return nullptr;
    // Returns at once without waiting for the stalled read; the real close comes later.
    if (state_->busy) {
      state_->close_when_done = true;
      return nullptr;
    }
    reader = std::move(state_->reader);  // closes once
  }
  return reader->Close();
}

namespace {

// Lifts a time-out out of the error that wraps it, one level deep. "SerializationError" around
// "ResponseTimeout" becomes plain "ResponseTimeout"; other errors stay as they are, so running
// this twice is harmless.
void AdaptToResponseTimeoutError(Request& r) {
  auto coded = std::dynamic_pointer_cast<const zarqerr::CodedError>(r.Error);
  if (!coded) return;
  auto cause = std::dynamic_pointer_cast<const zarqerr::CodedError>(coded->OrigErr());
  if (cause && cause->Code() == "ResponseTimeout") r.Error = cause;
}

}  // namespace

Option WithResponseReadTimeout(Duration d) {
  return [d](Request& r) {
    // Removing the earlier handler first means that applying the option twice leaves one wrapper,
    // with the later duration.
    r.Handlers.Send.RemoveByName("ResponseTimeoutHandler");
    // Placed at the end of Send so that the handlers before it have already set the response.
    r.Handlers.Send.PushBackNamed({"ResponseTimeoutHandler", [d](Request& rr) {
                                     if (rr.HTTPResponse && rr.HTTPResponse->Body) {
                                       rr.HTTPResponse->Body = std::make_shared<TimeoutReadCloser>(
                                           rr.HTTPResponse->Body, d);
                                     }
                                   }});
    r.Handlers.Unmarshal.PushBack(AdaptToResponseTimeoutError);
    r.Handlers.UnmarshalError.PushBack(AdaptToResponseTimeoutError);
  };
}

}  // namespace zarq::request
