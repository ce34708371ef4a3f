#include "zarqsdk/private/protocol/escape/escape.h"

#include <gtest/gtest.h>

namespace zarq::protocol::escape {
namespace {

TEST(EscapePath, Table) {
  struct Case {
    std::string in;
    bool encode_sep;
    std::string want;
  };
  const Case cases[] = {
      {"", false, ""},
      {"/bucket/key", false, "/bucket/key"},
      {"/bucket/key", true, "%2Fbucket%2Fkey"},
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"/a b+c", false, "/a%20b%2Bc"},
      // Already escaped text is escaped again: "%" itself is not unreserved.
      {"/a%20b", false, "/a%2520b"},
      {"!*'();:@&=$,?#[]", false, "%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%3F%23%5B%5D"},
      // Bytes, not characters: UTF-8 and control bytes, upper-case hex.
      {"\xc3\xa9\x01\x7f\xff", false, "%C3%A9%01%7F%FF"},
      {std::string("a\0b", 3), false, "a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePath(c.in, c.encode_sep), c.want) << c.in;
  }
}

}  // namespace
}  // namespace zarq::protocol::escape
