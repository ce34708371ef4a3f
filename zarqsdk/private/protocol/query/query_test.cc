/*
 * Tests the Query handlers by calling them directly on hand-built requests and responses, and ends
 * with one full exchange between a client and a local scripted server. In the direct tests
 * NewRequest makes the request, Answer attaches a response, and the handler under test is then
 * called on it. Answer has to come before Unmarshal or UnmarshalError, because it also runs
 * UnmarshalMeta, which stores the request id they report.
 */
#include "zarqsdk/private/protocol/query/query.h"

#include <gtest/gtest.h>

#include "testing/configprovider/configprovider.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/private/protocol/xml/xmlutil/testdata/records.h"
#include "zarqsdk/service/ivrix/client.h"
#include "zarqsdk/service/ivrix/records.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::query {
namespace {

namespace ivrix = service::ivrix;
using protocol::xml::xmlutil::testdata::VersionedInput;

// A body that tells whether it was closed.
class Body final : public ReadCloser {
 public:
  explicit Body(std::string data) : r_(std::move(data)) {}
  ReadResult Read(std::span<char> buf) override { return r_.Read(buf); }
  // Closing only sets the flag, which a test reads through the pointer that Answer returns.
  zarq::base::Error Close() override {
    closed = true;
    return nullptr;
  }
  bool closed = false;

 private:
  BytesReader r_;
};

// `out` can be omitted for a request without an output record. The API version set here is the
// source of "Version=2011-06-15" in the expected forms.
std::shared_ptr<request::Request> NewRequest(std::string op, request::AnyRecord in,
                                             request::AnyRecord out = {}) {
  request::ClientInfo info{
      .ServiceName = "ivrix", .APIVersion = "2011-06-15", .Endpoint = "http://ivrix.test"};
  return request::New({}, info, {}, nullptr,
                      {.Name = std::move(op), .HTTPMethod = "POST", .HTTPPath = "/"}, std::move(in),
                      std::move(out));
}

// The response and the caller share the returned body, so `closed` can still be checked after a
// handler has run. The second id header, "other", is a decoy: a request id with that value would
// mean the wrong header was read.
std::shared_ptr<Body> Answer(request::Request& r, int status, std::string body,
                             std::string request_id = "HDR-ID") {
  auto b = std::make_shared<Body>(std::move(body));
  r.HTTPResponse = std::make_shared<http::Response>();
  r.HTTPResponse->StatusCode = status;
  r.HTTPResponse->Header.Set("X-Qvon-Requestid", request_id);
  r.HTTPResponse->Header.Set("X-Qvo-Request-Id", "other");
  r.HTTPResponse->Body = b;
  UnmarshalMeta(r);
  return b;
}

TEST(QueryBuild, FormBodyAndPresignedURL) {
  // A missing input and an input with no member set must give the same form, holding the two fixed
  // fields alone.
  for (bool null_input : {true, false}) {
    auto r = null_input ? NewRequest("GetCallerIdentity", {})
                        : NewRequest("GetCallerIdentity",
                                     std::make_shared<ivrix::GetCallerIdentityInput>());
    Build(*r);
    ASSERT_EQ(r->Error, nullptr);
    EXPECT_EQ(r->HTTPRequest->Method, "POST");
    EXPECT_EQ(r->HTTPRequest->Header.Get("Content-Type"),
              "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(ReadAll(*r->GetBody()).value, "Action=GetCallerIdentity&Version=2011-06-15");
  }
  // A member named like a fixed field replaces it.
  auto v =
      NewRequest("Versioned", std::make_shared<VersionedInput>(VersionedInput().SetVersion("9 9")));
  Build(*v);
  // The input's "9 9" takes the place of the client's API version, and its space is encoded as a
  // plus sign.
  EXPECT_EQ(ReadAll(*v->GetBody()).value, "Action=Versioned&Version=9+9");

  auto p = NewRequest("AssumeRole", std::make_shared<ivrix::AssumeRoleInput>(
                                        ivrix::AssumeRoleInput().SetRoleSessionName("s s")));
  // Setting an expiry is what makes the request presigned, so Build moves the form from the body
  // to the URL.
  p->ExpireTime = std::chrono::minutes(5);
  Build(*p);
  EXPECT_EQ(p->HTTPRequest->Method, "GET");
  // The form is written in key order: Version was set before the record was parsed, yet it follows
  // RoleSessionName.
  EXPECT_EQ(p->HTTPRequest->URL.RawQuery,
            "Action=AssumeRole&RoleSessionName=s+s&Version=2011-06-15");
  EXPECT_FALSE(p->HTTPRequest->Header.Has("Content-Type"));
  EXPECT_EQ(ReadAll(*p->GetBody()).value, "");

  // The document member holds a default-constructed JSON value, which the form encoder rejects.
  auto bad = NewRequest("Versioned", std::make_shared<VersionedInput>(VersionedInput().SetDoc(
                                         std::make_shared<zarq::base::json::Value>())));
  Build(*bad);
  auto err = zarq::base::As<zarqerr::Error>(bad->Error);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Code(), "SerializationError");
  EXPECT_EQ(err->Message(), "failed encoding Query request");
  // Build fails before there is any response, so the error carries no status code and is not a
  // RequestFailure.
  EXPECT_EQ(zarq::base::As<zarqerr::RequestFailure>(bad->Error), nullptr);
}

TEST(QueryUnmarshal, ResultWrapper) {
  auto out = std::make_shared<ivrix::GetCallerIdentityOutput>();
  auto r = NewRequest("GetCallerIdentity", {}, out);
  auto body =
      Answer(*r, 200,
             "<GetCallerIdentityResponse xmlns=\"https://ivrix.zarqapis.test/doc/2011-06-15/\">"
             "<GetCallerIdentityResult><Urx>urx:zarq:iam::123456789012:user/u</Urx>"
             "<UserId>AIDA1</UserId><Account>123456789012</Account></GetCallerIdentityResult>"
             "<ResponseMetadata><RequestId>BODY-ID</RequestId></ResponseMetadata>"
             "</GetCallerIdentityResponse>");
  // The id comes from the header. The BODY-ID inside ResponseMetadata lies outside the result
  // element and plays no part in a successful answer.
  EXPECT_EQ(r->RequestID, "HDR-ID");
  Unmarshal(*r);
  ASSERT_EQ(r->Error, nullptr);
  EXPECT_EQ(out->Account, "123456789012");
  EXPECT_EQ(out->Urx, "urx:zarq:iam::123456789012:user/u");
  EXPECT_EQ(out->UserId, "AIDA1");
  EXPECT_TRUE(body->closed);

  // A result without one of its elements leaves that member unset.
  auto partial = std::make_shared<ivrix::GetCallerIdentityOutput>();
  auto p = NewRequest("GetCallerIdentity", {}, partial);
  // The outer element is called R here because its name does not matter; the result element inside
  // it is what gets looked up.
  Answer(*p, 200, "<R><GetCallerIdentityResult><UserId>u</UserId></GetCallerIdentityResult></R>");
  Unmarshal(*p);
  EXPECT_EQ(p->Error, nullptr);
  EXPECT_FALSE(partial->Account.has_value());

  // The body is closed also without an output record.
  auto none = NewRequest("GetCallerIdentity", {});
  auto none_body = Answer(*none, 200, "<x/>");
  Unmarshal(*none);
  EXPECT_TRUE(none_body->closed);

  auto creds = std::make_shared<ivrix::AssumeRoleOutput>();
  auto bad = NewRequest("AssumeRole", {}, creds);
  // "tomorrow" is not a timestamp, so decoding stops at Expiration, with AccessKeyId already
  // stored.
  auto bad_body = Answer(*bad, 200,
                         "<R><AssumeRoleResult><Credentials><AccessKeyId>AK</AccessKeyId>"
                         "<Expiration>tomorrow</Expiration></Credentials></AssumeRoleResult></R>");
  Unmarshal(*bad);
  auto err = zarq::base::As<zarqerr::RequestFailure>(bad->Error);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Code(), "SerializationError");
  EXPECT_EQ(err->Message(), "failed decoding Query response");
  EXPECT_EQ(err->StatusCode(), 200);
  EXPECT_EQ(err->RequestID(), "HDR-ID");
  EXPECT_EQ(creds->Credentials->AccessKeyId, "AK");  // filled as far as decoding went
  EXPECT_TRUE(bad_body->closed);
}

