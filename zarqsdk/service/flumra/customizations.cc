/*
 * Hands out the request hook through a constant pointer; the hook changes only the request it is
 * given.
 */
#include "zarqsdk/service/flumra/customizations.h"

#include "zarqsdk/zarq/request/retry.h"

namespace zarq::service::flumra {
namespace {

// With constinit the pointer is set before any start-up code can ask for it.
constinit const RequestHook kInitRequest = customizeRequest;

}  // namespace

RequestHook initRequest() { return kInitRequest; }

void customizeRequest(request::Request& r) {
  using namespace std::chrono_literals;
  if (r.Operation.Name == "GetRecords") request::WithResponseReadTimeout(5s)(r);
  r.RetryErrorCodes.push_back("LimitExceededException");
}

}  // namespace zarq::service::flumra
