// A retried request answers with what its last attempt decoded alone: an
// attempt whose answer failed to decode leaves no list items, map entries,
// scalars or header members behind in the output the caller gets. Each case
// lets the fake answer the first attempt with a document that fails to
// decode part-way, and the retry with the fake's own answer; most calls ask
// for decoding failures to be retried, as a caller may, though the default
// rules retry them too. A retry whose signing fails leaves nothing of the
// attempt before either.
#include <gtest/gtest.h>

#include "zarqsdk/service/kvarn/client_fixture.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/io.h"

namespace zarq::service::kvarn {
namespace {

using kvarntest::CodeOf;
using kvarntest::ErrText;

constexpr char kNS[] = "http://kvarn.zarqapis.test/doc/2006-03-01/";

std::string Contents(const std::string& key, const std::string& modified) {
  return "<Contents><Key>" + key + "</Key><LastModified>" + modified +
         "</LastModified><ETag>&quot;e&quot;</ETag><Size>1</Size>"
         "<StorageClass>STANDARD</StorageClass></Contents>";
}

// A listing of "a.txt" and "b.txt" whose second entry's time is no time,
// with a continuation token and flags the fake's own answer does not carry.
std::string BrokenListing() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult xmlns=\"") + kNS +
         "\"><Name>bkt</Name><Prefix></Prefix><KeyCount>2</KeyCount><MaxKeys>1000</MaxKeys>"
         "<ContinuationToken>stale-token</ContinuationToken>"
         "<CommonPrefixes><Prefix>stale/</Prefix></CommonPrefixes>" +
         Contents("a.txt", "2024-05-01T10:00:00.000Z") + Contents("b.txt", "not a time") +
         "</ListBucketResult>";
}

// The request option that makes a decoding failure retryable.
const std::vector<request::Option> kRetryDecoding = {
    [](request::Request& r) { r.RetryErrorCodes.push_back("SerializationError"); }};

class KvarnRetriedOutput : public kvarntest::KvarnTest {
 protected:
  void SetUp() override {
    KvarnTest::SetUp();
    fake_->CreateBucket("bkt");
    ASSERT_EQ(fake_->PutObject("bkt", "a.txt", "1"), nullptr);
    ASSERT_EQ(fake_->PutObject("bkt", "b.txt", "2"), nullptr);
    client_ = MakeClient();
  }

  // The first answer to `op`: status 200 with `body` and `headers`.
  void BreakFirstAnswer(const std::string& op, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    fake_->AddFault({.service = fakezarq::Service::kKvarn,
                     .operation = op,
                     .kind = fakezarq::FaultKind::kErrorIn200,
                     .body = std::move(body),
                     .headers = std::move(headers)});
  }

  static std::vector<std::string> Keys(const ListObjectsV2Output& out) {
    std::vector<std::string> keys;
    if (!out.Contents) return keys;
    for (const auto& o : *out.Contents) keys.push_back(o && o->Key ? *o->Key : "<unset>");
    return keys;
  }

  std::shared_ptr<Kvarn> client_;
};

