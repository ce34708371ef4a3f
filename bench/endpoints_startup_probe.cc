// A program that starts and ends at once, built twice: with the endpoint
// model linked in (BX_WITH_MODEL=1) and without it. The first makes the SDK's
// default configuration and handler chain, whose resolver is the model; the
// second makes the same record and a handler of the chain over the same
// libraries but without a resolver, so the two differ only by the model. The
// calls sit behind a branch that is never taken, so nothing runs but start-up.
#include <cstdio>

#if BX_WITH_MODEL
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#else
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/corehandlers/handlers.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/http/http.h"
#endif

int main(int argc, [[maybe_unused]] char** argv) {
  if (argc > 1000) {
#if BX_WITH_MODEL
    zarq::Config c = zarq::defaults::Config();
    zarq::request::Handlers h = zarq::defaults::Handlers();
    auto ep = zarq::endpoints::DefaultResolver().EndpointFor(argv[1], argv[2]);
    std::printf("%s\n", ep ? ep->URL.c_str() : "");
#else
    zarq::Config c;
    c.Credentials = zarq::credentials::UnsignedCredentials();
    c.HTTPClient = zarq::http::DefaultClient();
    c.Logger = zarq::NewDefaultLogger();
    zarq::request::Handlers h;
    h.Send.PushBackNamed(zarq::corehandlers::SendHandler);
#endif
    std::printf("%d %d\n", c.EndpointResolver != nullptr, h.Send.Len());
  }
  return 0;
}
