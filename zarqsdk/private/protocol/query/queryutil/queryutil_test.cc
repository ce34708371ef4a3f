/*
 * Checks the form encoding from record to wire text. The tests fill records through their setters,
 * run Parse and compare either the whole Encode() text or single names in the form. Between them
 * they cover nested records, lists, maps, times, blobs, generated tokens, the Nodra naming and a
 * value that cannot be encoded.
 */
#include "zarqsdk/private/protocol/query/queryutil/queryutil.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zarqsdk/base/json/json.h"
#include "zarqsdk/private/protocol/xml/xmlutil/testdata/records.h"
#include "zarqsdk/service/ivrix/records.h"

namespace zarq::protocol::query::queryutil {
namespace {

namespace ivrix = service::ivrix;
using protocol::xml::xmlutil::testdata::EverythingInput;
using protocol::xml::xmlutil::testdata::Grantee;
using protocol::xml::xmlutil::testdata::Item;
using protocol::xml::xmlutil::testdata::VersionedInput;

template <class T>
std::shared_ptr<std::vector<T>> ListOf(std::vector<T> v) {
  return std::make_shared<std::vector<T>>(std::move(v));
}

// A failed Parse is reported but does not stop the test, so the text of a partly filled form may
// still be compared.
std::string Encoded(const shape::Record& r, bool nodra = false) {
  Form form;
  zarq::base::Error err = Parse(form, &r, nodra);
  EXPECT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  return form.Encode();
}

std::shared_ptr<ivrix::Tag> MakeTag(std::string k, std::string v) {
  auto t = std::make_shared<ivrix::Tag>();
  t->SetKey(std::move(k)).SetValue(std::move(v));
  return t;
}

TEST(QueryParse, IvrixRecords) {
  ivrix::AssumeRoleInput in;
  in.SetRoleUrx("urx:zarq:iam::123456789012:role/r")
      .SetRoleSessionName("s")
      .SetDurationSeconds(900);
  // The blank in "v 1" becomes "+", and the empty second value is still sent as
  // "Tags.member.2.Value=" because it is set.
  in.SetTags(ListOf<std::shared_ptr<ivrix::Tag>>({MakeTag("k1", "v 1"), MakeTag("k2", "")}));
  in.SetTransitiveTagKeys(ListOf<std::optional<std::string>>({"k1", "k2"}));
  auto policy = std::make_shared<ivrix::PolicyDescriptorType>();
  policy->SetUrx("urx:zarq:iam::123456789012:policy/p");
  // The null first element sends nothing but keeps position 1, so the policy shows up as member.2.
  in.SetPolicyUrxs(ListOf<std::shared_ptr<ivrix::PolicyDescriptorType>>({nullptr, policy}));
  // The wanted text is in byte order of the names, not in the order of the setters above.
  EXPECT_EQ(
      Encoded(in),
      "DurationSeconds=900"
      "&PolicyUrxs.member.2.urx=urx%3Azarq%3Aiam%3A%3A123456789012%3Apolicy%2Fp"
      "&RoleSessionName=s&RoleUrx=urx%3Azarq%3Aiam%3A%3A123456789012%3Arole%2Fr"
      "&Tags.member.1.Key=k1&Tags.member.1.Value=v+1&Tags.member.2.Key=k2&Tags.member.2.Value="
      "&TransitiveTagKeys.member.1=k1&TransitiveTagKeys.member.2=k2");
  // A present but empty list sends its bare name.
  ivrix::AssumeRoleInput empty;
  empty.SetTags(ListOf<std::shared_ptr<ivrix::Tag>>({}));
  EXPECT_EQ(Encoded(empty), "Tags=");
  EXPECT_EQ(Encoded(ivrix::GetCallerIdentityInput()), "");
}

TEST(QueryParse, EveryKindAndTag) {
  EverythingInput in;
  // Empty text and false are set values, so both must reach the form; being set decides, not being
  // non-zero.
  in.SetBucket("b").SetOwner("o").SetName("n").SetEmpty("").SetCount(-3).SetEnabled(false);
  // The 120 milliseconds are expected as ".12", without the trailing zero; 1500 milliseconds below
  // become "1.5" in Unix form.
  in.SetRatio(std::nan("")).SetWhen(shape::Time::UnixMilli(1709651045120));
  in.SetWhenRfc(shape::Time::UnixMilli(1709651045000)).SetWhenUnix(shape::Time::UnixMilli(1500));
  // An empty but set byte list is sent as "Data=", while Skipped has no entry among the wanted
  // names although it is set here.
  in.SetData({}).SetRenamed("r").SetToken("tok").SetSkipped("never");
  auto nested = std::make_shared<Item>();
  nested->SetKey("nk");
  in.SetNested(nested);
  // The unset middle element leaves a gap: the wanted names hold Numbers.Number.1 and
  // Numbers.Number.3, with no 2.
  in.SetNumbers(ListOf<std::optional<int64_t>>({5, std::nullopt, 7}));
  in.SetFlat(ListOf<std::optional<std::string>>({"f"}));
  auto item = std::make_shared<Item>();
  item->SetSize(1);
  in.SetItems(ListOf<std::shared_ptr<Item>>({item}));
  auto labels = std::make_shared<std::map<std::string, std::optional<std::string>>>();
  (*labels)["z"] = "last";
  (*labels)["a"] = "first";
  in.SetLabels(labels);
  auto by_key = std::make_shared<std::map<std::string, std::shared_ptr<Item>>>();
  (*by_key)["k"] = item;
  in.SetByKey(by_key);
  auto grantee = std::make_shared<Grantee>();
  grantee->SetType("T");
  in.SetGrantee(grantee).SetZone("zi").SetAlias("al");
  Form form;
  ASSERT_EQ(Parse(form, &in, false), nullptr);
  // The expectation goes through a Form as well, so the order of the pairs below does not matter:
  // Encode() sorts both sides. A name too many or too few still makes the texts differ.
  Form want;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"Bucket", "b"},
           {"x-qvo-owner", "o"},
           {"Name", "n"},
           {"Empty", ""},
           {"Count", "-3"},
           {"Ratio", "NaN"},
           {"Enabled", "false"},
           {"When", "2024-03-05T15:04:05.12Z"},
           {"WhenRfc", "Tue, 05 Mar 2024 15:04:05 GMT"},
           {"WhenUnix", "1.5"},
           {"Data", ""},
           {"OtherName", "r"},
           {"Nested.Key", "nk"},
           {"Numbers.Number.1", "5"},
           {"Numbers.Number.3", "7"},
           {"Item.1.Size", "1"},
           {"Flat.1", "f"},
           {"Labels.entry.1.key", "a"},
           {"Labels.entry.1.value", "first"},
           {"Labels.entry.2.key", "z"},
           {"Labels.entry.2.value", "last"},
           {"Pair.1.K", "k"},
           {"Pair.1.V.Size", "1"},
           {"Grantee.xsi:type", "T"},
           {"zone", "zi"},
           {"alias", "al"},
           {"Token", "tok"},
       }) {
    want.Set(k, v);
  }
  EXPECT_EQ(form.Encode(), want.Encode());

  // The Nodra variant: queryName first, capitalised names, no ".member"
  // or ".entry".
  Form nodra;
  ASSERT_EQ(Parse(nodra, &in, true), nullptr);
  EXPECT_EQ(nodra.Get("AliasQ"), "al");
  EXPECT_EQ(nodra.Get("Zone"), "zi");
  // The element name "Number" seen in the first form is gone too, since Nodra adds no list level
  // at all.
  EXPECT_EQ(nodra.Get("Numbers.1"), "5");
  EXPECT_EQ(nodra.Get("Labels.2.value"), "last");
  // Just the first letter is raised; the rest of the name keeps its case.
  EXPECT_EQ(nodra.Get("X-qvo-owner"), "o");
  EXPECT_FALSE(nodra.Has("alias"));
}

