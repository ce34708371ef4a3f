#include "zarqsdk/internal/ini/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "testing/tempdir/tempdir.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::internal::ini {
namespace {

// "[name] key="text" ..." for every section in List() order, with each
// value's StringValue quoted.
std::string Dump(const Sections& sections) {
  std::string out;
  for (const std::string& name : sections.List()) {
    if (!out.empty()) out += ' ';
    out += "[" + name + "]";
    for (const auto& [key, value] : sections.GetSection(name)->values()) {
      out += " " + key + "=" + zarq::base::strfmt::Quote(value.StringValue());
    }
  }
  return out;
}

std::string DumpOrError(std::string_view input) {
  auto sections = Parse(input);
  if (!sections) return "error: " + sections.error()->Error();
  return Dump(*sections);
}

struct Case {
  const char* input;
  const char* want;  // Dump() of the result, or "error: " and the error text
};

void RunCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(DumpOrError(c.input), c.want) << "input: " << zarq::base::strfmt::Quote(c.input);
  }
}

TEST(IniParseTest, CommentsAndValueEnds) {
  const Case cases[] = {
      {"k = v # c\n", "[] k=\"v\""},
      {"k = v#c\n", "[] k=\"v#c\""},
      {"k = v;c\n", "[] k=\"v;c\""},
      // A TAB does not end a literal, so "#" after it is not a comment.
      {"k = v\t# c\n", "[] k=\"v\\t# c\""},
      {"k = a,b\n", "[] k=\"a,b\""},
      {"k = x, y\n", "[] k=\"x, y\""},
      {"k = v\t\n", "[] k=\"v\\t\""},
      {"k = https://host:8080/p?q=[1]\n", "[] k=\"https://host:8080/p?q=[1]\""},
      {"k=v=w\n", "[] k=\"v=w\""},
      {"k = [x]\n", "[] k=\"[x]\""},
      {"k ==v\n", "[] k=\"=v\""},
      {"k = :\n", "[] k=\":\""},
      {"k:v\n", "[] k=\"v\""},
      {"k = v", "[] k=\"v\""},
      {"# only\n; comments\n\n", ""},
      {"", ""},
  };
  RunCases(cases);
}

TEST(IniParseTest, SkipModeAndNestedBlocks) {
  const Case cases[] = {
      // A blank before the comma drops the key and skips the indented lines.
      {"k = a ,b\n  x = 1\nz = 2\n", "[] z=\"2\""},
      {"k = a ,b", ""},
      // "k =" with nothing after it: the nested block is not read.
      {"k =\n  x = 1\n  y = 2\nz = 3\n", "[] z=\"3\""},
      // An empty line ends the block.
      {"k =\n  x = 1\n\n  y = 2\n", "[] y=\"2\""},
      {"[s]\nk =\n\tx = 1\n[t]\nj = 2\n", "[s] [t] j=\"2\""},
      // A key alone on its line stores nothing and starts skip mode too.
      {"k\n  x = 1\nz = 2\n", "[] z=\"2\""},
      // Indented lines after an ordinary value are ordinary keys.
      {"a = 1\n  b = 2\n\tc = 3\n", "[] a=\"1\" b=\"2\" c=\"3\""},
  };
  RunCases(cases);
}

TEST(IniParseTest, KeysAndQuotes) {
  const Case cases[] = {
      {"k v = w\n", "[] k v=\"w\""},
      {"\tk\t= w\n", "[] k=\"w\""},
      {"k\u00A0= w\n", "[] k=\"w\""},  // NBSP is white space around a key
      {"\"k\" = w\n", "[] \"k\"=\"w\""},
      {"k = \"a # b ; c\"\n", "[] k=\"a # b ; c\""},
      {"k = \"x\" trailing text\n", "[] k=\"x\""},
      {"k = \"\"\n", "[] k=\"\""},
      {"k = \"a\\\"b\"\n", "[] k=\"a\\\"b\""},
      {"k = \"a\\nb\"\n", "[] k=\"a\\nb\""},
      {"k = \"a\\qb\"\n", "[] k=\"a\\\\qb\""},
      {"k = \"a\\\\\"\n", "error: INIParseError: missing '\"' in string value"},
      {"k = \"open\n", "error: INIParseError: missing '\"' in string value"},
      {"k = 1\nk = 2\n", "[] k=\"2\""},
  };
  RunCases(cases);
}