TEST_F(KvarnRetriedOutput, ListingHoldsTheRetriedAnswerAlone) {
  BreakFirstAnswer("ListObjectsV2", BrokenListing(), {{"x-qvo-request-charged", "requester"}});
  auto in = std::make_shared<ListObjectsV2Input>();
  in->SetBucket("bkt");
  auto [out, err] = client_->ListObjectsV2WithContext(Background(), in, kRetryDecoding);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  ASSERT_EQ(RequestsOf("ListObjectsV2").size(), 2u);
  EXPECT_EQ(Keys(*out), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(out->KeyCount, 2);
  // Members only the failed attempt decoded: a body scalar, a list and a
  // header member.
  EXPECT_FALSE(out->ContinuationToken.has_value()) << *out->ContinuationToken;
  EXPECT_EQ(out->CommonPrefixes, nullptr);
  EXPECT_FALSE(out->RequestCharged.has_value()) << *out->RequestCharged;
}

TEST_F(KvarnRetriedOutput, BucketListHoldsTheRetriedAnswerAlone) {
  fake_->CreateBucket("second");
  fake_->CreateBucket("third");
  BreakFirstAnswer("ListBuckets",
                   std::string("<ListAllMyBucketsResult xmlns=\"") + kNS +
                       "\"><Owner><ID>stale-owner</ID><DisplayName>stale</DisplayName></Owner>"
                       "<Buckets><Bucket><Name>old-1</Name>"
                       "<CreationDate>2024-05-01T10:00:00.000Z</CreationDate></Bucket>"
                       "<Bucket><Name>old-2</Name><CreationDate>yesterday</CreationDate></Bucket>"
                       "</Buckets></ListAllMyBucketsResult>");
  auto [out, err] = client_->ListBucketsWithContext(
      Background(), std::make_shared<ListBucketsInput>(), kRetryDecoding);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  ASSERT_EQ(RequestsOf("ListBuckets").size(), 2u);
  ASSERT_NE(out->Buckets, nullptr);
  std::vector<std::string> names;
  for (const auto& b : *out->Buckets) names.push_back(b && b->Name ? *b->Name : "<unset>");
  EXPECT_EQ(names, (std::vector<std::string>{"bkt", "second", "third"}));
  ASSERT_NE(out->Owner, nullptr);
  EXPECT_NE(out->Owner->ID, "stale-owner");
}

TEST_F(KvarnRetriedOutput, HeaderMembersAndMetadataHoldTheRetriedAnswerAlone) {
  auto put = std::make_shared<PutObjectInput>();
  put->SetBucket("bkt").SetKey("m.txt").SetBody(std::make_shared<BytesReader>("meta"));
  put->SetMetadata(std::make_shared<std::map<std::string, std::optional<std::string>>>(
      std::map<std::string, std::optional<std::string>>{{"owner", "ops"}}));
  ASSERT_EQ(client_->PutObject(put).err, nullptr);
  // A count that is no number fails the decoding after the headers before
  // it (in the record's member order) were read.
  BreakFirstAnswer("HeadObject", "",
                   {{"x-qvo-archive-status", "ARCHIVE_ACCESS"},
                    {"x-qvo-delete-marker", "true"},
                    {"x-qvo-expiration", "expiry-date=\"stale\""},
                    {"x-qvo-meta-stale", "left over"},
                    {"x-qvo-mp-parts-count", "many"}});
  auto in = std::make_shared<HeadObjectInput>();
  in->SetBucket("bkt").SetKey("m.txt");
  auto [out, err] = client_->HeadObjectWithContext(Background(), in, kRetryDecoding);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  ASSERT_EQ(RequestsOf("HeadObject").size(), 2u);
  ASSERT_NE(out->Metadata, nullptr);
  EXPECT_EQ(*out->Metadata, (std::map<std::string, std::optional<std::string>>{{"Owner", "ops"}}));
  EXPECT_FALSE(out->ArchiveStatus.has_value()) << *out->ArchiveStatus;
  EXPECT_FALSE(out->DeleteMarker.has_value());
  EXPECT_FALSE(out->Expiration.has_value()) << *out->Expiration;
  EXPECT_FALSE(out->PartsCount.has_value());
  EXPECT_EQ(out->ContentLength, 4);
  EXPECT_TRUE(out->LastModified.has_value());
}

TEST_F(KvarnRetriedOutput, LastFailedAttemptLeavesNothingOfAnEarlierOne) {
  // Every attempt fails: the output the caller gets with the error holds
  // nothing a failed attempt decoded before the last one, whose decoding
  // stopped before its first entry.
  BreakFirstAnswer("ListObjectsV2", BrokenListing(), {{"x-qvo-request-charged", "requester"}});
  fake_->AddFault({.service = fakezarq::Service::kKvarn,
                   .operation = "ListObjectsV2",
                   .times = -1,
                   .kind = fakezarq::FaultKind::kErrorIn200,
                   .body = std::string("<ListBucketResult xmlns=\"") + kNS +
                           "\"><Name>bkt</Name><MaxKeys>many</MaxKeys></ListBucketResult>"});
  auto in = std::make_shared<ListObjectsV2Input>();
  in->SetBucket("bkt");
  auto [out, err] = client_->ListObjectsV2WithContext(Background(), in, kRetryDecoding);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(CodeOf(err), "SerializationError") << ErrText(err);
  EXPECT_GT(RequestsOf("ListObjectsV2").size(), 1u);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Contents, nullptr);
  EXPECT_EQ(out->CommonPrefixes, nullptr);
  EXPECT_FALSE(out->ContinuationToken.has_value());
  EXPECT_FALSE(out->RequestCharged.has_value());
}

TEST_F(KvarnRetriedOutput, EveryPageHoldsItsRetriedAnswerAlone) {
  ASSERT_EQ(fake_->PutObject("bkt", "c.txt", "3"), nullptr);
  // The second page's first answer breaks; the first page is the fake's.
  fake_->AddFault({.service = fakezarq::Service::kKvarn,
                   .operation = "ListObjectsV2",
                   .skip = 1,
                   .kind = fakezarq::FaultKind::kErrorIn200,
                   .body = BrokenListing()});
  auto in = std::make_shared<ListObjectsV2Input>();
  in->SetBucket("bkt").SetMaxKeys(2);
  std::vector<std::vector<std::string>> pages;
  auto each = [&](std::shared_ptr<ListObjectsV2Output> page, bool) {
    pages.push_back(Keys(*page));
    EXPECT_EQ(page->CommonPrefixes, nullptr);
    EXPECT_NE(page->ContinuationToken, "stale-token");
    return true;
  };
  auto err = client_->ListObjectsV2PagesWithContext(Background(), in, each, kRetryDecoding);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_EQ(RequestsOf("ListObjectsV2").size(), 3u);
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"a.txt", "b.txt"}, {"c.txt"}}));
}

