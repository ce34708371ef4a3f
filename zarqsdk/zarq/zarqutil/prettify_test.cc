/*
 * Pins the exact printed layout of records and of single values, down to blanks and line ends. One
 * test fills a record with many kinds of members and compares the whole text, one covers unset and
 * empty members, and one prints bare values through hand-made slots. Since the comparisons are on
 * complete strings, a change to the layout, to the declaration order of Sample's members or to
 * number formatting shows up here.
 */
#include "zarqsdk/zarq/zarqutil/prettify.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/shape/shape.h"
#include "zarqsdk/zarq/zarqutil/testdata/records.h"

namespace zarq::zarqutil {
namespace {

using testdata::Child;
using testdata::Grandchild;
using testdata::Sample;

// The element type is named at each call because the lists mix values with nullptr or
// std::nullopt, from which it could not be deduced.
template <class T>
std::shared_ptr<std::vector<T>> ListOf(std::initializer_list<T> items) {
  return std::make_shared<std::vector<T>>(items);
}

TEST(PrettifyTest, RecordWithEveryKindMatchesTheLayout) {
  auto body = std::make_shared<BytesReader>("payload");
  auto child = std::make_shared<Child>();
  child->SetKey("a").SetGrandchild(std::make_shared<Grandchild>(Grandchild().SetLeaf("z")));
  Sample s;
  // The values are picked to show formatting rules. The name holds a quote and a line end to force
  // escapes, 120'000'000 nanoseconds print as .12 without trailing zeros, and an offset of 3600
  // seconds prints as +0100. Children has a null element, and Tags and Labels each have an unset
  // one.
  s.SetName("n\"q\n")
      .SetCount(3)
      .SetRatio(0.5)
      .SetEnabled(false)
      .SetWhen(shape::Time::FromCivil({2024, 3, 5, 15, 4, 5, 120'000'000}, 3600, "CET"))
      .SetData({1, 2, 3, 4, 5})
      .SetBody(body)
      .SetChild(child)
      .SetChildren(
          ListOf<std::shared_ptr<Child>>({std::make_shared<Child>(Child().SetKey("b")), nullptr}))
      .SetTags(ListOf<std::optional<std::string>>({"x", std::nullopt, "y", "z"}))
      .SetNumbers(ListOf<std::optional<int64_t>>({1, 2, 3}))
      .SetLabels(std::make_shared<std::map<std::string, std::optional<std::string>>>(
          std::map<std::string, std::optional<std::string>>{{"k1", "v1"}, {"k2", std::nullopt}}))
      .SetSecret("s3cr3t");

  char addr[32];
  // The address changes from run to run, so the expected text is built from it. The cast to Reader
  // comes first because the printed pointer is that of the Reader base, which need not equal the
  // address of the derived object.
  std::snprintf(addr, sizeof addr, "%p",
                static_cast<const void*>(static_cast<Reader*>(body.get())));
  // Both list forms occur. Children and Numbers have at most three elements and stay on one line,
  // while the four Tags get a line each. The child in the one-line list still indents its Key by
  // six blanks.
  const std::string want = std::string(
                               "{\n"
                               "  Name: \"n\\\"q\\n\",\n"
                               "  Count: 3,\n"
                               "  Ratio: 0.5,\n"
                               "  Enabled: false,\n"
                               "  When: 2024-03-05 15:04:05.12 +0100 CET,\n"
                               "  Data: <binary> len 5,\n"
                               "  Body: buffer(") +
                           addr +
                           "),\n"
                           "  Child: {\n"
                           "    Key: \"a\",\n"
                           "    Grandchild: {\n"
                           "      Leaf: \"z\"\n"
                           "    }\n"
                           "  },\n"
                           "  Children: [{\n"
                           "      Key: \"b\"\n"
                           "    },<invalid value>],\n"
                           "  Tags: [\n"
                           "    \"x\",\n"
                           "    <invalid value>,\n"
                           "    \"y\",\n"
                           "    \"z\"\n"
                           "  ],\n"
                           "  Numbers: [1,2,3],\n"
                           "  Labels: {\n"
                           "    k1: \"v1\",\n"
                           "    k2: <invalid value>\n"
                           "  },\n"
                           "  Secret: <sensitive>\n"
                           "}";
  EXPECT_EQ(s.String(), want);
  EXPECT_EQ(s.DebugString(), want);
  // Searched for separately, so a leak of the secret is still caught if the expected layout above
  // is edited.
  EXPECT_EQ(s.String().find("s3cr3t"), std::string::npos);
}

TEST(PrettifyTest, UnsetMembersAreLeftOutButAStreamAlwaysPrints) {
  EXPECT_EQ(Sample().String(), "{\n  Body: <nil>\n}");
  // Child has no stream member, so nothing at all is printed between the braces.
  EXPECT_EQ(Child().String(), "{\n\n}");
  // A set but empty list and map are printed.
  Sample s;
  s.SetTags(std::make_shared<std::vector<std::optional<std::string>>>())
      .SetLabels(std::make_shared<std::map<std::string, std::optional<std::string>>>());
  EXPECT_EQ(s.String(), "{\n  Body: <nil>,\n  Tags: [],\n  Labels: {\n\n  }\n}");
}

TEST(PrettifyTest, Values) {
  auto four = ListOf<std::optional<int64_t>>({1, 2, 3, 4});
  auto three = ListOf<std::optional<int64_t>>({1, 2, 3});
  // A slot points at the optional or shared_ptr that holds the value, not at the value itself.
  // These locals must therefore outlive the table, which stores just their addresses.
  const std::optional<std::vector<uint8_t>> bytes = std::vector<uint8_t>{1, 2, 3, 4, 5};
  const std::optional<std::string> unset;
  const std::optional<double> big = 1e6, small = 0.00001;
  const std::shared_ptr<Child> null_child;
  // The rows for an unset text, a null reference and a default ConstValue reach the same printed
  // text by different routes: the first two have a slot with nothing in it, the last has no slot.
  // The two lists sit on either side of the limit of three elements.
  struct Case {
    shape::ConstValue v;
    std::string want;
  } cases[] = {
      {{&four, &shape::kInt64ListType}, "[\n  1,\n  2,\n  3,\n  4\n]"},
      {{&three, &shape::kInt64ListType}, "[1,2,3]"},
      {{&bytes, &shape::kBytesType}, "<binary> len 5"},
      {{&unset, &shape::kStringType}, "<invalid value>"},
      {{&null_child, &Child::kRefType}, "<invalid value>"},
      {{}, "<invalid value>"},
      {{&big, &shape::kFloat64Type}, "1e+06"},
      {{&small, &shape::kFloat64Type}, "1e-05"},
  };
  for (const Case& c : cases) EXPECT_EQ(Prettify(c.v), c.want);
}

}  // namespace
}  // namespace zarq::zarqutil
