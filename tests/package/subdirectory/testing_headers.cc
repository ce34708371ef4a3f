// A header of the repository's test infrastructure: not on the include path
// of the SDK's users.
#include "testing/fakezarq/fakezarq.h"
