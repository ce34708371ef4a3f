// The SDK's core named handlers: endpoint and parameter validation, the
// User-Agent entries, Content-Length, re-signing of old signatures, the HTTP
// exchange with its error translation, response validation and the retry step.
//
// Thread-safety: the handlers keep no state; each runs on the thread that
// drives its request.
#pragma once

#include "zarqsdk/zarq/request/request.h"

namespace zarq::corehandlers {

extern const request::NamedHandler ValidateEndpointHandler;
extern const request::NamedHandler ValidateParametersHandler;
extern const request::NamedHandler SDKVersionUserAgentHandler;
extern const request::NamedHandler AddZarqInternal;
extern const request::NamedHandler AddHostExecEnvUserAgentHander;
extern const request::NamedHandler BuildContentLengthHandler;
extern const request::NamedHandler ValidateReqSigHandler;
extern const request::NamedHandler SendHandler;
extern const request::NamedHandler ValidateResponseHandler;
extern const request::NamedHandler AfterRetryHandler;

// The SDK product entry of User-Agent: "zarq-sdk-vesk/1.47.10 (RUNTIME; OS; ARCH)",
// with the name and version of zarqsdk/zarq/version.h.
const std::string& SDKUserAgent();

}  // namespace zarq::corehandlers
