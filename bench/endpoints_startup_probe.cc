// A program that starts and ends at once, built twice: with the endpoint
// model linked in (BX_WITH_MODEL=1) and without it. Both link the SDK's
// default configuration, so they differ only by the model. The calls sit
// behind a branch that is never taken, so nothing runs but start-up.
#include <cstdio>

#include "zarqsdk/zarq/defaults/defaults.h"
#if BX_WITH_MODEL
#include "zarqsdk/zarq/endpoints/endpoints.h"
#endif

int main(int argc, [[maybe_unused]] char** argv) {
  if (argc > 1000) {
    zarq::Config c = zarq::defaults::Config();
    std::printf("%d\n", c.EndpointResolver != nullptr);
#if BX_WITH_MODEL
    auto ep = zarq::endpoints::DefaultResolver().EndpointFor(argv[1], argv[2]);
    std::printf("%s\n", ep ? ep->URL.c_str() : "");
#endif
  }
  return 0;
}
