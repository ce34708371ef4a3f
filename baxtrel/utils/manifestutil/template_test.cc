/*
 * Runs FillTemplate end to end on tables of small templates and compares the filled text, or a
 * part of the error text, with what is expected. Successful cases must match exactly, while
 * failing ones are searched for a fragment, so wording around it may change. Data, sub-templates
 * and function tables are built inside each test, so the tests don't depend on each other's order.
 */
#include "baxtrel/utils/manifestutil/template.h"

#include <gtest/gtest.h>

namespace baxtrel::manifestutil {
namespace {

// The type name matters as well as the field: the error expected for {{.Nope}} ends with it.
Value Params() { return Value::Record("manifestTemplatePrams", {{"VER", Value::String("1.34")}}); }

// A successful case; name only labels a failed assertion, and want is the whole output.
struct FillCase {
  const char* name;
  std::string text;
  std::string want;
};

TEST(FillTemplateTest, FillsTheSubset) {
  // "two" holds a line break so that indent has a second line to pad, and "ver" reads a field so
  // that its output shows whether the caller's data reached it.
  const std::map<std::string, std::string> subs = {{"two", "a\nb"}, {"ver", "v{{.VER}}"}};
  FuncMap upper = {
      {"upper", [](std::span<const Value> a) -> std::expected<Value, zarq::base::Error> {
         // The piped value arrives as the last argument, so back() serves both {{.VER | upper}}
         // and {{upper "x"}}. It needs at least one argument, since back() on an empty span is
         // undefined.
         std::string s = a.back().string_value();
         // The cast to unsigned char is needed because std::toupper is undefined for negative char
         // values other than EOF.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return Value::String(s);
       }}};
  // In {{-3}} the dash belongs to the number, whereas {{- .VER -}} trims: the blanks after "a" and
  // the blank, line break and blank before "b" all go, giving "a1.34b".
  const FillCase cases[] = {
      {"plain text", "{\"1.2\": {}}", "{\"1.2\": {}}"},
      {"field in a manifest",
       R"({"1.2": {"PackageVer": "{{.VER}}", "UnhealthyVers": ["{{ .VER }}"]}})",
       R"({"1.2": {"PackageVer": "1.34", "UnhealthyVers": ["1.34"]}})"},
      {"dot itself", "{{.}}", "{1.34}"},
      {"literals", "{{\"q\\\"\"}}{{`r`}}{{7}}{{-3}}{{true}}", "q\"r7-3true"},
      {"include and indent", "x:\n{{include \"two\" . | indent 2}}", "x:\n  a\n  b"},
      {"nested call", "{{indent 1 (include \"ver\" .)}}", " v1.34"},
      {"template call", "[{{template \"ver\" .}}][{{template \"two\"}}]", "[v1.34][a\nb]"},
      {"caller function", "{{.VER | upper}}{{upper \"x\"}}", "1.34X"},
      {"trim markers and comments", "a  {{- .VER -}}  \n b{{/* note */}}c{{- /* x */ -}} d",
       "a1.34bcd"},
      {"braces that open no action", "{ } }} {x}", "{ } }} {x}"},
  };
  for (const FillCase& c : cases) {
    auto out = FillTemplate(c.text, Params(), subs, {upper});
    // ASSERT leaves the whole test at the first failing case, which also keeps *out below from
    // being read without a value.
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error()->Error();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(FillTemplateTest, LaterFunctionTablesWinAndTheBuiltinsComeLast) {
  // Builds a function that ignores its arguments and returns a fixed text, so the output tells
  // which table supplied it. The text is captured by copy because the parameter is gone by the
  // time the function runs.
  auto fn = [](const std::string& text) {
    return [text](std::span<const Value>) -> std::expected<Value, zarq::base::Error> {
      return Value::String(text);
    };
  };
  FuncMap first = {{"f", fn("first")}, {"indent", fn("mine")}};
  FuncMap second = {{"f", fn("second")}};
  auto out = FillTemplate("{{f}} {{indent 2 \"x\"}}", Value(), std::nullopt, {first, second});
  ASSERT_TRUE(out.has_value()) << out.error()->Error();
  // Three blanks precede "x": one from the template text and two from the built-in indent. "mine"
  // would appear if the first table's indent had won.
  EXPECT_EQ(*out, "second   x");
}

TEST(FillTemplateTest, RefusesWhatIsOutsideTheSubsetAndReportsFailures) {
  struct ErrCase {
    std::string text;
    std::string want;  // part of the error text
  };
  // The number after the template name is the line of the action, hence 2 for the case with a
  // leading line break. The 500 parentheses go well past the limit of 100.
  const ErrCase cases[] = {
      {"", "empty template string provided"},
      {"{{block \"x\" .}}{{end}}", "template: template:1: unsupported action \"block\""},
      {"a\n{{define \"x\"}}{{end}}", "template: template:2: unsupported action \"define\""},
      {"{{range .}}{{continue}}{{end}}", "unsupported action \"continue\""},
      {"{{$x := 1}}{{$y}}", "undefined variable \"$y\""},
      {"{{printf \"%s\" .VER}}", "function \"printf\" not defined"},
      {"{{.VER", "unclosed action"},
      {"{{1.5}}", "unsupported number \"1.5\""},
      {"{{/* x }}", "unclosed comment"},
      {"{{(include \"a\" .}}", "unclosed left paren"},
      {"{{.Nope}}",
       "template: template:1: executing \"template\" at <.Nope>: can't evaluate field Nope in type "
       "manifestTemplatePrams"},
      {"{{.VER.X}}", "can't evaluate field X in type string"},
      {"{{.VER 1}}", "can't give argument to non-function .VER"},
      {"{{template \"missing\"}}", "no template \"missing\" associated with template \"template\""},
      {"{{indent \"2\" \"x\"}}",
       "error calling indent: wrong type for value; expected int; got string"},
      {"{{template \"loop\" .}}", "exceeded maximum template depth"},
      {"{{include \"loop\" .}}", "exceeded maximum template depth"},
      {"{{" + std::string(500, '(') + "1" + std::string(500, ')') + "}}",
       "parentheses nested too deeply"},
  };
  // Calls itself without end, so only the depth limit stops it. The other cases get it too but
  // never call it.
  const std::map<std::string, std::string> subs = {{"loop", "{{template \"loop\" .}}"}};
  for (const ErrCase& c : cases) {
    auto out = FillTemplate(c.text, Params(), subs);
    ASSERT_FALSE(out.has_value()) << c.text << " gave " << *out;
    EXPECT_NE(out.error()->Error().find(c.want), std::string::npos)
        << c.text << ": " << out.error()->Error();
  }
  // The text "x" calls no sub-template, yet both fills below fail: sub-templates are checked and
  // parsed even when unused, and the parse error carries the sub-template's own name, s.
  auto bad_sub = FillTemplate("x", Params(), std::map<std::string, std::string>{{"", "y"}});
  ASSERT_FALSE(bad_sub.has_value());
  EXPECT_EQ(bad_sub.error()->Error(), "empty template string provided");
  auto sub_parse = FillTemplate("x", Params(), std::map<std::string, std::string>{{"s", "{{if}}"}});
  ASSERT_FALSE(sub_parse.has_value());
  EXPECT_NE(sub_parse.error()->Error().find("template: s:1: missing value for if"),
            std::string::npos);
}

// Lists come only from a caller's data or functions: range walks them with
// the index and the element, and a caller's table may replace eq.
TEST(FillTemplateTest, ListsAndCallerComparisons) {
  const Value data =
      Value::Record("params", {{"Vers", Value::List({Value::String("1.2"), Value::String("1.34")})},
                               {"None", Value::List({})}});
  // Returns true whatever it is given, so {{eq 1 "a"}} printing "true" shows that the table's
  // function ran.
  FuncMap loose = {{"eq", [](std::span<const Value>) -> std::expected<Value, zarq::base::Error> {
                      return Value::Bool(true);
                    }}};
  const FillCase cases[] = {
      {"index and element", "{{range $i, $v := .Vers}}{{$i}}={{$v}};{{end}}", "0=1.2;1=1.34;"},
      {"element only", "{{range $v := .Vers}}{{$v}} {{end}}", "1.2 1.34 "},
      {"empty list takes else", "{{range .None}}x{{else}}none{{end}}", "none"},
      {"a list prints and is true", "{{.Vers}} {{if .Vers}}y{{end}}{{if .None}}n{{end}}",
       "[1.2 1.34] y"},
      {"the caller's eq", "{{eq 1 \"a\"}}", "true"},
  };
  for (const FillCase& c : cases) {
    auto out = FillTemplate(c.text, data, std::nullopt, {loose});
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error()->Error();
    EXPECT_EQ(*out, c.want) << c.name;
  }
  // No function table is passed here, so the built-in eq runs and refuses to compare lists.
  auto uncomparable = FillTemplate("{{eq .Vers .Vers}}", data);
  ASSERT_FALSE(uncomparable.has_value());
  EXPECT_NE(uncomparable.error()->Error().find("non-comparable type list"), std::string::npos);
}

}  // namespace
}  // namespace baxtrel::manifestutil
