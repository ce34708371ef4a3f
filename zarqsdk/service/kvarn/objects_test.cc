// The object operations end to end against the fake object store: bucket
// creation, uploads, reads, copies, multipart uploads, deletes, and paging
// through listings of several pages.
#include <gtest/gtest.h>

#include <algorithm>

#include "zarqsdk/private/protocol/xml/xmlutil/reader.h"
#include "zarqsdk/service/kvarn/client_fixture.h"
#include "zarqsdk/zarq/io.h"

namespace zarq::service::kvarn {
namespace {

using kvarntest::ErrText;

// The tests run a real client against the fixture's fake store and check both ends: what the call
// returns, and what the fake stored or recorded as requests. Most start by creating the bucket
// "bkt" directly in the fake, then call MakeClient, seed objects with PutKeys where needed and
// drive the operation under test. RequestsOf gives the recorded requests of one operation, so
// request counts also prove how often the client paged or retried. Recorded requests, faults and
// delays build up within a test, so a test that counts them in several rounds clears them in
// between.
std::shared_ptr<ReadSeeker> Bytes(std::string s) {
  return std::make_shared<BytesReader>(std::move(s));
}

// A null body gives "". A read error is recorded without ending the test, and whatever text was
// read is still returned, so the caller's own comparison runs too.
std::string ReadBody(const std::shared_ptr<ReadCloser>& body) {
  if (!body) return "";
  auto [text, err] = ReadAll(*body);
  EXPECT_EQ(err, nullptr) << ErrText(err);
  return text;
}

class KvarnObjects : public kvarntest::KvarnTest {
 protected:
  // Stores each key with the body "data of " plus the key, which lets tests work out contents and
  // sizes from the key alone. The bucket has to exist already. A failed ASSERT leaves only this
  // helper, so the calling test carries on with the keys stored so far.
  void PutKeys(Kvarn& c, const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
      auto in = std::make_shared<PutObjectInput>();
      in->SetBucket("bkt").SetKey(k).SetBody(Bytes("data of " + k));
      auto [out, err] = c.PutObject(in);
      ASSERT_EQ(err, nullptr) << ErrText(err);
    }
  }
};

// The blocks depend on their order: each works on what the earlier ones left in the bucket, and
// the loop near the end deletes all three objects before DeleteBucket runs.
TEST_F(KvarnObjects, BucketAndObjectLifecycle) {
  auto c = MakeClient();
  EXPECT_EQ(provider_.asked_for, "kvarn");
  {
    auto in = std::make_shared<CreateBucketInput>();
    in->SetBucket("bkt");
    auto [out, err] = c->CreateBucket(in);
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(out->Location, "/bkt");
  }
  {
    auto in = std::make_shared<PutObjectInput>();
    in->SetBucket("bkt")
        .SetKey("dir/a b.txt")
        .SetBody(Bytes("0123456789"))
        .SetContentType("text/plain");
    auto [out, err] = c->PutObject(in);
    ASSERT_EQ(err, nullptr) << ErrText(err);
    // The ETag is the MD5 digest of the body in hex, with the double quotes as part of the value.
    // The Content-Md5 header checked below carries the same digest in base64.
    EXPECT_EQ(out->ETag, "\"781e5e245d69b566979b86e28d23f2c7\"");
    auto put = RequestsOf("PutObject");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].signature, "valid");
    // The bucket goes into the host name; the key keeps its escaped blank.
    EXPECT_EQ(put[0].path, "/dir/a%20b.txt");
    EXPECT_TRUE(put[0].host.starts_with("bkt.")) << put[0].host;
    EXPECT_EQ(put[0].Header("Content-Md5"), "eB5eJF1ptWaXm4bijSPyxw==");
    EXPECT_EQ(put[0].Header("X-Qvo-Content-Sha256"),
              "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  }
  {
    auto in = std::make_shared<HeadObjectInput>();
    in->SetBucket("bkt").SetKey("dir/a b.txt");
    auto [out, err] = c->HeadObject(in);
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(out->ContentLength, 10);
    EXPECT_EQ(out->ContentType, "text/plain");
  }
  {
    auto in = std::make_shared<GetObjectInput>();
    // Both ends of a byte range are included, so 2-5 selects four bytes, "2345". The answer's
    // ContentRange repeats the range and adds the full size, 10.
    in->SetBucket("bkt").SetKey("dir/a b.txt").SetRange("bytes=2-5");
    auto [out, err] = c->GetObjectWithContext(Background(), in, {});
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(ReadBody(out->Body), "2345");
    EXPECT_EQ(out->ContentRange, "bytes 2-5/10");
  }
  {
    auto in = std::make_shared<CopyObjectInput>();
    // The source is put straight into the fake under a key that needs no escaping, so this block
    // tests the copy alone. Its content equals that of the first upload, which is why the copy has
    // the same ETag.
    ASSERT_EQ(fake_->PutObject("bkt", "plain", "0123456789"), nullptr);
    in->SetBucket("bkt").SetKey("copy").SetCopySource("bkt/plain");
    auto [out, err] = c->CopyObject(in);
    ASSERT_EQ(err, nullptr) << ErrText(err);
    ASSERT_NE(out->CopyObjectResult, nullptr);
    EXPECT_EQ(out->CopyObjectResult->ETag, "\"781e5e245d69b566979b86e28d23f2c7\"");
    EXPECT_EQ(fake_->GetObject("bkt", "copy"), "0123456789");
  }
  for (const char* key : {"dir/a b.txt", "copy", "plain"}) {
    auto in = std::make_shared<DeleteObjectInput>();
    in->SetBucket("bkt").SetKey(key);
    auto [out, err] = c->DeleteObject(in);
    ASSERT_EQ(err, nullptr) << ErrText(err);
  }
  {
    auto in = std::make_shared<DeleteBucketInput>();
    in->SetBucket("bkt");
    auto [out, err] = c->DeleteBucket(in);
    ASSERT_EQ(err, nullptr) << ErrText(err);
  }
  {
    auto in = std::make_shared<HeadBucketInput>();
    in->SetBucket("bkt");
    auto [out, err] = c->HeadBucket(in);
    // An answer to HEAD has no body, so there is no error document to take a code from, and the
    // error carries the general NotFound instead of a code specific to buckets.
    EXPECT_EQ(kvarntest::CodeOf(err), "NotFound") << ErrText(err);
  }
}

TEST_F(KvarnObjects, MetadataKeysThatMakeNoHeaderNameAreRefusedBeforeSigning) {
  auto c = MakeClient();
  using Meta = std::map<std::string, std::optional<std::string>>;
  // A metadata key becomes part of a header name, and HTTP allows no semicolon, blank or line end
  // there. A line end let through could start a header of its own.
  for (const char* key : {"a;b", "Y z", "a\nb"}) {
    SCOPED_TRACE(key);
    auto in = std::make_shared<PutObjectInput>();
    in->SetBucket("bkt")
        .SetKey("k")
        .SetBody(Bytes("x"))
        .SetMetadata(std::make_shared<Meta>(Meta{{key, "v"}}));
    auto [out, err] = c->PutObject(in);
    EXPECT_EQ(kvarntest::CodeOf(err), "SerializationError") << ErrText(err);
    // Presigning builds the request without sending it, so it is checked separately with the same
    // input: it has to give the error, not a URL.
    auto [r, rout] = c->PutObjectRequest(in);
    auto url = r->Presign(std::chrono::minutes(15));
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(kvarntest::CodeOf(url.error()), "SerializationError") << ErrText(url.error());
  }
  // No request may have arrived at all, which shows that the errors above came from the client and
  // not from the store.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(KvarnObjects, MultipartUpload) {
  fake_->CreateBucket("bkt");
  auto c = MakeClient();
  auto create = std::make_shared<CreateMultipartUploadInput>();
  create->SetBucket("bkt").SetKey("big");
  auto [created, err] = c->CreateMultipartUpload(create);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  ASSERT_TRUE(created->UploadId.has_value());

  auto parts = std::make_shared<std::vector<std::shared_ptr<CompletedPart>>>();
  // Part numbers start at 1, so the bodies are eight times 'b', 'c' and 'd'. As each part has its
  // own letter, the joined object checked at the end also proves the order of the parts.
  for (int n = 1; n <= 3; ++n) {
    auto in = std::make_shared<UploadPartInput>();
    in->SetBucket("bkt")
        .SetKey("big")
        .SetUploadId(*created->UploadId)
        .SetPartNumber(n)
        .SetBody(Bytes(std::string(8, static_cast<char>('a' + n))));
    auto [out, perr] = c->UploadPart(in);
    ASSERT_EQ(perr, nullptr) << ErrText(perr);
    auto p = std::make_shared<CompletedPart>();
    // Completing the upload names each part by its number and the ETag its upload returned, so
    // both are collected here as the parts go up.
    p->SetETag(*out->ETag).SetPartNumber(n);
    parts->push_back(p);
  }
  // The parts page by page, one a page.
  std::vector<int64_t> listed;
  std::vector<bool> last_flags;
  auto list = std::make_shared<ListPartsInput>();
  // With one part a page, three parts take three pages, and the flag passed to the page function
  // is true for the third only.
  list->SetBucket("bkt").SetKey("big").SetUploadId(*created->UploadId).SetMaxParts(1);
  zarq::base::Error lerr =
      c->ListPartsPages(list, [&](std::shared_ptr<ListPartsOutput> page, bool last) {
        for (const auto& p : *page->Parts) listed.push_back(*p->PartNumber);
        last_flags.push_back(last);
        return true;
      });
  ASSERT_EQ(lerr, nullptr) << ErrText(lerr);
  EXPECT_EQ(listed, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(last_flags, (std::vector<bool>{false, false, true}));
  EXPECT_FALSE(list->PartNumberMarker.has_value()) << "the caller's record is never the one sent";

  auto complete = std::make_shared<CompleteMultipartUploadInput>();
  auto upload = std::make_shared<CompletedMultipartUpload>();
  upload->SetParts(parts);
  complete->SetBucket("bkt")
      .SetKey("big")
      .SetUploadId(*created->UploadId)
      .SetMultipartUpload(upload);
  auto [done, cerr] = c->CompleteMultipartUpload(complete);
  ASSERT_EQ(cerr, nullptr) << ErrText(cerr);
  EXPECT_EQ(done->Key, "big");
  EXPECT_EQ(fake_->GetObject("bkt", "big"), "bbbbbbbbccccccccdddddddd");
  // Completing has to close the upload as well as create the object; one left open would still be
  // counted here.
  EXPECT_EQ(fake_->OpenUploads("bkt"), 0);
}

// A copy source names its object escaped, as a path would; the escapes are
// signed as sent and the fake finds the source key they spell.
TEST_F(KvarnObjects, CopiesFromSourcesWithEscapedKeys) {
  struct Case {
    const char* key;
    const char* source;
  };
  // The cases cover a source with and without a leading slash, bytes beyond ASCII (C3 A9 becomes
  // %C3%A9), and characters with a meaning in URLs: '#' as %23, '%' as %25 and '+' as %2B.
  // Unescaping twice or not at all would look for a different key.
  const Case cases[] = {
      {"dir/a b.txt", "bkt/dir/a%20b.txt"},
      {"caf\xc3\xa9 #1", "/bkt/caf%C3%A9%20%231"},
      {"100%+plus", "bkt/100%25%2Bplus"},
  };
  fake_->CreateBucket("bkt");
  auto c = MakeClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.source);
    // The content names its key. Each round overwrites the same two targets, so a copy that took
    // the wrong source or did nothing would leave another case's text behind and fail.
    ASSERT_EQ(fake_->PutObject("bkt", tc.key, std::string("source of ") + tc.key), nullptr);

    auto copy = std::make_shared<CopyObjectInput>();
    copy->SetBucket("bkt").SetKey("copy").SetCopySource(tc.source);
    auto [copied, err] = c->CopyObject(copy);
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(fake_->GetObject("bkt", "copy"), std::string("source of ") + tc.key);

    auto create = std::make_shared<CreateMultipartUploadInput>();
    create->SetBucket("bkt").SetKey("assembled");
    auto [created, cerr] = c->CreateMultipartUpload(create);
    ASSERT_EQ(cerr, nullptr) << ErrText(cerr);
    // The same source goes through the multipart path too, as the single part of an upload,
    // because UploadPartCopy is an operation of its own with its own copy source member.
    auto part = std::make_shared<UploadPartCopyInput>();
    part->SetBucket("bkt")
        .SetKey("assembled")
        .SetUploadId(*created->UploadId)
        .SetPartNumber(1)
        .SetCopySource(tc.source);
    auto [out, perr] = c->UploadPartCopy(part);
    ASSERT_EQ(perr, nullptr) << ErrText(perr);
    ASSERT_NE(out->CopyPartResult, nullptr);

    auto parts = std::make_shared<std::vector<std::shared_ptr<CompletedPart>>>();
    parts->push_back(std::make_shared<CompletedPart>());
    // For a copied part the ETag comes from the CopyPartResult record inside the output, which is
    // why that pointer is asserted first.
    parts->back()->SetETag(*out->CopyPartResult->ETag).SetPartNumber(1);
    auto upload = std::make_shared<CompletedMultipartUpload>();
    upload->SetParts(parts);
    auto complete = std::make_shared<CompleteMultipartUploadInput>();
    complete->SetBucket("bkt")
        .SetKey("assembled")
        .SetUploadId(*created->UploadId)
        .SetMultipartUpload(upload);
    auto [done, derr] = c->CompleteMultipartUpload(complete);
    ASSERT_EQ(derr, nullptr) << ErrText(derr);
    EXPECT_EQ(fake_->GetObject("bkt", "assembled"), std::string("source of ") + tc.key);
  }
  for (const auto& r : fake_->Requests()) EXPECT_EQ(r.signature, "valid") << r.operation;
}

