// The query-in-object answer of the fake, read back with the SDK's
// event-stream decoder (two independent sides of one format).
#include <gtest/gtest.h>

#include "testing/fakezarq/internal.h"
#include "testing/fakezarq/test_client.h"
#include "zarqsdk/private/protocol/eventstream/eventstream.h"

namespace fakezarq {
namespace {

namespace es = zarq::protocol::eventstream;

// One decoded message, flattened to the two things the tests compare.
struct Seen {
  std::string type;  // ":event-type", or "error:<code>" / "exception:<type>"
  std::string payload;
};

// Every message of an answer, and the decoder's final error (null at a
// clean end).
std::pair<std::vector<Seen>, zarq::base::Error> Read(const std::string& body) {
  zarq::BytesReader r(body);
  std::string buf;
  std::vector<Seen> out;
  for (;;) {
    auto decoded = es::Decode(r, buf);
    // The decoder reports the end of the body as an error too. Only that one becomes null; a cut
    // or damaged message keeps its error, next to the messages read before it.
    if (!decoded) return {out, zarq::IsEOF(decoded.error()) ? nullptr : decoded.error()};
    const es::Message& m = *decoded;
    auto header = [&](const char* name) {
      auto v = m.headers.Get(name);
      return v ? std::get<std::string>(v->Get()) : std::string();
    };
    const std::string kind = header(":message-type");
    std::string type = kind == "event"   ? header(":event-type")
                       : kind == "error" ? "error:" + header(":error-code")
                                         : "exception:" + header(":exception-type");
    out.push_back({type, m.payload.value_or("")});
  }
}

// The input part goes in as raw XML, so a case can pass an unsupported element.
// OutputSerialization has to be there, or SelectAnswer refuses the request before it looks at the
// query.
std::string Query(const std::string& expression, const std::string& input, bool progress = false) {
  return "<SelectObjectContentRequest xmlns=\"" + std::string(kKvarnNamespace) + "\">" +
         Elem("Expression", expression) + Elem("ExpressionType", "SQL") +
         (progress ? "<RequestProgress><Enabled>true</Enabled></RequestProgress>" : "") +
         "<InputSerialization>" + input +
         "</InputSerialization>"
         "<OutputSerialization><CSV/></OutputSerialization></SelectObjectContentRequest>";
}

const std::string kCsv = "<CSV><FileHeaderInfo>USE</FileHeaderInfo></CSV>";

TEST(SelectAnswer, RecordsThenStatsAndEnd) {
  Reply r = SelectAnswer("name,n\na,1\nb,2\nc,3", Query("select * from KvarnObject", kCsv), "id");
  ASSERT_EQ(r.status, 200) << r.body;
  auto [seen, err] = Read(r.body);
  ASSERT_EQ(err, nullptr) << err->Error();
  // Three records, then Stats and End. The header line is skipped by FileHeaderInfo USE and makes
  // no event.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].payload, "a,1\n");
  EXPECT_EQ(seen[2].payload, "c,3\n");  // a last line without its line feed gets one
  EXPECT_EQ(seen[3].type, "Stats");
  // Three records of four bytes each, the line feed added to the last one included; the skipped
  // header does not count as returned.
  EXPECT_NE(seen[3].payload.find("<BytesReturned>12</BytesReturned>"), std::string::npos)
      << seen[3].payload;
  EXPECT_EQ(seen[4].type, "End");

  auto [limited, err2] =
      Read(SelectAnswer("x\ny\nz\n",
                        Query("SELECT * FROM s LIMIT 2", "<JSON><Type>LINES</Type></JSON>"), "id")
               .body);
  // LIMIT 2 stops the loop before "z" is read: two Records, Stats and End.
  ASSERT_EQ(limited.size(), 4u);
  EXPECT_EQ(limited[1].payload, "y\n");
}

TEST(SelectAnswer, ProgressAndContinuationEveryThousandRecords) {
  std::string data;
  // The input below has no FileHeaderInfo, so the first line counts as a record as well.
  for (int i = 0; i < 2500; ++i) data += std::to_string(i) + "\n";
  auto [seen, err] = Read(SelectAnswer(data, Query("SELECT * FROM s", "<CSV/>", true), "id").body);
  ASSERT_EQ(err, nullptr);
  std::vector<std::string> others;
  for (const auto& s : seen) {
    if (s.type != "Records") others.push_back(s.type);
  }
  // The pace is met at records 1,000 and 2,000; the last 500 add nothing. Progress comes before
  // Cont each time.
  EXPECT_EQ(others,
            (std::vector<std::string>{"Progress", "Cont", "Progress", "Cont", "Stats", "End"}));
  // 2,500 Records, two Progress, two Cont, Stats and End.
  EXPECT_EQ(seen.size(), 2506u);
}

TEST(SelectAnswer, QueriesTheFakeCannotRun) {
  // The cases fail at different checks: a column in place of "*", a limit that parses but is
  // negative, an input that is neither CSV nor JSON, a request without Expression, and XML that
  // does not parse.
  const struct {
    std::string xml, code;
  } cases[] = {
      {Query("SELECT a FROM s", kCsv), "UnsupportedSyntax"},
      {Query("SELECT * FROM s LIMIT -1", kCsv), "UnsupportedSyntax"},
      {Query("SELECT * FROM s", "<Parquet/>"), "UnsupportedSerialization"},
      {"<SelectObjectContentRequest><ExpressionType>SQL</ExpressionType></"
       "SelectObjectContentRequest>",
       "MissingRequiredParameter"},
      {"<oops", "MalformedXML"},
  };
  for (const auto& c : cases) {
    Reply r = SelectAnswer("a\n", c.xml, "id");
    EXPECT_EQ(r.status, 400) << c.xml;
    EXPECT_EQ(test::CodeOf(r.body), c.code) << c.xml;
  }
}

TEST(SelectAnswer, StreamFaultsEndTheAnswerMidway) {
  Reply answer = SelectAnswer("a\nb\nc\nd\n", Query("SELECT * FROM s", "<CSV/>"), "id");
  // The answer has six events: four Records, Stats and End. With after_events at 2, the third
  // message is the failure.
  Fault error{
      .kind = FaultKind::kStreamError, .code = "Busy", .message = "try later", .after_events = 2};
  auto [seen, err] = Read(StreamFault(answer, error).body);
  // The failure is itself a well-formed message, so the decoder still reaches a clean end.
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].payload, "b\n");
  EXPECT_EQ(seen[2].type, "error:Busy");

