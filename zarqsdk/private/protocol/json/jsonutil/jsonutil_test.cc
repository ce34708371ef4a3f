/*
 * Checks the codec from the outside: a record goes in and exact JSON text comes out, or JSON text
 * goes in and members and error texts are compared. Build and Read wrap the two directions so that
 * a test can work with plain strings. FullInput and kFullBody are one large record and its
 * expected text; the text is also the input of the round trip, which reads it, writes the result
 * and compares again. Reading leaves untouched what a document does not mention, so the tables of
 * cases start from a fresh record per case.
 */
#include "zarqsdk/private/protocol/json/jsonutil/jsonutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "testing/tempdir/tempdir.h"
#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/private/protocol/json/testdata/records.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::json::jsonutil {
namespace {

using testdata::ListThingsInput;
using testdata::ListThingsOutput;
using testdata::Owner;
using testdata::PutOwnerInput;
using testdata::PutOwnerOutput;
using testdata::PutThingInput;
using testdata::PutThingOutput;
using testdata::UploadInput;

// Callers spell out T because the elements are optionals or shared pointers; from a list such as
// {"x", "y"} alone the compiler would deduce character pointers.
template <class T>
std::shared_ptr<std::vector<T>> ListOf(std::initializer_list<T> items) {
  return std::make_shared<std::vector<T>>(items);
}

// Uses EXPECT rather than ASSERT because the ASSERT macros work only in functions that return
// void. After a failure the empty text is returned, so the caller's own comparison fails too.
std::string Build(const shape::Record& r) {
  auto text = BuildJSON(&r);
  EXPECT_TRUE(text) << (text ? "" : text.error()->Error());
  return text ? *text : "";
}

// The reader entry points take the body by non-const reference, so the text is moved into a named
// reader first. With `fold` the keys are matched without regard to case.
zarq::base::Error Read(shape::Record& r, std::string text, bool fold = false) {
  BytesReader body(std::move(text));
  return fold ? UnmarshalJSONCaseInsensitive(r, body) : UnmarshalJSON(r, body);
}

// Gives a missing error a printable form, so that a comparison with an expected error text fails
// readably instead of dereferencing null.
std::string Text(const zarq::base::Error& e) { return e ? e->Error() : "<nil>"; }

// 2024-03-05T15:04:05.120Z
shape::Time When() { return shape::Time::UnixMilli(1709651045120); }

// Fills the record so that both the written and the left-out members are covered: Name, Mode,
// Trace, Meta, Hidden and Ignored are set here but must not show up in kFullBody. Labels are given
// out of order and include a capital key, to show the sorting by bytes.
PutThingInput FullInput() {
  PutThingInput in;
  auto doc = zarq::base::json::Parse(R"({"b":1,"a":"<x>"})");
  in.SetName("n1")
      .SetMode("fast")
      .SetTrace("t-1")
      .SetMeta(std::make_shared<std::map<std::string, std::optional<std::string>>>(
          std::map<std::string, std::optional<std::string>>{{"k", "v"}}))
      .SetTitle("a\"b\\c\td\x01 \xc3\xa9</>&\x7f")
      .SetCount(-42)
      .SetRatio(0.1)
      .SetEnabled(true)
      .SetCreated(shape::Time::UnixMilli(1500))
      .SetUpdated(When())
      .SetExpires(When())
      .SetSeen(When())
      .SetData({0, 1, 2, 250})
      .SetDoc(std::make_shared<zarq::base::json::Value>(*doc))
      .SetOwner(std::make_shared<Owner>(Owner().SetId("o1").SetSince(shape::Time::UnixMilli(0))))
      .SetTags(ListOf<std::optional<std::string>>({"x", "y"}))
      .SetOwners(ListOf<std::shared_ptr<Owner>>(
          {std::make_shared<Owner>(Owner().SetId("a")), std::make_shared<Owner>()}))
      .SetTimes(ListOf<std::optional<shape::Time>>({When()}))
      .SetLabels(std::make_shared<std::map<std::string, std::optional<std::string>>>(
          std::map<std::string, std::optional<std::string>>{{"b", "2"}, {"a", "1"}, {"B", "3"}}))
      .SetByName(std::make_shared<std::map<std::string, std::shared_ptr<Owner>>>(
          std::map<std::string, std::shared_ptr<Owner>>{
              {"z", std::make_shared<Owner>(Owner().SetDisplayName("Zed"))}}))
      .SetGrid(ListOf<std::shared_ptr<std::vector<std::optional<int64_t>>>>(
          {ListOf<std::optional<int64_t>>({1, 2}), ListOf<std::optional<int64_t>>({})}))
      .SetRenamed("r")
      .SetHidden("h")
      .SetIgnored("i")
      .SetClientToken("tok");
  return in;
}

// Data shows the standard base64 alphabet: the bytes 0, 1, 2 give AAEC, and 250 gives +g with two
// padding signs. Doc is escaped twice, once as JSON text of its own and once as a string in the
// body, hence the doubled backslashes. Expires has lost the 120 milliseconds of When(), while
// Updated keeps them as .12. The 0x7f byte needs an ordinary literal of its own because raw
// strings do not process escapes.
constexpr std::string_view kFullBody =
    R"({"Title":"a\"b\\c\td\u0001 é</>&)"
    "\x7f"
    R"(","Count":-42,"Ratio":0.1,"Enabled":true,"Created":1.5,)"
    R"("Updated":"2024-03-05T15:04:05.12Z","Expires":"Tue, 05 Mar 2024 15:04:05 GMT",)"
    R"("Seen":1709651045.12,"Data":"AAEC+g==","Doc":"{\"a\":\"\\u003cx\\u003e\",\"b\":1}",)"
    R"("Owner":{"Id":"o1","Since":0},"Tags":["x","y"],"Owners":[{"Id":"a"},{}],)"
    R"("Times":[1709651045.12],"Labels":{"B":"3","a":"1","b":"2"},)"
    R"("ByName":{"z":{"DisplayName":"Zed"}},"Grid":[[1,2],[]],"renamed_key":"r",)"
    R"("ClientToken":"tok"})";

