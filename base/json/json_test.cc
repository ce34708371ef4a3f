/*
 * Checks the JSON tree and the struct binding through their public functions. The parse and write
 * tests compare the tree or its exact output text; the binding tests run Unmarshal and Marshal
 * over two nested sample structs, Inner and Outer, whose field tables mix members that are omitted
 * when empty with members that are written regardless.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include "base/json/binding.h"

namespace base::json {
namespace {

struct Inner {
  std::string name;
  std::vector<std::string> tags;
  static constexpr std::string_view kTypeName = "Inner";
  static constexpr auto kJsonFields =
      std::make_tuple(Field("name", &Inner::name), Field("tags", &Inner::tags, kOmitEmpty));
};

struct Outer {
  std::string workspace;
  bool flag = false;
  int count = 0;
  double ratio = 0;
  std::optional<std::string> note;
  // Has no kOmitEmpty in the table below, so the tests can tell an unset list, written as null,
  // from an empty one, written as [].
  std::optional<std::vector<int>> maybe_list;
  std::map<std::string, Inner> apps;
  std::shared_ptr<Inner> child;
  static constexpr std::string_view kTypeName = "Outer";
  static constexpr auto kJsonFields = std::make_tuple(
      Field("workspace", &Outer::workspace), Field("flag", &Outer::flag),
      Field("count", &Outer::count, kOmitEmpty), Field("ratio", &Outer::ratio, kOmitEmpty),
      Field("note", &Outer::note, kOmitEmpty), Field("maybeList", &Outer::maybe_list),
      Field("apps", &Outer::apps, kOmitEmpty), Field("child", &Outer::child, kOmitEmpty));
};

TEST(JsonParseTest, KeepsOrderNumberTextAndRepeatedKeys) {
  // Covers a byte order mark, a repeated key, and the difference between fractions or exponents,
  // which keep their text, and the integer -0, which is written back as 0.
  auto v = Parse("\xEF\xBB\xBF {\"b\": 1.50, \"a\": [true, null, -0, 1e3], \"b\": \"x\"} ");
  ASSERT_TRUE(v) << v.error()->Error();
  ASSERT_EQ(v->members().size(), 2u);
  EXPECT_EQ(v->members()[0].key, "b");
  EXPECT_EQ(v->members()[0].value.text(), "x");
  EXPECT_EQ(v->members()[1].value.items()[3].text(), "1e3");
  EXPECT_EQ(Write(*v), "{\"b\":\"x\",\"a\":[true,null,0,1e3]}");
}

TEST(JsonParseTest, SyntaxErrors) {
  // Among these are an array with a trailing comma, a number with a leading zero, text after a
  // complete value and a string with a byte that is not UTF-8.
  for (std::string_view bad : {"", "   ", "{", "{\"a\":}", "[1,]", "01", "{} x", "{\"a\" 1}",
                               "\"\xff\""}) {
    auto v = Parse(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_NE(As<SyntaxError>(v.error()), nullptr) << bad;
  }
  EXPECT_EQ(Parse("").error()->Error(), "unexpected end of JSON input");
}

TEST(JsonParseTest, ParseFirstIgnoresWhatFollowsTheValue) {
  auto v = ParseFirst("{\"a\":1} trailing {");
  ASSERT_TRUE(v) << v.error()->Error();
  EXPECT_EQ(Write(*v), "{\"a\":1}");
  EXPECT_FALSE(ParseFirst("  "));
  EXPECT_FALSE(ParseFirst("{\"a\":"));
}

// 5000 members take the Builder far past the 16 from which it indexes keys. k3 was stored before
// the index existed and k4000 after, so the two repeats check both the filling of the index and
// its later upkeep.
TEST(JsonParseTest, LargeObjectsKeepFirstPositionAndLastValue) {
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\",\"k4000\":true}";
  auto v = Parse(text);
  ASSERT_TRUE(v) << v.error()->Error();
  ASSERT_EQ(v->members().size(), 5000u);
  EXPECT_EQ(v->members()[3].key, "k3");
  EXPECT_EQ(v->members()[3].value.text(), "again");
  EXPECT_TRUE(v->members()[4000].value.is_bool());
  EXPECT_EQ(v->members()[4999].value.text(), "4999");
}

TEST(JsonWriteTest, EscapesAndIndents) {
  Value v = Value::Object();
  v.Set("k", Value::String("<a & b>\n\"\\\x01\u2028"));
  // The 'y' is no hex digit, so the escape ends at ff and gives one invalid byte.
  v.Set("bad", Value::String("x\xffy"));
  v.Set("empty", Value::Array());
  v.Set("obj", Value::Object());
  Value list = Value::Array();
  list.Append(Value::Int(1));
  list.Append(Value::Double(0.5));
  v.Set("list", std::move(list));
  EXPECT_EQ(Write(v, {.indent = "  "}),
            "{\n"
            "  \"k\": \"\\u003ca \\u0026 b\\u003e\\n\\\"\\\\\\u0001\\u2028\",\n"
            "  \"bad\": \"x\\ufffdy\",\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    0.5\n"
            "  ]\n"
            "}");
  EXPECT_EQ(Write(Value::String("<>"), {.escape_html = false}), "\"<>\"");
}

TEST(JsonWriteTest, FloatNumbers) {
  struct Row {
    double in;
    // 1e20 and 1e21 lie on either side of the upper switch to exponent form; 1e-7 and -2.5e-10
    // check that a padding zero is dropped and a real exponent digit is not.
    std::string want;
  } rows[] = {{0, "0"}, {1.5, "1.5"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
              {1e-7, "1e-7"}, {123456789.125, "123456789.125"}, {-2.5e-10, "-2.5e-10"}};
  for (const auto& r : rows) EXPECT_EQ(FormatNumber(r.in), r.want) << r.in;
  EXPECT_TRUE(Value::Double(std::numeric_limits<double>::infinity()).is_null());
}

TEST(JsonBindingTest, ReadsExactThenCaseInsensitiveAndLeavesAbsentMembers) {
  Outer o;
  o.workspace = "old";
  o.count = 7;
  o.note = "keep";
  ASSERT_EQ(Unmarshal(R"({"WORKSPACE":"upper","Flag":true,"unknown":{"x":1}})", o), nullptr);
  EXPECT_EQ(o.workspace, "upper");
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.count, 7);
  EXPECT_EQ(o.note, "keep");
  // The exact name wins over one that differs in case, although both are present.
  ASSERT_EQ(Unmarshal(R"({"WORKSPACE":"upper","workspace":"exact"})", o), nullptr);
  EXPECT_EQ(o.workspace, "exact");
  // A null empties an optional member but leaves a plain string as it was.
  ASSERT_EQ(Unmarshal(R"({"note":null,"workspace":null,"maybeList":[1,2]})", o), nullptr);
  EXPECT_FALSE(o.note);
  EXPECT_EQ(o.workspace, "exact");
  EXPECT_EQ(o.maybe_list, (std::vector<int>{1, 2}));
}

TEST(JsonBindingTest, TypeErrorsContinueAndSyntaxErrorsChangeNothing) {
  Outer o;
  // Both count and the nested name have the wrong type. The error returned is the one for count,
  // and the members after it are still read, so workspace is set and the entry "a" exists.
  Error e = Unmarshal(R"({"count":1.5,"workspace":"w","apps":{"a":{"name":3}}})", o);
  auto te = As<UnmarshalTypeError>(e);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(e->Error(), "json: cannot unmarshal number 1.5 into field Outer.count of type int");
  EXPECT_EQ(o.workspace, "w");
  EXPECT_EQ(o.apps.count("a"), 1u);

  Outer p;
  // The closing brace is missing, and workspace stays empty although its text came before the
  // fault.
  EXPECT_NE(As<SyntaxError>(Unmarshal(R"({"workspace":"w")", p)), nullptr);
  EXPECT_EQ(p.workspace, "");
  EXPECT_NE(As<UnmarshalTypeError>(Unmarshal("[1]", p)), nullptr);
  EXPECT_NE(As<UnmarshalTypeError>(Unmarshal(R"({"count":"1"})", p)), nullptr);
  // The number is an integer but does not fit a 32-bit int.
  EXPECT_NE(As<UnmarshalTypeError>(Unmarshal(R"({"count":99999999999})", p)), nullptr);
}

TEST(JsonBindingTest, WritesInDeclarationOrderWithOmitEmpty) {
  Outer o;
  o.workspace = "C:\\ws";
  // Inserted before "a" but written after it, since std::map iterates in key order.
  o.apps["b"] = Inner{"B", {}};
  o.apps["a"] = Inner{"A", {"t"}};
  EXPECT_EQ(Marshal(o), R"({"workspace":"C:\\ws","flag":false,"maybeList":null,)"
                        R"("apps":{"a":{"name":"A","tags":["t"]},"b":{"name":"B"}}})");
  o.maybe_list.emplace();
  o.child = std::make_shared<Inner>(Inner{"c", {}});
  EXPECT_EQ(Marshal(o).find(R"("maybeList":[])") != std::string::npos, true);
  EXPECT_EQ(Marshal(o).find(R"("child":{"name":"c"})") != std::string::npos, true);
}

}  // namespace
}  // namespace base::json