TEST_F(KvarnObjects, ListObjectsPagesFollowTheLastKeyAcrossPages) {
  fake_->CreateBucket("bkt");
  auto c = MakeClient();
  PutKeys(*c, {"a", "b", "c", "d", "e"});
  std::vector<std::string> keys;
  std::vector<bool> lasts;
  auto in = std::make_shared<ListObjectsInput>();
  // Five keys at two a page give the pages a b, c d and e. Each later request has to carry the
  // last key of the page before it as marker, so b and then d.
  in->SetBucket("bkt").SetMaxKeys(2);
  zarq::base::Error err =
      c->ListObjectsPages(in, [&](std::shared_ptr<ListObjectsOutput> page, bool last) {
        // Contents is null on a page without objects, so it is tested before the loop.
        if (page->Contents) {
          for (const auto& o : *page->Contents) keys.push_back(*o->Key);
        }
        lasts.push_back(last);
        return true;
      });
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(lasts, (std::vector<bool>{false, false, true}));
  auto sent = RequestsOf("ListObjects");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].query, "marker=b&max-keys=2");
  EXPECT_EQ(sent[2].query, "marker=d&max-keys=2");
  // The markers of later pages must not show up in the caller's input, which can then be used
  // again from the first page.
  EXPECT_FALSE(in->Marker.has_value());

  // A page function that says stop ends the paging after one page.
  fake_->ClearRequests();
  int pages = 0;
  err = c->ListObjectsV2Pages(
      std::make_shared<ListObjectsV2Input>(ListObjectsV2Input().SetBucket("bkt").SetMaxKeys(2)),
      [&](std::shared_ptr<ListObjectsV2Output>, bool) { return ++pages < 1; });
  EXPECT_EQ(err, nullptr) << ErrText(err);
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(RequestsOf("ListObjectsV2").size(), 1u);

  // V2 follows its continuation token to the end.
  pages = 0;
  err = c->ListObjectsV2PagesWithContext(
      Background(),
      std::make_shared<ListObjectsV2Input>(ListObjectsV2Input().SetBucket("bkt").SetMaxKeys(2)),
      [&](std::shared_ptr<ListObjectsV2Output>, bool) { return ++pages > 0; }, {});
  EXPECT_EQ(err, nullptr) << ErrText(err);
  EXPECT_EQ(pages, 3);
}

