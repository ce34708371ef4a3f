// Signatures of this signer verified by the fake cloud's own verification
// code, over real HTTP on loopback: objects round-trip, and a request changed
// after signing is rejected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fakezarq/fakezarq.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/signer/v4/v4.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::signer::v4 {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The text between <Code> and </Code> of an error document.
std::string ErrorCode(const std::string& body) {
  size_t a = body.find("<Code>");
  size_t b = body.find("</Code>");
  if (a == std::string::npos || b == std::string::npos || b < a) return "";
  return body.substr(a + 6, b - a - 6);
}

class FakeKvarn : public ::testing::Test {
 protected:
  void SetUp() override {
    fakezarq::Config config;
    config.buckets = {{"bkt", ""}};
    auto fake = fakezarq::StartLocal(config);
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
  }

  std::shared_ptr<client::Client> NewClient(const std::string& secret) {
    fakezarq::Credential keys = fakezarq::TestCredential();
    Config cfg = defaults::Config();
    cfg.WithRegion("zi-voro-1")
        .WithHTTPClient(http::NewClient())
        .WithCredentials(credentials::NewStaticCredentials(keys.access_key_id, secret, ""))
        .WithMaxRetries(0);
    client::ClientInfo info{.ServiceName = "kvarn",
                            .Endpoint = fake_->Endpoint(),
                            .SigningName = "kvarn",
                            .SigningRegion = "zi-voro-1"};
    auto c = client::New(cfg, info, defaults::Handlers());
    c->Handlers.Sign.PushBackNamed(SignRequestHandler);
    // Reads the reply body; an error reply becomes its document's code.
    c->Handlers.Unmarshal.PushBack(
        [this](request::Request& r) { body_ = ReadAll(*r.HTTPResponse->Body).value; });
    c->Handlers.UnmarshalError.PushBack([](request::Request& r) {
      std::string doc = ReadAll(*r.HTTPResponse->Body).value;
      r.Error = zarqerr::NewRequestFailure(zarqerr::New(ErrorCode(doc), doc, nullptr),
                                           r.HTTPResponse->StatusCode, "");
    });
    return c;
  }

  std::shared_ptr<client::Client> NewClient() {
    return NewClient(fakezarq::TestCredential().secret_access_key);
  }

  static request::Operation Op(std::string name, std::string method, std::string path) {
    return {.Name = std::move(name), .HTTPMethod = std::move(method), .HTTPPath = std::move(path)};
  }

  // A plain GET of a presigned URL: the status and the body.
  static std::pair<int, std::string> Fetch(const std::string& url) {
    http::Request r;
    r.Method = "GET";
    r.URL = *http::URL::Parse(url);
    auto resp = http::NewClient()->Do(r);
    if (!resp) return {0, zarq::base::ErrorText(resp.error())};
    return {(*resp)->StatusCode, ReadAll(*(*resp)->Body).value};
  }

  std::unique_ptr<fakezarq::Server> fake_;
  std::string body_;
};

TEST_F(FakeKvarn, SignedPutAndGetRoundTrip) {
  auto c = NewClient();
  constexpr char kData[] = "binary\0bytes \xff with a key that needs escaping";
  std::string data(kData, sizeof kData - 1);
  auto put = c->NewRequest(Op("PutObject", "PUT", "/bkt/dir/a b+c.txt"), {}, {});
  put->HTTPRequest->Header.Set("Content-Type", "application/octet-stream");
  put->HTTPRequest->Header.Set("X-Qvo-Meta-Owner", "  ops   team ");
  put->SetStringBody(data);
  ASSERT_EQ(put->Send(), nullptr) << zarq::base::ErrorText(put->Error);
  EXPECT_EQ(fake_->GetObject("bkt", "dir/a b+c.txt"), data);

  auto get = c->NewRequest(Op("GetObject", "GET", "/bkt/dir/a b+c.txt"), {}, {});
  ASSERT_EQ(get->Send(), nullptr) << zarq::base::ErrorText(get->Error);
  EXPECT_EQ(body_, data);

  auto log = fake_->Requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) EXPECT_EQ(r.signature, "valid") << r.method;
}

