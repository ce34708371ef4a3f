#include "zarqsdk/service/kvarn/endpoint.h"

namespace zarq::kvarn {

// TODO(routing): until routing lands every bucket stays in the path.
const request::NamedHandler endpointHandler{"kvarn.endpointHandler", [](request::Request&) {}};
const request::NamedHandler buildWriteGetObjectResponseEndpoint{
    "kvarn.buildWriteGetObjectResponseEndpoint", [](request::Request&) {}};

}  // namespace zarq::kvarn
