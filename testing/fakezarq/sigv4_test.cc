// Signature verification, checked against requests signed by an independent
// signer (testdata/zarq4_sign.py) and sent over a real socket.
#include "testing/fakezarq/sigv4.h"

#include <gtest/gtest.h>

#include "testing/fakezarq/test_client.h"

namespace fakezarq {
namespace {

using test::CodeOf;
using test::FakeTest;
using test::HttpRequest;
using test::SignOptions;

// Byte order puts "X-Qvo-Foo" first, since 'X' (0x58) sorts before 'a' (0x61).
TEST(CanonicalFormTest, QueryKeysAreSortedAndEscapedValuesKeepTheirOrder) {
  bool ok = true;
  // The values of one key in the order received, never sorted: a signer
  // signs a hoisted header's values in the header's order.
  EXPECT_EQ(CanonicalQuery("b=2&a=z&X-Qvo-Foo=f1&a=y&X-Qvo-Foo=a0", false, &ok),
            "X-Qvo-Foo=f1&X-Qvo-Foo=a0&a=z&a=y&b=2");
  // Keys and values are decoded and encoded again: "+" and "%20" both end as "%20", an escaped
  // plus stays "%2B", and "%7e" turns into a plain "~".
  EXPECT_EQ(CanonicalQuery("k=a+b&p=%2B&e=%7e&s=a%20b", false, &ok), "e=~&k=a%20b&p=%2B&s=a%20b");
  EXPECT_EQ(CanonicalQuery("uploads", false, &ok), "uploads=");
  EXPECT_TRUE(ok);
  EXPECT_EQ(CanonicalQuery("a=1&X-Qvo-Signature=ff", true, &ok), "a=1");
  // Only the flag matters here; the returned string is ignored, as VerifySignature does when the
  // flag is false.
  CanonicalQuery("a=%zz", false, &ok);
  EXPECT_FALSE(ok);
}

TEST(CanonicalFormTest, PathIsEscapedOnceMoreExceptForTheObjectStore) {
  EXPECT_EQ(CanonicalUri("", "ivrix"), "/");
  // The '%' of the existing escape is itself escaped to "%25", while the slashes stay.
  EXPECT_EQ(CanonicalUri("/a%20b/c", "ivrix"), "/a%2520b/c");
  EXPECT_EQ(CanonicalUri("/a%20b/c", "kvarn"), "/a%20b/c");
  // The two blanks inside "y  z" survive at this stage; VerifySignature folds them later, when it
  // strips the whole header line.
  EXPECT_EQ(CanonicalHeaderValue({"  x  ", "y  z"}), "x,y  z");
  // Unicode white space at either end goes too (no-break space, ideographic
  // space, next line); inside a value, and lookalikes that are not white
  // space (zero-width space), it stays.
  EXPECT_EQ(CanonicalHeaderValue({"\u00a0x\u3000", "\u0085y\u00a0z\u2009"}), "x,y\u00a0z");
  // U+200B lies one past the range U+2000 to U+200A that counts as white space.
  EXPECT_EQ(CanonicalHeaderValue({"\u200bx"}), "\u200bx");
  // A lone 0xA0 byte is not valid UTF-8, so it is not taken for a no-break space.
  EXPECT_EQ(CanonicalHeaderValue({"x\xa0"}), "x\xa0");
  // An overlong form of a blank is no blank.
  EXPECT_EQ(CanonicalHeaderValue({"\xc0\xa0x\xe0\x80\xa0"}), "\xc0\xa0x\xe0\x80\xa0");
}

class SignatureTest : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    fake->CreateBucket("bkt");
  }
  // A PUT of an object, signed; `tamper` changes it after signing.
  test::WireReply Put(const SignOptions& options, void (*tamper)(HttpRequest&) = nullptr) {
    // The path carries an escaped blank, and the repeated note header has blanks at both ends and
    // inside. Its canonical value is "two spaces inside,second", so one request exercises
    // escaping, trimming, folding and joining.
    HttpRequest req{.method = "PUT", .path = "/bkt/dir/a%20b.txt", .body = "hello, world"};
    req.headers = {{"Content-Type", "text/plain"},
                   {"X-Qvo-Meta-Note", "  two  spaces  inside "},
                   {"X-Qvo-Meta-Note", "second"}};
    test::Sign(req, port, options);
    // Runs after Sign, so the signature still covers the request as it was before the change.
    if (tamper) tamper(req);
    return test::Send(port, req);
  }
};

TEST_F(SignatureTest, HeaderFormRoundTrips) {
  auto put = Put({});
  ASSERT_EQ(put.status, 200) << put.body;
  // The object is stored under the decoded name, although the signature covers the escaped path.
  EXPECT_EQ(fake->GetObject("bkt", "dir/a b.txt"), "hello, world");
  auto log = fake->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].signature, "valid");
  EXPECT_EQ(log[0].operation, "PutObject");
  EXPECT_EQ(log[0].access_key_id, TestCredential().access_key_id);

  auto get = Signed({.method = "GET", .path = "/bkt/dir/a%20b.txt"});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello, world");
}

