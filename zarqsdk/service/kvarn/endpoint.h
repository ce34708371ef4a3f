// Where a Kvarn request goes: virtual-host, path or accelerated addressing of
// the bucket, and the endpoints of access points named by resource names.
//
// Thread-safety: the handlers are stateless.
#pragma once

#include "zarqsdk/zarq/request/handlers.h"

namespace zarq::service::kvarn {

// At the front of every Kvarn request's Build list (unnamed, like every
// Kvarn customization).
void endpointHandler(request::Request& r);
// In front of endpointHandler for WriteGetObjectResponse.
void buildWriteGetObjectResponseEndpoint(request::Request& r);

}  // namespace zarq::service::kvarn
