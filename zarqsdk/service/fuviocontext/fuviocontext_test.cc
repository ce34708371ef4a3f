// The function-runtime values from the environment.
#include "zarqsdk/service/fuviocontext/fuviocontext.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zarq::service::fuviocontext {
namespace {

// Goes through Read, because the start-up record was filled before the test could set a variable.
TEST(FuvioContext, ValuesFromTheEnvironment) {
  ::setenv("ZARQ_FUVIO_FUNCTION_NAME", "fn", 1);
  ::setenv("ZARQ_FUVIO_LOG_GROUP_NAME", "group", 1);
  ::unsetenv("ZARQ_FUVIO_LOG_STREAM_NAME");
  ::unsetenv("ZARQ_FUVIO_FUNCTION_VERSION");
  struct Case {
    const char* memory;  // null: unset
    int64_t want;
  };
  // The whole text has to be a number: "512MB" has trailing text, and " 512" fails because
  // from_chars skips no leading blanks.
  for (const Case& c :
       {Case{"512", 512}, Case{"512MB", 0}, Case{"", 0}, Case{nullptr, 0}, Case{" 512", 0}}) {
    SCOPED_TRACE(c.memory ? c.memory : "(unset)");
    // The environment outlives a round of the loop, so the null case has to remove what the round
    // before it set.
    if (c.memory) {
      ::setenv("ZARQ_FUVIO_FUNCTION_MEMORY_SIZE", c.memory, 1);
    } else {
      ::unsetenv("ZARQ_FUVIO_FUNCTION_MEMORY_SIZE");
    }
    Values v = Read();
    EXPECT_EQ(v.MemoryLimitInMB, c.want);
    EXPECT_EQ(v.FunctionName, "fn");
    EXPECT_EQ(v.LogGroupName, "group");
    EXPECT_EQ(v.LogStreamName, "");
    EXPECT_EQ(v.FunctionVersion, "");
  }
}

}  // namespace
}  // namespace zarq::service::fuviocontext