TEST_F(SignatureTest, FailuresGiveTheServiceErrorDocument) {
  struct Case {
    const char* name;
    SignOptions options;
    void (*tamper)(HttpRequest&);
    int status;
    const char* code;
    const char* outcome;
  };
  // Each altered credential differs from the known one in a single field, so each stops at a
  // different check: key lookup, signature comparison or token comparison.
  Credential wrong_secret = TestCredential();
  wrong_secret.secret_access_key = "not-the-secret";
  Credential unknown = TestCredential();
  unknown.access_key_id = "QKIAUNKNOWNKEY000000";
  Credential with_token = TestCredential();
  with_token.session_token = "unexpected";
  // A changed header or path alters the canonical request and gives "mismatch". A changed body
  // leaves the signed digest header as it was, so the signature still matches and the later body
  // check answers "payload-mismatch". The header case relies on Content-Type being first in the
  // list that Put builds.
  const Case cases[] = {
      {"header changed after signing",
       {},
       [](HttpRequest& r) { r.headers[0].second = "text/html"; },
       403,
       "SignatureDoesNotMatch",
       "mismatch"},
      {"body changed after signing",
       {},
       [](HttpRequest& r) { r.body = "hello, World"; },
       400,
       "XQvoContentSHA256Mismatch",
       "payload-mismatch"},
      {"path changed after signing",
       {},
       [](HttpRequest& r) { r.path = "/bkt/dir/other"; },
       403,
       "SignatureDoesNotMatch",
       "mismatch"},
      {"wrong secret", {.cred = wrong_secret}, nullptr, 403, "SignatureDoesNotMatch", "mismatch"},
      {"unknown key", {.cred = unknown}, nullptr, 403, "InvalidAccessKeyId", "unknown-key"},
      {"token not expected", {.cred = with_token}, nullptr, 400, "InvalidToken", "bad-token"},
      {"signed an hour ago",
       {.time = "20200101T000000Z"},
       nullptr,
       403,
       "RequestTimeTooSkewed",
       "skewed"},
      {"malformed",
       {},
       [](HttpRequest& r) {
         // SignedHeaders and Signature are gone, so parsing stops there, before the credential "x"
         // is looked at.
         for (auto& [n, v] : r.headers) {
           if (n == "Authorization") v = "ZARQ4-HMAC-SHA256 Credential=x";
         }
       },
       400,
       "AuthorizationHeaderMalformed",
       "malformed"},
      {"unsigned",
       {},
       [](HttpRequest& r) {
         // The header is removed rather than emptied: an empty Authorization header would count as
         // malformed, not unsigned.
         std::erase_if(r.headers, [](const auto& h) { return h.first == "Authorization"; });
       },
       403,
       "AccessDenied",
       "unsigned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log lets each case expect exactly one entry and read it at index 0.
    fake->ClearRequests();
    auto reply = Put(c.options, c.tamper);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(CodeOf(reply.body), c.code) << reply.body;
    EXPECT_FALSE(reply.Header("X-Qvo-Request-Id").empty());
    ASSERT_EQ(fake->Requests().size(), 1u);
    EXPECT_EQ(fake->Requests()[0].signature, c.outcome);
  }
  // All cases write to the same key, so one lookup at the end shows that no refused PUT stored its
  // object.
  EXPECT_FALSE(fake->GetObject("bkt", "dir/a b.txt"));
}

TEST_F(SignatureTest, PresignedUrls) {
  ASSERT_TRUE(fake->PutObject("bkt", "k", "presigned bytes") == nullptr);
  // The extra parameter is there before signing, so it has to appear in the canonical query beside
  // the presign parameters.
  auto ok = Signed({.method = "GET", .path = "/bkt/k", .query = "x-id=GetObject"},
                   {.presign_expires = 300});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "presigned bytes");

  // The signature itself matches; sixty seconds after a fixed time in the past are long over, so
  // the expiry check refuses it.
  auto expired = Signed({.method = "GET", .path = "/bkt/k"},
                        {.presign_expires = 60, .time = "20200101T000000Z"});
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(CodeOf(expired.body), "AccessDenied");

  HttpRequest tampered{.method = "GET", .path = "/bkt/k"};
  test::Sign(tampered, port, {.presign_expires = 300});
  // The parameter is added after signing. The rebuilt canonical query contains it, so the computed
  // signature no longer equals the one in the URL.
  tampered.query += "&extra=1";
  EXPECT_EQ(CodeOf(test::Send(port, tampered).body), "SignatureDoesNotMatch");
}

TEST_F(SignatureTest, SessionTokenOfTemporaryCredentialsIsRequired) {
  Credential temp{.access_key_id = "QSIATEMPORARY0000001",
                  .secret_access_key = "temporary-secret",
                  .session_token = "the-token"};
  fake->AddCredential(temp);
  EXPECT_EQ(Put({.cred = temp}).status, 200);
  // Key id and secret stay right and only the token is dropped, so the signature matches and the
  // token comparison is what fails.
  Credential no_token = temp;
  no_token.session_token.clear();
  EXPECT_EQ(CodeOf(Put({.cred = no_token}).body), "InvalidToken");
  // The credential is added again under the same id, now expired, and the last expectation needs
  // this entry to be the one looked up. The token still matches, which lets the check get as far
  // as the expiration.
  temp.expiration = std::chrono::system_clock::now() - std::chrono::minutes(1);
  fake->AddCredential(temp);
  EXPECT_EQ(CodeOf(Put({.cred = temp}).body), "ExpiredToken");
}

