/*
 * Checks parsing, the Value tree, writing and the binding of records, mostly with short literal
 * texts and the exact result expected. Inner, Outer and Wide are sample records whose kJsonFields
 * tell Marshal and Unmarshal which members to handle. Each test builds its own data, but several
 * reuse one record or tree from step to step, so the order of the steps inside them matters.
 */
#include "zarqsdk/base/json/json.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <map>

#include "zarqsdk/base/json/binding.h"

namespace zarq::base::json {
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
  std::optional<std::vector<int>> maybe_list;
  std::map<std::string, Inner> apps;
  std::shared_ptr<Inner> child;
  static constexpr std::string_view kTypeName = "Outer";
  // The order here is the order of the output, and the first argument is the JSON key, so
  // maybe_list appears as maybeList. Members without kOmitEmpty are written even when false or
  // empty: flag as false, maybe_list as null.
  static constexpr auto kJsonFields = std::make_tuple(
      Field("workspace", &Outer::workspace), Field("flag", &Outer::flag),
      Field("count", &Outer::count, kOmitEmpty), Field("ratio", &Outer::ratio, kOmitEmpty),
      Field("note", &Outer::note, kOmitEmpty), Field("maybeList", &Outer::maybe_list),
      Field("apps", &Outer::apps, kOmitEmpty), Field("child", &Outer::child, kOmitEmpty));
};

// Has no kTypeName, so it also shows that a record can be bound without one.
struct Wide {
  int64_t lo = 0, hi = 0;
  uint64_t top = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("lo", &Wide::lo), Field("hi", &Wide::hi), Field("top", &Wide::top));
};

TEST(JsonParseTest, KeepsOrderNumberTextAndRepeatedKeys) {
  auto v = Parse("\xEF\xBB\xBF {\"b\": 1.50, \"a\": [true, null, -0, 1e3], \"b\": \"x\"} ");
  ASSERT_TRUE(v) << v.error()->Error();
  // The second "b" replaces the value 1.50 but keeps the first one's place, so two members remain,
  // with "b" in front.
  ASSERT_EQ(v->members().size(), 2u);
  EXPECT_EQ(v->members()[0].key, "b");
  EXPECT_EQ(v->members()[0].value.text(), "x");
  EXPECT_EQ(v->members()[1].value.items()[3].text(), "1e3");
  EXPECT_EQ(Write(*v), "{\"b\":\"x\",\"a\":[true,null,-0,1e3]}");
}

// Among the cases are a leading zero in "01", a raw control byte inside a string, and text after a
// complete value in "{} x", which Parse refuses.
TEST(JsonParseTest, SyntaxErrors) {
  for (std::string_view bad : {"",
                               "   ",
                               "{",
                               "{\"a\":}",
                               "[1,]",
                               "01",
                               "{} x",
                               "{\"a\" 1}",
                               "\"a\x01\"",
                               "\"\\x\"",
                               "\"\\u12\"",
                               "-",
                               "1.",
                               "1e+",
                               ".5",
                               "tru",
                               "nul",
                               "[1 2]",
                               "{\"a\":1 \"b\":2}",
                               "{1:2}",
                               "\"open"}) {
    auto v = Parse(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_NE(As<SyntaxError>(v.error()), nullptr) << bad;
  }
  EXPECT_EQ(Parse("").error()->Error(), "unexpected end of JSON input");
}

TEST(JsonParseTest, StringsReadBadUtf8AndLoneSurrogatesAsReplacementCharacters) {
  struct Row {
    std::string_view json, want;
  } rows[] = {
      {"\"caf\xe9\"", "caf\uFFFD"},      // a Latin-1 byte
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},  // a cut sequence: one per byte
      {"\"\xc0\xaf\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong, surrogate
      {"\"\xf4\x90\x80\x80x\"", "\uFFFD\uFFFD\uFFFD\uFFFDx"},          // beyond U+10FFFF
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\u00e9\U0001F600"},            // valid UTF-8 passes
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00x")", "\uFFFDx"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\u00e9\/\b\f\n\r\t\"\\")", "\u00e9/\b\f\n\r\t\"\\"},
  };
  for (const auto& r : rows) {
    auto v = Parse(r.json);
    ASSERT_TRUE(v) << r.json << ": " << v.error()->Error();
    EXPECT_EQ(v->text(), r.want) << r.json;
  }
}