  // Without after_events the cut falls at half: 6 / 2 = 3 events are kept.
  Fault exception{.kind = FaultKind::kStreamException, .code = "InternalError"};
  auto [half, err2] = Read(StreamFault(answer, exception).body);
  ASSERT_EQ(half.size(), 4u);  // half of the six events, then the exception
  EXPECT_EQ(half[3].type, "exception:InternalError");
  EXPECT_NE(half[3].payload.find("<Code>InternalError</Code>"), std::string::npos);
}

class SelectOverTheWire : public test::FakeTest {
 protected:
  void SetUp() override {
    Config config;
    config.buckets = {{"bkt", ""}};
    Start(config);
  }
};

TEST_F(SelectOverTheWire, SignedPostIsAnsweredWithAStream) {
  ASSERT_EQ(Signed({.method = "PUT", .path = "/bkt/data.csv", .body = "h\n1\n2\n"}).status, 200);
  auto reply = Signed({.method = "POST",
                       .path = "/bkt/data.csv",
                       .query = "select&select-type=2",
                       .body = Query("SELECT * FROM KvarnObject", kCsv)});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto [seen, err] = Read(reply.body);
  ASSERT_EQ(err, nullptr);
  // "h" is skipped as the header, leaving Records for 1 and 2, then Stats and End.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].payload, "2\n");

  auto missing = Signed({.method = "POST",
                         .path = "/bkt/none.csv",
                         .query = "select&select-type=2",
                         .body = Query("SELECT * FROM KvarnObject", kCsv)});
  // The bucket exists but this key was never stored.
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace fakezarq
