/*
 * Checks reading and writing record members through path expressions. Most cases start from the
 * record built by Filled, in which some members are left unset on purpose so that lookups of
 * absent data can be seen as well. Reads go through Values, which flattens a result or an error
 * into one text, so one table can hold both outcomes. Writes are checked by looking at the
 * record's members directly after SetValueAtPath, which gives no result that these tests look at.
 */
#include <gtest/gtest.h>

#include "zarqsdk/zarq/zarqutil/testdata/records.h"
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::zarqutil {
namespace {

using testdata::Child;
using testdata::Other;
using testdata::Sample;

using ChildList = std::vector<std::shared_ptr<Child>>;

// Ratio and Child stay unset, and the middle element of Children is a null reference. The
// expectations depend on this: Ratio stands for a falsy operand, and the null child shows which
// expressions skip an element.
Sample Filled() {
  Sample s;
  s.SetName("n").SetCount(3).SetEnabled(false).SetNextToken("tok");
  s.SetTags(std::make_shared<std::vector<std::optional<std::string>>>(
      std::vector<std::optional<std::string>>{"a", "b", "c"}));
  s.SetChildren(
      std::make_shared<ChildList>(ChildList{std::make_shared<Child>(Child().SetKey("k0")), nullptr,
                                            std::make_shared<Child>(Child().SetKey("k2"))}));
  s.SetLabels(std::make_shared<std::map<std::string, std::optional<std::string>>>(
      std::map<std::string, std::optional<std::string>>{{"l", "v"}}));
  return s;
}

// The selected values printed one after the other, or the error text.
std::string Values(const Sample& s, std::string_view expr) {
  auto values = ValuesAtPath(s, expr);
  if (!values) return "error: " + values.error()->Error();
  std::string out;
  for (const PathValue& v : *values) {
    // An empty selection leaves the text empty, so a wanted text of "" means success without
    // values, while a failure starts with "error: ".
    if (!out.empty()) out += " ";
    out += Prettify(v.value());
  }
  return out;
}

TEST(ValuesAtPathTest, Expressions) {
  const Sample s = Filled();
  // Tags has three elements, so index -1 resolves to 3 - 1 = 2, which is "c", and 5 is out of
  // range and selects nothing. Positions in error texts count from zero: in Tags[0:1] the colon is
  // character 6. An operator such as && yields an operand, not a flag, so Name && Count gives 3.
  struct Case {
    std::string_view expr, want;
  } cases[] = {
      {"Name", "\"n\""},
      {"Ratio", ""},  // unset: no values and no error
      {"Enabled", "false"},
      {"Tags", "\"a\" \"b\" \"c\""},
      {"Tags[-1]", "\"c\""},
      {"Tags[5]", ""},
      {"nextToken", "\"tok\""},  // the first letter's case may differ
      {"NEXTTOKEN", ""},
      {"Children[0].Key", "\"k0\""},
      {"Children[-1].Key", "\"k2\""},
      {"Children[*].Key", "\"k0\" \"k2\""},
      {"Children[].Key", "\"k0\" \"k2\""},
      {"Ratio || Name", "\"n\""},
      {"Name && Count", "3"},
      {"Count == `3`", "true"},
      {"Name != 'n'", "false"},
      {"!Ratio", "true"},
      {"Labels.l", "\"v\""},
      {"Child.Key", ""},
      {"Tags[", "error: SyntaxError: unsupported bracket expression in \"Tags[\""},
      {"Tags[0:1]", "error: SyntaxError: unexpected character at position 6 in \"Tags[0:1]\""},
      {"{a: Name}", "error: SyntaxError: unexpected character at position 0 in \"{a: Name}\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Values(s, c.expr), c.want) << c.expr;
}

TEST(ValuesAtPathTest, ViewsPointIntoTheRecord) {
  const Sample s = Filled();
  auto values = ValuesAtPath(s, "Children[0]");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  // Comparing addresses rather than contents proves that the selected record was not copied. Such
  // a result is usable only while the record it came from lives.
  EXPECT_EQ(shape::AsRecord((*values)[0].value()), (*s.Children)[0].get());
}

TEST(SetValueAtPathTest, SetsByNameWithTheFirstLetterInEitherCase) {
  Sample s;
  SetValueAtPath(s, "nextToken", "t1");
  EXPECT_EQ(s.NextToken, "t1");
  SetValueAtPath(s, "Count", int64_t{4});
  EXPECT_EQ(s.Count, 4);
  SetValueAtPath(s, "Enabled", true);
  EXPECT_EQ(s.Enabled, true);
}

TEST(SetValueAtPathTest, NullUnsetsTheMember) {
  Sample s = Filled();
  SetValueAtPath(s, "NextToken", nullptr);
  EXPECT_FALSE(s.NextToken.has_value());
  SetValueAtPath(s, "Tags", nullptr);
  EXPECT_EQ(s.Tags, nullptr);
}

// One write has to create two levels, Child and then Grandchild, before Leaf has a place to be
// stored.
TEST(SetValueAtPathTest, CreatesUnsetNestedRecords) {
  Sample s;
  SetValueAtPath(s, "Child.Grandchild.Leaf", "leaf");
  ASSERT_NE(s.Child, nullptr);
  ASSERT_NE(s.Child->Grandchild, nullptr);
  EXPECT_EQ(s.Child->Grandchild->Leaf, "leaf");
}

TEST(SetValueAtPathTest, AlternativesAndIndexes) {
  Sample s = Filled();
  SetValueAtPath(s, "Missing || Name", "b");  // the first alternative addresses nothing
  EXPECT_EQ(s.Name, "b");
  // Both alternatives exist here, and the write goes to the first one only, so NextToken keeps
  // "tok".
  SetValueAtPath(s, "Name || NextToken", "c");
  EXPECT_EQ(s.Name, "c");
  EXPECT_EQ(s.NextToken, "tok");
  // With three children, -1 is index 2. Index 1 is the null one and could not take a Key.
  SetValueAtPath(s, "Children[-1].Key", "last");
  EXPECT_EQ((*s.Children)[2]->Key, "last");
  SetValueAtPath(s, "Children[].Value", "all");
  EXPECT_EQ((*s.Children)[0]->Value, "all");
  EXPECT_EQ((*s.Children)[1], nullptr);  // unset elements are skipped
  EXPECT_EQ((*s.Children)[2]->Value, "all");
  SetValueAtPath(s, "Children[7].Key", "outside");  // lists do not grow
  EXPECT_EQ(s.Children->size(), 3u);
  SetValueAtPath(s, "Tags[1]", "B");
  EXPECT_EQ((*s.Tags)[1], "B");
}

TEST(SetValueAtPathTest, MovesATokenFromOneRecordToAnother) {
  Other out;
  out.SetExtra("next");
  Sample in;
  // The token refers to the member inside out, so out has to stay alive until the value has been
  // written to the other record.
  auto token = ValuesAtPath(out, "Extra");
  ASSERT_TRUE(token && token->size() == 1);
  SetValueAtPath(in, "NextToken", (*token)[0]);
  EXPECT_EQ(in.NextToken, "next");
  // A value of another type is not stored.
  SetValueAtPath(in, "Count", (*token)[0]);
  EXPECT_EQ(in.Count, 0);
}

}  // namespace
}  // namespace zarq::zarqutil