TEST(IniParseTest, Sections) {
  const Case cases[] = {
      {"[ profile  dev ]\nk = v\n", "[profile  dev] k=\"v\""},
      {"[a\n]\nk = v\n", "[a] k=\"v\""},
      {"[a] k=v\n", "[a] k=\"v\""},
      {"[\"q\"]\nk = v\n", "[\"q\"] k=\"v\""},
      // A repeated header empties the section.
      {"[a]\nk = 1\n[b]\nx = 1\n[a]\nj = 2\n", "[a] j=\"2\" [b] x=\"1\""},
      {"top = 1\n[a]\n", "[] top=\"1\" [a]"},
      {"k = v\r\nj = w\r\n", "[] j=\"w\" k=\"v\""},
      {"[a]\r\nk = x\ry\r\n", "[a] k=\"x\\ry\""},
      // A byte-order mark is a literal of its own.
      {"\xEF\xBB\xBF[default]\nk = v\n",
       "error: INIParseError: unsupported expression {expr {literal string <3 bytes>} []}"},
  };
  RunCases(cases);
}

TEST(IniParseTest, SyntaxErrors) {
  // The text is the reader's fixed message; "..." stands for the node that
  // the invalid-state and unsupported-expression messages print. The place of
  // the fault is kept apart from the text, in Line().
  struct ErrorCase {
    const char* input;
    std::string_view want;
    int line;
  } cases[] = {
      {"]\n", "INIParseError: expected '['", 1},
      {"[a] ]\n", "INIParseError: expected '['", 1},
      {"[a[\n", "INIParseError: expected ']'", 1},
      {"[[\n", "INIParseError: expected ']'", 1},
      {"= v\n", "INIParseError: invalid state with ASTKind ... and TokenType op", 1},
      {"  : v\n", "INIParseError: invalid state with ASTKind ... and TokenType op", 1},
      {", v\n", "INIParseError: invalid state with ASTKind ... and TokenType comma", 1},
      {"k ,\n", "INIParseError: invalid state with ASTKind ... and TokenType comma", 1},
      {"k = ,x\n", "INIParseError: invalid state with ASTKind ... and TokenType comma", 1},
      {"k = #x\n", "INIParseError: invalid state with ASTKind ... and TokenType comment", 1},
      {"k = ;x\n", "INIParseError: invalid state with ASTKind ... and TokenType comment", 1},
      {"k =  # x\n", "INIParseError: invalid state with ASTKind ... and TokenType comment", 1},
      {"[a # c]\n", "INIParseError: invalid state with ASTKind ... and TokenType comment", 1},
      {"[a", "INIParseError: invalid state with ASTKind ... and TokenType none", 1},
      {"[a\n\n", "INIParseError: invalid state with ASTKind ... and TokenType none", 3},
      {"k # c\n", "INIParseError: unsupported expression ...", 1},
      {"k [a]\n", "INIParseError: unsupported expression ...", 1},
      {"z = 1\nk", "INIParseError: unsupported expression ...", 2},
      {"[ ]\n", "INIParseError: unsupported child statement: ini.AST", 1},
      {"a = 1\n[\n]\n", "INIParseError: unsupported child statement: ini.AST", 2},
      {"[ # c\n", "INIParseError: unsupported statement: stmt", 1},
      {"\n[", "INIParseError: unsupported statement: stmt", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zarq::base::strfmt::Quote(c.input));
    auto sections = Parse(c.input);
    ASSERT_FALSE(sections);
    auto err = zarq::base::As<ParseError>(sections.error());
    ASSERT_TRUE(err);
    const std::string got = err->Error();
    const size_t gap = c.want.find("...");
    if (gap == std::string_view::npos) {
      EXPECT_EQ(got, c.want);
    } else {
      const std::string_view before = c.want.substr(0, gap), after = c.want.substr(gap + 3);
      EXPECT_TRUE(got.size() > before.size() + after.size() && got.starts_with(before) &&
                  got.ends_with(after))
          << got;
    }
    EXPECT_EQ(err->Line(), c.line);
    EXPECT_EQ(err->File(), "");
  }
}