TEST_F(FakeKvarn, HeaderChangedAfterSigningIsRejected) {
  auto c = NewClient();
  c->Handlers.Sign.PushBack(
      [](request::Request& r) { r.HTTPRequest->Header.Set("Content-Type", "text/html"); });
  auto put = c->NewRequest(Op("PutObject", "PUT", "/bkt/k"), {}, {});
  put->HTTPRequest->Header.Set("Content-Type", "text/plain");
  put->SetStringBody("payload");
  zarq::base::Error err = put->Send();
  ASSERT_NE(err, nullptr);
  auto failure = zarq::base::As<zarqerr::RequestFailure>(err);
  ASSERT_NE(failure, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(failure->StatusCode(), 403);
  EXPECT_EQ(failure->Code(), "SignatureDoesNotMatch");
  EXPECT_EQ(fake_->GetObject("bkt", "k"), std::nullopt);
}

TEST_F(FakeKvarn, StaleSignatureHeadersAreReplacedNotRefused) {
  // What an earlier signing left (or a caller set) in the headers a signing
  // writes whole is never sent: even with control bytes in it the request
  // is signed and verifies.
  auto c = NewClient();
  auto get = c->NewRequest(Op("GetObject", "GET", "/bkt/k"), {}, {});
  ASSERT_EQ(fake_->PutObject("bkt", "k", "bytes"), nullptr);
  get->HTTPRequest->Header.Set("Authorization", "stale\r\nInjected: 1");
  get->HTTPRequest->Header.Set("X-Qvo-Date", std::string("\x01", 1));
  ASSERT_EQ(get->Send(), nullptr) << zarq::base::ErrorText(get->Error);
  EXPECT_EQ(body_, "bytes");
  auto log = fake_->Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().signature, "valid");

  // A presign leaves the headers in the request as they are: still refused.
  auto presign = c->NewRequest(Op("GetObject", "GET", "/bkt/k"), {}, {});
  presign->HTTPRequest->Header.Set("Authorization", "stale\r\nInjected: 1");
  auto url = presign->Presign(5min);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(zarq::base::ErrorText(url.error()),
            "net/http: invalid header field value for \"Authorization\"");
}

