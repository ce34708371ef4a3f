/*
 * Fills in the SDK's starting values: a configuration record, and a handler chain whose lists take
 * the core handlers in the order they are pushed.
 */
#include "zarqsdk/zarq/defaults/defaults.h"

#include <cstdlib>

#include "zarqsdk/zarq/corehandlers/handlers.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/http/http.h"

namespace zarq::defaults {

zarq::Config Config() {
  zarq::Config c;
  c.Credentials = credentials::UnsignedCredentials();
  const char* region = std::getenv("ZARQ_REGION");
  // getenv gives null for an unset variable, and a string must not be built from null. Unset and
  // empty both end as an empty Region.
  c.Region = region ? region : "";
  c.HTTPClient = http::DefaultClient();
  c.MaxRetries = -1;
  c.Logger = NewDefaultLogger();
  c.LogLevel = LogLevelOff;
  c.EndpointResolver = endpoints::DefaultResolverPtr();
  return c;
}

request::Handlers Handlers() {
  request::Handlers h;
  h.Validate.PushBackNamed(corehandlers::ValidateEndpointHandler);
  h.Validate.AfterEachFn = request::HandlerListStopOnError;
  h.Build.PushBackNamed(corehandlers::SDKVersionUserAgentHandler);
  h.Build.PushBackNamed(corehandlers::AddZarqInternal);
  h.Build.PushBackNamed(corehandlers::AddHostExecEnvUserAgentHander);
  h.Build.AfterEachFn = request::HandlerListStopOnError;
  h.Sign.PushBackNamed(corehandlers::BuildContentLengthHandler);
  // The signature check is pushed ahead of SendHandler, so it comes first in the list.
  h.Send.PushBackNamed(corehandlers::ValidateReqSigHandler);
  h.Send.PushBackNamed(corehandlers::SendHandler);
  h.ValidateResponse.PushBackNamed(corehandlers::ValidateResponseHandler);
  h.AfterRetry.PushBackNamed(corehandlers::AfterRetryHandler);
  return h;
}

}  // namespace zarq::defaults
