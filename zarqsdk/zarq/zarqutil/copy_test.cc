/*
 * Tests copying and comparing records on sample types. Filled() supplies a source with scalar,
 * time, stream, record, list and map members; the copy cases change one side and check the other,
 * and the DeepEqual cases cover unset, empty and missing values.
 */
#include <gtest/gtest.h>

#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/zarqutil/testdata/records.h"
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::zarqutil {
namespace {

using testdata::Child;
using testdata::Other;
using testdata::Sample;

using Labels = std::map<std::string, std::optional<std::string>>;

// The list holds one record and one null so that both kinds of element are covered. Each call
// makes its own reader, so two results differ in Body.
Sample Filled() {
  Sample s;
  s.SetName("n")
      .SetCount(7)
      .SetWhen(shape::Time::Unix(1700000000, 5))
      .SetBody(std::make_shared<BytesReader>("abc"))
      .SetChild(std::make_shared<Child>(Child().SetKey("c")))
      .SetChildren(
          std::make_shared<std::vector<std::shared_ptr<Child>>>(std::vector<std::shared_ptr<Child>>{
              std::make_shared<Child>(Child().SetKey("k0")), nullptr}))
      .SetLabels(std::make_shared<Labels>(Labels{{"a", "1"}}));
  return s;
}

TEST(CopyTest, CopyOfIsEqualAndIndependent) {
  const Sample src = Filled();
  std::shared_ptr<Sample> copy = CopyOf(src);
  EXPECT_TRUE(DeepEqual(*copy, src));

  // Lists, maps, nested records and times are duplicated ...
  EXPECT_NE(copy->Children.get(), src.Children.get());
  // Different pointers with equal content show that list elements are duplicated too, not just the
  // list.
  EXPECT_NE((*copy->Children)[0].get(), (*src.Children)[0].get());
  EXPECT_EQ((*copy->Children)[1], nullptr);
  (*copy->Children)[0]->SetKey("changed");
  (*copy->Labels)["a"] = "2";
  copy->Child->SetKey("changed");
  copy->When = shape::Time::Unix(1);
  EXPECT_EQ(*(*src.Children)[0]->Key, "k0");
  EXPECT_EQ(*src.Labels->at("a"), "1");
  EXPECT_EQ(*src.Child->Key, "c");
  EXPECT_EQ(src.When->UnixSeconds(), 1700000000);
  EXPECT_FALSE(DeepEqual(*copy, src));

  // ... streams are shared.
  EXPECT_EQ(copy->Body, src.Body);
}

TEST(CopyTest, UnsetSourceMembersLeaveTheDestinationAlone) {
  Sample dst;
  dst.SetTags(std::make_shared<std::vector<std::optional<std::string>>>(1, "keep")).SetName("keep");
  // Holds the list itself, so the comparison after Copy shows that the same object is still in
  // place, not an equal one.
  const auto tags = dst.Tags;
  ASSERT_EQ(Copy(&dst, Sample().SetCount(1)), nullptr);
  EXPECT_EQ(dst.Tags, tags);
  EXPECT_EQ(dst.Name, "keep");
  EXPECT_EQ(dst.Count, 1);
}

TEST(CopyTest, CopiesByMemberNameIntoAnotherRecordType) {
  Sample src = Filled();
  src.SetTags(std::make_shared<std::vector<std::optional<std::string>>>(2, "t"));
  src.SetData({9});
  Other dst;
  dst.SetCount("was").SetExtra("kept");
  ASSERT_EQ(Copy(&dst, src), nullptr);
  EXPECT_EQ(dst.Name, "n");
  EXPECT_EQ(dst.Count, "was");  // an integer does not fit a text member
  EXPECT_EQ(dst.Extra, "kept");
  ASSERT_NE(dst.Child, nullptr);
  // The nested record is duplicated even though the outer records have different types.
  EXPECT_NE(dst.Child, src.Child);
  EXPECT_EQ(dst.Child->Key, "c");
  EXPECT_EQ(*dst.Tags, *src.Tags);
  EXPECT_EQ(dst.Labels->at("a"), "1");
  EXPECT_EQ(dst.Data, src.Data);
  // A reader that only seeks is no ReadCloser: the member stays unset. One
  // that also closes is shared.
  EXPECT_EQ(dst.Body, nullptr);
  auto both = std::make_shared<ReaderSeekerCloser>(std::make_shared<BytesReader>("x"));
  src.SetBody(both);
  ASSERT_EQ(Copy(&dst, src), nullptr);
  // The cast picks the ReadCloser part of the object, which is the address that dst.Body holds.
  EXPECT_EQ(dst.Body.get(), static_cast<ReadCloser*>(both.get()));
}

TEST(CopyTest, RefusesAMissingDestination) {
  const zarq::base::Error err = Copy(nullptr, Sample());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Copy dst cannot be nil");
}

TEST(DeepEqualTest, References) {
  const std::optional<std::string> null_a, null_b, text_a = "t", text_b = "t", other = "u";
  const std::optional<int64_t> null_int;
  using Strings = std::shared_ptr<std::vector<std::optional<std::string>>>;
  const Strings null_list, empty_list = std::make_shared<std::vector<std::optional<std::string>>>();
  // Has neither slot nor type, so it stands for no value at all, as opposed to an unset slot of a
  // known type.
  const shape::ConstValue missing;
  // Unset values are equal only when their types match, and an unset list differs from an empty
  // one.
  struct Case {
    shape::ConstValue a, b;
    bool want;
  } cases[] = {
      {{&null_a, &shape::kStringType}, {&null_b, &shape::kStringType}, true},
      {{&null_a, &shape::kStringType}, missing, false},
      {missing, missing, true},
      {{&null_a, &shape::kStringType}, {&null_int, &shape::kInt64Type}, false},
      {{&text_a, &shape::kStringType}, {&text_b, &shape::kStringType}, true},
      {{&text_a, &shape::kStringType}, {&other, &shape::kStringType}, false},
      {{&null_list, &shape::kStringListType}, {&empty_list, &shape::kStringListType}, false},
      {{&empty_list, &shape::kStringListType}, {&empty_list, &shape::kStringListType}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(DeepEqual(c.a, c.b), c.want);
}

TEST(DeepEqualTest, Records) {
  EXPECT_TRUE(DeepEqual(Filled(), Filled()) == false);  // two bodies: streams compare by identity
  Sample a = Filled(), b = Filled();
  // With the body shared, the other members compare by content and match.
  b.Body = a.Body;
  EXPECT_TRUE(DeepEqual(a, b));
  // One label against none: the map sizes already differ.
  b.SetLabels(std::make_shared<Labels>());
  EXPECT_FALSE(DeepEqual(a, b));
  // Both are empty, but records of different types are never equal.
  EXPECT_FALSE(DeepEqual(Child(), Sample()));
}

}  // namespace
}  // namespace zarq::zarqutil
