/*
 * Tests the helpers that turn values into wire text and back, and the validation of nested
 * records. Expected texts are spelled out in full, so key order, escapes and the order of
 * violations are all pinned. Where a decoder exists, the encoder's output is fed through it and
 * compared with the start value.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/private/protocol/idempotency.h"
#include "zarqsdk/private/protocol/jsonvalue.h"
#include "zarqsdk/private/protocol/quote.h"
#include "zarqsdk/private/protocol/validate.h"
#include "zarqsdk/zarq/zarqutil/testdata/records.h"

namespace zarq::protocol {
namespace {

using zarqutil::testdata::Child;
using zarqutil::testdata::Grandchild;
using zarqutil::testdata::Sample;

TEST(IdempotencyTest, TokensAreVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = GetIdempotencyToken();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 36u);
    std::string hex;
    for (size_t k = 0; k < token->size(); ++k) {
      const char c = (*token)[k];
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *token;
        hex += c;
      }
    }
    // With the dashes taken out, digit 12 is the high half of byte 6 and holds the version. Digit
    // 16 is the high half of byte 8, whose top bits 10 allow just 8, 9, A or B.
    EXPECT_EQ(hex[12], '4');
    EXPECT_NE(std::string("89AB").find(hex[16]), std::string::npos);
    seen.insert(*token);
  }
  // The set drops duplicates, so 50 entries mean that no token came twice.
  EXPECT_EQ(seen.size(), 50u);
  std::array<uint8_t, 16> ones;
  // With every bit set, the forced bits stand out: byte 6 goes from FF to 4F and byte 8 from FF to
  // BF, while the rest stays FF.
  ones.fill(0xFF);
  EXPECT_EQ(UUIDVersion4(ones), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
}

TEST(IdempotencyTest, OnlyUnsetOrEmptyTaggedTexts) {
  Sample s;
  const shape::Member& token = *s.Descriptor().Find("NextToken");
  const shape::Member& name = *s.Descriptor().Find("Name");
  EXPECT_TRUE(CanSetIdempotencyToken(shape::MemberValue(s, token), token.tags));
  s.SetNextToken("");
  EXPECT_TRUE(CanSetIdempotencyToken(shape::MemberValue(s, token), token.tags));
  s.SetNextToken("mine");
  EXPECT_FALSE(CanSetIdempotencyToken(shape::MemberValue(s, token), token.tags));
  // Name is unset as well, so it is the missing tag that turns it down.
  EXPECT_FALSE(CanSetIdempotencyToken(shape::MemberValue(s, name), name.tags));
}

TEST(JSONValueTest, ThreeModes) {
  auto doc = zarq::base::json::Parse(R"({"b":[1,{"z":true,"y":null}],"a":"<x>&"})");
  ASSERT_TRUE(doc);
  const std::string plain = R"({"a":"\u003cx\u003e\u0026","b":[1,{"y":null,"z":true}]})";
  EXPECT_EQ(EncodeJSONValue(*doc, EscapeMode::kEscapeNone), plain);
  EXPECT_EQ(EncodeJSONValue(*doc, EscapeMode::kEscapeBase64),
            zarq::base::encoding::Base64Encode(plain));
  EXPECT_EQ(EncodeJSONValue(*doc, EscapeMode::kEscapeQuoted),
            R"("{\"a\":\"\\u003cx\\u003e\\u0026\",\"b\":[1,{\"y\":null,\"z\":true}]}")");
  for (EscapeMode mode :
       {EscapeMode::kEscapeNone, EscapeMode::kEscapeBase64, EscapeMode::kEscapeQuoted}) {
    auto back = DecodeJSONValue(*EncodeJSONValue(*doc, mode), mode);
    ASSERT_TRUE(back);
    // Documents are compared through their plain text, which is the same for equal documents
    // because the keys are sorted.
    EXPECT_EQ(*EncodeJSONValue(*back, EscapeMode::kEscapeNone), plain);
  }
  EXPECT_FALSE(DecodeJSONValue("e30", EscapeMode::kEscapeBase64));   // not padded
  EXPECT_FALSE(DecodeJSONValue("{}", EscapeMode::kEscapeQuoted));    // not quoted
  EXPECT_FALSE(DecodeJSONValue("{\"a\"", EscapeMode::kEscapeNone));  // not JSON
}

TEST(QuoteTest, RoundTrip) {
  for (std::string text :
       {std::string("plain"), std::string("q\"b\\s"), std::string("\a\b\f\n\r\t\v"),
        std::string("\x01\x7f"), std::string("caf\xc3\xa9 \xe2\x82\xac"), std::string("bad\xff"),
        std::string("\xc2\xad")}) {
    const std::string q = Quote(text);
    auto back = Unquote(q);
    ASSERT_TRUE(back) << q;
    EXPECT_EQ(*back, text) << q;
  }
  EXPECT_EQ(Quote("a\x01\x7f\xff\n\xc2\xad"), "\"a\\x01\\x7f\\xff\\n\\u00ad\"");
  EXPECT_FALSE(Unquote("\"unterminated"));
  EXPECT_FALSE(Unquote("\"bad \\q escape\""));
  EXPECT_FALSE(Unquote("\"short \\x4\""));
}

TEST(ValidateRecordTest, NestedPaths) {
  using Children = std::vector<std::shared_ptr<Child>>;
  // Key is empty in the single child but unset in the others, which gives two different messages.
  // The null entries, Children[0] and ByName[y], are passed over, yet the index in "Children[1]"
  // still counts the null before it.
  Sample s;
  s.SetChild(
       std::make_shared<Child>(Child().SetKey("").SetGrandchild(std::make_shared<Grandchild>())))
      .SetChildren(std::make_shared<Children>(Children{nullptr, std::make_shared<Child>()}))
      .SetByName(std::make_shared<std::map<std::string, std::shared_ptr<Child>>>(
          std::map<std::string, std::shared_ptr<Child>>{{"x", std::make_shared<Child>()},
                                                        {"y", nullptr}}));
  const zarq::base::Error err = s.Validate();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "InvalidParameter: 4 validation error(s) found.\n"
            "- minimum field size of 1, Sample.Child.Key.\n"
            "- missing required field, Sample.Child.Grandchild.Leaf.\n"
            "- missing required field, Sample.Children[1].Key.\n"
            "- missing required field, Sample.ByName[x].Key.\n");
  EXPECT_EQ(ValidateRecord(Sample()), nullptr);
}

}  // namespace
}  // namespace zarq::protocol
