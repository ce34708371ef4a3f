// The JSON-RPC protocol's body stage: the whole input record as one JSON
// object, the operation named in the "X-Qvo-Target" header when the client
// has a target prefix, and the whole answer read as one JSON document.
// REST-JSON runs these after its REST binding; no client of the system
// installs them on their own.
//
// Failures become the request's error: an input that cannot be written is
// "SerializationError" "failed encoding JSON RPC request"; an answer that
// does not fit the output is the request failure "SerializationError"
// "failed decoding JSON RPC response" with the status code and request id.
//
// Thread-safety: stateless; the handlers run on the request's thread.
#pragma once

#include "zarqsdk/zarq/request/request.h"

namespace zarq::protocol::jsonrpc {

// Writes the input record (or "{}" without one) as the request body, adds
// "X-Qvo-Target" (TargetPrefix "." operation) when the client has a target
// prefix, and "Content-Type" "application/x-qvo-json-" JSONVersion when the
// request has none yet and the client has a JSON version.
void Build(request::Request& r);

// Reads the answer body into the output record, when there is one, and
// closes the body in every case.
void Unmarshal(request::Request& r);

}  // namespace zarq::protocol::jsonrpc