TEST_F(KvarnObjects, ListingsGiveTheKeysAsPutWhicheverReaderDecodesThem) {
  fake_->CreateBucket("bkt");
  auto c = MakeClient();
  // Keys whose listing holds every kind of text the scanner reads:
  // entities, text like a reference, a tab, "]]>" (escaped by the store)
  // and characters beyond ASCII of two, three and four bytes.
  const std::vector<std::string> keys = {"a&b <c> \"d\" 'e'", "]]>x", "sp ace\ttab", "x&#65;y",
                                         "\xC3\xA9t\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"};
  PutKeys(*c, keys);
  using Listed = std::vector<std::pair<std::string, int64_t>>;
  // The lambda returns a value, so it has to use EXPECT, as a failed ASSERT would return nothing.
  // If there is no output it returns an empty list, which then fails the comparison instead of
  // crashing.
  auto list = [&] {
    auto in = std::make_shared<ListObjectsV2Input>();
    in->SetBucket("bkt");
    auto [out, err] = c->ListObjectsV2(in);
    EXPECT_EQ(err, nullptr) << ErrText(err);
    Listed got;
    if (!out || !out->Contents) return got;
    EXPECT_EQ(out->Name, "bkt");
    EXPECT_EQ(out->KeyCount, static_cast<int64_t>(out->Contents->size()));
    EXPECT_EQ(out->IsTruncated, false);
    for (const auto& o : *out->Contents) {
      got.emplace_back(o->Key.value_or("<none>"), o->Size.value_or(-1));
      // An ETag has 34 characters: 32 hex digits and the two quotes around them, which reach the
      // caller as ordinary characters.
      EXPECT_TRUE(o->ETag && o->ETag->size() == 34 && o->ETag->front() == '"') << got.back().first;
      EXPECT_TRUE(o->LastModified.has_value());
    }
    std::sort(got.begin(), got.end());
    return got;
  };
  Listed want;
  // The expected size is that of the stored body, 8 bytes for "data of " plus the key's own bytes.
  // "x&#65;y" has 7 bytes and gives 15; read as a reference to 'A' it would come back as a
  // different key.
  for (const auto& k : keys) want.emplace_back(k, ("data of " + k).size());
  std::sort(want.begin(), want.end());
  // The counter is read first and only its growth is checked, so documents scanned earlier do not
  // matter. One more after the listing shows that the scanner read it.
  const uint64_t scanned = protocol::xml::xmlutil::ScannedDocuments();
  EXPECT_EQ(list(), want);
  EXPECT_EQ(protocol::xml::xmlutil::ScannedDocuments(), scanned + 1);

  // A carriage return in a key is outside what the scanner reads: expat
  // reads the whole listing, and gives the line end as XML reads it.
  PutKeys(*c, {"cr\r\nlf"});
  // XML turns a carriage return with line feed into one line feed, so the key comes back one byte
  // shorter than it was put. The size still counts the stored body: 8 bytes plus the 6 of the
  // original key, 14.
  want.emplace_back("cr\nlf", std::string("data of cr\r\nlf").size());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list(), want);
  // The count has not moved since the first listing, so this one was not read by the scanner.
  EXPECT_EQ(protocol::xml::xmlutil::ScannedDocuments(), scanned + 1);
}

