/*
 * Checks trimming with the default and a custom set, and splitting at the edges.
 */
#include "base/strings/strings.h"

#include <gtest/gtest.h>

namespace base::strings {
namespace {

TEST(StringsTest, TrimAndSplit) {
  EXPECT_EQ(Trim("  a b \r\n"), "a b");
  EXPECT_EQ(Trim("\"'abc'\"\r\n", "\r\n\"'"), "abc");
  EXPECT_EQ(Trim(" \t "), "");
  // The text ends with the separator, hence the empty third part.
  EXPECT_EQ(Split("a\r\nb\r\n", "\r\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("x", ","), (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace base::strings
