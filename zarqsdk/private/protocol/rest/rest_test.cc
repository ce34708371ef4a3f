/*
 * Exercises the REST binding in both directions against the generated test records. The build
 * tests make a request with NewRequest or Built, run Build without sending anything, and compare
 * the URL, headers and body with literal wire text. The answer tests start from Answered, which
 * plants a ready response, and then call UnmarshalMeta or Unmarshal directly. The last test joins
 * both halves through a client and a loopback server that echoes the headers it got. Expected
 * strings are spelled out by hand, so a change in escaping, ordering or number and time formats
 * shows up as a mismatch.
 */
#include "zarqsdk/private/protocol/rest/rest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "zarqsdk/base/json/json.h"
#include "zarqsdk/private/protocol/rest/testdata/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::rest {
namespace {

using testdata::BadInput;
using testdata::BadOutput;
using testdata::BindInput;
using testdata::BindOutput;
using testdata::RawInput;
using testdata::RawOutput;
using testdata::TextInput;
using testdata::TextOutput;
using testdata::UploadInput;
using testdata::UploadOutput;

// Makes a request around the input record but does not bind it, so a caller can still choose the
// template, endpoint and config before running Build. There is no output record, which is enough
// for tests that stop before sending.
template <class In>
std::shared_ptr<request::Request> NewRequest(std::shared_ptr<In> in, std::string path,
                                             std::string endpoint = "http://h.test",
                                             zarq::Config cfg = {}) {
  request::ClientInfo info{.ServiceName = "resttest", .Endpoint = std::move(endpoint)};
  request::Operation op{.Name = "Op", .HTTPMethod = "PUT", .HTTPPath = std::move(path)};
  return request::New(cfg, info, {}, nullptr, op, request::AnyRecord(in), {});
}

// Runs Build at once on a request whose endpoint has no path, so the resulting path comes from the
// template and labels alone. A failed binding is not reported here; it stays in the request's
// Error for the caller to check.
template <class In>
std::shared_ptr<request::Request> Built(std::shared_ptr<In> in,
                                        std::string path = "/{Bucket}/{Key+}",
                                        zarq::Config cfg = {}) {
  auto r = NewRequest(std::move(in), std::move(path), "http://h.test", cfg);
  Build(*r);
  return r;
}

// Takes milliseconds since the Unix epoch. The value used most, 1709651045120, is
// 2024-03-05T15:04:05.120Z.
shape::Time At(int64_t unix_ms) { return shape::Time::UnixMilli(unix_ms); }

// Bucket is a plain label and Key a greedy one, so the same "/" becomes "%2F" in the first and
// stays in the second. Escaping works on UTF-8 bytes: "é" is the two bytes C3 A9 and gives
// "%C3%A9", while "+" gives "%2B".
TEST(RestBuild, PathLabelsAreEscapedNeverCleaned) {
  struct Case {
    std::string bucket, key, wire;
  } cases[] = {
      {"bkt", "dir/a b.txt", "/bkt/dir/a%20b.txt"},
      {"a/b", "k", "/a%2Fb/k"},
      {"bkt", "~-._+é", "/bkt/~-._%2B%C3%A9"},
      // Keys that look like path steps address exactly that key.
      {"bkt", "a/../b", "/bkt/a/../b"},
      {"bkt", "../../other-bucket/key", "/bkt/../../other-bucket/key"},
      {"bkt", "x//y/./z/", "/bkt/x//y/./z/"},
      {"bkt", "/lead", "/bkt//lead"},
      // A value that looks like a label is never expanded again.
      {"{Key}", "{Bucket}", "/%7BKey%7D/%7BBucket%7D"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    auto r = Built(std::make_shared<BindInput>(BindInput().SetBucket(tc.bucket).SetKey(tc.key)));
    ASSERT_EQ(r->Error, nullptr);
    const http::URL& url = r->HTTPRequest->URL;
    // The URL carries two forms that must agree: EscapedPath is what travels, Path is the plain
    // text with the label values unchanged. RequestURI equals the escaped path here because the
    // template has no query.
    EXPECT_EQ(url.EscapedPath(), tc.wire);
    EXPECT_EQ(url.Path, "/" + tc.bucket + "/" + tc.key);
    EXPECT_EQ(url.RequestURI(), tc.wire);
  }
}

TEST(RestBuild, TemplatePathIsCleanedUnlessDisabled) {
  auto in = std::make_shared<BindInput>(BindInput().SetBucket("b").SetKey("k/../x"));
  // The endpoint's "/base/./sub//" joins the template and is cleaned to "/base/sub/", losing the
  // dot step and the doubled slash. The key "k/../x" is filled in after that, so its ".."
  // survives.
  auto r = NewRequest(in, "/{Bucket}/{Key+}", "http://h.test/base/./sub//");
  Build(*r);
  EXPECT_EQ(r->HTTPRequest->URL.EscapedPath(), "/base/sub/b/k/../x");

  // Cleaning drops the "." step but must keep the final "/": a path with and without it can
  // address different resources.
  auto keep = NewRequest(in, "/./{Bucket}/", "http://h.test/base/");
  Build(*keep);
  EXPECT_EQ(keep->HTTPRequest->URL.EscapedPath(), "/base/b/");

  // Paths that are clean already stay as they are; a raw path that ends
  // otherwise than the path (an escaped final "/") takes the path's end.
  struct Case {
    // The raw and escaped columns differ in the last row only. There the raw path ends in an
    // escaped slash and gains a real one, giving "/x%2F/", which would decode to "/x//"; the
    // escaped path expected is "/x/".
    std::string tmpl, endpoint, raw, escaped;
  } cases[] = {
      {"/{Bucket}/{Key+}", "http://h.test", "/b/k/../x", "/b/k/../x"},
      {"/{Bucket}/", "http://h.test/base/", "/base/b/", "/base/b/"},
      {"/", "http://h.test", "/", "/"},
      {"", "http://h.test/x%2F", "/x%2F/", "/x/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl + " " + c.endpoint);
    auto built = NewRequest(in, c.tmpl, c.endpoint);
    Build(*built);
    EXPECT_EQ(built->HTTPRequest->URL.RawPath, c.raw);
    EXPECT_EQ(built->HTTPRequest->URL.EscapedPath(), c.escaped);
  }

  zarq::Config cfg;
  // With cleaning off, the "." step and the template's doubled slash stay. The join itself still
  // yields one slash: "/base/./" and "/{Bucket}" meet as "/base/./b", not "/base/.//b".
  cfg.DisableRestProtocolURICleaning = true;
  auto raw = NewRequest(in, "/{Bucket}//{Key+}", "http://h.test/base/./", cfg);
  Build(*raw);
  EXPECT_EQ(raw->HTTPRequest->URL.EscapedPath(), "/base/./b//k/../x");
}

// Fills scalar, list, map and map-of-list members together, so one expected string shows both the
// order of keys and the order of values within a key.
TEST(RestBuild, QueryString) {
  auto in = std::make_shared<BindInput>();
  // The 120 milliseconds are written as ".12", without the trailing zero, and the colons of the
  // time are escaped as "%3A".
  in->SetBucket("b").SetKey("k").SetPrefix("a b&c").SetMax(1000).SetSince(At(1709651045120));
  // The unset entry adds no pair, and the repeated "2" is kept: the list gives id=2, id=1, id=2 in
  // its own order, neither sorted nor made unique.
  in->SetIds(std::make_shared<std::vector<std::optional<std::string>>>(
      std::vector<std::optional<std::string>>{"2", "1", std::nullopt, "2"}));
  // Each map entry becomes a query key of its own, so "b" and "z" are sorted among the keys of the
  // other members. In "~*" only the star is escaped.
  in->SetParams(std::make_shared<std::map<std::string, std::optional<std::string>>>(
      std::map<std::string, std::optional<std::string>>{{"z", "last"}, {"b", "~*"}}));
  auto multi = std::make_shared<
      std::map<std::string, std::shared_ptr<std::vector<std::optional<std::string>>>>>();
  (*multi)["m"] = std::make_shared<std::vector<std::optional<std::string>>>(
      std::vector<std::optional<std::string>>{"x", "y"});
  // A map of lists repeats its key once per value, here m=x and m=y.
  in->SetMulti(multi);
  auto r = Built(in, "/{Bucket}/{Key+}?acl");
  ASSERT_EQ(r->Error, nullptr);
  // The template's "acl" is a key like the others; keys sorted, values of a
  // key in order; a blank is "+", everything but letters, digits and "-_.~"
  // is escaped.
  EXPECT_EQ(
      r->HTTPRequest->URL.RawQuery,
      "acl=&b=~%2A&id=2&id=1&id=2&m=x&m=y&max-keys=1000&prefix=a+b%26c&since=2024-03-05T15%3A04%"
      "3A05.12Z&z=last");

  // A set member replaces a template value of the same name.
  auto acl = Built(std::make_shared<BindInput>(BindInput().SetAcl("private")), "/?acl");
  EXPECT_EQ(acl->HTTPRequest->URL.RawQuery, "acl=private");
}

TEST(RestBuild, Headers) {
  auto in = std::make_shared<BindInput>();
  // Blanks and tabs around a text are trimmed before it is sent, while those inside stay. False is
  // a set value and must be sent, unlike an unset flag.
  in->SetName("  padded value\t").SetFlag(false).SetCount(-12).SetRatio(0.25);
  // One instant goes out in two formats. The HTTP date has whole seconds, so 999 ms are cut off
  // and not rounded up to :06; the ISO form keeps ".999". Unix time is in seconds, so 1500 ms
  // becomes "1.5".
  in->SetWhen(At(1709651045999)).SetWhenIso(At(1709651045999)).SetWhenUnix(At(1500));
  // Bytes travel as base64: FF 00 41 becomes "/wBB". Key64 and Hidden take plain text and are
  // encoded by the binding, so the caller must not encode them first. Skipped is set here only to
  // show that it yields no header.
  in->SetData({0xFF, 0x00, 0x41}).SetKey64("secret-key").SetHidden("{\"a\":1}").SetSkipped("x");
  auto doc = std::make_shared<zarq::base::json::Value>(
      zarq::base::json::Parse(R"({"b":1,"a":"<"})").value());
  in->SetDoc(doc).SetQueryDoc(doc);
  // Empty and unset entries drop out of the joined list. An entry that holds the separator is
  // quoted, so "t,wo" cannot be read as two entries.
  in->SetChoices(std::make_shared<std::vector<std::optional<std::string>>>(
      std::vector<std::optional<std::string>>{"", "one", std::nullopt, "t,wo"}));
  // Keys are trimmed and matched without regard to case, so "Color" and "color" become two values
  // of one header. std::map sorts upper case first, hence "blue" before "red". The unset value
  // sends no header at all.
  in->SetMeta(std::make_shared<std::map<std::string, std::optional<std::string>>>(
      std::map<std::string, std::optional<std::string>>{
          {"Color", "blue"}, {"color", " red "}, {" size ", "L"}, {"unset", std::nullopt}}));
  auto r = Built(in, "/");
  ASSERT_EQ(r->Error, nullptr);
  const http::Header& h = r->HTTPRequest->Header;
  EXPECT_EQ(h.Get("X-Qvo-Name"), "padded value");
  EXPECT_EQ(h.Get("X-Qvo-Flag"), "false");
  EXPECT_EQ(h.Get("X-Qvo-Count"), "-12");
  EXPECT_EQ(h.Get("X-Qvo-Ratio"), "0.25");
  EXPECT_EQ(h.Get("X-Qvo-When"), "Tue, 05 Mar 2024 15:04:05 GMT");
  EXPECT_EQ(h.Get("X-Qvo-When-Iso"), "2024-03-05T15:04:05.999Z");
  EXPECT_EQ(h.Get("X-Qvo-When-Unix"), "1.5");
  EXPECT_EQ(h.Get("X-Qvo-Data"), "/wBB");
  EXPECT_EQ(h.Get("X-Qvo-Key"), "c2VjcmV0LWtleQ==");
  EXPECT_EQ(h.Get("X-Qvo-Hidden"), "eyJhIjoxfQ==");
  EXPECT_EQ(h.Get("X-Qvo-Doc"), "eyJhIjoiXHUwMDNjIiwiYiI6MX0=");  // {"a":"\u003c","b":1}
  EXPECT_EQ(h.Get("X-Qvo-Choices"), "one,\"t,wo\"");
  EXPECT_FALSE(h.Has("X-Qvo-Skipped"));
  EXPECT_EQ(h.Values("X-Qvo-Meta-Color"), (std::vector<std::string>{"blue", "red"}));
  EXPECT_EQ(h.Get("X-Qvo-Meta-Size"), "L");
  EXPECT_FALSE(h.Has("X-Qvo-Meta-Unset"));
  EXPECT_EQ(r->HTTPRequest->URL.RawQuery, "doc=%7B%22a%22%3A%22%5Cu003c%22%2C%22b%22%3A1%7D");

  // Lists of only empty texts send an empty header; an empty JSON document
  // and an empty list send nothing.
  auto empty = std::make_shared<BindInput>();
  empty->SetChoices(std::make_shared<std::vector<std::optional<std::string>>>(
      std::vector<std::optional<std::string>>{"", std::nullopt}));
  empty->SetDoc(std::make_shared<zarq::base::json::Value>(zarq::base::json::Value::Object()));
  auto e = Built(empty, "/");
  EXPECT_TRUE(e->HTTPRequest->Header.Has("X-Qvo-Choices"));
  EXPECT_EQ(e->HTTPRequest->Header.Get("X-Qvo-Choices"), "");
  EXPECT_FALSE(e->HTTPRequest->Header.Has("X-Qvo-Doc"));
  // The same record is used again with a list that has no entries, as opposed to one whose entries
  // are all empty or unset.
  empty->SetChoices(std::make_shared<std::vector<std::optional<std::string>>>());
  EXPECT_FALSE(Built(empty, "/")->HTTPRequest->Header.Has("X-Qvo-Choices"));
}

// Each row breaks one binding rule. The check is the same for all rows: the coded outer error, the
// cause inside it, and no headers left on the request.
TEST(RestBuild, Failures) {
  auto list = std::make_shared<std::vector<std::optional<std::string>>>(
      std::vector<std::optional<std::string>>{"a"});
  struct Case {
    std::string name;
    std::shared_ptr<shape::Record> in;
    // Holds only the beginning of the expected cause, since the stream row's message goes on with
    // an address that differs between runs.
    std::string cause;
  } cases[] = {
      {"list without enum", std::make_shared<BadInput>(BadInput().SetPlain(list)),
       "[]*string is only supported with location header and enum shapes"},
      {"list in a path label", std::make_shared<BadInput>(BadInput().SetLabels(list)),
       "[]*string is only supported with location header and enum shapes"},
      {"stream in a header",
       std::make_shared<BadInput>(BadInput().SetStream(std::make_shared<BytesReader>("x"))),
       "unsupported value for param buffer(0x"},
      {"line break in a header value",
       std::make_shared<BindInput>(BindInput().SetName("a\r\nX-Injected: 1")),
       "value of header x-qvo-name holds CR, LF or NUL"},
      {"NUL in a header value",
       std::make_shared<BindInput>(BindInput().SetName(std::string("a\0b", 3))),
       "value of header x-qvo-name holds CR, LF or NUL"},
      {"line break in a header-map key",
       std::make_shared<BindInput>(
           BindInput().SetMeta(std::make_shared<std::map<std::string, std::optional<std::string>>>(
               std::map<std::string, std::optional<std::string>>{{"a\nb", "v"}}))),
       "header name \"x-qvo-meta-a\\nb\" holds CR, LF or NUL"},
      {"separator in a header-map key",
       std::make_shared<BindInput>(
           BindInput().SetMeta(std::make_shared<std::map<std::string, std::optional<std::string>>>(
               std::map<std::string, std::optional<std::string>>{{"a;b", "v"}}))),
       "header name \"x-qvo-meta-a;b\" is not an HTTP token"},
      {"blank inside a header-map key",
       std::make_shared<BindInput>(
           BindInput().SetMeta(std::make_shared<std::map<std::string, std::optional<std::string>>>(
               std::map<std::string, std::optional<std::string>>{{"Y z", "v"}}))),
       "header name \"x-qvo-meta-Y z\" is not an HTTP token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    request::ClientInfo info{.ServiceName = "resttest", .Endpoint = "http://h.test"};
    auto r = request::New({}, info, {}, nullptr, {.Name = "Op", .HTTPPath = "/{Labels}"},
                          request::AnyRecord(tc.in), {});
    // AnyRecord needs the static type to find the record.
    if (auto b = std::dynamic_pointer_cast<BadInput>(tc.in)) r->Params = b;
    if (auto b = std::dynamic_pointer_cast<BindInput>(tc.in)) r->Params = b;
    Build(*r);
    auto err = zarq::base::As<zarqerr::Error>(r->Error);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Code(), "SerializationError");
    EXPECT_EQ(err->Message(), "failed to encode REST request");
    // Stops the test before the next line would dereference a null cause.
    ASSERT_NE(err->OrigErr(), nullptr);
    EXPECT_TRUE(err->OrigErr()->Error().starts_with(tc.cause)) << err->OrigErr()->Error();
    // A refused value must not leave a partly filled request behind, so the header set is still
    // empty after the failure.
    EXPECT_TRUE(r->HTTPRequest->Header.empty());
  }
}

// Covers the three payload kinds that Build places itself: a stream, a text and bytes.
TEST(RestBuild, PayloadBodies) {
  auto up = std::make_shared<UploadInput>();
  auto stream = std::make_shared<BytesReader>("0123456789");
  // The stream is handed over at offset 4. Build must take that position as the start of the body,
  // so that "456789" is the content and a rewind does not go back to "0".
  ASSERT_TRUE(stream->Seek(4, Whence::kStart));
  up->SetBucket("b").SetKey("k").SetBody(stream);
  auto r = Built(up);
  ASSERT_EQ(r->Error, nullptr);
  // Compares pointers: the caller's stream itself becomes the body, with no copy in between.
  EXPECT_EQ(r->Body, stream);
  EXPECT_EQ(r->BodyStart, 4);

  auto text =
      Built(std::make_shared<TextInput>(TextInput().SetName("n").SetBody("hello")), "/t/{Name}");
  EXPECT_EQ(ReadAll(*text->GetBody()).value, "hello");
  // The zero byte in the middle shows that the body is taken by length and not as a C string.
  auto raw = Built(std::make_shared<RawInput>(RawInput().SetBody({'a', 0, 'b'})), "/raw");
  EXPECT_EQ(ReadAll(*raw->GetBody()).value, std::string("a\0b", 3));
  // An unset payload sends no body; a record without payload none either.
  EXPECT_EQ(ReadAll(*Built(std::make_shared<RawInput>(), "/raw")->GetBody()).value, "");
  auto bind = Built(std::make_shared<BindInput>(BindInput().SetBodyText("not here")), "/");
  EXPECT_EQ(ReadAll(*bind->GetBody()).value, "");
}

// Covers the null record, two payload types, a record without payload and the marker that
// overrides one.
TEST(RestPayloadType, Kinds) {
  EXPECT_EQ(PayloadType(nullptr), "");
  UploadInput up;
  EXPECT_EQ(PayloadType(&up), "blob");
  TextInput text;
  EXPECT_EQ(PayloadType(&text), "string");
  BindInput bind;
  EXPECT_EQ(PayloadType(&bind), "");
  RawOutput raw;  // nopayload wins over payload
  EXPECT_EQ(PayloadType(&raw), "nopayload");
}

// Makes a request that looks as if its answer had just arrived: no input record, the given output
// record, and a response with status, headers and an unread body. Headers go in through Add, so a
// name given twice would keep both values. The config is passed on because it decides the case of
// header-map keys.
std::shared_ptr<request::Request> Answered(request::AnyRecord out, int status,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::string body = "", zarq::Config cfg = {}) {
  auto r = request::New(cfg, {.Endpoint = "http://h.test"}, {}, nullptr, {.Name = "Op"}, {},
                        std::move(out));
  r->HTTPResponse = std::make_shared<http::Response>();
  r->HTTPResponse->StatusCode = status;
  for (auto& [k, v] : headers) r->HTTPResponse->Header.Add(k, v);
  r->HTTPResponse->Body = std::make_shared<ReaderSeekerCloser>(std::make_shared<BytesReader>(body));
  return r;
}

// The header values use looser spellings than Build writes: "T" for true, "+5", "-infinity" and a
// one-digit day. Decoding has to accept these as well.
TEST(RestUnmarshalMeta, HeadersStatusAndRequestID) {
  auto out = std::make_shared<BindOutput>();
  auto r = Answered(out, 206,
                    {{"X-Qvo-Request-Id", "second"},
                     {"X-Qvo-Name", "n"},
                     {"x-qvo-flag", "T"},
                     {"X-Qvo-Count", "+5"},
                     {"X-Qvo-Ratio", "-infinity"},
                     {"X-Qvo-When", "Tue, 5 Mar 2024 15:04:05 GMT"},
                     {"X-Qvo-When-Iso", "2024-03-05T15:04:05.5Z"},
                     {"X-Qvo-When-Unix", "1.0006"},
                     {"X-Qvo-Data", "/wBB"},
                     {"X-Qvo-Hidden", "eyJhIjoxfQ=="},
                     {"X-Qvo-Doc", "eyJhIjoxfQ=="},
                     {"X-Qvo-Meta-Color", "blue"},
                     {"x-qvo-meta-size", "L"},
                     {"X-Other", "o"}});
  UnmarshalMeta(*r);
  ASSERT_EQ(r->Error, nullptr);
  // Only the fallback header is present in this answer, so the request id comes from it.
  EXPECT_EQ(r->RequestID, "second");
  EXPECT_EQ(out->Status, 206);
  EXPECT_EQ(out->Name, "n");
  EXPECT_EQ(out->Flag, true);
  EXPECT_EQ(out->Count, 5);
  EXPECT_EQ(out->Ratio, -HUGE_VAL);
  EXPECT_EQ(out->When->UnixMilliseconds(), 1709651045000);
  EXPECT_EQ(out->WhenIso->UnixMilliseconds(), 1709651045500);
  // "1.0006" seconds are 1000.6 ms, which round to 1001; cutting off would give 1000.
  EXPECT_EQ(out->WhenUnix->UnixMilliseconds(), 1001);
  EXPECT_EQ(out->Data, (std::vector<uint8_t>{0xFF, 0x00, 0x41}));
  EXPECT_EQ(out->Hidden, "{\"a\":1}");
  ASSERT_NE(out->Doc, nullptr);
  EXPECT_EQ(zarq::base::json::Write(*out->Doc), "{\"a\":1}");
  ASSERT_NE(out->Meta, nullptr);
  // The prefix is stripped and the rest is in canonical case, so "x-qvo-meta-size" gives the key
  // "Size" although it arrived in lower case. X-Other lacks the prefix and stays out.
  EXPECT_EQ(*out->Meta,
            (std::map<std::string, std::optional<std::string>>{{"Color", "blue"}, {"Size", "L"}}));
  EXPECT_FALSE(out->BodyText.has_value());

  // The first request-id header wins when it has a value; lower-case keys.
  zarq::Config cfg;
  cfg.LowerCaseHeaderMaps = true;
  auto lower_out = std::make_shared<BindOutput>();
  auto lower = Answered(
      lower_out, 200,
      {{"X-Qvon-Requestid", "first"}, {"X-Qvo-Request-Id", "second"}, {"X-Qvo-Meta-Color", "blue"}},
      "", cfg);
  UnmarshalMeta(*lower);
  EXPECT_EQ(lower->RequestID, "first");
  EXPECT_EQ(*lower_out->Meta,
            (std::map<std::string, std::optional<std::string>>{{"color", "blue"}}));
}

// For flags, bytes and JSON documents an empty header counts as absent: the member stays unset and
// there is no decoding error.
TEST(RestUnmarshalMeta, AbsentAndEmptyHeadersLeaveMembersAlone) {
  auto out = std::make_shared<BindOutput>();
  auto r = Answered(out, 200,
                    {{"X-Qvo-Flag", ""}, {"X-Qvo-Data", ""}, {"X-Qvo-Doc", ""}, {"X-Other", "1"}});
  UnmarshalMeta(*r);
  ASSERT_EQ(r->Error, nullptr);
  EXPECT_FALSE(out->Flag.has_value());
  EXPECT_FALSE(out->Data.has_value());
  EXPECT_EQ(out->Doc, nullptr);
  EXPECT_FALSE(out->Name.has_value());
  EXPECT_EQ(out->Meta, nullptr);  // no header with the prefix: the map stays unset

  // A text that already holds a value takes an empty header.
  auto preset = std::make_shared<BindOutput>(BindOutput().SetName("old"));
  // The request is a temporary, but the record is shared, so the result can still be read through
  // preset afterwards.
  UnmarshalMeta(*Answered(preset, 200, {{"X-Qvo-Name", ""}}));
  EXPECT_EQ(preset->Name, "");
}

// The values are "yes" for a flag, a fraction for an integer and text that is not base64. Each
// gets its own record and answer, so an error can come only from the header under test.
TEST(RestUnmarshalMeta, BadHeadersFailTheAnswer) {
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Qvo-Flag", "yes"}, {"X-Qvo-Count", "1.5"}, {"X-Qvo-Data", "!!"}}) {
    SCOPED_TRACE(name);
    auto out = std::make_shared<BadOutput>();
    auto r = Answered(out, 200, {{name, value}});
    UnmarshalMeta(*r);
    auto err = zarq::base::As<zarqerr::Error>(r->Error);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Code(), "SerializationError");
    EXPECT_EQ(err->Message(), "failed to decode REST response");
    EXPECT_NE(err->OrigErr(), nullptr);
  }
}

// Covers a text payload, a stream payload and a record that has neither.
TEST(RestUnmarshal, Payloads) {
  auto text = std::make_shared<TextOutput>();
  auto r = Answered(text, 200, {}, "body text");
  Unmarshal(*r);
  EXPECT_EQ(text->Body, "body text");

  auto stream = std::make_shared<UploadOutput>();
  auto s = Answered(stream, 200, {}, "streamed");
  Unmarshal(*s);
  ASSERT_NE(stream->Body, nullptr);
  // Pointer equality shows that the body is passed on and not read into a buffer. Whoever holds
  // the record then reads it, as the next line does.
  EXPECT_EQ(stream->Body, s->HTTPResponse->Body);  // unread, the answer's own body
  EXPECT_EQ(ReadAll(*stream->Body).value, "streamed");

  auto bind = std::make_shared<BindOutput>();  // no payload member: the body stays unread
  auto b = Answered(bind, 200, {}, "x");
  Unmarshal(*b);
  EXPECT_FALSE(bind->BodyText.has_value());
  // The whole body can still be read here, which proves that Unmarshal consumed nothing.
  EXPECT_EQ(ReadAll(*b->HTTPResponse->Body).value, "x");
}

// A REST client end to end over loopback: the server sees the wire form and
// answers with the headers it got, which decode into the same values.
TEST(RestRoundTrip, HeadersTravelAndComeBack) {
  // The server's callback captures both by reference, and they are declared before the server so
  // that they outlive it. The lock covers seen, which the callback writes and the test reads.
  std::mutex mu;
  http::httptest::ScriptedRequest seen;
  http::httptest::ScriptedServer server([&](const http::httptest::ScriptedRequest& req) {
    std::lock_guard lock(mu);
    seen = req;
    http::httptest::ScriptedResponse resp{.status = 200};
    for (const auto& [k, vs] : req.header.map()) {
      // Echoes only the bound headers, leaving out those the HTTP client adds. Header names are in
      // canonical case here, so the prefix must be too. "X-Qvon-Requestid" does not match it,
      // because "n" follows where the prefix has "-", and is added separately below.
      if (k.starts_with("X-Qvo-")) {
        for (const auto& v : vs) resp.headers.emplace_back(k, v);
      }
    }
    resp.headers.emplace_back("X-Qvon-Requestid", "REQ-1");
    return resp;
  });
  zarq::Config cfg = defaults::Config();
  cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient());
  request::Handlers handlers = defaults::Handlers();
  // The binding's handlers are appended to the default ones; Send runs them, so this test never
  // calls Build or the unmarshal functions itself.
  handlers.Build.PushBackNamed(BuildHandler);
  handlers.UnmarshalMeta.PushBackNamed(UnmarshalMetaHandler);
  handlers.Unmarshal.PushBackNamed(UnmarshalHandler);
  auto c = client::New(
      cfg, {.ServiceName = "resttest", .Endpoint = server.URL(), .SigningRegion = "zi-voro-1"},
      handlers);

