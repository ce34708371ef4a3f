// The remote credential source of a session: the container credentials
// endpoint named by the environment, or else the instance role read from the
// instance metadata service.
//
// Thread-safety: builds a new provider on each call.
#pragma once

#include <memory>

#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/request/handlers.h"

namespace zarq::defaults {

// The fixed address of the container credentials endpoint; a relative URI
// from the environment is appended to it as it stands.
inline constexpr const char* kContainerCredentialsHost = "http://169.254.171.2";

// ZARQ_CONTAINER_CREDENTIALS_FULL_URI (a loopback host only), then
// ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI, then the instance role.
std::shared_ptr<credentials::Provider> RemoteCredProvider(const zarq::Config& cfg,
                                                          const request::Handlers& handlers);

}  // namespace zarq::defaults