// A broken line of a credentials file may hold the secret: the error keeps
// the file and the line apart from its fixed text and never quotes the line.
TEST(IniOpenFileTest, SyntaxErrorsKeepFileAndLineButNoText) {
  const tempdir::TempDir dir;
  struct ErrorCase {
    const char* content;
    std::string message;  // the message, or its start when it ends in a blank
    int line;
  } cases[] = {
      {"[default]\nzarq_access_key_id = AKID\nzarq_secret_access_key S3CR3T # note\n",
       "unsupported expression ", 3},
      {"[default]\nzarq_secret_access_key S3CR3T", "unsupported expression ", 2},
      {"[default]\nzarq_secret_access_key S3CR3T ,x\n", "invalid state with ASTKind ", 2},
      {"[default]\n\nzarq_secret_access_key = \"S3CR3T\nmore\n", "missing '\"' in string value", 3},
      {"[default\nzarq_secret_access_key = S3CR3T # c\n", "invalid state with ASTKind ", 2},
      {"[default]\nk = \"a\nb\" # c\n]zarq_secret_access_key=S3CR3T\n", "expected '['", 4},
      {"[default]\r\nregion = zi-voro-1\r\n[zarq_secret_access_key=S3CR3T[\r\n", "expected ']'", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zarq::base::strfmt::Quote(c.content));
    const std::string path = dir.Write("credentials", c.content);
    auto sections = OpenFile(path);
    ASSERT_FALSE(sections);
    auto err = zarq::base::As<ParseError>(sections.error());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code(), "INIParseError");
    EXPECT_FALSE(err->OrigError());
    EXPECT_EQ(err->File(), path);
    EXPECT_EQ(err->Line(), c.line);
    const std::string text = err->Error();
    if (c.message.ends_with(' ')) {
      EXPECT_TRUE(text.starts_with("INIParseError: " + c.message)) << text;
    } else {
      EXPECT_EQ(text, "INIParseError: " + c.message);
    }
    EXPECT_EQ(text.find(path), std::string::npos) << text;
    EXPECT_EQ(text.find("S3CR3T"), std::string::npos) << text;
    EXPECT_EQ(text.find("zarq_secret_access_key"), std::string::npos) << text;
  }
  // Text parsed from memory has a line but no file.
  auto bytes = Parse("a = 1\nzarq_secret_access_key S3CR3T # x\n");
  ASSERT_FALSE(bytes);
  auto parse = zarq::base::As<ParseError>(bytes.error());
  ASSERT_TRUE(parse);
  EXPECT_EQ(parse->Line(), 2);
  EXPECT_EQ(parse->File(), "");
  EXPECT_EQ(bytes.error()->Error().find("S3CR3T"), std::string::npos);
}

TEST(IniParseTest, DecodesEachInvalidByteToReplacement) {
  auto sections = Parse("k = a\xE2\x82z\xC0\xAF\n");
  ASSERT_TRUE(sections) << sections.error()->Error();
  EXPECT_EQ(sections->GetSection("")->String("k"), "a\uFFFD\uFFFDz\uFFFD\uFFFD");
}

