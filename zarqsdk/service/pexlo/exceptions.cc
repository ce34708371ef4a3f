/*
 * Maps each exception code to a constructor for its typed record, so that an error reply can
 * become the matching type.
 */
#include "zarqsdk/service/pexlo/exceptions.h"

namespace zarq::service::pexlo {
namespace {

using protocol::restjson::TypedErrorOf;

// Built during static initialisation, before the command line is read.
const std::map<std::string, protocol::restjson::ErrorConstructor> kExceptionFromCode{
    {"InternalServiceErrorException", TypedErrorOf<InternalServiceErrorException>()},
    {"InvalidRequestException", TypedErrorOf<InvalidRequestException>()},
    {"InvalidStateException", TypedErrorOf<InvalidStateException>()},
    {"ResourceNotFoundException", TypedErrorOf<ResourceNotFoundException>()},
    {"ServiceQuotaExceededException", TypedErrorOf<ServiceQuotaExceededException>()},
};

}  // namespace

// The reference stays valid until static destruction. Initialisers of static objects in other
// source files must not call this, as the map may not be built yet.
const std::map<std::string, protocol::restjson::ErrorConstructor>& exceptionFromCode() {
  return kExceptionFromCode;
}

}  // namespace zarq::service::pexlo