TEST(QueryParse, TokensBlobsAndUnsupportedValues) {
  EverythingInput in;
  Form form;
  ASSERT_EQ(Parse(form, &in, false), nullptr);
  EXPECT_EQ(form.Get("Token").size(), 36u);  // a fresh token; the record stays unset
  EXPECT_FALSE(in.Token.has_value());
  EXPECT_FALSE(form.Has("Data"));  // an absent byte list sets nothing
  // The bytes FF 00 41 are "/wBB" in Base64, and the "/" is then escaped as "%2F" by the form
  // encoding.
  in.SetData({0xFF, 0x00, 0x41}).SetRatio(-HUGE_VAL);
  EXPECT_NE(Encoded(in).find("Data=%2FwBB"), std::string::npos);
  EXPECT_NE(Encoded(in).find("Ratio=-Infinity"), std::string::npos);

  VersionedInput doc;
  // Even an empty JSON object is refused here, as Scalar has no text for that kind.
  doc.SetDoc(std::make_shared<zarq::base::json::Value>(zarq::base::json::Value::Object()));
  Form bad;
  zarq::base::Error err = Parse(bad, &doc, false);
  ASSERT_NE(err, nullptr);
  // The start and the end are checked separately, which leaves the printed value between them
  // open.
  EXPECT_TRUE(err->Error().starts_with("unsupported value for param Doc: ")) << err->Error();
  EXPECT_TRUE(err->Error().ends_with(" (zarq.JSONValue)")) << err->Error();
}

}  // namespace
}  // namespace zarq::protocol::query::queryutil
