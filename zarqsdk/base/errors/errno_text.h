// The one wording of operating-system failures in error texts: the system's
// message for an errno value with a lower-case first letter, as in
// "open /x/y: permission denied".
#pragma once

#include <string>

namespace zarq::base {

// "permission denied" for EACCES, "no such file or directory" for ENOENT.
std::string ErrnoText(int err);

}  // namespace zarq::base
