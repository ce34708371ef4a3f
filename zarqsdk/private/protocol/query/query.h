// The Query protocol: the input record travels as a form (Action, Version
// and the members under dotted names, see queryutil) in the body of a POST,
// or for a presigned request in the URL of a GET; the answer is XML inside
// an element named after the operation and "Result"; errors are XML
// ErrorResponse documents.
//
// UnmarshalError is shared with REST-XML: the first element of the error
// body is "ErrorResponse" (code Error>Code, message Error>Message, both
// trimmed, request id RequestId, else the request's own), or
// "ServiceUnavailableException"; any other element is the decoding failure
// "unknown error response tag, {{NS LOCAL} [ATTRS]}". The request's error is
// a RequestFailure with the answer's status. An answer whose status made it
// no error (a success whose headers failed to decode) keeps the error it has
// and is not read as an error document.
//
// Thread-safety: no state; a request belongs to the thread that sends it.
#pragma once

#include "zarqsdk/zarq/request/request.h"

namespace zarq::protocol::query {

void Build(request::Request& r);
void Unmarshal(request::Request& r);
void UnmarshalMeta(request::Request& r);
void UnmarshalError(request::Request& r);

extern const request::NamedHandler BuildHandler;           // "zarqsdk.query.Build"
extern const request::NamedHandler UnmarshalHandler;       // "zarqsdk.query.Unmarshal"
extern const request::NamedHandler UnmarshalMetaHandler;   // "zarqsdk.query.UnmarshalMeta"
extern const request::NamedHandler UnmarshalErrorHandler;  // "zarqsdk.query.UnmarshalError"

}  // namespace zarq::protocol::query