// A success answer whose Last-Modified is no time fails with that decoding
// failure, which the default retry rules try again: the error, once the
// retries are used up, is the decoding failure with its own text and cause;
// a retried answer that decodes is the output, alone.
TEST_F(KvarnRetriedOutput, AnUndecodableHeaderIsRetriedByDefaultAndKeepsItsText) {
  ASSERT_EQ(fake_->PutObject("bkt", "m.txt", "meta"), nullptr);
  for (int broken : {-1, 1}) {
    SCOPED_TRACE(broken < 0 ? "every answer broken" : "the first answer broken");
    fake_->ClearRequests();
    fake_->ClearFaults();
    fake_->AddFault(
        {.service = fakezarq::Service::kKvarn,
         .operation = "HeadObject",
         .times = broken,
         .kind = fakezarq::FaultKind::kErrorIn200,
         .empty_body = true,
         .headers = {{"x-qvo-archive-status", "ARCHIVE_ACCESS"}, {"Last-Modified", "yesterday"}}});
    auto in = std::make_shared<HeadObjectInput>();
    in->SetBucket("bkt").SetKey("m.txt");
    auto [out, err] = client_->HeadObjectWithContext(Background(), in);
    if (broken < 0) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(RequestsOf("HeadObject").size(), 4u) << "three retries, the default";
      auto coded = zarq::base::As<zarqerr::CodedError>(err);
      ASSERT_NE(coded, nullptr) << ErrText(err);
      EXPECT_EQ(coded->Code(), "SerializationError") << ErrText(err);
      EXPECT_EQ(coded->Message(), "failed to decode REST response") << ErrText(err);
      ASSERT_NE(coded->OrigErr(), nullptr);
      EXPECT_NE(coded->OrigErr()->Error().find("unable to parse time string"), std::string::npos)
          << ErrText(err);
    } else {
      ASSERT_EQ(err, nullptr) << ErrText(err);
      EXPECT_EQ(RequestsOf("HeadObject").size(), 2u);
      EXPECT_FALSE(out->ArchiveStatus.has_value()) << *out->ArchiveStatus;
      EXPECT_EQ(out->ContentLength, 4);
      EXPECT_TRUE(out->LastModified.has_value());
    }
  }
}

// Keys that are good once: a later fetch (after the keys were expired) fails.
class KeysGoodOnce final : public credentials::Provider {
 public:
  zarq::base::WithError<credentials::Value> Retrieve() override {
    if (fetched_++ == 0) {
      return {.value = {.AccessKeyID = "AKIDONCE",
                        .SecretAccessKey = "secret",
                        .SessionToken = "token",
                        .ProviderName = "KeysGoodOnce"}};
    }
    return {.value = {.ProviderName = "KeysGoodOnce"},
            .err = zarq::base::NewError("the refreshed keys are gone")};
  }
  bool IsExpired() override { return false; }

 private:
  int fetched_ = 0;
};

// An answer "ExpiredToken" that carries header members, after which the keys
// cannot be fetched again: the retry fails in its signing, and the output
// the caller gets holds nothing of the answer before.
TEST_F(KvarnRetriedOutput, ARetryWhoseSigningFailsLeavesNoMembersOfTheAttemptBefore) {
  http::httptest::Guarded<int> answered{0};
  http::httptest::ScriptedServer server([&](const http::httptest::ScriptedRequest&) {
    ++*answered.Lock();
    return http::httptest::ScriptedResponse{
        .status = 400,
        .headers = {{"x-qvo-version-id", "stale-v"},
                    {"x-qvo-meta-stale", "s"},
                    {"Content-Type", "application/xml"}},
        .body =
            "<Error><Code>ExpiredToken</Code>"
            "<Message>The provided token has expired.</Message></Error>"};
  });
  provider_.endpoint = server.URL();
  provider_.cfg.WithCredentials(credentials::NewCredentials(std::make_shared<KeysGoodOnce>()));
  auto in = std::make_shared<GetObjectInput>();
  in->SetBucket("bkt").SetKey("m.txt");
  auto [out, err] = MakeClient()->GetObjectWithContext(Background(), in);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrText(err).find("the refreshed keys are gone"), std::string::npos) << ErrText(err);
  EXPECT_EQ(answered.Get(), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(out->VersionId.has_value()) << *out->VersionId;
  EXPECT_EQ(out->Metadata, nullptr);
}

}  // namespace
}  // namespace zarq::service::kvarn
