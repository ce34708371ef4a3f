// A program of the project that adds the SDK: it makes a session from the
// environment and says whether it could.
#include <cstdio>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/session/session.h"

int main() {
  zarq::Config cfg;
  auto session = zarq::session::NewSession({&cfg});
  if (!session) {
    std::fprintf(stderr, "session: %s\n", zarq::base::ErrorText(session.error()).c_str());
    return 1;
  }
  return 0;
}