TEST_F(FakeKvarn, WrongSecretIsRejected) {
  auto c = NewClient("not/the/secret");
  auto get = c->NewRequest(Op("GetObject", "GET", "/bkt/k"), {}, {});
  zarq::base::Error err = get->Send();
  auto failure = zarq::base::As<zarqerr::RequestFailure>(err);
  ASSERT_NE(failure, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(failure->Code(), "SignatureDoesNotMatch");
}

TEST_F(FakeKvarn, PresignedURLWorksAndTamperingFails) {
  ASSERT_EQ(fake_->PutObject("bkt", "shared key", "shared bytes"), nullptr);
  auto c = NewClient();
  auto get = c->NewRequest(Op("GetObject", "GET", "/bkt/shared key"), {}, {});
  auto presigned = get->Presign(5min);
  ASSERT_TRUE(presigned.has_value());
  const std::string url = *presigned;
  EXPECT_THAT(url, HasSubstr("X-Qvo-Signature="));
  EXPECT_EQ(Fetch(url), (std::pair<int, std::string>{200, "shared bytes"}));

  std::string tampered = url;
  tampered.replace(tampered.find("X-Qvo-Expires=300"), 17, "X-Qvo-Expires=301");
  auto [status, doc] = Fetch(tampered);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(ErrorCode(doc), "SignatureDoesNotMatch");
}

TEST_F(FakeKvarn, RepeatedValuesKeepTheirOrderAndReorderingThemFails) {
  // A presign hoists a header added twice into the query with its values in
  // the order they were added, and signs them so; values that come from the
  // URL itself are sent and signed in byte order. The fake checks the values
  // of a key in the order it receives them.
  ASSERT_EQ(fake_->PutObject("bkt", "listed", "listed bytes"), nullptr);
  auto c = NewClient();
  auto get = c->NewRequest(Op("GetObject", "GET", "/bkt/listed?tag=b&tag=a"), {}, {});
  get->HTTPRequest->Header.Add("X-Qvo-Foo", "f1");
  get->HTTPRequest->Header.Add("X-Qvo-Foo", "a0");
  auto presigned = get->Presign(5min);
  ASSERT_TRUE(presigned.has_value()) << zarq::base::ErrorText(presigned.error());
  const std::string url = *presigned;
  EXPECT_THAT(url, HasSubstr("&X-Qvo-Foo=f1&X-Qvo-Foo=a0&"));
  EXPECT_THAT(url, HasSubstr("&tag=a&tag=b&"));
  EXPECT_EQ(Fetch(url), (std::pair<int, std::string>{200, "listed bytes"}));

  for (auto [from, to] : {std::pair{"X-Qvo-Foo=f1&X-Qvo-Foo=a0", "X-Qvo-Foo=a0&X-Qvo-Foo=f1"},
                          std::pair{"tag=a&tag=b", "tag=b&tag=a"}}) {
    SCOPED_TRACE(to);
    std::string reordered = url;
    const size_t at = reordered.find(from);
    ASSERT_NE(at, std::string::npos);
    reordered.replace(at, std::string_view(from).size(), to);
    auto [status, doc] = Fetch(reordered);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(ErrorCode(doc), "SignatureDoesNotMatch");
  }

  // Presigned again (the request keeps its URL and headers): the values
  // written into the URL are read back and the header hoisted again.
  auto again = get->Presign(5min);
  ASSERT_TRUE(again.has_value());
  EXPECT_THAT(*again, HasSubstr("&X-Qvo-Foo=f1&X-Qvo-Foo=a0&"));
  EXPECT_EQ(Fetch(*again), (std::pair<int, std::string>{200, "listed bytes"}));

  // Signed in headers: the header is one signed line, the URL's values are
  // sent in byte order.
  auto header_form = c->NewRequest(Op("GetObject", "GET", "/bkt/listed?tag=b&tag=a"), {}, {});
  header_form->HTTPRequest->Header.Add("X-Qvo-Foo", "f1");
  header_form->HTTPRequest->Header.Add("X-Qvo-Foo", "a0");
  ASSERT_EQ(header_form->Send(), nullptr) << zarq::base::ErrorText(header_form->Error);
  EXPECT_EQ(body_, "listed bytes");
  EXPECT_EQ(header_form->HTTPRequest->URL.RawQuery, "tag=a&tag=b");
  auto log = fake_->Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().signature, "valid");
}

TEST_F(FakeKvarn, DirectSignOfAPlainRequest) {
  // The way a caller outside the pipeline signs: Sign makes the hashed body
  // the request's body.
  fakezarq::Credential keys = fakezarq::TestCredential();
  Signer s =
      NewSigner(credentials::NewStaticCredentials(keys.access_key_id, keys.secret_access_key, ""));
  http::Request r;
  r.Method = "PUT";
  r.URL = *http::URL::Parse(fake_->Endpoint() + "/bkt/direct");
  r.ContentLength = 4;
  auto vals = s.Sign(r, std::make_shared<BytesReader>("data"), "kvarn", "zi-voro-1",
                     std::chrono::system_clock::now());
  ASSERT_TRUE(vals.has_value());
  auto resp = http::NewClient()->Do(r);
  ASSERT_TRUE(resp.has_value()) << zarq::base::ErrorText(resp.error());
  EXPECT_EQ((*resp)->StatusCode, 200);
  EXPECT_EQ(fake_->GetObject("bkt", "direct"), "data");
}

}  // namespace
}  // namespace zarq::signer::v4
