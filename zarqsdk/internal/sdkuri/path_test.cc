/*
 * Checks joining through literal cases: trailing slashes, empty input, and dots at the root and in
 * relative paths.
 */
#include "zarqsdk/internal/sdkuri/path.h"

#include <gtest/gtest.h>

namespace zarq::internal::sdkuri {
namespace {

TEST(PathJoin, KeepsTrailingSlash) {
  EXPECT_EQ(PathJoin({"/latest/meta-data", "iam/security-credentials/"}),
            "/latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(PathJoin({"/latest/meta-data", "instance-id"}), "/latest/meta-data/instance-id");
  EXPECT_EQ(PathJoin({"/"}), "/");
  EXPECT_EQ(PathJoin({"a/"}), "a/");
  EXPECT_EQ(PathJoin({}), "");
  EXPECT_EQ(PathJoin({"", ""}), "");
  // The ".." removes "c", leaving "/a/b" before "d" is added.
  EXPECT_EQ(PathJoin({"/a//b/./c/..", "d"}), "/a/b/d");
  EXPECT_EQ(PathJoin({"/../x"}), "/x");
  EXPECT_EQ(PathJoin({"../x"}), "../x");
}

}  // namespace
}  // namespace zarq::internal::sdkuri
