/*
 * Checks the Ivrix records without sending anything: their descriptors against the JSON model,
 * their parameter checks, and their printed form. Inputs are built through chained setters,
 * validated, and the resulting error is compared either as a typed list of violations or as its
 * whole text. Comparing whole texts pins the order, count and wording of violations together. The
 * printing tests also hold the rule that secret members show a marker in place of their value.
 */
#include "zarqsdk/service/ivrix/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarqsdk/codegen/model_check.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::service::ivrix {
namespace {

std::string ValidationText(const request::Validator& v) {
  const zarq::base::Error err = v.Validate();
  return err ? err->Error() : "<none>";
}

// 33 bytes long, above the role's minimum of 20, so cases using it get no violation from the role
// and report only what they set out to test.
const std::string kRole = "urx:zarq:iam::123456789012:role/r";

// The records of this package are generated from the model alone; nothing
// here or in the generator names one of them.
TEST(IvrixRecordsTest, MatchTheModel) {
  // The model path is joined at compile time from the source directory macro and the literal.
  // IsEmpty is used instead of a bare boolean check because a failure then prints the differences
  // found.
  EXPECT_THAT(
      codegen::CheckAgainstModel(BX_SOURCE_DIR "/zarqsdk/models/ivrix.json", RecordDescriptors()),
      testing::IsEmpty());
}

TEST(IvrixRecordsTest, MinimumValueOfTheDuration) {
  // The session name is set twice on purpose of the check: the later setter must win. Were "s"
  // kept, its single byte would miss the minimum of 2, giving a second violation at 899 and a
  // failure at 900.
  auto input = [](int64_t seconds) {
    return AssumeRoleInput()
        .SetRoleUrx(kRole)
        .SetRoleSessionName("s")
        .SetRoleSessionName("ss")
        .SetDurationSeconds(seconds);
  };
  // 899 is one below the limit, so the duration is the one member at fault.
  const zarq::base::Error err = input(899).Validate();
  // Gets the typed error back out of the general one, which gives access to the single violations;
  // null means that the error is of another kind.
  auto invalid = zarq::base::As<request::ErrInvalidParams>(err);
  // An ASSERT, not an EXPECT: the lines below dereference the pointer. The length check after it
  // guards the index 0 in the same way.
  ASSERT_NE(invalid, nullptr);
  ASSERT_EQ(invalid->Len(), 1u);
  EXPECT_EQ(invalid->Errs()[0]->Code(), "ParamMinValueError");
  EXPECT_EQ(invalid->Errs()[0]->Field(), "AssumeRoleInput.DurationSeconds");
  // A single violation's message has neither the heading with the count nor the "- " in front;
  // those appear only in the text of the whole error.
  EXPECT_EQ(invalid->Errs()[0]->Message(),
            "minimum field value of 900, AssumeRoleInput.DurationSeconds.");
  // The minimum is inclusive: 899 fails and 900 passes.
  EXPECT_EQ(input(900).Validate(), nullptr);
  // A negative duration must fail too; it would slip through if the comparison were made on
  // unsigned values.
  EXPECT_NE(input(-1).Validate(), nullptr);
}

TEST(IvrixRecordsTest, ValidationFollowsTheRules) {
  using Tags = std::vector<std::shared_ptr<Tag>>;
  // Each expected text is this code, a line with the count, then one "- ..." line per violation,
  // each ending in a newline.
  const std::string kHead = "InvalidParameter: ";
  struct Case {
    std::string name;
    // Held through the base interface so that records of different types fit in one table and are
    // validated by the same virtual call.
    std::shared_ptr<request::Validator> input;
    // In the nested tag case the missing role comes first, although the tags are set. Tag 0
    // passes, since an empty Value counts as present; entry 1 is null and skipped but keeps its
    // index; tag 2 gives an empty Key and a missing Value, both reported under Tags[2]. That makes
    // three violations.
    std::string want;
  } cases[] = {
      {"nothing set", std::make_shared<AssumeRoleInput>(),
       kHead + "2 validation error(s) found.\n- missing required field, AssumeRoleInput.RoleUrx.\n"
               "- missing required field, AssumeRoleInput.RoleSessionName.\n"},
      {"an empty role gives only its minimum",
       std::make_shared<AssumeRoleInput>(AssumeRoleInput().SetRoleUrx("").SetRoleSessionName("ss")),
       kHead +
           "1 validation error(s) found.\n- minimum field size of 20, AssumeRoleInput.RoleUrx.\n"},
      {"an empty policy",
       std::make_shared<AssumeRoleInput>(
           AssumeRoleInput().SetRoleUrx(kRole).SetRoleSessionName("ss").SetPolicy("")),
       kHead +
           "1 validation error(s) found.\n- minimum field size of 1, AssumeRoleInput.Policy.\n"},
      {"nested tags after the plain members; an unset element is skipped",
       std::make_shared<AssumeRoleInput>(AssumeRoleInput().SetRoleSessionName("ss").SetTags(
           std::make_shared<Tags>(Tags{std::make_shared<Tag>(Tag().SetKey("k").SetValue("")),
                                       nullptr, std::make_shared<Tag>(Tag().SetKey(""))}))),
       kHead + "3 validation error(s) found.\n- missing required field, AssumeRoleInput.RoleUrx.\n"
               "- minimum field size of 1, AssumeRoleInput.Tags[2].Key.\n"
               "- missing required field, AssumeRoleInput.Tags[2].Value.\n"},
      {"a short policy resource name",
       std::make_shared<AssumeRoleWithWebIdentityInput>(
           AssumeRoleWithWebIdentityInput()
               .SetRoleUrx(kRole)
               .SetRoleSessionName("ss")
               .SetWebIdentityToken("tokn")
               .SetPolicyUrxs(std::make_shared<std::vector<std::shared_ptr<PolicyDescriptorType>>>(
                   std::vector<std::shared_ptr<PolicyDescriptorType>>{
                       std::make_shared<PolicyDescriptorType>(
                           PolicyDescriptorType().SetUrx(std::string(19, 'u')))}))),
       kHead + "1 validation error(s) found.\n- minimum field size of 20, "
               "AssumeRoleWithWebIdentityInput.PolicyUrxs[0].Urx.\n"},
      {"a tag on its own", std::make_shared<Tag>(),
       kHead + "2 validation error(s) found.\n- missing required field, Tag.Key.\n- missing "
               "required field, Tag.Value.\n"},
      {"lengths count bytes: one two-byte character meets a minimum of 2",
       std::make_shared<AssumeRoleInput>(
           AssumeRoleInput().SetRoleUrx(kRole).SetRoleSessionName("\xc3\xa9")),
       "<none>"},
      {"texts of a text list have no rule",
       std::make_shared<AssumeRoleInput>(
           AssumeRoleInput().SetRoleUrx(kRole).SetRoleSessionName("ss").SetTransitiveTagKeys(
               std::make_shared<std::vector<std::optional<std::string>>>(2, ""))),
       "<none>"},
      {"an empty list of tags is set and passes",
       std::make_shared<GetFederationTokenInput>(
           GetFederationTokenInput().SetName("nm").SetTags(std::make_shared<Tags>())),
       "<none>"},
      {"only minimums",
       std::make_shared<GetSessionTokenInput>(GetSessionTokenInput().SetTokenCode("12345")),
       kHead + "1 validation error(s) found.\n- minimum field size of 6, "
               "GetSessionTokenInput.TokenCode.\n"},
  };
  // EXPECT lets the remaining cases run after a failure, and the streamed name tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(ValidationText(*c.input), c.want) << c.name;
}

TEST(IvrixRecordsTest, GetCallerIdentityInputHasNoValidate) {
  const GetCallerIdentityInput in;
  // Goes through the common Record base, as generic code would, and asks at run time whether the
  // object is also a Validator. Null is the expected answer.
  EXPECT_EQ(dynamic_cast<const request::Validator*>(&static_cast<const shape::Record&>(in)),
            nullptr);
  // A record with nothing to print still gives both braces with an empty line between them.
  EXPECT_EQ(in.String(), "{\n\n}");
}

TEST(IvrixRecordsTest, SecretsPrintAsSensitive) {
  // The marker stands without quotes, unlike a text value, and members left unset do not appear at
  // all.
  EXPECT_EQ(AssumeRoleWithWebIdentityInput().SetWebIdentityToken("secret-token").String(),
            "{\n  WebIdentityToken: <sensitive>\n}");
  Credentials c;
  c.SetAccessKeyId("AKID")
      .SetExpiration(shape::Time::Unix(1700000000))
      .SetSecretAccessKey("s")
      .SetSessionToken("t");
  // Only the secret key and the session token are hidden; the access key id prints in clear. The
  // time prints as a UTC date: 1700000000 seconds is 2023-11-14 22:13:20.
  EXPECT_EQ(c.String(),
            "{\n  AccessKeyId: \"AKID\",\n  Expiration: 2023-11-14 22:13:20 +0000 UTC,\n"
            "  SecretAccessKey: <sensitive>,\n  SessionToken: <sensitive>\n}");
}

}  // namespace
}  // namespace zarq::service::ivrix
