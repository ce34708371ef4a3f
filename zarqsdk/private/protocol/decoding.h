// What the error handlers of every protocol ask before they read an error
// document: whether the request's error is a decoding failure of a success
// answer.
//
// Thread-safety: reads the request only; runs on the request's thread.
#pragma once

#include "zarqsdk/zarq/request/request.h"

namespace zarq::protocol {

// True when the request has an error and an answer whose status (1 to 299)
// made it no error: a header or the body of a success answer failed to
// decode. Only a status of 0 or 300 and above makes an answer an error; the
// error handlers decode an error document only then, and keep a decoding
// failure, with its own text and cause, as the request's error.
inline bool IsDecodingFailure(const request::Request& r) {
  if (!r.Error || !r.HTTPResponse) return false;
  const int status = r.HTTPResponse->StatusCode;
  return status >= 1 && status <= 299;
}

}  // namespace zarq::protocol
