/*
 * Pins down how a Value turns its kept text into a bool, integer, float or string. The first four
 * tests build values by hand and run each through one reading, mostly from tables whose rows pair
 * a raw text with the expected result and success flag. The last test goes through Parse instead,
 * so it also covers what raw text the parser leaves behind and how a section answers for a missing
 * key.
 */
#include "zarqsdk/internal/ini/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zarqsdk/internal/ini/ini.h"

namespace zarq::internal::ini {
namespace {

// Makes an unquoted string value straight from raw text, bypassing the parser, so a row can hold
// text such as " 10" exactly as written.
Value Str(std::string raw) { return Value(ValueType::kString, std::move(raw)); }

// Only the start of the text counts, so "trueish" and "true " read as true, while " true" fails on
// its leading blank. The U+017F row needs Unicode case folding: the long s folds to s although it
// takes two bytes, so a byte-by-byte ASCII comparison would break it. The quoted row fails because
// the raw text begins with the quote character.
TEST(IniValueTest, BoolReadsAPrefixOfTheRawText) {
  struct {
    Value value;
    bool want, ok;
  } cases[] = {
      {Str("true"), true, true},    {Str("TRUE"), true, true},
      {Str("True"), true, true},    {Str("trueish"), true, true},
      {Str("true "), true, true},   {Str("False"), false, true},
      {Str("falsey"), false, true}, {Str("fal\u017Fe"), false, true},
      {Str("f"), false, false},     {Str("tru"), false, false},
      {Str(" true"), false, false}, {Str("1"), false, false},
      {Str(""), false, false},      {Value(ValueType::kQuotedString, "\"true\""), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.BoolValue(), std::pair(c.want, c.ok)) << c.value.Raw();
  }
}

// Failures expect the value 0 along with false. The range rows sit on both sides of the limits:
// -9223372036854775808 fits, while 9223372036854775808 and 0x8000000000000000 are one above the
// maximum and are refused, not wrapped. A leading 0 selects octal, so "017" and "0_17" are 1*8+7 =
// 15 and "08" fails on its digit 8.
TEST(IniValueTest, IntGrammar) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    const char* raw;
    int64_t want;
    bool ok;
  } cases[] = {
      {"10", 10, true},
      {"0x1F", 31, true},
      {"0X1f", 31, true},
      {"0o17", 15, true},
      {"017", 15, true},
      {"0b101", 5, true},
      {"-42", -42, true},
      {"+7", 7, true},
      {"0", 0, true},
      {"1_000", 1000, true},
      {"0x_1F", 31, true},
      {"0_17", 15, true},
      {"9223372036854775807", kMax, true},
      {"-9223372036854775808", kMin, true},
      {"9223372036854775808", 0, false},
      {"0x8000000000000000", 0, false},
      {"10 ", 0, false},
      {" 10", 0, false},
      {"", 0, false},
      {"-", 0, false},
      {"0x", 0, false},
      {"08", 0, false},
      {"0b102", 0, false},
      {"_1", 0, false},
      {"1_", 0, false},
      {"1__0", 0, false},
      {"1.5", 0, false},
      {"12abc", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(c.raw).IntValue(), std::pair(c.want, c.ok)) << c.raw;
  }
}

