// Endpoint host checks: the host a request is sent to, after host prefixes
// were put in front of it, must be a valid DNS name with an optional port.
//
// Thread-safety: reentrant.
#pragma once

#include <string_view>

#include "zarqsdk/base/errors/error.h"

namespace zarq::protocol {

// Null, or a request::ErrInvalidParams whose context is the operation name,
// listing in this order: a host and port that cannot be split ("endpoint"),
// a port that is no number from 0 to 65535 ("endpoint port number"), each
// label that is not 1 to 63 ASCII letters, digits or "-" ("endpoint host
// label"; an empty last label, a name ending in ".", is allowed), an empty
// host name ("endpoint host", minimum 1) and a host name longer than 255
// bytes ("endpoint host", maximum 255).
zarq::base::Error ValidateEndpointHost(std::string_view operation, std::string_view host);

// A decimal integer from 0 to 65535.
bool ValidPortNumber(std::string_view port);
// 1 to 63 characters, each an ASCII letter, digit or "-".
bool ValidHostLabel(std::string_view label);

}  // namespace zarq::protocol
