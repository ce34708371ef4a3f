// The exception records of the single sign-on portal: one per error code of
// the service, each named after its code, with the reply's metadata and the
// service's message. Their text is "<code>: <message>".
//
// Thread-safety: see zarqsdk/service/exception/exception.h.
#pragma once

#include <map>
#include <string>

#include "zarqsdk/private/protocol/restjson/restjson.h"
#include "zarqsdk/service/exception/exception.h"

namespace zarq::service::sso {

template <exception::Name kCode>
using Exception = exception::MessageException<kCode, "sso", "message">;

using InvalidRequestException = Exception<"InvalidRequestException">;
using ResourceNotFoundException = Exception<"ResourceNotFoundException">;
using TooManyRequestsException = Exception<"TooManyRequestsException">;
using UnauthorizedException = Exception<"UnauthorizedException">;

// The exception-code table: each code to the constructor of its record.
const std::map<std::string, protocol::restjson::ErrorConstructor>& exceptionFromCode();

}  // namespace zarq::service::sso
