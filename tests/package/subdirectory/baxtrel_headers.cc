// A header of the program beside the SDK in its repository: not on the
// include path of the SDK's users.
#include "baxtrel/utils/errors/errors.h"
