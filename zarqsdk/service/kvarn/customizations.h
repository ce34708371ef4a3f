// The request customizations of the Kvarn client: the handlers its two hooks
// install (defaultInitClientFn on every new client, defaultInitRequestFn on
// every new request). Exposed for the tests; callers use client.h.
//
// Thread-safety: the handlers are stateless and touch only the request they
// are given.
#pragma once

#include <string>

#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::service::kvarn {

void defaultInitClientFn(client::Client& c);
void defaultInitRequestFn(request::Request& r);

// The handlers, by the lists they stand on (see client.h).
void validateSSERequiresSSL(request::Request& r);               // Validate
void populateLocationConstraint(request::Request& r);           // Validate, CreateBucket
void computeSSEKeyMD5(request::Request& r);                     // Build
void computeCopySourceSSEKeyMD5(request::Request& r);           // Build
void computeBodyHashes(request::Request& r);                    // Build, PutObject and UploadPart
void add100Continue(request::Request& r);                       // Sign, every PUT
void buildGetBucketLocation(request::Request& r);               // Unmarshal, GetBucketLocation
void copyMultipartStatusOKUnmarshalError(request::Request& r);  // Unmarshal, copies
void unmarshalError(request::Request& r);                       // UnmarshalError
// "zarqsdk.kvarn.errorHandler": a request failure gets the reply's host id.
extern const request::NamedHandler RequestFailureWrapperHandler;

// The fixed "ConfigError" of customer keys over plain HTTP.
const zarq::base::Error& errSSEKeysOverHTTP();

// The RequestRoute of a WriteGetObjectResponseInput, "" when unset.
std::string writeGetObjectResponseRoute(const request::AnyRecord& params);

}  // namespace zarq::service::kvarn
