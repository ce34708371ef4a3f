/*
 * Checks the masking functions on literal texts and the collection of names on test records.
 * Names() supplies a fixed set for the MaskBody and MaskDump tests, so they do not depend on a
 * descriptor; the last test covers the step from descriptor to names. Masked texts are compared
 * whole, which also shows that what surrounds a masked value is copied unchanged.
 */
#include "zarqsdk/zarq/client/mask.h"

#include <gtest/gtest.h>

#include "zarqsdk/private/protocol/rest/testdata/records.h"
#include "zarqsdk/zarq/zarqutil/testdata/records.h"

namespace zarq::client {
namespace {

// The header names and prefixes must be in lower case here: Header lowers the name it is asked
// about, not the stored ones.
SensitiveNames Names() {
  SensitiveNames n;
  n.body = {"Secret", "Token"};
  n.headers = {"x-qvo-context"};
  n.header_prefixes = {"x-qvo-vault-"};
  n.query = {"sig"};
  return n;
}

// The rows pin the edges of the scanners: brackets inside strings, a sensitive name used as a
// value, longer names such as "Secrets" that must stay, and cut input, where the remainder is
// masked.
TEST(MaskBody, EveryBodyForm) {
  struct Case {
    const char* body;
    const char* masked;
  } cases[] = {
      // JSON: strings with escapes, any value kind, nesting, keys as values.
      {R"({"Name":"a","Secret":"s\"1\\","Child":{"Token" : "t2"}})",
       R"({"Name":"a","Secret":"<masked>","Child":{"Token" : "<masked>"}})"},
      {R"([{"Secret":{"a":["}",{"b":1}]},"x":"Secret"},{"Token":12.5e3,"y":true}])",
       R"([{"Secret":"<masked>","x":"Secret"},{"Token":"<masked>","y":true}])"},
      {R"({"Secret": null, "Secrets":"keep"})", R"({"Secret": "<masked>", "Secrets":"keep"})"},
      {R"({"Secret":"cut)", R"({"Secret":"<masked>")"},
      // XML: prefixes, attributes, nested same names, self-closing, CDATA.
      {"<R><a:Secret x=\"1>\">s1</a:Secret><Token/><Name>n</Name></R>",
       "<R><a:Secret x=\"1>\"><masked></a:Secret><Token/><Name>n</Name></R>"},
      {"<R><Token><Token>in</Token>out</Token><Tokens>keep</Tokens></R>",
       "<R><Token><masked></Token><Tokens>keep</Tokens></R>"},
      {"<?xml version=\"1.0\"?><!-- <Secret> --><R><Secret><![CDATA[c]]></Secret></R>",
       "<?xml version=\"1.0\"?><!-- <Secret> --><R><Secret><masked></Secret></R>"},
      {"<R><Secret>never closed", "<R><Secret><masked>"},
      // Form: dotted and escaped keys, keys without value.
      {"Action=A&Secret=s%3D1&List.member.1.Token=t&Token&SecretX=keep",
       "Action=A&Secret=<masked>&List.member.1.Token=<masked>&Token&SecretX=keep"},
      {"Se%63ret=x+y", "Se%63ret=<masked>"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskBody(c.body, Names()), c.masked) << c.body;
  // With no names the body comes back as it is, although its key reads "Secret".
  EXPECT_EQ(MaskBody("Secret=x", SensitiveNames{}), "Secret=x");
}

TEST(MaskBody, HugeAndDeepBodiesInOnePass) {
  const std::string big(10 << 20, 'k');
  EXPECT_EQ(MaskBody(R"({"Secret":")" + big + R"("})", Names()), R"({"Secret":"<masked>"})");
  EXPECT_EQ(MaskBody("<R><Token>" + big + "</Token></R>", Names()),
            "<R><Token><masked></Token></R>");
  EXPECT_EQ(MaskBody("Secret=" + big, Names()), "Secret=<masked>");
  // 1 << 20 gives 1,048,576 opening brackets and as many closing ones. SkipValue counts them up
  // and down in one variable, where a recursive scanner could exhaust the stack.
  std::string deep = R"({"Secret":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  EXPECT_EQ(MaskBody(deep, Names()), R"({"Secret":"<masked>"})");
}

TEST(MaskDump, RequestLineHeadersAndBody) {
  const std::string dump =
      "POST /p?a=1&sig=abc HTTP/1.1\r\nHost: h\r\nX-Qvo-Context: ctx\r\nX-Other: o\r\n\r\n"
      "Secret=s";
  EXPECT_EQ(MaskDump(dump, Names()),
            "POST /p?a=1&sig=<masked> HTTP/1.1\r\nHost: h\r\nX-Qvo-Context: <masked>\r\n"
            "X-Other: o\r\n\r\nSecret=<masked>");
  // The dump ends right behind the blank line, so the body part is empty and the separator must
  // still come out.
  EXPECT_EQ(MaskDump("HTTP/1.1 200 OK\r\nx-qvo-context: c\r\n\r\n", Names()),
            "HTTP/1.1 200 OK\r\nx-qvo-context: <masked>\r\n\r\n");
  // A header map's prefix masks every header it begins, in any case, and
  // nothing that merely shares its start.
  EXPECT_EQ(MaskDump("HTTP/1.1 200 OK\r\nX-Qvo-Vault-A: a\r\nx-qvo-vault-: b\r\n"
                     "X-Qvo-Vaulted: c\r\n\r\n",
                     Names()),
            "HTTP/1.1 200 OK\r\nX-Qvo-Vault-A: <masked>\r\nx-qvo-vault-: <masked>\r\n"
            "X-Qvo-Vaulted: c\r\n\r\n");
}

TEST(SensitiveNamesOf, ReadsTheMarksOfTheRecordTree) {
  SensitiveNames n = SensitiveNamesOf(&zarqutil::testdata::Sample::kDescriptor);
  // Member name and wire name are both inserted; here they coincide, so the set holds one entry.
  EXPECT_EQ(n.body, (std::set<std::string, std::less<>>{"Secret"}));
  EXPECT_TRUE(n.headers.empty());
  EXPECT_TRUE(SensitiveNamesOf(&zarqutil::testdata::Other::kDescriptor).empty());
  EXPECT_TRUE(SensitiveNamesOf(nullptr).empty());
  // Header members and header maps, in lower case.
  SensitiveNames sealed = SensitiveNamesOf(&protocol::rest::testdata::SealInput::kDescriptor);
  EXPECT_EQ(sealed.headers, (std::set<std::string, std::less<>>{"x-qvo-sealed"}));
  EXPECT_EQ(sealed.header_prefixes, (std::set<std::string, std::less<>>{"x-qvo-vault-"}));
}

}  // namespace
}  // namespace zarq::client
