// The default configuration record and the default handler chain.
//
// Thread-safety: both functions build new values on each call.
#pragma once

#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/request/handlers.h"

namespace zarq::defaults {

// Credentials = the unsigned credentials, Region = $ZARQ_REGION (set, maybe
// empty), HTTPClient = the process-wide client, MaxRetries = -1, Logger = a
// default logger, LogLevel = off, EndpointResolver = the resolver of the
// built-in endpoint model (endpoints::DefaultResolver).
zarq::Config Config();

// The default chain of named core handlers.
request::Handlers Handlers();

}  // namespace zarq::defaults