// Unlike integers, a leading 0 does not mean octal here: "017.5" is 17.5. Hexadecimal text needs a
// p exponent, so "0x1" fails while "0x1.8P1" is 1.5*2 = 3. Range errors are not symmetric:
// "1e-400" underflows to 0 and succeeds, but "1e400" fails, and with the value 0 instead of
// infinity.
TEST(IniValueTest, FloatGrammar) {
  struct {
    const char* raw;
    double want;
    bool ok;
  } cases[] = {
      {"1.5", 1.5, true},    {"-2e3", -2000, true},  {".5", 0.5, true},    {"5.", 5, true},
      {"1E+2", 100, true},   {"0x1p-2", 0.25, true}, {"0x1.8P1", 3, true}, {"1_0.5", 10.5, true},
      {"017.5", 17.5, true}, {"1e-400", 0, true},    {"1e400", 0, false},  {"-1e400", 0, false},
      {"1.5 ", 0, false},    {"abc", 0, false},      {"0x1", 0, false},    {"1e", 0, false},
      {".", 0, false},       {"1_.5", 0, false},     {"1._5", 0, false},   {"", 0, false},
      {"+", 0, false},
  };
  // The exact comparison of doubles works because the expected values are literals that a
  // correctly rounded reading must hit bit for bit.
  for (const auto& c : cases) {
    EXPECT_EQ(Str(c.raw).FloatValue(), std::pair(c.want, c.ok)) << c.raw;
  }
  // The special values are checked outside the table. NaN compares unequal to itself, so a row
  // expecting it could never pass and std::isnan is needed. "infin" shows that a partial word
  // between "inf" and "infinity" is refused.
  EXPECT_EQ(Str("inf").FloatValue().first, std::numeric_limits<double>::infinity());
  EXPECT_EQ(Str("-Infinity").FloatValue().first, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(Str("NaN").FloatValue().first));
  EXPECT_TRUE(Str("NaN").FloatValue().second);
  EXPECT_FALSE(Str("infin").FloatValue().second);
}

// In the first row the trimming from the right takes the LF and the blank, then stops at the CR,
// so the TAB and the inner blank before it survive as well. Quoted text is not trimmed, which "
// a;b " shows, and a backslash before another letter, as in C:\dir\x, stays.
TEST(IniValueTest, StringValue) {
  struct {
    Value value;
    const char* want;
  } cases[] = {
      {Str(" \n v \t\r \n"), "v \t\r"},
      {Value(ValueType::kNone, ":"), ":"},
      {Value(ValueType::kQuotedString, "\"\""), ""},
      {Value(ValueType::kQuotedString, "\" a;b \""), " a;b "},
      {Value(ValueType::kQuotedString, R"("a\"b\'c\\d\ne\tf")"), "a\"b'c\\d\ne\tf"},
      {Value(ValueType::kQuotedString, R"("C:\dir\x")"), "C:\\dir\\x"},
      // A backslash made by a replacement escapes the next code point.
      {Value(ValueType::kQuotedString, R"("\\n")"), "\n"},
      {Value(ValueType::kQuotedString, R"("\\\n")"), "\n"},
      {Value(ValueType::kQuotedString, R"("\\q")"), "\\q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.StringValue(), c.want) << c.value.Raw();
  }
}

// The blank before a comment stays in the raw text, so b holds "true " and i holds "10 ". The bool
// reading accepts its value by prefix, while the integer reading refuses the trailing blank. A
// quoted "true" is a string but not a bool. Absent keys give the zero value with false, so only
// the flag, or Has, tells them from a stored zero.
TEST(IniValueTest, SectionReadingsOfParsedValues) {
  auto sections = Parse("b = true # on\ni = 10 # ten\nj = 0x1F\nf = 2.5\nq = \"true\"\n");
  // Ends the test here when parsing fails, before the result is dereferenced below.
  ASSERT_TRUE(sections);
  const Section& s = *sections->GetSection("");
  EXPECT_EQ(s.Bool("b"), std::pair(true, true));
  EXPECT_EQ(s.Int("i"), std::pair(int64_t{0}, false));  // raw text "10 "
  EXPECT_EQ(s.Int("j"), std::pair(int64_t{31}, true));
  EXPECT_EQ(s.Float64("f"), std::pair(2.5, true));
  EXPECT_EQ(s.Bool("q"), std::pair(false, false));
  EXPECT_EQ(s.String("q"), "true");
  EXPECT_EQ(s.String("absent"), "");
  EXPECT_EQ(s.Bool("absent"), std::pair(false, false));
  EXPECT_EQ(s.Int("absent"), std::pair(int64_t{0}, false));
  EXPECT_EQ(s.Float64("absent"), std::pair(0.0, false));
  EXPECT_FALSE(s.Has("absent"));
  EXPECT_TRUE(s.Has("q"));
}

}  // namespace
}  // namespace zarq::internal::ini
