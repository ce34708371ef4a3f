/*
 * Checks the paths under a set HOME, then the fallback without one, changing the process's
 * environment on the way.
 */
#include "zarqsdk/internal/shareddefaults/shareddefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zarq::internal::shareddefaults {
namespace {

TEST(SharedDefaults, FilesUnderHome) {
  const char* old = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer that getenv gave.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(UserHomeDir(), "/home/tester");
  EXPECT_EQ(SharedCredentialsFilename(), "/home/tester/.zarq/credentials");
  EXPECT_EQ(SharedConfigFilename(), "/home/tester/.zarq/config");
  unsetenv("HOME");
  EXPECT_FALSE(UserHomeDir().empty());  // the account record's folder
  // A HOME that was unset at the start stays unset.
  if (old) setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace zarq::internal::shareddefaults
