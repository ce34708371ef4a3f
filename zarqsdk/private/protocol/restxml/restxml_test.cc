/*
 * Exercises the REST-XML handlers at two levels. The first tests make a request by hand, call
 * Build or Unmarshal on it directly and look at the body, headers, output record or error left
 * behind. The fixture tests instead send generated records through a client with the version-4
 * signer to a local fake object store, then compare the output with what the fake recorded. In
 * both, the meta pass comes before the body pass, and errors are told apart by their type, code
 * and message.
 */
#include "zarqsdk/private/protocol/restxml/restxml.h"

#include <gtest/gtest.h>

#include "testing/fakezarq/fakezarq.h"
#include "zarqsdk/private/protocol/xml/xmlutil/testdata/records.h"
#include "zarqsdk/service/kvarn/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/signer/v4/v4.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::restxml {
namespace {

namespace kvarn = service::kvarn;
namespace td = protocol::xml::xmlutil::testdata;

// The namespace that the test records' documents carry; the expected bodies below spell it out
// because Build writes it on the root element.
constexpr char kNS[] = "http://xmltest.zarqapis.test/doc/2024-01-01/";

// Makes a request that is never sent: the tests run the protocol handlers on it themselves. The
// path template may hold labels such as {Bucket} and a query, and `out` stays empty in the tests
// that only build.
std::shared_ptr<request::Request> NewRequest(std::string path, request::AnyRecord in,
                                             request::AnyRecord out = {}) {
  request::ClientInfo info{.ServiceName = "xmltest", .Endpoint = "http://h.test"};
  return request::New({}, info, {}, nullptr,
                      {.Name = "Op", .HTTPMethod = "PUT", .HTTPPath = std::move(path)},
                      std::move(in), std::move(out));
}

std::string BodyOf(request::Request& r) { return ReadAll(*r.GetBody()).value; }

// Puts a canned answer on the request as if a transport had delivered it, then runs UnmarshalMeta.
// A test therefore calls Unmarshal next, with the request ID already taken from the headers.
void Answer(request::Request& r, int status, std::string body,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  r.HTTPResponse = std::make_shared<http::Response>();
  r.HTTPResponse->StatusCode = status;
  for (auto& [k, v] : headers) r.HTTPResponse->Header.Add(k, v);
  r.HTTPResponse->Body =
      std::make_shared<ReaderSeekerCloser>(std::make_shared<BytesReader>(std::move(body)));
  UnmarshalMeta(r);
}

TEST(RestXMLBuild, BodiesByPayloadKind) {
  // Only path and header members: an empty body.
  auto headers = NewRequest("/{Bucket}", std::make_shared<td::HeadersInput>(
                                             td::HeadersInput().SetBucket("b").SetOwner("o")));
  Build(*headers);
  ASSERT_EQ(headers->Error, nullptr);
  EXPECT_EQ(BodyOf(*headers), "");
  EXPECT_EQ(headers->HTTPRequest->Header.Get("X-Qvo-Owner"), "o");
  // No document is written, so no Content-Type may claim one.
  EXPECT_FALSE(headers->HTTPRequest->Header.Has("Content-Type"));

  // A structure payload is the document; the path label travels as ever.
  auto cfg = std::make_shared<td::Config>();
  cfg->SetMode("on");
  auto wrapped = NewRequest(
      "/{Bucket}?wrapped",
      std::make_shared<td::WrappedInput>(td::WrappedInput().SetBucket("b k").SetConfig(cfg)));
  Build(*wrapped);
  ASSERT_EQ(wrapped->Error, nullptr);
  // The blank in the bucket is escaped as %20, and the bare query word "wrapped" from the template
  // goes out with an equals sign and no value.
  EXPECT_EQ(wrapped->HTTPRequest->URL.RequestURI(), "/b%20k?wrapped=");
  // The root element is Configuration, the name bound to the payload member, not a name taken from
  // WrappedInput; the bucket does not show up in the document.
  EXPECT_EQ(BodyOf(*wrapped),
            std::string("<Configuration xmlns=\"") + kNS + "\"><Mode>on</Mode></Configuration>");

  // Body members all absent: the record's element, empty but for the token.
  auto everything = NewRequest(
      "/{Bucket}",
      std::make_shared<td::EverythingInput>(td::EverythingInput().SetBucket("b").SetToken("t")));
  Build(*everything);
  EXPECT_EQ(BodyOf(*everything),
            std::string("<Everything xmlns=\"") + kNS + "\"><Token>t</Token></Everything>");
}

TEST(RestXMLBuild, Failures) {
  // The REST binding fails first and no body is written.
  auto rest = NewRequest("/{Bucket}", std::make_shared<td::HeadersInput>(
                                          td::HeadersInput().SetBucket("b").SetOwner("a\nb")));
  // The owner travels as a header, and a line break cannot stand in a header value, so the REST
  // binding refuses it. The message checked below is the binding's own, which shows that the XML
  // step did not replace the error.
  Build(*rest);
  auto rerr = zarq::base::As<zarqerr::Error>(rest->Error);
  ASSERT_NE(rerr, nullptr);
  EXPECT_EQ(rerr->Message(), "failed to encode REST request");

  auto xml = NewRequest("/{Bucket}", std::make_shared<td::EverythingInput>(
                                         td::EverythingInput().SetBucket("b").SetName("\x01")));
  // The bucket binds well here, but the character U+0001 cannot appear in an XML 1.0 document, so
  // this failure comes from the body encoder.
  Build(*xml);
  auto err = zarq::base::As<zarqerr::RequestFailure>(xml->Error);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Code(), "SerializationError");
  EXPECT_EQ(err->Message(), "failed to encode rest XML request");
  // Nothing has been answered when a build fails, so the status is zero.
  EXPECT_EQ(err->StatusCode(), 0);
}