// The rows cover a code wrapped in a newline, spaces and a tab, the fallback to the header's id
// when the body has none, and the fixed texts that win over the element's own "ignored" message.
// The last row shows that an empty body is not a decoding failure: it gives empty code and message
// with the status and the header's id.
TEST(QueryUnmarshalError, ErrorForms) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string code, message, request_id;
  } cases[] = {
      {"error response", 403,
       "<ErrorResponse "
       "xmlns=\"https://ivrix.zarqapis.test/doc/2011-06-15/\"><Error><Type>Sender</Type>"
       "<Code>\n  InvalidClientTokenId \t</Code><Message> The token is invalid. </Message></Error>"
       "<RequestId>BODY-ID</RequestId></ErrorResponse>",
       "InvalidClientTokenId", "The token is invalid.", "BODY-ID"},
      {"no request id in the body", 400,
       "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate "
       "exceeded</Message></Error></ErrorResponse>",
       "Throttling", "Rate exceeded", "HDR-ID"},
      {"service unavailable", 503,
       "<ServiceUnavailableException><Message>ignored</Message></ServiceUnavailableException>",
       "ServiceUnavailableException", "service is unavailable", "HDR-ID"},
      {"empty body", 500, "", "", "", "HDR-ID"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = NewRequest("GetCallerIdentity", {});
    auto body = Answer(*r, tc.status, tc.body);
    UnmarshalError(*r);
    auto err = zarq::base::As<zarqerr::RequestFailure>(r->Error);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Code(), tc.code);
    EXPECT_EQ(err->Message(), tc.message);
    // A null original error tells an error the service described from one that could not be
    // decoded, which carries its cause here.
    EXPECT_EQ(err->OrigErr(), nullptr);
    EXPECT_EQ(err->StatusCode(), tc.status);
    EXPECT_EQ(err->RequestID(), tc.request_id);
    EXPECT_TRUE(body->closed);
  }
}