TEST_F(KvarnObjects, ListMultipartUploadsPagesWithTwoTokens) {
  fake_->CreateBucket("bkt");
  auto c = MakeClient();
  for (const char* key : {"k1", "k2", "k3"}) {
    auto in = std::make_shared<CreateMultipartUploadInput>();
    in->SetBucket("bkt").SetKey(key);
    ASSERT_EQ(c->CreateMultipartUpload(in).err, nullptr);
  }
  std::vector<std::string> keys;
  auto in = std::make_shared<ListMultipartUploadsInput>();
  // Three uploads at two a page need a second request. The caller's marker has to go out with the
  // first one, and the second continues from k2, the last key of the first page.
  in->SetBucket("bkt").SetMaxUploads(2).SetUploadIdMarker("ignored-on-later-pages");
  zarq::base::Error err =
      c->ListMultipartUploadsPages(in, [&](std::shared_ptr<ListMultipartUploadsOutput> page, bool) {
        if (page->Uploads) {
          for (const auto& u : *page->Uploads) keys.push_back(*u->Key);
        }
        return true;
      });
  ASSERT_EQ(err, nullptr) << ErrText(err);
  auto sent = RequestsOf("ListMultipartUploads");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_NE(sent[0].query.find("upload-id-marker=ignored-on-later-pages"), std::string::npos);
  EXPECT_NE(sent[1].query.find("key-marker=k2"), std::string::npos);
}

