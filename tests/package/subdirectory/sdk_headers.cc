// The SDK's headers, hand-written and written by its build, as its users
// include them.
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/version.h"

static_assert(ZARQSDK_VERSION_MAJOR >= 1);
