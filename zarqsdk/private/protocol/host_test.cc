/*
 * Pins the exact wording and order of the host violations. Check flattens the error into one line
 * per violation, so that a table row can state the whole result as a single string.
 */
#include "zarqsdk/private/protocol/host.h"

#include <gtest/gtest.h>

#include "zarqsdk/zarq/request/validation.h"

namespace zarq::protocol {
namespace {

// The violations as "field: message" lines, or "ok".
std::string Check(std::string_view host) {
  const zarq::base::Error err = ValidateEndpointHost("Op", host);
  if (!err) return "ok";
  std::string out;
  // The concrete error type is needed to get at the separate entries; each message already ends in
  // the "Op." context and the field.
  for (const auto& e : zarq::base::As<request::ErrInvalidParams>(err)->Errs()) {
    if (!out.empty()) out += "\n";
    out += e->Code() + " " + e->Message();
  }
  return out;
}

TEST(ValidateEndpointHostTest, Cases) {
  const std::string label64(64, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 56 + 8 = 256, one byte over the limit. No label is too long, so the
  // name length is the sole violation.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(64 - 8, 'd') +
                                ".eeeeeee";  // 256 bytes, labels of at most 63
  // "bad_label:99999" shows that the port is reported before the label. In "[::1]:443" the
  // brackets are removed by the split, and "::1" then fails as a label because of its colons.
  struct Case {
    std::string host, want;
  } cases[] = {
      {"bucket.kvarn.zi-voro-1.zarqapis.test", "ok"},
      {"example.test.", "ok"},
      {"localhost:8080", "ok"},
      {"a..b", "ParamFormatInvalidError format [a-zA-Z0-9-]{1,63}, , Op.endpoint host label."},
      {label64 + ".test", "ParamFormatInvalidError format [a-zA-Z0-9-]{1,63}, " + label64 +
                              ", Op.endpoint host label."},
      {"host:65536", "ParamFormatInvalidError format [0-65535], 65536, Op.endpoint port number."},
      {"host:http", "ParamFormatInvalidError format [0-65535], http, Op.endpoint port number."},
      {"under_score.test",
       "ParamFormatInvalidError format [a-zA-Z0-9-]{1,63}, under_score, Op.endpoint host label."},
      {"", "ParamMinLenError minimum field size of 1, Op.endpoint host."},
      {"bad_label:99999",
       "ParamFormatInvalidError format [0-65535], 99999, Op.endpoint port number.\n"
       "ParamFormatInvalidError format [a-zA-Z0-9-]{1,63}, bad_label, Op.endpoint host label."},
      {"[::1]:443",
       "ParamFormatInvalidError format [a-zA-Z0-9-]{1,63}, ::1, Op.endpoint host label."},
      {long_name, "ParamMaxLenError maximum size of 255, " + long_name + ", Op.endpoint host."},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.host), c.want) << c.host;
  ASSERT_EQ(long_name.size(), 256u);
}

TEST(ValidateEndpointHostTest, AHostAndPortThatCannotBeSplit) {
  const std::string got = Check("a:b:c");
  // rfind with position 0 matches only at the start, so this is a prefix test; further entries
  // follow the first line.
  EXPECT_EQ(got.rfind("ParamFormatInvalidError format address a:b:c: too many colons in address, "
                      "a:b:c, Op.endpoint.",
                      0),
            0u)
      << got;
  // A failed split leaves port and name empty, and both are reported on top of the split error.
  EXPECT_NE(got.find("Op.endpoint port number."), std::string::npos);
  EXPECT_NE(got.find("Op.endpoint host."), std::string::npos);
}

// 65535 and 65536 lie on either side of the limit. A sign is refused because only digits count.
TEST(ValidPortNumberTest, Range) {
  EXPECT_TRUE(ValidPortNumber("0"));
  EXPECT_TRUE(ValidPortNumber("65535"));
  EXPECT_FALSE(ValidPortNumber("65536"));
  EXPECT_FALSE(ValidPortNumber(""));
  EXPECT_FALSE(ValidPortNumber("-1"));
}

}  // namespace
}  // namespace zarq::protocol
