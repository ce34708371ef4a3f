#include "zarqsdk/zarq/http/url.h"

#include <gtest/gtest.h>

#include "zarqsdk/zarq/http/header.h"

namespace zarq::http {
namespace {

TEST(URL, ParsesAndPrintsBack) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* raw_path;
    const char* query;
  } cases[] = {
      {"https://kvarn.zi-voro-1.zarqapis.test/bucket/a%2Fb?x=1", "https",
       "kvarn.zi-voro-1.zarqapis.test", "/bucket/a/b", "/bucket/a%2Fb", "x=1"},
      {"http://127.0.0.1:8080", "http", "127.0.0.1:8080", "", "", ""},
      {"http://[::1]:80/p%20q", "http", "[::1]:80", "/p q", "", ""},
      {"HTTPS://Host/a/../b//c", "https", "Host", "/a/../b//c", "", ""},
  };
  for (const auto& c : cases) {
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawPath, c.raw_path);
    EXPECT_EQ(u->RawQuery, c.query);
  }
  auto u = URL::Parse("https://h/bucket/a%2Fb?x=1");
  EXPECT_EQ(u->String(), "https://h/bucket/a%2Fb?x=1");
  EXPECT_EQ(u->EscapedPath(), "/bucket/a%2Fb");
  EXPECT_EQ(URL::Parse("http://[::1]:80/x")->Hostname(), "::1");
  EXPECT_EQ(URL::Parse("http://[::1]:80/x")->Port(), "80");
  EXPECT_EQ(URL::Parse("http://h/")->RequestURI(), "/");
}

TEST(URL, ATextFormReadsBackWithTheSameMeaning) {
  // Paths set on a URL without a host print as text that reads back as a
  // path, never as a host; a "." segment is added where one is needed.
  struct Case {
    const char* scheme;
    const char* path;
    const char* text;
  } cases[] = {
      {"", "//evil.test/x", "/.//evil.test/x"},
      {"", "//", "/.//"},
      {"", "/a//b", "/a//b"},
      {"", "a:b/c", "./a:b/c"},
      {"file", "//x", "file:////x"},
      {"s", "x:y", "s:///x:y"},
  };
  for (const auto& c : cases) {
    URL u;
    u.Scheme = c.scheme;
    u.Path = c.path;
    EXPECT_EQ(u.String(), c.text) << c.path;
    auto back = URL::Parse(u.String());
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->Host, "") << c.text;
    EXPECT_EQ(back->String(), c.text);
  }
}

TEST(URL, ParseErrors) {
  EXPECT_EQ(URL::Parse("://x").error()->Error(), "parse \"://x\": missing protocol scheme");
  EXPECT_EQ(URL::Parse("http://h/%zz").error()->Error(),
            "parse \"http://h/%zz\": invalid URL escape \"%zz\"");
  EXPECT_EQ(URL::Parse("http://h:x/").error()->Error(),
            "parse \"http://h:x/\": invalid port \":x\" after host");
  EXPECT_FALSE(URL::Parse("http://h/\n"));
}

TEST(URL, EscapingAndQueries) {
  EXPECT_EQ(QueryEscape("a b&c/d~"), "a+b%26c%2Fd~");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(Escape("/a b?", Encoding::kPath), "/a%20b%3F");
  auto [values, err] = ParseQuery("b=2&a=1&a=x+y");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(values.Encode(), "a=1&a=x+y&b=2");
  EXPECT_EQ(values.map().at("a")[1], "x y");
  URL base = *URL::Parse("http://h/a/b?q=1");
  EXPECT_EQ(base.ResolveReference(*URL::Parse("../c")).String(), "http://h/c");
  EXPECT_EQ(base.ResolveReference(*URL::Parse("http://o/x")).String(), "http://o/x");
  EXPECT_EQ(base.ResolveReference(*URL::Parse("/z?y=2")).String(), "http://h/z?y=2");
}