TEST_F(KvarnObjects, PagingStopsAtAFailedPage) {
  fake_->CreateBucket("bkt");
  auto c = MakeClient();
  PutKeys(*c, {"a", "b", "c"});
  fakezarq::Fault f;
  f.operation = "ListObjects";
  // Skipping one call lets the first page through and makes the second fail. Three keys at one a
  // page make sure that a second page is asked for.
  f.skip = 1;
  f.status = 400;
  f.code = "InvalidArgument";
  f.message = "broken page";
  fake_->AddFault(f);
  int pages = 0;
  auto in = std::make_shared<ListObjectsInput>();
  in->SetBucket("bkt").SetMaxKeys(1);
  zarq::base::Error err = c->ListObjectsPages(in, [&](std::shared_ptr<ListObjectsOutput>, bool) {
    ++pages;
    return true;
  });
  EXPECT_EQ(kvarntest::CodeOf(err), "InvalidArgument") << ErrText(err);
  // The page function has seen only the good page: it is not called for the failed one, and the
  // error comes back from the paging call itself.
  EXPECT_EQ(pages, 1);
}

// A throttled call waits the jittered throttle delay, plus the seconds of a
// Retry-After header on 429 and 503 answers only, and then succeeds.
TEST_F(KvarnObjects, ThrottlingWaitsTheRetryAfterSecondsOf429And503) {
  using namespace std::chrono_literals;
  fake_->CreateBucket("bkt");
  auto c = MakeClient();
  PutKeys(*c, {"k"});
  struct Case {
    int status;
    std::string retry_after;
    Duration at_least, below;
  };
  // The bounds are the jittered delay, from 500ms to below 1s, plus the seconds of the header
  // where they count: 3 gives 3.5s to below 4s, and 2 gives 2.5s to below 3s. In the last two
  // cases the header adds nothing, so the plain delay remains.
  const Case cases[] = {
      {503, "3", 3500ms, 4s},
      {429, "2", 2500ms, 3s},
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", 500ms, 1s},  // not a number of seconds
      {502, "3", 500ms, 1s},                              // throttling, but no Retry-After
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.retry_after);
    // Faults, requests and delays are cleared for each case, as the checks below expect exactly
    // two requests and one delay.
    fake_->ClearFaults();
    fake_->ClearRequests();
    {
      // The lock ends with this block, so it is not held while the client call below runs.
      std::lock_guard lock(mu_);
      delays_.clear();
    }
    fake_->AddFault({.operation = "GetObject",
                     .kind = fakezarq::FaultKind::kThrottle,
                     .status = tc.status,
                     .retry_after = tc.retry_after});
    auto in = std::make_shared<GetObjectInput>();
    in->SetBucket("bkt").SetKey("k");
    auto [out, err] = c->GetObject(in);
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(ReadBody(out->Body), "data of k");
    auto gets = RequestsOf("GetObject");
    // Two requests and one delay mean one throttled try, one wait and one successful retry. The
    // sizes are asserted before the first entries are read.
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].status, tc.status);
    auto waited = Delays();
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_GE(waited[0], tc.at_least);
    EXPECT_LT(waited[0], tc.below);
  }
}

}  // namespace
}  // namespace zarq::service::kvarn