TEST(RestXMLUnmarshal, DocumentsAndRawPayloads) {
  auto out = std::make_shared<td::EverythingOutput>();
  auto r = NewRequest("/", {}, out);
  // Name and Count come from the document while the owner and the request ID come from headers, so
  // one output record is filled from both sources.
  Answer(*r, 200, "<EverythingResult><Name>n</Name><Count>4</Count></EverythingResult>",
         {{"X-Qvo-Owner", "from header"}, {"X-Qvo-Request-Id", "RID"}});
  Unmarshal(*r);
  ASSERT_EQ(r->Error, nullptr);
  EXPECT_EQ(r->RequestID, "RID");
  EXPECT_EQ(out->Name, "n");
  EXPECT_EQ(out->Count, 4);
  EXPECT_EQ(out->Owner, "from header");

  // A stream payload is never read as XML.
  auto download = std::make_shared<td::DownloadOutput>();
  auto d = NewRequest("/", {}, download);
  // The body is deliberately not well-formed: an XML reader would fail on it. Its eight characters
  // match the Content-Length header, which is bound to the Length member.
  Answer(*d, 200, "<not>xml", {{"Content-Length", "8"}});
  Unmarshal(*d);
  ASSERT_EQ(d->Error, nullptr);
  EXPECT_EQ(download->Length, 8);
  ASSERT_NE(download->Body, nullptr);
  EXPECT_EQ(ReadAll(*download->Body).value, "<not>xml");

  // A structure payload fills the payload record from the document.
  auto wrapped = std::make_shared<td::WrappedOutput>();
  auto w = NewRequest("/", {}, wrapped);
  // The document's root stands for the Config member itself, so Mode sits directly beneath it with
  // no wrapping element for the output record.
  Answer(*w, 200, "<Configuration><Mode>m</Mode></Configuration>", {{"X-Qvo-Request-Id", "R2"}});
  Unmarshal(*w);
  ASSERT_NE(wrapped->Config, nullptr);
  EXPECT_EQ(wrapped->Config->Mode, "m");
  EXPECT_EQ(wrapped->RequestId, "R2");

  auto bad = std::make_shared<td::EverythingOutput>();
  auto b = NewRequest("/", {}, bad);
  // Count is an integer member and "many" is no number. The answer's status is 200, yet decoding
  // must fail, and the error must still carry that status and the request ID from the headers.
  Answer(*b, 200, "<R><Count>many</Count></R>", {{"X-Qvo-Request-Id", "R3"}});
  Unmarshal(*b);
  auto err = zarq::base::As<zarqerr::RequestFailure>(b->Error);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Code(), "SerializationError");
  EXPECT_EQ(err->Message(), "failed to decode REST XML response");
  EXPECT_EQ(err->StatusCode(), 200);
  EXPECT_EQ(err->RequestID(), "R3");
}

// Generated Kvarn records through REST-XML and the version-4 signer against
// the fake object store: the fake verifies every signature and stores what
// it got.
class RestXMLKvarn : public ::testing::Test {
 protected:
  // Starts a fresh fake store for each test, with one bucket. The minimum part size is set to 4 so
  // that the six-byte parts of the upload test are large enough.
  void SetUp() override {
    fakezarq::Config config;
    config.buckets = {{"bkt", ""}};
    config.min_part_size = 4;
    auto fake = fakezarq::StartLocal(config);
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests may use
    // fake_ and client_ without checking them.
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
    // This has to follow the line above, because MakeClient reads the endpoint from fake_.
    client_ = MakeClient(false);
  }

