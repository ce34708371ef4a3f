/*
 * Checks the version constants, the ordering of version texts and the rejection of malformed ones.
 * The ordering and error cases are tables run through OlderVersionString, with the offending text
 * added to failure messages.
 */
#include "baxtrel/utils/version/version.h"

#include <gtest/gtest.h>

namespace baxtrel::version {
namespace {

TEST(VersionTest, Constants) {
  versionUtils v;
  EXPECT_EQ(v.GetVersion(), "1.34");
  EXPECT_EQ(v.GetSchemaVersion(), "1.0");
  EXPECT_EQ(GetSchemaVersion(), "1.0");
  EXPECT_TRUE(v.CheckSchemaVer("1.0"));
  // The schema check compares characters, not numbers: "1.00" is refused here although the
  // ordering function would rank it equal to "1.0".
  for (const char* other : {"1.00", "1", " 1.0", "1.0 ", "v1.0", ""}) {
    EXPECT_FALSE(v.CheckSchemaVer(other)) << other;
  }
}

TEST(VersionTest, OlderVersionString) {
  // older is strict, so equal versions expect false, as do pairs that differ just by a leading v
  // or a build suffix.
  struct Case {
    const char* a;
    const char* b;
    bool older;
  } cases[] = {
      {"5.1", "5", false},
      {"4.0", "5", true},
      {"5", "5", false},
      {"5.0.0", "5", false},
      {"4.99", "5", true},
      {"5.10", "5.9", false},
      {"5.9", "5.10", true},
      {"v5.1", "5.1", false},
      {"1.0.0-alpha", "1.0.0", true},
      {"1.0.0", "1.0.0-alpha", false},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", true},
      {"1.0.0-1", "1.0.0-alpha", true},
      {"1.0.0+build.5", "1.0.0", false},
      {"10", "9", false},
  };
  for (const auto& c : cases) {
    auto got = OlderVersionString(c.a, c.b);
    ASSERT_TRUE(got.has_value()) << c.a << " " << c.b;
    EXPECT_EQ(*got, c.older) << c.a << " < " << c.b;
  }
}

TEST(VersionTest, MalformedTextsAreErrors) {
  // "5." and "5-" fail on the empty piece after the separator, and "5 .1" on the space within its
  // first part.
  for (const char* bad : {"", "five", "5.", ".5", "5..1", "5.x", "5-", "5 .1", "abc"}) {
    auto got = OlderVersionString(bad, "5");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error()->Error(), std::string("Malformed version: ") + bad);
    EXPECT_FALSE(OlderVersionString("5", bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace baxtrel::version
