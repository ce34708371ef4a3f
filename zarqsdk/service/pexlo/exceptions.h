// The exception records of the container web-application runner service and
// its exception-code table (built at start-up; the package has no client, so
// nothing reads it). Each record holds the reply's metadata and "Message";
// its text is "<code>: <message>".
//
// Thread-safety: see zarqsdk/service/exception/exception.h.
#pragma once

#include <map>
#include <string>

#include "zarqsdk/private/protocol/restjson/restjson.h"
#include "zarqsdk/service/exception/exception.h"

namespace zarq::service::pexlo {

template <exception::Name kCode>
using Exception = exception::MessageException<kCode, "pexlo", "Message">;

using InternalServiceErrorException = Exception<"InternalServiceErrorException">;
using InvalidRequestException = Exception<"InvalidRequestException">;
using InvalidStateException = Exception<"InvalidStateException">;
using ResourceNotFoundException = Exception<"ResourceNotFoundException">;
using ServiceQuotaExceededException = Exception<"ServiceQuotaExceededException">;

// The exception-code table, built at start-up.
const std::map<std::string, protocol::restjson::ErrorConstructor>& exceptionFromCode();

}  // namespace zarq::service::pexlo