  // A client that never retries, or with `retry` the default retry rules
  // (without waiting between attempts).
  std::shared_ptr<client::Client> MakeClient(bool retry) const {
    // The client signs with the fake's own test credential; with other keys the fake could not
    // find the signatures valid.
    fakezarq::Credential keys = fakezarq::TestCredential();
    zarq::Config cfg = defaults::Config();
    cfg.WithRegion("zi-voro-1")
        .WithHTTPClient(http::NewClient())
        .WithCredentials(
            credentials::NewStaticCredentials(keys.access_key_id, keys.secret_access_key, ""));
    if (retry) {
      // The delay between attempts is replaced by a function that returns at once, so a retry
      // costs the test no time.
      cfg.WithSleepDelay([](Duration) {});
    } else {
      cfg.WithMaxRetries(0);
    }
    client::ClientInfo info{.ServiceName = "kvarn",
                            .Endpoint = fake_->Endpoint(),
                            .SigningName = "kvarn",
                            .SigningRegion = "zi-voro-1"};
    auto c = client::New(cfg, info, defaults::Handlers());
    // The default handlers know no protocol, so the signer and the four REST-XML handlers are
    // added here. Each goes to a different list, so the order of these five lines does not matter.
    c->Handlers.Sign.PushBackNamed(signer::v4::SignRequestHandler);
    c->Handlers.Build.PushBackNamed(BuildHandler);
    c->Handlers.Unmarshal.PushBackNamed(UnmarshalHandler);
    c->Handlers.UnmarshalMeta.PushBackNamed(UnmarshalMetaHandler);
    c->Handlers.UnmarshalError.PushBackNamed(UnmarshalErrorHandler);
    return c;
  }

  // Sends one operation through client_ and returns what Send returns: null on success, with `out`
  // filled. The input's path and query members are placed by the template in `path`.
  template <class In, class Out>
  zarq::base::Error Call(std::string name, std::string method, std::string path,
                         std::shared_ptr<In> in, std::shared_ptr<Out> out) {
    return client_
        ->NewRequest(
            {.Name = std::move(name), .HTTPMethod = std::move(method), .HTTPPath = std::move(path)},
            in, out)
        ->Send();
  }

  // Owns the server; its endpoint is copied into each client's info, so the server has to live as
  // long as a test sends requests.
  std::unique_ptr<fakezarq::Server> fake_;
  std::shared_ptr<client::Client> client_;
};