TEST(BuildJSONTest, WritesBodyMembersInOrderWithTheirForms) {
  const PutThingInput in = FullInput();
  EXPECT_EQ(Build(in), kFullBody);
}

TEST(BuildJSONTest, EmptyAndLocationOnlyRecordsWriteEmptyObjects) {
  // The frame around the token is 18 characters and the token text 36, so the whole body has 54.
  // Only the size can be compared, since the token differs from build to build.
  EXPECT_EQ(Build(PutThingInput()).size(),
            std::string_view(R"({"ClientToken":""})").size() + 36);  // only a fresh token
  // Both members are set and yet the object stays empty, because neither of them travels in the
  // body.
  ListThingsInput list;
  list.SetMode("m").SetMaxResults(3);
  EXPECT_EQ(Build(list), "{}");
  EXPECT_EQ(Build(Owner()), "{}");
  // The cast selects the overload for records. No record is a success with empty text, which
  // differs from the "{}" of a record with nothing to write.
  auto none = BuildJSON(static_cast<const shape::Record*>(nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(BuildJSONTest, EmptyCompositesAreWrittenAbsentOnesLeftOut) {
  Owner o;
  PutThingInput in;
  in.SetClientToken("t")
      .SetTags(ListOf<std::optional<std::string>>({}))
      .SetLabels(std::make_shared<std::map<std::string, std::optional<std::string>>>())
      .SetData({});
  // An empty byte list becomes an empty string, an empty list [] and an empty map {}. Members that
  // were never set, such as Owners, have no key at all.
  EXPECT_EQ(Build(in), R"({"Data":"","Tags":[],"Labels":{},"ClientToken":"t"})");
}

TEST(BuildJSONTest, UnsetElementsAreNull) {
  PutThingInput in;
  // The null must keep its place in the list: dropping the unset element would shift the ones
  // behind it and change the length the reader sees.
  in.SetClientToken("t").SetTags(ListOf<std::optional<std::string>>({"a", std::nullopt}));
  in.SetOwners(ListOf<std::shared_ptr<Owner>>({nullptr}));
  EXPECT_EQ(Build(in), R"({"Tags":["a",null],"Owners":[null],"ClientToken":"t"})");
}

TEST(BuildJSONTest, Floats) {
  // 1e21 and 1e-7 are values that many number formatters print with an exponent; here all digits
  // must be written out. The value 3 must come out without a decimal point, and the three special
  // values as quoted strings.
  struct Case {
    double v;
    std::string_view want;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), R"("NaN")"},
      {std::numeric_limits<double>::infinity(), R"("Infinity")"},
      {-std::numeric_limits<double>::infinity(), R"("-Infinity")"},
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
      {3, "3"},
  };
  for (const auto& c : cases) {
    PutThingInput in;
    in.SetClientToken("t").SetRatio(c.v);
    EXPECT_EQ(Build(in), "{\"Ratio\":" + std::string(c.want) + ",\"ClientToken\":\"t\"}") << c.v;
  }
}

TEST(BuildJSONTest, IdempotencyTokenIsFreshAndTheRecordUnchanged) {
  PutThingInput in;
  // The first build sees an unset token, the second one set to the empty text.
  const std::string a = Build(in);
  const std::string b = Build(in.SetClientToken(""));
  ASSERT_EQ(a.size(), std::string_view(R"({"ClientToken":""})").size() + 36);
  EXPECT_NE(a, b);
  // The opening quote of the token is at index 15, so the token starts at 16 and index 30 is its
  // character 14. In the usual 8-4-4-4-12 form that is the first character of the third group,
  // which holds the version.
  EXPECT_EQ(a[15 + 14 + 1], '4');  // the version digit of the token
  // The empty text set before the second build is still there, so the build did not store a token
  // in the record.
  EXPECT_EQ(in.ClientToken, "");
}

TEST(BuildJSONTest, FailingRandomSourceFailsTheBuild) {
  // OpenSSL set up with a random generator it cannot load, in a fresh
  // process so that the setting holds from the library's start: no token is
  // made from predictable bytes, the body is not built.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tempdir::TempDir dir;
  const std::string conf = dir.path() + "/no-random.cnf";
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // on disk before the child process starts and reads it.
  std::ofstream(conf) << "openssl_conf = init\n[init]\nrandom = random\n"
                         "[random]\nrandom = NO-SUCH-GENERATOR\n";
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  // The variable is set before this point so that the child inherits it at its start. The child
  // exits with 0 only when the build failed, and it prints either the body or the error to stderr.
  // The pattern is anchored at both ends, so a body or additional output would not match.
  EXPECT_EXIT(
      {
        PutThingInput in;
        auto text = BuildJSON(&in);
        std::fputs(text ? text->c_str() : text.error()->Error().c_str(), stderr);
        std::_Exit(text ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "^failed to read random bytes for an idempotency token$");
  ::unsetenv("OPENSSL_CONF");
}

TEST(BuildJSONTest, PayloadMemberIsTheWholeBody) {
  // Trace is set but travels outside the body. The payload is written without an "Owner" key
  // around it, so the second result is the bare object of the owner.
  PutOwnerInput in;
  in.SetTrace("t");
  EXPECT_EQ(Build(in), "{}");  // an unset structure payload
  in.SetOwner(std::make_shared<Owner>(Owner().SetId("x")));
  EXPECT_EQ(Build(in), R"({"Id":"x"})");
}

TEST(BuildJSONTest, ValueWithoutJSONFormFails) {
  UploadInput in;
  in.SetTitle("t").SetBody(std::make_shared<BytesReader>("data"));
  auto text = BuildJSON(&in);
  ASSERT_FALSE(text);
  // Searching backwards from position 0 gives 0 only if the text starts with the prefix. The
  // digits after 0x are an address that changes from run to run, so the test compares just the
  // text before it and the type name behind it.
  EXPECT_EQ(text.error()->Error().rfind("unsupported JSON value buffer(0x", 0), 0u)
      << text.error()->Error();
  EXPECT_NE(text.error()->Error().find("(zarq.ReadSeeker)"), std::string::npos);
  in.Body = nullptr;  // an unset stream is left out like any unset member
  EXPECT_EQ(Build(in), R"({"Title":"t"})");
}

// A written input read back into the output of the same body members and
// written again gives the same text: every kind survives the round trip.
TEST(UnmarshalJSONTest, RoundTripThroughTheWire) {
  // The output type has no ClientToken member, so this key of the body is ignored on reading and
  // is missing when the record is written again.
  PutThingOutput out;
  ASSERT_EQ(Read(out, std::string(kFullBody)), nullptr);
  EXPECT_EQ(out.Title, "a\"b\\c\td\x01 \xc3\xa9</>&\x7f");
  EXPECT_EQ(out.Created->UnixMilliseconds(), 1500);
  EXPECT_EQ(out.Created->Zone(), "UTC");
  EXPECT_TRUE(out.Updated->SameInstant(When()));
  // The rfc822 form holds whole seconds, so the instant read back is 1709651045000 and not the
  // 1709651045120 of When().
  EXPECT_TRUE(out.Expires->SameInstant(shape::Time::UnixMilli(1709651045000)));
  EXPECT_TRUE(out.Seen->SameInstant(When()));
  EXPECT_EQ(*out.Data, (std::vector<uint8_t>{0, 1, 2, 250}));
  EXPECT_EQ(zarq::base::json::Write(*out.Doc), R"({"a":"\u003cx\u003e","b":1})");
  EXPECT_EQ(out.Owners->size(), 2u);
  EXPECT_NE((*out.Owners)[1], nullptr);
  EXPECT_EQ(out.Trace, std::nullopt);  // header members are not in the body
  std::string again = Build(out);
  std::string want(kFullBody);
  // Removes the token with its leading comma and leaves the closing brace, which turns the input's
  // body into the one expected from the output record.
  want.erase(want.find(",\"ClientToken\""), std::string(",\"ClientToken\":\"tok\"").size());
  EXPECT_EQ(again, want);
}

TEST(UnmarshalJSONTest, EmptyBodyAndNullLeaveTheRecordAlone) {
  // The first two bodies stop at the check for blank text before any parsing; "null" is parsed and
  // then leaves the record as it is. Title is set beforehand to show that a member keeps its
  // value.
  for (std::string body : {"", "  \n", "null"}) {
    PutThingOutput out;
    out.SetTitle("kept");
    EXPECT_EQ(Read(out, body), nullptr) << body;
    EXPECT_EQ(out.Title, "kept");
    EXPECT_EQ(out.Count, std::nullopt);
  }
  PutThingOutput out;
  // The word after the closing brace is not read, so it causes no error. A null in a list still
  // takes up an element: Owners gets the length 1 with an unset owner in it.
  EXPECT_EQ(Read(out, R"({"Title":null,"Count":1,"Owners":[null]} trailing)"), nullptr);
  EXPECT_EQ(out.Title, std::nullopt);
  EXPECT_EQ((*out.Owners)[0], nullptr);
}

TEST(UnmarshalJSONTest, Numbers) {
  // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold. Written as an integer it
  // survives; with ".0" behind it the text goes through a double and comes out as
  // 9007199254740992. The unclaimed keys carry a number that is too large, half of a surrogate
  // pair and an invalid UTF-8 byte, and none of them may fail the read.
  struct Case {
    std::string body;
    std::optional<int64_t> count;
    std::optional<double> ratio;
  } cases[] = {
      {R"({"Count":3.9})", 3, {}},
      {R"({"Count":-3.9})", -3, {}},
      {R"({"Count":1e3})", 1000, {}},
      // Integer texts are read exactly, floats through a float.
      {R"({"Count":9007199254740993})", 9007199254740993, {}},
      {R"({"Count":9223372036854775807})", std::numeric_limits<int64_t>::max(), {}},
      {R"({"Count":-9223372036854775808})", std::numeric_limits<int64_t>::min(), {}},
      {R"({"Count":9007199254740993.0})", 9007199254740992, {}},
      // Keys no member claims are not judged.
      {"{\"Count\":1,\"x\":1e400,\"y\":\"\\ud800\",\"z\":\"\xff\",\"Other\":[[{\"a\":-1e999}]]}",
       1,
       {}},
      {R"({"Ratio":"infinity"})", {}, std::numeric_limits<double>::infinity()},
      {R"({"Ratio":"-INFINITY"})", {}, -std::numeric_limits<double>::infinity()},
      {R"({"Ratio":1e-400})", {}, 0.0},
      {R"({"Ratio":2.5e2})", {}, 250.0},
  };
  // Both members are compared in each case, so a number that landed in the wrong member, or set
  // one that the body does not name, would be noticed.
  for (const auto& c : cases) {
    PutThingOutput out;
    ASSERT_EQ(Read(out, c.body), nullptr) << c.body;
    EXPECT_EQ(out.Count, c.count) << c.body;
    EXPECT_EQ(out.Ratio, c.ratio) << c.body;
  }
  // NaN is unequal to itself, so this case cannot go through the comparison in the table.
  PutThingOutput nan;
  ASSERT_EQ(Read(nan, R"({"Ratio":"nan"})"), nullptr);
  EXPECT_TRUE(std::isnan(*nan.Ratio));
}

TEST(UnmarshalJSONTest, Times) {
  PutThingOutput out;
  // Created is cut and not rounded: 1.2349 seconds are 1234 milliseconds, seen below as 1 second
  // and 234000000 nanoseconds. The elements of Times have no format tag, so the string is read as
  // ISO 8601 and the number as seconds.
  ASSERT_EQ(Read(out, R"({"Created":1.2349,"Updated":"2024-03-05T16:04:05.5+01:00",)"
                      R"("Expires":"Tue, 05 Mar 2024 15:04:05 GMT","Seen":-1.5,)"
                      R"("Times":["2024-03-05T15:04:05Z",7]})"),
            nullptr);
  EXPECT_EQ(out.Created->UnixSeconds(), 1);
  EXPECT_EQ(out.Created->Nanosecond(), 234000000);
  EXPECT_EQ(out.Created->Zone(), "UTC");
  EXPECT_EQ(out.Updated->UnixMilliseconds(), 1709651045500);
  // The offset of the text is kept with the time, while the instant compared above is the one in
  // UTC: 16:04:05.5 at +01:00 is 15:04:05.5.
  EXPECT_EQ(out.Updated->Offset(), 3600);
  EXPECT_EQ(out.Expires->UnixMilliseconds(), 1709651045000);
  EXPECT_EQ(out.Seen->UnixMilliseconds(), -1500);  // a JSON number ignores the format
  EXPECT_EQ((*out.Times)[0]->UnixSeconds(), 1709651045);
  EXPECT_EQ((*out.Times)[1]->UnixSeconds(), 7);

  PutThingOutput bad;
  // The error shows the number as it is spelled in the document, since the text is never turned
  // into a double on this path. That is why 1e999999, too large for a double, gives the same kind
  // of message.
  EXPECT_EQ(Text(Read(bad, R"({"Created":1e300})")),
            "unsupported float time representation: 1e300");
  EXPECT_EQ(Text(Read(bad, R"({"Created":1e999999})")),
            "unsupported float time representation: 1e999999");
  // An "rfc822" member does not read an ISO text.
  EXPECT_EQ(Text(Read(bad, R"({"Expires":"2024-03-05T15:04:05Z"})"))
                .rfind("unable to parse time string", 0),
            0u);
}

TEST(UnmarshalJSONTest, ValuesThatDoNotFit) {
  // Three forms of text appear in these errors. A wrong composite for a list, map or record is
  // printed with the kinds of its parts; a composite given to a scalar member is printed plainly;
  // and a scalar of the wrong kind is not printed at all: the message shows the member's own
  // value, unset here and so <nil>, and its type.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"Tags":{"a":1}})",
       R"(JSON value is not a list (map[string]interface {}{"a":json.Number("1")}))"},
      {R"({"Owner":[1,"x"]})",
       R"(JSON value is not a structure ([]interface {}{json.Number("1"), "x"}))"},
      {R"({"Labels":["a"]})", R"(JSON value is not a map ([]interface {}{"a"}))"},
      {R"({"Labels":{"a":"1","b":2}})", "unsupported value: <nil> (*string)"},
      {R"({"Title":5})", "unsupported value: <nil> (*string)"},
      {R"({"Count":"5"})", "unsupported value: <nil> (*int64)"},
      {R"({"Enabled":1})", "unsupported value: <nil> (*bool)"},
      {R"({"Title":{"a":[1,2]}})", "unsupported JSON value (map[a:[1 2]])"},
      {R"({"Ratio":"1.5"})", "unknown JSON number value: 1.5"},
      {R"({"Count":1e19})", "json: number 1e19 overflows a 64-bit integer"},
      {R"({"Data":"!!"})", "illegal base64 data"},
      {R"({"Doc":"[1]"})", "json: cannot unmarshal array into Go value of type zarq.JSONValue"},
      {R"([1])", R"(JSON value is not a structure ([]interface {}{json.Number("1")}))"},
  };
  for (const auto& c : cases) {
    // The fresh record is what makes the <nil> in the expected texts right, because a member
    // filled by an earlier case would be printed with its value.
    PutThingOutput out;
    EXPECT_EQ(Text(Read(out, c.body)), c.error) << c.body;
  }
  // Members before the failing one keep what they read.
  PutThingOutput out;
  // Title and Count are read before Tags because the walk follows the order of the record's
  // members; the order of the keys in the document has no influence on it.
  EXPECT_NE(Read(out, R"({"Title":"t","Count":1,"Tags":{}})"), nullptr);
  EXPECT_EQ(out.Title, "t");
  EXPECT_EQ(out.Count, 1);
  // A syntax error is returned as the reader's own.
  EXPECT_NE(zarq::base::As<zarq::base::json::SyntaxError>(Read(out, R"({"Title":)")), nullptr);
}

TEST(UnmarshalJSONTest, DeepDocumentsAreRefusedOrPrintedWithoutRecursion) {
  PutThingOutput out;
  // Nested far deeper than the reader accepts. The value sits under a key that no member claims,
  // which shows that the limit applies while the document is parsed, before any key is looked up.
  const std::string million(1000000, '[');
  auto too_deep =
      zarq::base::As<zarq::base::json::SyntaxError>(Read(out, R"({"Other":)" + million));
  ASSERT_NE(too_deep, nullptr);
  EXPECT_EQ(too_deep->Error(), "exceeded max depth");

  // The deepest document the reader takes, printed in an error text.
  const size_t depth = zarq::base::json::kMaxDepth - 2;
  // The outer object and the one under Tags take up two levels, so `depth` arrays inside them
  // reach the limit exactly.
  const std::string text = Text(
      Read(out, R"({"Tags":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}"));
  std::string want = R"(JSON value is not a list (map[string]interface {}{"a":)";
  // The innermost array is empty but still prints its opening and its brace, so openings and
  // closings are both `depth` in number. The brace and parenthesis at the very end close the map
  // and the message.
  for (size_t i = 0; i < depth; ++i) want += "[]interface {}{";
  EXPECT_EQ(text, want + std::string(depth, '}') + "})");
  // Here only the outer object surrounds the arrays, so one more array fits. Title is a scalar
  // member, so this goes through the plain form of printing.
  const std::string natural = Text(
      Read(out, R"({"Title":)" + std::string(depth + 1, '[') + std::string(depth + 1, ']') + "}"));
  EXPECT_EQ(natural, "unsupported JSON value (" + std::string(depth + 1, '[') +
                         std::string(depth + 1, ']') + ")");
}

TEST(UnmarshalJSONTest, CaseInsensitiveReadingFindsOtherCapitalisations) {
  PutThingOutput exact;
  ASSERT_EQ(Read(exact, R"({"title":"low","RENAMED_KEY":"r"})"), nullptr);
  EXPECT_EQ(exact.Title, std::nullopt);
  EXPECT_EQ(exact.Renamed, std::nullopt);

  PutThingOutput fold;
  // The nested "id" is found as well, because the setting holds for the whole walk and not just
  // for the outermost record.
  ASSERT_EQ(Read(fold, R"({"title":"low","RENAMED_KEY":"r","owner":{"id":"i"}})", true), nullptr);
  EXPECT_EQ(fold.Title, "low");
  EXPECT_EQ(fold.Renamed, "r");
  EXPECT_EQ(fold.Owner->Id, "i");

  PutThingOutput both;
  // The exact key stands between the two other spellings, so neither taking the first match nor
  // taking the last one would give this result.
  ASSERT_EQ(Read(both, R"({"title":"low","Title":"exact","TITLE":"up"})", true), nullptr);
  EXPECT_EQ(both.Title, "exact");
}

TEST(UnmarshalJSONTest, RepeatedKeysReadOnlyTheirLastValue) {
  // Earlier values of a key are never judged, in records, maps and large
  // objects alike.
  std::string wide = R"({"Count":"not a number",)";
  // Together with the two Count keys this makes 42 members, well above the 16 up to which the
  // decoder searches without an index, so the repeated key is resolved through the index.
  for (int i = 0; i < 40; ++i) wide += "\"x" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += R"("Count":7})";
  struct Case {
    std::string body;
    bool fold;
  } cases[] = {
      {R"({"Title":5,"Owner":{"Id":"no","DisplayName":"d"},"Title":"t","Owner":{"Id":"o"},)"
       R"("Labels":{"a":1,"b":"2","a":"1"},"Count":7})",
       false},
      {wide, false},
      {R"({"title":5,"Title":"t","OWNER":[1],"owner":{"id":"o"},"labels":{"a":"1","b":"2"},)"
       R"("count":"x","count":7})",
       true},
  };
  // The wide body sets nothing but Count, hence the checks below for members that are present. In
  // the folded case OWNER and owner are different keys, and the later one is used, so the list
  // under OWNER is never held against the record.
  for (const Case& c : cases) {
    PutThingOutput out;
    ASSERT_EQ(Read(out, c.body, c.fold), nullptr) << c.body;
    EXPECT_EQ(out.Count, 7) << c.body;
    if (out.Title) {
      EXPECT_EQ(out.Title, "t") << c.body;
    }
    if (out.Owner) {
      EXPECT_EQ(out.Owner->Id, "o") << c.body;
      // The DisplayName of the earlier Owner must not appear: a repeated key replaces the value
      // and does not merge the two objects.
      EXPECT_EQ(out.Owner->DisplayName, std::nullopt) << c.body;
    }
    if (out.Labels) {
      EXPECT_EQ(*out.Labels,
                (std::map<std::string, std::optional<std::string>>{{"a", "1"}, {"b", "2"}}))
          << c.body;
    }
  }
}

TEST(UnmarshalJSONTest, PayloadMemberTakesTheWholeDocument) {
  PutOwnerOutput out;
  // The root object is read as the owner itself. The "Owner" key inside it is then just a key that
  // the owner has no member for, so its Id of "no" is ignored.
  ASSERT_EQ(Read(out, R"({"Id":"x","DisplayName":"d","Owner":{"Id":"no"}})"), nullptr);
  ASSERT_NE(out.Owner, nullptr);
  EXPECT_EQ(out.Owner->Id, "x");
  EXPECT_EQ(out.Owner->DisplayName, "d");
}

TEST(UnmarshalJSONTest, LargeListsAndMaps) {
  std::string body = R"({"Things":[)";
  // The number in each element differs, so the checks on the last one show that its values were
  // not mixed up with those of another element.
  for (int i = 0; i < 2000; ++i) {
    if (i) body += ',';
    body += R"({"Id":"id-)" + std::to_string(i) + R"(","Since":)" + std::to_string(i) + "}";
  }
  body += R"(],"NextToken":"n"})";
  ListThingsOutput out;
  ASSERT_EQ(Read(out, body), nullptr);
  ASSERT_EQ(out.Things->size(), 2000u);
  EXPECT_EQ((*out.Things)[1999]->Id, "id-1999");
  EXPECT_EQ((*out.Things)[1999]->Since->UnixSeconds(), 1999);
  EXPECT_EQ(out.NextToken, "n");
}

// A plain struct without a record descriptor. The tuple ties each key to its member, and it stands
// behind both members because it takes their addresses.
struct ErrorDoc {
  std::string code;
  std::string message;
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("code", &ErrorDoc::code),
                      zarq::base::json::Field("message", &ErrorDoc::message));
};

