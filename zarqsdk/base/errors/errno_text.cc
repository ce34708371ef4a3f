#include "zarqsdk/base/errors/errno_text.h"

#include <csignal>
#include <cstring>

#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::base {

std::string ErrnoText(int err) {
  std::string text = ErrnoMessage(err);
  // Lower the first letter of a word, not of an abbreviation ("RPC ...").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string ErrnoMessage(int err) {
  char buf[256];
  // GNU strerror_r: the message, in buf or in the library's constant storage.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string SignalMessage(int sig) {
  if (const char* text = ::sigdescr_np(sig)) return text;
  // The texts strsignal makes for the signals without a description.
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return Sprintf("Real-time signal %d", sig - SIGRTMIN);
  return Sprintf("Unknown signal %d", sig);
}

}  // namespace zarq::base