TEST_F(RestXMLKvarn, MultipartUploadRoundTrip) {
  // The key holds characters that need escaping and a ".." step, which
  // addresses exactly that key.
  const std::string key = "dir/a b/../c+d.txt";
  auto create_in = std::make_shared<kvarn::CreateMultipartUploadInput>();
  create_in->SetBucket("bkt").SetKey(key).SetContentType("text/plain");
  // One metadata entry, which travels as a header of its own, X-Qvo-Meta-Owner; the checks below
  // look for it on the wire and again in the GetObject answer.
  create_in->SetMetadata(std::make_shared<std::map<std::string, std::optional<std::string>>>(
      std::map<std::string, std::optional<std::string>>{{"owner", "ops team"}}));
  auto created = std::make_shared<kvarn::CreateMultipartUploadOutput>();
  ASSERT_EQ(Call("CreateMultipartUpload", "POST", "/{Bucket}/{Key+}?uploads", create_in, created),
            nullptr);
  // The later calls dereference the upload ID, so its absence ends the test here.
  ASSERT_TRUE(created->UploadId.has_value());
  EXPECT_EQ(created->Bucket, "bkt");
  EXPECT_EQ(created->Key, key);

  auto parts = std::make_shared<std::vector<std::shared_ptr<kvarn::CompletedPart>>>();
  for (int64_t n : {1, 2}) {
    auto part_in = std::make_shared<kvarn::UploadPartInput>();
    // Bucket and key go to the path, while the upload ID and part number go to the query, although
    // the template names no query at all.
    part_in->SetBucket("bkt").SetKey(key).SetUploadId(*created->UploadId).SetPartNumber(n);
    // Both texts are six bytes long; the blank at the end of the first one shows whether the parts
    // are joined unchanged.
    part_in->SetBody(std::make_shared<BytesReader>(n == 1 ? "first " : "second"));
    auto part_out = std::make_shared<kvarn::UploadPartOutput>();
    ASSERT_EQ(Call("UploadPart", "PUT", "/{Bucket}/{Key+}", part_in, part_out), nullptr);
    // The store's ETag for the part is needed again: the completing request must list each part's
    // number with its ETag.
    ASSERT_TRUE(part_out->ETag.has_value());
    auto done = std::make_shared<kvarn::CompletedPart>();
    done->SetETag(*part_out->ETag).SetPartNumber(n);
    parts->push_back(done);
  }
  // The part list is the structure payload of the completing request, so it becomes the XML
  // document, while bucket, key and upload ID stay in the path and query.
  auto upload = std::make_shared<kvarn::CompletedMultipartUpload>();
  upload->SetParts(parts);
  auto complete_in = std::make_shared<kvarn::CompleteMultipartUploadInput>();
  complete_in->SetBucket("bkt")
      .SetKey(key)
      .SetUploadId(*created->UploadId)
      .SetMultipartUpload(upload);
  auto completed = std::make_shared<kvarn::CompleteMultipartUploadOutput>();
  ASSERT_EQ(Call("CompleteMultipartUpload", "POST", "/{Bucket}/{Key+}", complete_in, completed),
            nullptr);
  EXPECT_EQ(completed->Key, key);
  ASSERT_TRUE(completed->ETag.has_value());

  // The fake's view of the wire (the ETags' quotes escaped in the text).
  auto escaped = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '"' ? std::string("&quot;") : std::string(1, c);
    return out;
  };
  auto requests = fake_->Requests();
  // The create call, two parts and the completing call, in that order. The indexes below rely on
  // it, and the GetObject call is made only after these checks.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& req : requests) EXPECT_EQ(req.signature, "valid") << req.operation;
  // The blank and the plus sign are escaped, but the slashes and the ".." step go out as they are.
  // Were the path cleaned, it would become /bkt/dir/c%2Bd.txt and address another key.
  EXPECT_EQ(requests[0].path, "/bkt/dir/a%20b/../c%2Bd.txt");
  EXPECT_EQ(requests[0].query, "uploads=");
  EXPECT_EQ(requests[0].Header("X-Qvo-Meta-Owner"), "ops team");
  // The expected text has the parameters in name order, partNumber before uploadId, and takes the
  // upload ID unescaped.
  EXPECT_EQ(requests[1].query, "partNumber=1&uploadId=" + *created->UploadId);
  // The document must hold the parts in the order of the vector, with ETag before PartNumber, and
  // the quotes around each ETag escaped as text.
  EXPECT_EQ(requests[3].body,
            "<CompleteMultipartUpload xmlns=\"http://kvarn.zarqapis.test/doc/2006-03-01/\">"
            "<Part><ETag>" +
                escaped(*(*parts)[0]->ETag) +
                "</ETag><PartNumber>1</PartNumber></Part>"
                "<Part><ETag>" +
                escaped(*(*parts)[1]->ETag) +
                "</ETag><PartNumber>2</PartNumber></Part>"
                "</CompleteMultipartUpload>");
  EXPECT_EQ(fake_->GetObject("bkt", key), "first second");

  auto get_in = std::make_shared<kvarn::GetObjectInput>();
  get_in->SetBucket("bkt").SetKey(key);
  auto got = std::make_shared<kvarn::GetObjectOutput>();
  ASSERT_EQ(Call("GetObject", "GET", "/{Bucket}/{Key+}", get_in, got), nullptr);
  ASSERT_NE(got->Body, nullptr);
  // The output hands over the body unread, so the caller reads it and then closes it.
  EXPECT_EQ(ReadAll(*got->Body).value, "first second");
  got->Body->Close();
  // Twelve bytes: six from each part.
  EXPECT_EQ(got->ContentLength, 12);
  EXPECT_EQ(got->ContentType, "text/plain");
  EXPECT_EQ(got->ETag, completed->ETag);
  ASSERT_NE(got->Metadata, nullptr);
  // The entry was sent as "owner" but comes back as "Owner", since the key is now what follows the
  // prefix in a header name.
  EXPECT_EQ(*got->Metadata,
            (std::map<std::string, std::optional<std::string>>{{"Owner", "ops team"}}));
}