TEST(UnmarshalJSONErrorTest, KeepsTheBytesOfWhatFailed) {
  ErrorDoc doc;
  // "Code" is spelled with a capital although the binding says "code", and "other" has no binding;
  // neither is an error.
  BytesReader ok(R"({"Code":"C","message":"m","other":1})");
  ASSERT_EQ(UnmarshalJSONError(doc, ok), nullptr);
  EXPECT_EQ(doc.code, "C");
  EXPECT_EQ(doc.message, "m");

  // There is no underlying failure for an empty body, so the cause is null and no bytes are
  // reported.
  BytesReader empty("");
  auto missing = zarq::base::As<zarqerr::UnmarshalError>(UnmarshalJSONError(doc, empty));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Code(), "UnmarshalError");
  EXPECT_EQ(missing->Message(), "error message missing");
  EXPECT_EQ(missing->OrigErr(), nullptr);
  EXPECT_EQ(missing->Bytes(), "");

  // The text ends inside a string, so parsing fails. The error must still carry the bytes exactly
  // as received, as they cannot be read from the body again.
  BytesReader truncated(R"({"code":"Thr)");
  auto failed = zarq::base::As<zarqerr::UnmarshalError>(UnmarshalJSONError(doc, truncated));
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Message(), "failed decoding error message");
  EXPECT_NE(failed->OrigErr(), nullptr);
  EXPECT_EQ(failed->Bytes(), R"({"code":"Thr)");

  // This body parses and fails only when the number is put into a string member, so it covers the
  // later of the two places where the bytes are handed to the error.
  BytesReader wrong(R"({"code":5})");
  failed = zarq::base::As<zarqerr::UnmarshalError>(UnmarshalJSONError(doc, wrong));
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Bytes(), R"({"code":5})");
}

}  // namespace
}  // namespace zarq::protocol::json::jsonutil
