/*
 * Checks hex, percent escaping and UUID formatting against written-out results, with inputs at the
 * edges of each rule, such as characters next to the digit ranges and broken escapes. Several
 * appends start from a non-empty string, so that overwriting earlier text would fail.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/encoding/percent.h"
#include "zarqsdk/base/encoding/uuid.h"

namespace zarq::base::encoding {
namespace {

TEST(HexTest, EncodesEveryByteInBothCases) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // All 256 bytes make sixteen full rounds of the sixteen-byte loop in PutHexDigits; the short
  // appends further down take its byte-by-byte tail.
  const std::string lower = HexEncode(all);
  const std::string upper = HexEncode(all, HexCase::kUpper);
  ASSERT_EQ(lower.size(), 512u);
  EXPECT_EQ(lower.substr(0, 8), "00010203");
  EXPECT_EQ(lower.substr(2 * 0x7e, 8), "7e7f8081");
  EXPECT_EQ(lower.substr(496), "f8f9fafbfcfdfeff");
  EXPECT_EQ(upper.substr(496), "F8F9FAFBFCFDFEFF");
  for (size_t i = 0; i < lower.size(); ++i) {
    ASSERT_EQ(HexDigitValue(lower[i]), HexDigitValue(upper[i])) << i;
    // Clearing or setting the low bit of i picks the high or low digit of its pair: i = 5 reads
    // digits 4 and 5, which spell byte 2.
    ASSERT_EQ(HexDigitValue(lower[i & ~size_t{1}]) * 16 + HexDigitValue(lower[i | 1]),
              static_cast<int>(i / 2));
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexDigitValue(c), -1) << c;

  std::string out = "x=";
  const std::array<unsigned char, 2> two{0xab, 0x01};
  AppendHex(out, two);
  AppendHex(out, "");
  AppendHexByte(out, 0x0f, HexCase::kUpper);
  EXPECT_EQ(out, "x=ab010F");

  // A text grown by less than its own room again holds exactly its digits.
  std::string grown(14, 'y');
  AppendHex(grown, std::string_view("\x01\x02\x03\x04", 4));
  EXPECT_EQ(grown, std::string(14, 'y') + "01020304");
}

TEST(PercentTest, EscapesOutsideTheKeptSet) {
  struct Case {
    std::string_view in;
    ByteSet keep;
    std::string_view blank;
    std::string_view want;
  } cases[] = {
      {"", kUnreserved, "%20", ""},
      {"AZaz09-._~", kUnreserved, "%20", "AZaz09-._~"},
      {"a b+c/d", kUnreserved, "%20", "a%20b%2Bc%2Fd"},
      {"a b", kUnreserved, "+", "a+b"},
      {"/p q/", WithBytes(kUnreserved, "/"), "%20", "/p%20q/"},
      {std::string_view("%41\xff\x00", 5), kUnreserved, "%20", "%2541%FF%00"},
  };
  for (const auto& c : cases) {
    std::string out = "=";
    AppendPercentEscaped(out, c.in, c.keep, c.blank);
    EXPECT_EQ(out, "=" + std::string(c.want)) << c.in;
  }
  // Escapes are gathered a piece at a time: runs longer than a piece, with
  // blanks of every length among them.
  std::string in, want_plus, want_long;
  // One blank is shorter than a three-character escape and the other longer, so the output offsets
  // differ between the two runs.
  for (int i = 0; i < 300; ++i) {
    const bool blank = i % 7 == 0;
    in += blank ? ' ' : '\xe9';
    want_plus += blank ? "+" : "%E9";
    want_long += blank ? "<blank>" : "%E9";
  }
  std::string out;
  AppendPercentEscaped(out, in, kUnreserved, "+");
  EXPECT_EQ(out, want_plus);
  out.clear();
  AppendPercentEscaped(out, in, kUnreserved, "<blank>");
  EXPECT_EQ(out, want_long);
}

TEST(PercentTest, FormUnescapeKeepsWhatItCannotDecode) {
  // A '%' without two hex digits after it stays, and reading resumes at the next character, so
  // "%%41" gives "%A". An escaped plus stays a plus; a bare one becomes a space.
  for (auto [in, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"a+b%20c", "a b c"},
           {"%41%6a%6A", "Ajj"},
           {"100%", "100%"},
           {"%4", "%4"},
           {"%zz%4g", "%zz%4g"},
           {"%%41", "%A"},
           {"%2B+", "+ "},
       }) {
    EXPECT_EQ(FormUnescape(in), want) << in;
  }
}

TEST(UuidTest, GroupsAndVersionBits) {
  std::array<uint8_t, 16> seq;
  for (int i = 0; i < 16; ++i) seq[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(FormatUUID(seq, HexCase::kUpper), "00010203-0405-0607-0809-0A0B0C0D0E0F");
  EXPECT_EQ(FormatUUID(seq, HexCase::kLower), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // Version 4 puts 4 in the high nibble of byte 6 and binary 10 in the top two bits of byte 8, so
  // 06 becomes 46 and 08 becomes 88.
  EXPECT_EQ(FormatUUIDv4(seq, HexCase::kLower), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  // Here bits must be cleared as well as set: ff becomes 4f and bf.
  EXPECT_EQ(FormatUUIDv4(ones, HexCase::kUpper), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
}

}  // namespace
}  // namespace zarq::base::encoding