  auto in = std::make_shared<BindInput>();
  in->SetBucket("bkt").SetKey("a/../b c").SetName("n").SetFlag(true).SetCount(7).SetRatio(2.5);
  // When has whole seconds on purpose: its HTTP date drops fractions, so the value would not come
  // back equal. The other two formats carry the 120 ms and the half second.
  in->SetWhen(At(1709651045000)).SetWhenIso(At(1709651045120)).SetWhenUnix(At(1500));
  in->SetData({1, 2, 3}).SetHidden("hidden text");
  in->SetDoc(
      std::make_shared<zarq::base::json::Value>(zarq::base::json::Parse(R"({"k":[1,2]})").value()));
  in->SetMeta(std::make_shared<std::map<std::string, std::optional<std::string>>>(
      std::map<std::string, std::optional<std::string>>{{"owner", "me"}}));
  in->SetPrefix("p q");
  auto out = std::make_shared<BindOutput>();
  auto r = c->NewRequest({.Name = "Bind", .HTTPMethod = "PUT", .HTTPPath = "/{Bucket}/{Key+}?acl"},
                         in, out);
  ASSERT_EQ(r->Send(), nullptr);
  {
    std::lock_guard lock(mu);
    // The two escapings differ in one target: the blank is "%20" in the path and "+" in the query.
    // The ".." of the key also gets through the client and the connection unchanged.
    EXPECT_EQ(seen.target, "/bkt/a/../b%20c?acl=&prefix=p+q");
  }
  EXPECT_EQ(r->RequestID, "REQ-1");
  EXPECT_EQ(out->Status, 200);
  EXPECT_EQ(out->Name, in->Name);
  EXPECT_EQ(out->Flag, in->Flag);
  EXPECT_EQ(out->Count, in->Count);
  EXPECT_EQ(out->Ratio, in->Ratio);
  EXPECT_EQ(out->When->UnixMilliseconds(), in->When->UnixMilliseconds());
  EXPECT_EQ(out->WhenIso->UnixMilliseconds(), in->WhenIso->UnixMilliseconds());
  EXPECT_EQ(out->WhenUnix->UnixMilliseconds(), in->WhenUnix->UnixMilliseconds());
  EXPECT_EQ(out->Data, in->Data);
  EXPECT_EQ(out->Hidden, in->Hidden);
  ASSERT_NE(out->Doc, nullptr);
  // Compares the documents by value, since decoding creates a new object with a different pointer.
  EXPECT_EQ(*out->Doc, *in->Doc);
  // The key does not come back as it was sent: "owner" returns as "Owner", because header names
  // lose their case on the way and LowerCaseHeaderMaps is not set here.
  EXPECT_EQ(*out->Meta, (std::map<std::string, std::optional<std::string>>{{"Owner", "me"}}));
}

}  // namespace
}  // namespace zarq::protocol::rest
