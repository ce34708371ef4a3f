// The start-up code of the data-stream package. The package has no client,
// so nothing runs its request hook; it is what a client of the service
// would run on every new request: "GetRecords" reads its reply body with a
// 5-second limit per read, and every operation retries the code
// "LimitExceededException".
//
// Thread-safety: the hook is a constant; it works on the request it is given.
#pragma once

#include "zarqsdk/zarq/request/request.h"

namespace zarq::service::flumra {

using RequestHook = void (*)(request::Request&);

// The package's request hook: customizeRequest.
RequestHook initRequest();

void customizeRequest(request::Request& r);

}  // namespace zarq::service::flumra
