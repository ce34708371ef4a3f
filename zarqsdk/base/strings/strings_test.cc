/*
 * Tests of trimming and splitting, with the edge cases spelled out as bytes: empty input, input
 * that is all white space, and sequences that only resemble white space.
 */
#include "zarqsdk/base/strings/strings.h"

#include <gtest/gtest.h>

namespace zarq::base::strings {
namespace {

TEST(StringsTest, TrimAndSplit) {
  EXPECT_EQ(Trim("  a b \r\n"), "a b");
  EXPECT_EQ(Trim("\"'abc'\"\r\n", "\r\n\"'"), "abc");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Split("a\r\nb\r\n", "\r\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("x", ","), (std::vector<std::string>{"x"}));
}

TEST(StringsTest, TrimSpaceKnowsUnicodeWhiteSpace) {
  // Every White_Space character outside ASCII, at either end.
  for (const char* space :
       {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", "\t", "\v", " "}) {
    SCOPED_TRACE(space);
    // The space between the letters must survive, and the doubled one at the end needs more than
    // one round of trimming.
    std::string s = std::string(space) + "a" + space + "b" + space + space;
    EXPECT_EQ(TrimSpace(s), std::string("a") + space + "b");
  }
  // Not white space: U+200B, U+180E, U+2060, lone bytes, a cut sequence.
  for (const char* kept :
       {"\xe2\x80\x8b", "\xe1\xa0\x8e", "\xe2\x81\xa0", "\x85", "\xa0", "\xe3\x80"}) {
    SCOPED_TRACE(kept);
    // The outer blanks go, then trimming must stop at the kept bytes on both sides.
    std::string s = std::string(" ") + kept + "x" + kept + " ";
    EXPECT_EQ(TrimSpace(s), std::string(kept) + "x" + kept);
  }
  // Characters of three, one and two bytes in a row leave nothing.
  EXPECT_EQ(TrimSpace("\xe3\x80\x80 \xc2\xa0"), "");
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
}  // namespace zarq::base::strings
