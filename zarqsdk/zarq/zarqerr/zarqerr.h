// Coded errors of the SDK.
//
// Every error the SDK produces or passes on is a coded error: a short code
// ("RequestError", "NoSuchBucket"), a message and optional causes. Errors of a
// service reply also carry the HTTP status and the request id
// (RequestFailure); errors of a reply that failed to decode carry its raw
// bytes (UnmarshalError). The SDK tells errors apart by their codes:
//
//   if (auto e = zarq::base::As<zarq::zarqerr::Error>(err); e && e->Code() == "X") ...
//
// Text layout: "CODE: MESSAGE", then "\n\t" and the extra detail when there is
// any, then "\ncaused by: " and the cause's text.
//
// Thread-safety: coded errors are immutable after construction and may be
// shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace zarq::zarqerr {

// The coded-error interface (spelled Error by callers, see the alias below).
// Unwrap() is OrigErr(), so zarq::base::As<> walks into the cause.
class CodedError : public virtual zarq::base::ErrorBase {
 public:
  virtual std::string Code() const = 0;
  virtual std::string Message() const = 0;
  // The cause, or null.
  virtual zarq::base::Error OrigErr() const = 0;
  zarq::base::Error Unwrap() const override { return OrigErr(); }
  std::string String() const { return Error(); }
};
using Error = CodedError;

// A coded error with a list of causes.
class BatchedErrors : public virtual CodedError {
 public:
  virtual std::vector<zarq::base::Error> OrigErrs() const = 0;
};

// The error of a service reply.
class RequestFailure : public virtual CodedError {
 public:
  virtual std::string RequestID() const = 0;
  virtual int StatusCode() const = 0;
};

// The error of a reply that failed to decode, with the raw bytes.
class UnmarshalError : public virtual CodedError {
 public:
  virtual const std::string& Bytes() const = 0;
};

using ErrorPtr = std::shared_ptr<const CodedError>;

// A coded error with one cause, or none when `cause` is null.
std::shared_ptr<const CodedError> New(std::string code, std::string message,
                                      zarq::base::Error cause);

// A coded error with a list of causes.
std::shared_ptr<const BatchedErrors> NewBatchError(std::string code, std::string message,
                                                   std::vector<zarq::base::Error> causes);

// Wraps a coded error with the status code and request id of a reply.
std::shared_ptr<const RequestFailure> NewRequestFailure(ErrorPtr err, int status_code,
                                                        std::string request_id);

// A coded error "UnmarshalError" with the raw bytes that failed to decode.
std::shared_ptr<const UnmarshalError> NewUnmarshalError(zarq::base::Error cause,
                                                        std::string message, std::string bytes);

// The shared text layout of coded errors.
std::string SprintError(std::string_view code, std::string_view message, std::string_view extra,
                        const zarq::base::Error& cause);

// The canonical hex dump of bytes (16 per line, offset, hex, |characters|).
std::string HexDump(std::string_view bytes);

// The code of a coded error anywhere in the chain, or "" when there is none.
std::string CodeOf(const zarq::base::Error& err);

}  // namespace zarq::zarqerr
