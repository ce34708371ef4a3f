// A program of the project that adds the SDK, linking one library of it,
// the core: it says the SDK's name and version and one of its errors.
#include <cstdio>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/version.h"

int main() {
  std::printf("%s %s: %s\n", zarq::SDKName, ZARQSDK_VERSION,
              zarq::base::ErrorText(zarq::MissingRegionError()).c_str());
  return 0;
}
