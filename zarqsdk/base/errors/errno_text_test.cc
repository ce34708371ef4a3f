/*
 * Checks the errno and signal texts against literal wordings and against the C library's own
 * functions.
 */
#include "zarqsdk/base/errors/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace zarq::base {
namespace {

TEST(ErrnoText, LowerCaseWordsKeepAbbreviations) {
  struct Case {
    int err;
    const char* want;
  };
  for (const Case& c :
       {Case{EACCES, "permission denied"}, Case{ENOENT, "no such file or directory"},
        Case{EIO, "input/output error"}, Case{EDOTDOT, "RFS specific error"}}) {
    EXPECT_EQ(ErrnoText(c.err), c.want) << c.err;
  }
}

// The thread-safe texts are the C library's own, unknown values included.
TEST(ErrnoText, MessagesAreTheLibrarysTexts) {
  for (int err : {0, EACCES, ENOENT, EDOTDOT, 4095, -1}) {
    EXPECT_EQ(ErrnoMessage(err), std::strerror(err)) << err;
  }
  EXPECT_EQ(SignalMessage(SIGTERM), "Terminated");
  // Signal 0 and SIGRTMAX + 1 lie just outside the valid range, so the loop also covers the
  // "Unknown signal" fallback at both ends.
  for (int sig = 0; sig <= SIGRTMAX + 1; ++sig) {
    EXPECT_EQ(SignalMessage(sig), ::strsignal(sig)) << sig;
  }
  EXPECT_EQ(SignalMessage(SIGRTMIN + 2), "Real-time signal 2");
  EXPECT_EQ(SignalMessage(1000), "Unknown signal 1000");
}

}  // namespace
}  // namespace zarq::base
