// The remote credential source of a session: the container credentials
// endpoint named by the environment, or else the instance role read from the
// instance metadata service.
//
//   ZARQ_CONTAINER_CREDENTIALS_FULL_URI      a URL whose host is a loopback
//                                            host (an address, or a name that
//                                            resolves to loopback addresses
//                                            only); wins over the next one
//   ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI  appended to the fixed container
//                                            credentials address; must not
//                                            change its host
//   ZARQ_CONTAINER_AUTHORIZATION_TOKEN       the Authorization value for
//                                            either endpoint
//
// A refused URL gives a provider that always reports the refusal
// ("CredentialsEndpointError"), so a chain moves on to its next source. A
// full URL whose host is a name is connected to the address that passed the
// check, never to a second resolution of the name, over HTTP and HTTPS alike
// (the certificate is still checked against the name).
//
// Thread-safety: reads the environment and builds a new provider on each
// call.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/request/handlers.h"

namespace zarq::defaults {

// The fixed address of the container credentials endpoint; a relative URI
// from the environment is appended to it as it stands.
inline constexpr const char* kContainerCredentialsHost = "http://169.254.171.2";

// The addresses of a host name, as text.
using HostLookup = std::function<std::expected<std::vector<std::string>, zarq::base::Error>(
    const std::string& host)>;

// The platform's name resolution (getaddrinfo).
std::expected<std::vector<std::string>, zarq::base::Error> SystemHostLookup(
    const std::string& host);

// True for IPv4 127.0.0.0/8, IPv6 ::1 and IPv4 loopback addresses in IPv6
// form; false for anything that is not an address literal.
bool IsLoopbackAddress(const std::string& address);

// The full URL, then the relative URI, then the instance role.
std::shared_ptr<credentials::Provider> RemoteCredProvider(const zarq::Config& cfg,
                                                          const request::Handlers& handlers);
// The same with another name resolution for the full URL's host.
std::shared_ptr<credentials::Provider> RemoteCredProvider(const zarq::Config& cfg,
                                                          const request::Handlers& handlers,
                                                          const HostLookup& lookup);

}  // namespace zarq::defaults
