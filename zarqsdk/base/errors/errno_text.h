// The one wording of operating-system failures in error texts: the system's
// message for an errno value with a lower-case first letter, as in
// "open /x/y: permission denied".
#pragma once

#include <string>

namespace zarq::base {

// "permission denied" for EACCES, "no such file or directory" for ENOENT.
std::string ErrnoText(int err);

// The system's message as the C library words it ("Permission denied"):
// std::strerror's text, but safe to call from any thread.
std::string ErrnoMessage(int err);

// The C library's description of a signal ("Terminated" for SIGTERM):
// strsignal's text, but safe to call from any thread.
std::string SignalMessage(int sig);

}  // namespace zarq::base
