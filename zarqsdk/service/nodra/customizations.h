// The start-up code of the compute-service package. The package has no
// client, so nothing runs these hooks; they are what a client of the
// service would run on every new request:
//
// - "CopySnapshot": the Build handler "nodraCopySnapshotPresignedUrl" at the
//   front fills the input's PresignedUrl with a 5-minute presigned copy of
//   the request, addressed to the source region's endpoint, and sets
//   DestinationRegion to the request's region.
// - "ModifyNetworkInterfaceAttribute", "AssignPrivateIpAddresses" without a
//   configured retry policy: a DefaultRetryer with delays of 1 to 8 seconds.
//
// Thread-safety: the hooks are constants; the handlers work on the request
// they are given.
#pragma once

#include "zarqsdk/service/nodra/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::service::nodra {

using RequestHook = void (*)(request::Request&);
using ClientHook = void (*)(client::Client&);

// The package hooks: initRequest is customizeRequest, initClient is unset.
RequestHook initRequest();
ClientHook initClient();

void customizeRequest(request::Request& r);
void fillPresignedURL(request::Request& r);
extern const request::NamedHandler fillPresignedURLHandler;  // "nodraCopySnapshotPresignedUrl"

}  // namespace zarq::service::nodra
