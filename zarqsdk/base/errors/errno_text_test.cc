#include "zarqsdk/base/errors/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
}  // namespace zarq::base
