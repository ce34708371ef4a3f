/*
 * Fills violation collections by hand, with no input record involved, and compares the exact paths
 * and texts they render. Paths are built from the innermost violation outwards, one name per
 * level, so a wrong join or order shows up in Field(), Message() or Error(). The top collection is
 * also read through the zarqerr interfaces, as a caller holding only a base Error would read it.
 */
#include "zarqsdk/zarq/request/validation.h"

#include <gtest/gtest.h>

namespace zarq::request {
namespace {

TEST(Validation, SingleMissingField) {
  ErrInvalidParams tag("Tag");
  tag.Add(NewErrParamRequired("Key"));
  ASSERT_EQ(tag.Len(), 1u);
  EXPECT_EQ(tag.Errs()[0]->Message(), "missing required field, Tag.Key.");
  EXPECT_EQ(tag.Errs()[0]->Error(), "ParamRequiredError: missing required field, Tag.Key.");
  EXPECT_EQ(tag.Error(),
            "InvalidParameter: 1 validation error(s) found.\n- missing required field, Tag.Key.\n");
}

TEST(Validation, NestedPathsAndKinds) {
  ErrInvalidParams tag("Tag");
  tag.Add(NewErrParamRequired("Key"));
  ErrInvalidParams filter("AnalyticsFilter");
  filter.AddNested("Tag", tag);
  ErrInvalidParams conf("AnalyticsConfiguration");
  conf.AddNested("Filter", filter);
  auto top = std::make_shared<ErrInvalidParams>("PutBucketAnalyticsConfigurationInput");
  top->AddNested("AnalyticsConfiguration", conf);
  top->Add(NewErrParamMinLen("Bucket", 1));
  top->Add(NewErrParamMinValue("Days", 900));
  // The lambda returns a plain base Error, as a nested Validate does, so AddNestedError has to
  // find the collection behind it.
  top->AddNestedError("Rules[0]", [] {
    auto e = std::make_shared<ErrInvalidParams>("Rule");
    e->Add(NewErrParamMaxLen("ID", 255, "xyz"));
    return zarq::base::Error(e);
  }());
  ASSERT_EQ(top->Len(), 4u);
  EXPECT_EQ(top->Errs()[0]->Field(),
            "PutBucketAnalyticsConfigurationInput.AnalyticsConfiguration.Filter.Tag.Key");
  // The nested collection is left as it was.
  EXPECT_EQ(tag.Errs()[0]->Field(), "Tag.Key");
  EXPECT_EQ(top->Message(), "4 validation error(s) found.");
  EXPECT_EQ(top->Errs()[2]->Message(),
            "minimum field value of 900, PutBucketAnalyticsConfigurationInput.Days.");
  EXPECT_EQ(top->Errs()[3]->Message(),
            "maximum size of 255, xyz, PutBucketAnalyticsConfigurationInput.Rules[0].ID.");
  EXPECT_EQ(NewErrParamMinValue("F", 0.5)->Message(), "minimum field value of 0.5, F.");
  EXPECT_EQ(NewErrParamFormat("F", "uri", "v")->Error(),
            "ParamFormatInvalidError: format uri, v, F.");
  std::string text = top->Error();
  // One heading line plus one line per violation, each ending in a newline: 1 + 4 = 5.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  auto orig = std::dynamic_pointer_cast<const zarqerr::BatchedErrors>(top->OrigErr());
  ASSERT_TRUE(orig);
  EXPECT_EQ(orig->Code(), "InvalidParameter");
  EXPECT_EQ(orig->OrigErrs().size(), 4u);
  EXPECT_EQ(zarq::base::As<zarqerr::Error>(zarq::base::Error(top))->Code(), "InvalidParameter");
}

TEST(Validation, NestedContextOrder) {
  auto v = NewErrParamRequired("F");
  EXPECT_EQ(v->Field(), "F");
  // Each call goes in front of the earlier ones: "A" gives A.F, then "B" gives B.A.F.
  v->AddNestedContext("A");
  v->AddNestedContext("B");
  EXPECT_EQ(v->Field(), "B.A.F");
}

}  // namespace
}  // namespace zarq::request
