/*
 * Checks the formatter by comparing whole output strings, markers and escapes included, so a
 * change of one character fails. Sprintf is driven with a table of verbs and with missing, extra
 * and ill-suited arguments; Quote and RuneCount are also called directly. Errorf is checked for
 * both its text and the link to its cause, and the table of invisible characters is tried through
 * Quote and through "%q" alike.
 */
#include "zarqsdk/base/strfmt/strfmt.h"

#include <gtest/gtest.h>

#include "zarqsdk/base/errors/error.h"

namespace zarq::base {
namespace {

// Not convertible to a string view, so it takes Arg's Stringer constructor, which stores the
// result of String() and prints it as a string.
struct Named {
  std::string String() const { return "named"; }
};

TEST(SprintfTest, Verbs) {
  const std::vector<std::string> list = {"a", "b c"};
  // A typed null pointer picks Arg's pointer constructor, which records kNil, so "%v" prints <nil>
  // and not 0x0.
  int* null_int = nullptr;
  struct Row {
    std::string got, want;
  } rows[] = {
      {Sprintf("Starting %v %v", "inventory", "app-1"), "Starting inventory app-1"},
      {Sprintf("%s|%d|%t|%v", "x", -42, true, false), "x|-42|true|false"},
      {Sprintf("%q", "a\"b\\c\n\x01\xff é"), "\"a\\\"b\\\\c\\n\\x01\\xff é\""},
      {Sprintf("%x %X %08x %04x %02X", 255, 255, 0xbeef, 7, 10), "ff FF 0000beef 0007 0A"},
      {Sprintf("%016x", uint64_t{1} << 40), "0000010000000000"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 7), "   42|42   |-0042|+7"},
      {Sprintf("%-8s|%8s|%.2s", "ab", "ab", "abcdef"), "ab      |      ab|ab"},
      {Sprintf("%v %v %v %v", 0.5, 1e6, 123456.0, 1e-5), "0.5 1e+06 123456 1e-05"},
      {Sprintf("%.2f %6.1f %e", 3.14159, 2.25, 1234.5), "3.14    2.2 1.234500e+03"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), "[\"a\" \"b c\"]"},
      {Sprintf("%v|%s", Named{}, Named{}), "named|named"},
      {Sprintf("%v", NewError("boom")), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%s", Error()), "%!s(<nil>)"},
      {Sprintf("%v", null_int), "<nil>"},
      {Sprintf("%T %T %T %T %T", "s", 1, true, 1.5, NewError("e")),
       "string int bool float64 *errors.errorString"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%c%c", 'A', 0x263A), "A\u263A"},
      {Sprintf("%U", 0x1F600), "U+1F600"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every row that differs.
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(SprintfTest, MissingExtraAndBadArguments) {
  // Application ids hash exactly these characters.
  EXPECT_EQ(Sprintf("%v", "Default Web Site", "M"), "Default Web Site%!(EXTRA string=M)");
  EXPECT_EQ(Sprintf("%v", "Default Web Site", "M", "S"),
            "Default Web Site%!(EXTRA string=M, string=S)");
  // An empty argument still counts as left over, and its marker shows nothing after the equals
  // sign.
  EXPECT_EQ(Sprintf("%v", "Default Web Site", ""), "Default Web Site%!(EXTRA string=)");
  EXPECT_EQ(Sprintf("x", 3, Error()), "x%!(EXTRA int=3, <nil>)");
  EXPECT_EQ(Sprintf("%v and %s"), "%!v(MISSING) and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(Sprintf("%z", 5), "%!z(int=5)");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
}

TEST(SprintfTest, NoArgumentsLeavesVerbsMarked) {
  // Callers that want a text unformatted pass it through without Sprintf;
  // with no arguments every verb is reported missing.
  EXPECT_EQ(Sprintf("50%% of %v"), "50% of %!v(MISSING)");
}

TEST(ErrorfTest, WrapsTheArgumentOfW) {
  Error cause = NewError("disk full");
  Error e = Errorf("write %s: %w", "f.txt", cause);
  EXPECT_EQ(e->Error(), "write f.txt: disk full");
  EXPECT_TRUE(Is(e, cause));
  // Only %w links the cause: %v yields text alone, so Is finds nothing.
  EXPECT_FALSE(Is(Errorf("write: %v", cause), cause));
}

TEST(QuoteTest, UnicodeForms) {
  // U+2028 is a line separator (ZL), beyond the ASCII controls, so it takes the four-digit form.
  EXPECT_EQ(strfmt::Quote("\u2028"), "\"\\u2028\"");
  EXPECT_EQ(strfmt::Quote("\x7f"), "\"\\x7f\"");
  EXPECT_EQ(strfmt::Quote("日本"), "\"日本\"");
  // Two three-byte characters, one letter and one invalid byte: eight bytes, four runes.
  EXPECT_EQ(strfmt::RuneCount("日本x\xff"), 4u);
}

TEST(QuoteTest, InvisibleAndUnassignedCharactersAreEscaped) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"a\u200bb", "\"a\\u200bb\""},                         // zero-width space (format)
      {"\u202egnp.exe", "\"\\u202egnp.exe\""},               // right-to-left override
      {"\U000e0001", "\"\\U000e0001\""},                     // language tag
      {"\u0378", "\"\\u0378\""},                             // unassigned
      {"1\u00a02", "\"1\\u00a02\""},                         // no-break space
      {"\u3000", "\"\\u3000\""},                             // ideographic space
      {"\U000f0000", "\"\\U000f0000\""},                     // private use
      {"é€\u0301\U0001f600 ¡", "\"é€\u0301\U0001f600 ¡\""},  // printable stays raw
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strfmt::Quote(c.text), c.quoted);
    EXPECT_EQ(Sprintf("%q", c.text), c.quoted);
  }
  // An integer under %q goes through QuoteRune, which borrows Quote's escapes but uses single
  // quotes.
  EXPECT_EQ(Sprintf("%q", 0x202E), "'\\u202e'");
  EXPECT_EQ(Sprintf("%q", 0x00A0), "'\\u00a0'");
  EXPECT_EQ(Sprintf("%q", 0x00E9), "'é'");
}

}  // namespace
}  // namespace zarq::base
