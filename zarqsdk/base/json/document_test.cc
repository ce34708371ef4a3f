#include "zarqsdk/base/json/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarq::base::json {
namespace {

// Many keys, one of them repeated.
std::string WideObject() {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + "\"k7\":\"again\"}";
}

TEST(JsonDocumentTest, ReadsAsParseFirstDoes) {
  const std::string wide = WideObject();
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = "[" + deep + "]";
  // Values, the strings that must be decoded, repeated keys, what follows
  // the first value, and syntax errors: the same value or the same error
  // (text and offset) as ParseFirst.
  for (std::string_view text :
       {std::string_view("\xEF\xBB\xBF {\"b\": 1.50, \"a\": [true, null, -0, 1e3], \"b\": \"x\"} "),
        std::string_view(R"({"s":"a\"b\\c\u00e9\ud83d\ude00\ud800","t":"plain","e":"","o":{}})"),
        std::string_view("[\"caf\xe9\", \"\xe2\x82\", [], [[]], {\"a\":{\"b\":[1,{}]}}]"),
        std::string_view(R"({"a":1} trailing {)"), std::string_view("  42  "),
        std::string_view(wide), std::string_view(deep), std::string_view(too_deep),
        std::string_view(""), std::string_view("{\"a\":"), std::string_view("[1,]"),
        std::string_view("{\"a\" 1}"), std::string_view("\"\\x\""), std::string_view("tru"),
        std::string_view("{\"a\":1 \"b\":2}"), std::string_view("\"open")}) {
    auto want = ParseFirst(text);
    auto doc = Document::ReadFirst(text);
    ASSERT_EQ(doc.has_value(), want.has_value()) << text.substr(0, 80);
    if (!want) {
      auto a = As<SyntaxError>(doc.error());
      auto b = As<SyntaxError>(want.error());
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->Error(), b->Error()) << text.substr(0, 80);
      EXPECT_EQ(a->offset(), b->offset()) << text.substr(0, 80);
      continue;
    }
    EXPECT_TRUE(doc->root().ToValue() == *want) << text.substr(0, 80);
  }
}

TEST(JsonDocumentTest, KeepsEveryMemberAndFindsTheLast) {
  // The document holds views into its text.
  const std::string text = R"({"a":1,"b":{"c":[true,"x"]},"a":null,"w":)" + WideObject() + "}";
  auto doc = Document::ReadFirst(text);
  ASSERT_TRUE(doc) << doc.error()->Error();
  const Document::Node root = doc->root();
  std::vector<std::string_view> keys;
  for (auto m = root.members(); m; m = m.next()) keys.push_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"a", "b", "a", "w"}));
  // The last "a" is null: present, unlike a key that is missing.
  EXPECT_TRUE(root.Find("a") && root.Find("a").is_null());
  EXPECT_FALSE(root.Find("missing"));
  const Document::Node c = root.Find("b").Find("c");
  ASSERT_EQ(c.size(), 2u);
  auto item = c.items();
  EXPECT_TRUE(item.value().bool_value());
  item = item.next();
  EXPECT_EQ(item.value().text(), "x");
  EXPECT_FALSE(item.next());
  EXPECT_EQ(root.Find("w").Find("k7").text(), "again");
  EXPECT_EQ(root.Find("w").Find("k39").text(), "39");
}

}  // namespace
}  // namespace zarq::base::json