TEST_F(SignatureTest, OtherServicesEscapeThePathTwiceAndSignTheBody) {
  // Ivrix: the form body is digested (no digest header), the path escaped again.
  HttpRequest req{
      .method = "POST", .path = "/a%20b", .body = "Action=GetCallerIdentity&Version=2011-06-15"};
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  // The canonical path here is "/a%2520b", as the service name does not start with "kvarn".
  auto reply = Signed(req, {.service = "ivrix"});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(fake->Requests().back().signature, "valid");

  // Signs one body and sends another that differs in its last digit. With no digest header the
  // fake hashes what it received, so the change shows as a signature mismatch, not a payload
  // mismatch.
  req.body = "Action=GetCallerIdentity&Version=2011-06-16";
  test::Sign(req, port, {.service = "ivrix"});
  req.body = "Action=GetCallerIdentity&Version=2011-06-15";
  auto bad = test::Send(port, req);
  EXPECT_EQ(bad.status, 403);
  EXPECT_NE(bad.body.find("<ErrorResponse"), std::string::npos);
  EXPECT_EQ(CodeOf(bad.body), "SignatureDoesNotMatch");
}

TEST_F(SignatureTest, ScopeMustNameTheServiceAndRegionOfTheHostReached) {
  ASSERT_TRUE(fake->PutObject("bkt", "k", "bytes") == nullptr);
  struct Case {
    const char* host;
    const char* path;
    const char* service;
    const char* region;
    int status;
    const char* code;
  };
  // The error follows the service named in the scope, not the host: a wrong scope naming kvarn
  // gives 400 AuthorizationHeaderMalformed, one naming ivrix gives 403 SignatureDoesNotMatch. An
  // empty code goes with the cases that succeed.
  const Case cases[] = {
      {"kvarn.zi-voro-1.zarqapis.test", "/bkt/k", "kvarn", "zi-voro-1", 200, ""},
      {"kvarn.zi-voro-1.zarqapis.test", "/bkt/k", "kvarn", "eu-west-1", 400,
       "AuthorizationHeaderMalformed"},
      {"bkt.kvarn.dualstack.zi-voro-1.zarqapis.test", "/k", "kvarn", "zi-voro-1", 200, ""},
      {"bkt.kvarn-fips.dualstack.zi-voro-1.zarqapis.test", "/k", "kvarn", "us-west-2", 400,
       "AuthorizationHeaderMalformed"},
      // A global name stands for the home region.
      {"kvarn.zarqapis.test", "/bkt/k", "kvarn", "zi-voro-1", 200, ""},
      {"kvarn.zarqapis.test", "/bkt/k", "kvarn", "eu-west-1", 400, "AuthorizationHeaderMalformed"},
      {"kvarn.zi-voro-1.zarqapis.test", "/", "ivrix", "zi-voro-1", 403, "SignatureDoesNotMatch"},
      {"ivrix.eu-west-1.zarqapis.test", "/", "ivrix", "eu-west-1", 200, ""},
      {"ivrix.eu-west-1.zarqapis.test", "/", "ivrix", "zi-voro-1", 403, "SignatureDoesNotMatch"},
      {"ivrix.zarqapis.test", "/", "ivrix", "us-west-2", 403, "SignatureDoesNotMatch"},
      {"ivrix.eu-west-1.zarqapis.test", "/", "kvarn", "eu-west-1", 400,
       "AuthorizationHeaderMalformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.service + " " + c.region);
    fake->ClearRequests();
    HttpRequest req{.method = "GET", .host = c.host, .path = c.path};
    // The path also picks the request: "/" stands for a form POST, anything else for reading the
    // stored object. This holds for the kvarn host with an ivrix scope too.
    if (std::string_view(c.path) == "/") {
      req = {.method = "POST",
             .host = c.host,
             .path = "/",
             .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
             .body = "Action=GetCallerIdentity&Version=2011-06-15"};
    }
    auto reply = Signed(req, {.region = c.region, .service = c.service});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(CodeOf(reply.body), c.code);
    ASSERT_EQ(fake->Requests().size(), 1u);
    // The log tells these failures apart from a bad signature, even where the client is told
    // SignatureDoesNotMatch.
    EXPECT_EQ(fake->Requests()[0].signature, c.status == 200 ? "valid" : "wrong-scope");
  }
}

TEST_F(SignatureTest, UnsignedPayloadIsAccepted) {
  auto reply = Put({.unsigned_payload = true});
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto log = fake->Requests();
  // Shows that the literal was really sent in place of a digest. It is part of the signed
  // canonical request, but the comparison with the body is skipped.
  EXPECT_EQ(log.back().Header("X-Qvo-Content-Sha256"), "UNSIGNED-PAYLOAD");
}

}  // namespace
}  // namespace fakezarq