TEST(Header, CanonicalKeysAndValues) {
  EXPECT_EQ(CanonicalHeaderKey("x-qvo-date"), "X-Qvo-Date");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Header h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.map()["x-a"].push_back("3");
  EXPECT_EQ(h.Values("X-A").size(), 2u);
  Header c = h.Canonicalized();
  EXPECT_EQ(c.Values("x-a").size(), 3u);
  // Every access finds a key in any case, a long one as well as a short
  // one; a key that is no token only as it is.
  const std::string long_key = "x-" + std::string(200, 'k');
  for (const std::string& key : {std::string("x-qvo-meta-b"), long_key}) {
    SCOPED_TRACE(key.size());
    Header t;
    t.Add(key, "1");
    t.Add(CanonicalHeaderKey(key), "2");
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.map().begin()->first, CanonicalHeaderKey(key));
    EXPECT_EQ(t.Values(key), (std::vector<std::string>{"1", "2"}));
    t.Set(key, "3");
    EXPECT_EQ(t.GetView(CanonicalHeaderKey(key)), "3");
    EXPECT_TRUE(t.Has(key));
    t.Del(key);
    EXPECT_TRUE(t.empty());
  }
  Header odd;
  odd.Set("bad key", "v");
  EXPECT_EQ(odd.Get("bad key"), "v");
  EXPECT_FALSE(odd.Has("Bad Key"));
  EXPECT_FALSE(ValidHeaderFieldValue("a\r\nb"));
  EXPECT_TRUE(ValidHeaderFieldValue("a\tb"));
}

// Keys are canonicalised sixteen bytes at a time: every length around the
// blocks' edges, with a hyphen, an upper-case letter, another token byte or
// a byte that is no token at each place, against the rule itself.
TEST(Header, CanonicalKeysOfEveryLengthAndByte) {
  const auto rule = [](std::string_view key) {
    const auto token = [](unsigned char c) {
      return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
             std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
    };
    std::string out(key);
    bool upper = true;
    for (char& c : out) {
      if (!token(static_cast<unsigned char>(c))) return std::string(key);
      if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 32);
      if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c + 32);
      upper = c == '-';
    }
    return out;
  };
  for (size_t n = 1; n <= 50; ++n) {
    std::string base;
    for (size_t i = 0; i < n; ++i) base += "x-qvo-meta-0Ab9"[i % 15];
    for (size_t at = 0; at < n; ++at) {
      for (char c : {'-', 'Q', 'q', '_', '.', ' ', '\x80', '7'}) {
        std::string key = base;
        key[at] = c;
        SCOPED_TRACE(key);
        EXPECT_EQ(CanonicalHeaderKey(key), rule(key));
        Header h;
        h.Set(key, "v");
        EXPECT_EQ(h.map().begin()->first, rule(key));
        EXPECT_EQ(h.Get(rule(key)), "v");
      }
    }
  }
}

TEST(Header, FieldChecksFindEveryRefusedByteWhereverItIs) {
  // Values are read in pieces of thirty-two and sixteen bytes, the last
  // sixteen again from the end, short ones byte by byte: every byte at the
  // edges of the pieces, among plain, high and blank bytes.
  for (int b = 0; b < 256; ++b) {
    const bool bad = (b < 0x20 && b != '\t') || b == 0x7f;
    for (char fill : {'a', '\xff', ' ', '\x80'}) {
      for (size_t size : {1, 15, 21, 47, 70}) {
        for (size_t at : {0, 5, 7, 8, 15, 16, 20, 31, 32, 46, 47, 63, 64, 69}) {
          if (at >= size) continue;
          std::string value(size, fill);
          value[at] = static_cast<char>(b);
          ASSERT_EQ(ValidHeaderFieldValue(value), !bad)
              << b << " at " << at << " of " << size << " among " << +fill;
        }
      }
    }
  }
  EXPECT_TRUE(ValidHeaderFieldValue(""));
  EXPECT_TRUE(ValidHeaderFieldName("X-Qvo-Meta-a!#$%&'*+.^_`|~09"));
  for (std::string_view name : {"", "a b", "a:b", "a\tb", "M\xC3\xA9ta", "(x)", "a/b"}) {
    EXPECT_FALSE(ValidHeaderFieldName(name)) << name;
  }
}

}  // namespace
}  // namespace zarq::http
