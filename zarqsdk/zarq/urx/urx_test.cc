/*
 * Checks that a name with empty sections and a colon in its resource survives parsing and
 * printing, and that bad prefixes and short names fail.
 */
#include "zarqsdk/zarq/urx/urx.h"

#include <gtest/gtest.h>

namespace zarq::urx {
namespace {

TEST(URX, ParseAndPrint) {
  auto u = Parse("urx:zarq:kvarn:::bucket/key:part");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Partition, "zarq");
  EXPECT_EQ(u->Service, "kvarn");
  EXPECT_EQ(u->Region, "");
  EXPECT_EQ(u->AccountID, "");
  EXPECT_EQ(u->Resource, "bucket/key:part");
  EXPECT_EQ(u->String(), "urx:zarq:kvarn:::bucket/key:part");
  EXPECT_EQ(Parse("urx:zarq:kvarn").error()->Error(), "urx: not enough sections");
  EXPECT_EQ(Parse("URX:zarq:kvarn:r:a:res").error()->Error(), "urx: invalid prefix");
  EXPECT_EQ(Parse("urx").error()->Error(), "urx: invalid prefix");
  EXPECT_TRUE(IsURX("urx:a:b:c:d:e"));
  // Four colons, one short of the five that six sections need.
  EXPECT_FALSE(IsURX("urx:a:b:c:d"));
}

}  // namespace
}  // namespace zarq::urx
