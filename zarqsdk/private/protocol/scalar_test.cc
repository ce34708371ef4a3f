/*
 * Pins the number and flag texts that the wire depends on: what FormatFloat writes, what the three
 * parse functions accept, and the exact wording of two errors. The formatting of whole slots and
 * the type names are not covered here.
 */
#include "zarqsdk/private/protocol/scalar.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zarq::protocol {
namespace {

TEST(ScalarTest, FloatTexts) {
  EXPECT_EQ(FormatFloat(1.5), "1.5");
  // Large and small values must be written out in full, without an exponent.
  EXPECT_EQ(FormatFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(1e-7), "0.0000001");
  EXPECT_EQ(FormatFloat(0.1), "0.1");
  EXPECT_EQ(FormatFloat(-0.0), "-0");
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloat(HUGE_VAL), "Infinity");
  EXPECT_EQ(FormatFloat(-HUGE_VAL), "-Infinity");
  EXPECT_EQ(FormatFloat(1.7976931348623157e308).size(), 309u);

  EXPECT_EQ(ParseFloat("1.5").value(), 1.5);
  EXPECT_EQ(ParseFloat("+2e3").value(), 2000);
  EXPECT_TRUE(std::isnan(ParseFloat("nan").value()));
  EXPECT_EQ(ParseFloat("INFINITY").value(), HUGE_VAL);
  EXPECT_EQ(ParseFloat("-infinity").value(), -HUGE_VAL);
  // Bad syntax, including a leading blank and a doubled sign, with one well-formed value that is
  // too large for a double.
  for (const char* bad : {"", "+", "+-1", "1.5x", " 1", "1e999"}) {
    EXPECT_FALSE(ParseFloat(bad)) << bad;
  }
}

TEST(ScalarTest, FlagsAndIntegers) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).value());
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBool(f).value());
  }
  for (const char* bad : {"", "yes", "tRUE", " true"}) EXPECT_FALSE(ParseBool(bad)) << bad;
  EXPECT_EQ(ParseBool("x").error()->Error(), "strconv.ParseBool: parsing \"x\": invalid syntax");

  EXPECT_EQ(ParseInt64("42").value(), 42);
  EXPECT_EQ(ParseInt64("+7").value(), 7);
  // Both ends of the range must read; the text one past the upper end must report the range and
  // not the syntax.
  EXPECT_EQ(ParseInt64("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseInt64("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseInt64("9223372036854775808").error()->Error(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  for (const char* bad : {"", "-", "1.0", "0x10", " 1", "--1", "+-1"}) {
    EXPECT_FALSE(ParseInt64(bad)) << bad;
  }
}

}  // namespace
}  // namespace zarq::protocol