TEST(IniParseTest, KeepsRawValueText) {
  auto sections = Parse("a = v \t\nb = \"q\\n\" x\nc = :\n");
  ASSERT_TRUE(sections);
  const Section* s = sections->GetSection("");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("a")->Raw(), "v \t");
  EXPECT_EQ(s->Get("a")->Type, ValueType::kString);
  EXPECT_EQ(s->Get("b")->Raw(), "\"q\\n\"");
  EXPECT_EQ(s->Get("b")->Type, ValueType::kQuotedString);
  EXPECT_EQ(s->Get("c")->Type, ValueType::kNone);
  EXPECT_EQ(s->Get("c")->String(), "union not set");
  EXPECT_EQ(s->Get("a")->String(), "string: v \t");
  EXPECT_EQ(s->Get("b")->String(), "quoted string: \"q\\n\"");
  EXPECT_EQ(s->ValueType("b"), std::pair(ValueType::kQuotedString, true));
  EXPECT_EQ(s->ValueType("missing"), std::pair(ValueType::kNone, false));
}

TEST(IniParseTest, ListIsSortedByBytes) {
  auto sections = Parse("[b]\n[a]\n[B]\n[\xC3\xA9]\n");
  ASSERT_TRUE(sections);
  EXPECT_EQ(sections->List(), (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_FALSE(sections->GetSection("c"));
}

std::filesystem::path TestData(const char* name) {
  return std::filesystem::path(BX_SOURCE_DIR) / "zarqsdk/internal/ini/testdata" / name;
}

TEST(IniOpenFileTest, ReadsFiles) {
  auto sections = OpenFile(TestData("profiles.ini"));
  ASSERT_TRUE(sections) << sections.error()->Error();
  const Section* dev = sections->GetSection("profile dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->String("region"), "zi-voro-1");
  EXPECT_EQ(dev->String("role_urx"), "urx:zarq:iam::123456789012:role/dev");
  EXPECT_FALSE(dev->Has("s3"));
  EXPECT_FALSE(dev->Has("max_concurrent_requests"));
  EXPECT_EQ(dev->Int("duration_seconds"), std::pair(int64_t{3600}, true));
  EXPECT_EQ(dev->Bool("use_fips_endpoint"), std::pair(true, true));
  EXPECT_EQ(sections->GetSection("default")->String("output"), "json");

  auto crlf = OpenFile(TestData("crlf.ini"));
  ASSERT_TRUE(crlf) << crlf.error()->Error();
  EXPECT_EQ(Dump(*crlf), "[default] a=\"1\" b=\"two words\"");

  auto bom = OpenFile(TestData("bom.ini"));
  ASSERT_FALSE(bom);
  EXPECT_TRUE(zarq::base::As<ParseError>(bom.error()));
}

// The operating system's part reads as everywhere else in the program:
// "open X: no such file or directory", lower case.
TEST(IniOpenFileTest, UnreadableFilesAreFailedRead) {
  const std::string missing_path = TestData("no-such-file").string();
  auto missing = OpenFile(missing_path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(zarqerr::CodeOf(missing.error()), "FailedRead");
  EXPECT_EQ(missing.error()->Error(), "FailedRead: unable to open file\ncaused by: open " +
                                          missing_path + ": no such file or directory");

  // What opens but is no regular file within 16 MiB is refused before it is
  // read: a FIFO without a writer does not wait for one.
  tempdir::TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string big = "[default]\nk = v\n";
  big.resize((size_t{16} << 20) + 1, '#');
  const struct {
    std::string path, why;
  } refused[] = {
      {TestData("").string(), "not a regular file"},
      {fifo, "not a regular file"},
      {dir.Write("big", big), "file too large"},
  };
  for (const auto& c : refused) {
    auto sections = OpenFile(c.path);
    ASSERT_FALSE(sections) << c.path;
    EXPECT_EQ(sections.error()->Error(),
              "FailedRead: unable to read file\ncaused by: read " + c.path + ": " + c.why);
  }
}

TEST(IniParseTest, ParsesStreams) {
  std::istringstream in("[a]\nk = v\n");
  auto sections = Parse(in);
  ASSERT_TRUE(sections);
  EXPECT_EQ(Dump(*sections), "[a] k=\"v\"");
}

}  // namespace
}  // namespace zarq::internal::ini