TEST_F(RestXMLKvarn, ObjectStoreErrorDocumentsNeedTheirOwnDecoder) {
  // Kvarn answers <Error> documents; the shared decoder knows only
  // ErrorResponse, so it reports the document with its bytes.
  auto get_in = std::make_shared<kvarn::GetObjectInput>();
  // The bucket exists but the key does not, so the fake answers 404 with an XML error document.
  get_in->SetBucket("bkt").SetKey("missing");
  auto got = std::make_shared<kvarn::GetObjectOutput>();
  zarq::base::Error err = Call("GetObject", "GET", "/{Bucket}/{Key+}", get_in, got);
  auto failure = zarq::base::As<zarqerr::RequestFailure>(err);
  ASSERT_NE(failure, nullptr);
  // The code is the decoder's own and not the store's NoSuchKey, which remains readable only in
  // the bytes kept by the inner error.
  EXPECT_EQ(failure->Code(), "SerializationError");
  EXPECT_EQ(failure->StatusCode(), 404);
  EXPECT_FALSE(failure->RequestID().empty());
  // The outer error holds the status and request ID; the inner one holds the answer's bytes and,
  // one level further down, the reason they did not decode.
  auto raw = zarq::base::As<zarqerr::UnmarshalError>(failure->OrigErr());
  ASSERT_NE(raw, nullptr);
  EXPECT_NE(raw->Bytes().find("<Code>NoSuchKey</Code>"), std::string::npos);
  EXPECT_EQ(raw->OrigErr()->Error(), "unknown error response tag, {{ Error} []}");
  // A failed call must leave the output's stream unset, so there is nothing for the caller to
  // close.
  EXPECT_EQ(got->Body, nullptr);
}

// A success answer whose header member cannot be read fails with that
// decoding failure, never with an error read from its (empty) body; the
// default retry rules try it again, and the output holds the retried
// answer alone.
TEST_F(RestXMLKvarn, AHeaderThatFailsToDecodeIsTheErrorAndIsRetriedByDefault) {
  // Four bytes, so that the retried answer can be known by its Content-Length of 4.
  ASSERT_EQ(fake_->PutObject("bkt", "k", "four"), nullptr);
  // Takes the client as an argument so that the same call can be made first without retries and
  // then with them.
  auto head = [&](const std::shared_ptr<client::Client>& c,
                  const std::shared_ptr<kvarn::HeadObjectOutput>& out) {
    auto in = std::make_shared<kvarn::HeadObjectInput>();
    in->SetBucket("bkt").SetKey("k");
    return c
        ->NewRequest({.Name = "HeadObject", .HTTPMethod = "HEAD", .HTTPPath = "/{Bucket}/{Key+}"},
                     in, out)
        ->Send();
  };
  // One answer with a count that is no number, after members that read well.
  const fakezarq::Fault broken{.service = fakezarq::Service::kKvarn,
                               .operation = "HeadObject",
                               .kind = fakezarq::FaultKind::kErrorIn200,
                               .empty_body = true,
                               .headers = {{"x-qvo-delete-marker", "true"},
                                           {"x-qvo-meta-stale", "left over"},
                                           {"x-qvo-mp-parts-count", "many"}}};
  fake_->AddFault(broken);
  auto out = std::make_shared<kvarn::HeadObjectOutput>();
  // client_ was made with zero retries, so the decoding failure of the single attempt reaches the
  // caller.
  zarq::base::Error err = head(client_, out);
  auto coded = zarq::base::As<zarqerr::CodedError>(err);
  ASSERT_NE(coded, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(coded->Code(), "SerializationError") << zarq::base::ErrorText(err);
  EXPECT_EQ(coded->Message(), "failed to decode REST response");
  EXPECT_NE(coded->OrigErr(), nullptr);

  // Forgets the first call's request, so that the count below covers the retried call alone.
  fake_->ClearRequests();
  // The first fault was used up by the first call, so it is added again to spoil one more answer.
  fake_->AddFault(broken);
  auto retried = std::make_shared<kvarn::HeadObjectOutput>();
  err = head(MakeClient(true), retried);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  // The spoiled answer and the good one after it; a count of 1 would mean that the failure was not
  // retried.
  EXPECT_EQ(fake_->Requests().size(), 2u);
  EXPECT_EQ(retried->ContentLength, 4);
  // The first attempt's headers had a delete marker and a metadata entry that read well. Both must
  // be gone, which shows that the output is cleared between attempts and not merely overwritten by
  // the second answer.
  EXPECT_FALSE(retried->DeleteMarker.has_value());
  EXPECT_EQ(retried->Metadata, nullptr);
  EXPECT_FALSE(retried->PartsCount.has_value());
}

}  // namespace
}  // namespace zarq::protocol::restxml
