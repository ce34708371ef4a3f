/*
 * Checks that tag lists packed by EncodeTags read back correctly through Tags. Two constant pair
 * tables are encoded at namespace scope. The static_asserts query the first while compiling, and
 * the tests then look up keys, walk the pairs in order and read a value of the greatest length.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::shape {
namespace {

// The repeated locationName shows that a lookup stops at the first match, while walking the pairs
// still yields both.
constexpr Tag kPairs[] = {{"locationName", "Key"},
                          {"min", "1"},
                          {"xml", ""},
                          {"locationName", "Shadowed"},
                          {"type", "string"}};
constexpr auto kText = EncodeTags<kPairs>();
constexpr Tags kTags(kText.data());

// Read at compile time, as Member::Make reads the generated lists.
static_assert(kTags.Get("locationName") == "Key");
static_assert(kTags.IsSet("min") && !kTags.IsSet("xml") && !kTags.IsTrue("type"));

// 255 is the largest length one byte holds. Where char is signed it is stored as -1, so reading it
// back depends on the cast to unsigned char.
constexpr std::array<char, 255> kLongValue = [] {
  std::array<char, 255> a{};
  for (char& c : a) c = '7';
  return a;
}();
constexpr std::string_view kLong(kLongValue.data(), kLongValue.size());
// "k" is found only if the iterator steps over all 255 value bytes.
constexpr Tag kLongPairs[] = {{"enum", kLong}, {"k", "after"}};
constexpr auto kLongText = EncodeTags<kLongPairs>();

TEST(TagsTest, LookupAndPairsInOrder) {
  struct Case {
    std::string_view key, want;
  } cases[] = {{"locationName", "Key"}, {"min", "1"}, {"xml", ""},        {"type", "string"},
               {"absent", ""},          {"", ""},     {"locationNam", ""}};
  for (const Case& c : cases) EXPECT_EQ(kTags.Get(c.key), c.want) << c.key;
  std::vector<std::string> seen;
  for (const Tag& t : kTags.pairs())
    seen.push_back(std::string(t.key) + "=" + std::string(t.value));
  EXPECT_EQ(seen, (std::vector<std::string>{"locationName=Key", "min=1",
                                            "xml=", "locationName=Shadowed", "type=string"}));
}

TEST(TagsTest, EmptyListsAndLongestValue) {
  for (const Tags& none : {Tags(), Tags("")}) {
    EXPECT_EQ(none.Get("type"), "");
    EXPECT_TRUE(none.pairs().begin() == none.pairs().end());
  }
  const Tags tags(kLongText.data());
  EXPECT_EQ(tags.Get("enum"), kLong);
  EXPECT_EQ(tags.Get("k"), "after");
}

}  // namespace
}  // namespace zarq::shape