TEST(JsonParseTest, UnclaimedKeysAreNotJudgedAndIntegersAreExact) {
  Wide w;
  // The first four keys are not members of Wide, so their odd values must be passed over without
  // an error. The bytes \xff\xfe sit in an ordinary literal because a raw one would keep the
  // backslashes as text.
  ASSERT_EQ(Unmarshal(R"({"big":1e400,"tiny":-1e-400,"lone":"\udfff","raw":")"
                      "\xff\xfe"
                      R"(","lo":-9223372036854775808,"hi":9223372036854775807,)"
                      R"("top":18446744073709551615})",
                      w),
            nullptr);
  EXPECT_EQ(w.lo, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(w.hi, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(w.top, std::numeric_limits<uint64_t>::max());
  // The number text survives a round trip whatever its magnitude.
  EXPECT_EQ(Write(*Parse("[1e400,-0.0,123456789012345678901234567890]")),
            "[1e400,-0.0,123456789012345678901234567890]");
}

TEST(JsonParseTest, NestingIsBoundedAndDeepTreesAreFreedWithoutRecursion) {
  // A million nested arrays under a key nobody reads: refused, not a crash.
  const size_t million = 1000000;
  std::string deep = "{\"ignored\":" + std::string(million, '[') + std::string(million, ']') + "}";
  auto v = Parse(deep);
  ASSERT_FALSE(v);
  auto se = As<SyntaxError>(v.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Error(), "exceeded max depth");
  // The text before the first bracket is 11 bytes long, so that bracket is at offset 11 and is
  // level 2. Level 10001 is the first one refused: the bracket 9999 further on, at 10010.
  EXPECT_EQ(se->offset(), 11 + kMaxDepth - 1);  // the object is the first level

  // The deepest nesting allowed reads and frees.
  std::string limit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  ASSERT_TRUE(Parse(limit));
  EXPECT_FALSE(Parse("[" + limit + "]"));

  // A tree built in code may be as deep as memory allows; it is freed, and
  // replaced by one of its own parts, without recursion.
  Value root = Value::Array();
  Value* at = &root;
  // An even step adds an object holding an array, two levels; an odd step adds one array. So
  // 300000 steps make 450000 levels below the root. `at` stays valid because no container gets a
  // second child.
  for (size_t i = 0; i < 300000; ++i) {
    at->Append(i % 2 ? Value::Array() : Value::Object());
    at = &at->items().back();
    if (at->is_object()) at = &at->Set("k", Value::Array());
  }
  // The source is a part of the tree being replaced, so move assignment must not free that tree
  // before taking it.
  root = std::move(root.items()[0].members()[0].value);
  EXPECT_TRUE(root.is_array());
  root = Value::String("x");
  EXPECT_EQ(Write(root), "\"x\"");
}

TEST(JsonValueTest, SetIsAmortisedConstantAndStaysRightAfterDirectEdits) {
  Value o = Value::Object();
  for (int i = 0; i < 100; ++i) o.Set("k" + std::to_string(i), Value::Int(i));
  o.Set("k5", Value::String("five"));
  ASSERT_EQ(o.members().size(), 100u);
  EXPECT_EQ(o.members()[5].value.text(), "five");
  // Renaming through members() drops the index, and the next Set must build it afresh to find
  // "renamed" at position 7. "k7" is then a new key, which makes 101 members.
  o.members()[7].key = "renamed";
  o.Set("renamed", Value::Bool(true));
  o.Set("k7", Value::Int(-7));
  ASSERT_EQ(o.members().size(), 101u);
  EXPECT_TRUE(o.members()[7].value.is_bool());
  EXPECT_EQ(o.Find("k7")->text(), "-7");
  EXPECT_EQ(o.Find("k99")->text(), "99");
  EXPECT_EQ(o.Find("k100"), nullptr);

  // 200,000 members: quadratic inserts take minutes of processor time,
  // linear ones well under a second (counted as processor time, which a
  // busy machine does not stretch as it stretches wall time).
  const auto cpu_seconds = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  const double start = cpu_seconds();
  std::map<std::string, int> table;
  for (int i = 0; i < 200000; ++i) table["app-" + std::to_string(i)] = i;
  const std::string text = Marshal(table);
  Value big = Value::Object();
  for (int i = 0; i < 200000; ++i) big.Set("app-" + std::to_string(i), Value::Int(i));
  big.Set("app-1234", Value::Int(0));
  const double took = cpu_seconds() - start;
  EXPECT_EQ(big.members().size(), 200000u);
  EXPECT_EQ(text.substr(0, 21), R"({"app-0":0,"app-1":1,)");
  EXPECT_LT(took, 20.0);
}

// Reading stops at the first value's closing brace, so the broken rest goes unseen. Blank text has
// no first value, and an unfinished one still fails.
TEST(JsonParseTest, ParseFirstIgnoresWhatFollowsTheValue) {
  auto v = ParseFirst("{\"a\":1} trailing {");
  ASSERT_TRUE(v) << v.error()->Error();
  EXPECT_EQ(Write(*v), "{\"a\":1}");
  EXPECT_FALSE(ParseFirst("  "));
  EXPECT_FALSE(ParseFirst("{\"a\":"));
}

// The two late repeats overwrite k3 and k4000 where they stand, so there are still 5000 members
// and k4999 stays last.
TEST(JsonParseTest, LargeObjectsKeepFirstPositionAndLastValue) {
  std::string text = "{";
  for (int i = 0; i < 5000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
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

// The rows lie on both sides of the limits: 1e20 is still plain, 1e21 is the first in exponent
// form. 1e-7 loses the padding zero of 1e-07, while the 10 in -2.5e-10 stays whole.
TEST(JsonWriteTest, FloatNumbers) {
  struct Row {
    double in;
    std::string want;
  } rows[] = {{0, "0"},
              {1.5, "1.5"},
              {1e20, "100000000000000000000"},
              {1e21, "1e+21"},
              {1e-7, "1e-7"},
              {123456789.125, "123456789.125"},
              {-2.5e-10, "-2.5e-10"}};
  for (const auto& r : rows) EXPECT_EQ(FormatNumber(r.in), r.want) << r.in;
  EXPECT_TRUE(Value::Double(std::numeric_limits<double>::infinity()).is_null());
}

TEST(JsonBindingTest, ReadsExactThenCaseInsensitiveAndLeavesAbsentMembers) {
  Outer o;
  o.workspace = "old";
  o.count = 7;
  o.note = "keep";
  // Keys that differ only in case match, the unknown key is skipped, and count and note, absent
  // from the text, keep 7 and "keep".
  ASSERT_EQ(Unmarshal(R"({"WORKSPACE":"upper","Flag":true,"unknown":{"x":1}})", o), nullptr);
  EXPECT_EQ(o.workspace, "upper");
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.count, 7);
  EXPECT_EQ(o.note, "keep");
  ASSERT_EQ(Unmarshal(R"({"WORKSPACE":"upper","workspace":"exact"})", o), nullptr);
  EXPECT_EQ(o.workspace, "exact");
  // null empties an optional but leaves a plain string alone, so workspace keeps "exact" from the
  // call before.
  ASSERT_EQ(Unmarshal(R"({"note":null,"workspace":null,"maybeList":[1,2]})", o), nullptr);
  EXPECT_FALSE(o.note);
  EXPECT_EQ(o.workspace, "exact");
  EXPECT_EQ(o.maybe_list, (std::vector<int>{1, 2}));
}

TEST(JsonBindingTest, TypeErrorsContinueAndSyntaxErrorsChangeNothing) {
  Outer o;
  // Two values are of the wrong type. The error names the first, count, while workspace and the
  // map entry "a" are still filled in.
  Error e = Unmarshal(R"({"count":1.5,"workspace":"w","apps":{"a":{"name":3}}})", o);
  auto te = As<UnmarshalTypeError>(e);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(e->Error(), "json: cannot unmarshal number 1.5 into field Outer.count of type int");
  EXPECT_EQ(o.workspace, "w");
  EXPECT_EQ(o.apps.count("a"), 1u);

  Outer p;
  // The closing brace is missing; the error must be found before any member is written, so
  // workspace stays empty.
  EXPECT_NE(As<SyntaxError>(Unmarshal(R"({"workspace":"w")", p)), nullptr);
  EXPECT_EQ(p.workspace, "");
  EXPECT_NE(As<UnmarshalTypeError>(Unmarshal("[1]", p)), nullptr);
  EXPECT_NE(As<UnmarshalTypeError>(Unmarshal(R"({"count":"1"})", p)), nullptr);
  EXPECT_NE(As<UnmarshalTypeError>(Unmarshal(R"({"count":99999999999})", p)), nullptr);
}

TEST(JsonBindingTest, WritesInDeclarationOrderWithOmitEmpty) {
  Outer o;
  o.workspace = "C:\\ws";
  o.apps["b"] = Inner{"B", {}};
  o.apps["a"] = Inner{"A", {"t"}};
  // count, ratio, note and child are empty and left out. "b" was added first, but the map is
  // written in key order.
  EXPECT_EQ(Marshal(o), R"({"workspace":"C:\\ws","flag":false,"maybeList":null,)"
                        R"("apps":{"a":{"name":"A","tags":["t"]},"b":{"name":"B"}}})");
  // An optional holding an empty list gives [], where an empty optional gave null.
  o.maybe_list.emplace();
  o.child = std::make_shared<Inner>(Inner{"c", {}});
  EXPECT_EQ(Marshal(o).find(R"("maybeList":[])") != std::string::npos, true);
  EXPECT_EQ(Marshal(o).find(R"("child":{"name":"c"})") != std::string::npos, true);
}

}  // namespace
}  // namespace zarq::base::json