// Two rows are well formed but have an unexpected first element, and the third breaks off before
// its elements are closed. In each case the failure is nested: the RequestFailure holds an
// UnmarshalError with the raw body, and that holds the cause. The raw bytes let a caller see an
// answer, such as a gateway's HTML page, that is no error document at all.
TEST(QueryUnmarshalError, UndecodableBodiesKeepTheirBytes) {
  struct Case {
    std::string body, cause;
  } cases[] = {
      {"<Error><Code>NoSuchKey</Code></Error>", "unknown error response tag, {{ Error} []}"},
      {"<Oops xmlns=\"urn:x\" a=\"1\"/>",
       "unknown error response tag, {{urn:x Oops} [{{ xmlns} urn:x} {{ a} 1}]}"},
      {"<html><body>Bad Gateway", "XML syntax error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto r = NewRequest("GetCallerIdentity", {});
    Answer(*r, 502, tc.body);
    UnmarshalError(*r);
    auto err = zarq::base::As<zarqerr::RequestFailure>(r->Error);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Code(), "SerializationError");
    EXPECT_EQ(err->Message(), "failed to unmarshal error message");
    EXPECT_EQ(err->StatusCode(), 502);
    EXPECT_EQ(err->RequestID(), "HDR-ID");
    auto raw = zarq::base::As<zarqerr::UnmarshalError>(err->OrigErr());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->Bytes(), tc.body);
    ASSERT_NE(raw->OrigErr(), nullptr);
    // Only the start is compared, so a row can give the fixed beginning of a parser message
    // without its details.
    EXPECT_TRUE(raw->OrigErr()->Error().starts_with(tc.cause)) << raw->OrigErr()->Error();
  }
}

// The other id header is not used as a fallback, so the id stays empty.
TEST(QueryUnmarshalMeta, OnlyTheQueryHeader) {
  auto r = NewRequest("GetCallerIdentity", {});
  r->HTTPResponse = std::make_shared<http::Response>();
  r->HTTPResponse->Header.Set("X-Qvo-Request-Id", "other");
  UnmarshalMeta(*r);
  EXPECT_EQ(r->RequestID, "");
}

// The Ivrix client under the default retry rules: an answer that fails to
// decode part-way is tried again, and the output holds the retried answer
// alone.
TEST(QueryRetry, ADecodingFailureIsRetriedByDefault) {
  http::httptest::Guarded<int> answered{0};
  http::httptest::ScriptedServer server([&](const http::httptest::ScriptedRequest&) {
    // The increment yields the old count, so only the first request sees 0 and gets the stale
    // answer.
    const bool first = (*answered.Lock())++ == 0;
    // In the first answer "many" is no number, so PackedPolicySize cannot be decoded. The user and
    // the credentials standing ahead of it are valid and may already be filled in when that
    // happens.
    const std::string result =
        first ? "<AssumedRoleUser><Urx>stale</Urx><AssumedRoleId>stale</AssumedRoleId>"
                "</AssumedRoleUser><Credentials><AccessKeyId>STALE</AccessKeyId></Credentials>"
                "<PackedPolicySize>many</PackedPolicySize>"
              : "<PackedPolicySize>7</PackedPolicySize>";
    return http::httptest::ScriptedResponse{.status = 200,
                                            .headers = {{"Content-Type", "text/xml"}},
                                            .body = "<AssumeRoleResponse><AssumeRoleResult>" +
                                                    result +
                                                    "</AssumeRoleResult></AssumeRoleResponse>"};
  });
  testing_configprovider::TestProvider p;
  // The retry count is left alone, so the default rules decide about the second attempt; the empty
  // delay function only removes the wait before it.
  p.cfg.WithRegion("zi-voro-1")
      .WithHTTPClient(http::NewClient())
      .WithCredentials(credentials::NewStaticCredentials("AKID", "secret", ""))
      .WithSleepDelay([](Duration) {});
  // Sends the client's calls to the scripted server instead of a real endpoint.
  p.endpoint = server.URL();
  auto in = std::make_shared<ivrix::AssumeRoleInput>();
  in->SetRoleUrx("urx:zarq:ivrix::123456789012:role/r").SetRoleSessionName("s1");
  auto [out, err] = ivrix::New(p)->AssumeRole(in);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(answered.Get(), 2);
  EXPECT_EQ(out->PackedPolicySize, 7);
  // The second answer has neither element, so null pointers show that the first attempt's records
  // were dropped and not merged with the new ones.
  EXPECT_EQ(out->AssumedRoleUser, nullptr);
  EXPECT_EQ(out->Credentials, nullptr);
}

}  // namespace
}  // namespace zarq::protocol::query
