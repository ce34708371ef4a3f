// The object store of the fake, over real HTTP with signed requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "testing/fakezarq/internal.h"
#include "testing/fakezarq/test_client.h"

namespace fakezarq {
namespace {

using test::Between;
using test::CodeOf;
using test::HttpRequest;
using test::WireReply;

// Content-Md5 carries the base64 form of the digest, not the hex form used in an ETag.
std::string Base64Md5Of(const std::string& s) { return Base64Encode(Md5(s)); }

// The keys and common prefixes of a listing, in document order.
std::vector<std::string> Entries(const std::string& body) {
  // Group 1 holds an object key and group 2 a common prefix. The second branch needs the
  // CommonPrefixes tag in front, so the Prefix element that echoes the request's own prefix is not
  // taken for an entry. Text is returned as it stands in the XML, without unescaping.
  static const std::regex entry(
      "<Contents><Key>([^<]*)</Key>|<CommonPrefixes><Prefix>([^<]*)</Prefix>");
  std::vector<std::string> out;
  for (std::sregex_iterator it(body.begin(), body.end(), entry), end; it != end; ++it) {
    // Just one of the two groups takes part in a match. Asking for matched, not for an empty
    // string, keeps an empty key from being read as a prefix.
    out.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  return out;
}

class KvarnTest : public test::FakeTest {
 protected:
  // The minimum of 4 bytes lets the multipart tests work with tiny parts: "aaaa" is large enough
  // and "abc" is not. The bucket with an empty region answers requests signed with the default
  // scope, while eu-bkt lies in another region and redirects them.
  void SetUp() override {
    Config config;
    config.min_part_size = 4;
    config.buckets = {{"bkt", ""}, {"eu-bkt", "eu-west-1"}};
    Start(config);
  }
  // The path and the query go out as written, so callers percent-encode them themselves, as in
  // "/bkt/a/../b//c%3Fd".
  WireReply Put(const std::string& path, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers = {},
                const std::string& query = "") {
    return Signed({.method = "PUT",
                   .path = path,
                   .query = query,
                   .headers = std::move(headers),
                   .body = body});
  }
  WireReply Call(const std::string& method, const std::string& path, const std::string& query = "",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Signed({.method = method, .path = path, .query = query, .headers = std::move(headers)});
  }
};

TEST_F(KvarnTest, BucketsAndTheirRegions) {
  // The steps of this test build on one another: new-bkt is created here, inspected, filled and in
  // the end deleted.
  EXPECT_EQ(Put("/new-bkt", "").status, 200);
  // Creating a bucket twice is an error even for its owner, so a client must be ready for this
  // code.
  EXPECT_EQ(CodeOf(Put("/new-bkt", "").body), "BucketAlreadyOwnedByYou");
  EXPECT_EQ(CodeOf(Put("/Bad_Name", "").body), "InvalidBucketName");

  auto head = Call("HEAD", "/new-bkt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("x-qvo-bucket-region"), "zi-voro-1");
  auto missing = Call("HEAD", "/nope-bkt");
  EXPECT_EQ(missing.status, 404);
  // An answer to HEAD has no body, so the status and headers are all a client gets and there is no
  // error code to check.
  EXPECT_TRUE(missing.body.empty());

  // The home region has no location constraint; others name theirs, whatever
  // region the request was signed for.
  auto home = Call("GET", "/new-bkt", "location");
  EXPECT_NE(
      home.body.find("<LocationConstraint xmlns=\"http://kvarn.zarqapis.test/doc/2006-03-01/\"/>"),
      std::string::npos)
      << home.body;
  EXPECT_NE(Call("GET", "/eu-bkt", "location").body.find(">eu-west-1</LocationConstraint>"),
            std::string::npos);

  // The same body is sent twice below and just the signing region differs. A constraint is
  // accepted when it equals the region the request was signed for and refused otherwise.
  const std::string constraint =
      "<CreateBucketConfiguration xmlns=\"http://kvarn.zarqapis.test/doc/2006-03-01/\">"
      "<LocationConstraint>ap-south-2</LocationConstraint></CreateBucketConfiguration>";
  EXPECT_EQ(
      Signed({.method = "PUT", .path = "/ap-bkt", .body = constraint}, {.region = "ap-south-2"})
          .status,
      200);
  // A fresh bucket name, so that the refusal cannot come from ap-bkt already existing.
  EXPECT_EQ(CodeOf(Signed({.method = "PUT", .path = "/ap-bkt2", .body = constraint}).body),
            "IllegalLocationConstraintException");

  // A request signed for another region than the bucket's is redirected.
  auto wrong = Call("GET", "/eu-bkt", "list-type=2");
  EXPECT_EQ(wrong.status, 301);
  EXPECT_EQ(wrong.Header("x-qvo-bucket-region"), "eu-west-1");
  EXPECT_EQ(CodeOf(wrong.body), "PermanentRedirect");
  // Without a Location header a client cannot simply follow the redirect. It has to read the
  // region from the header checked above and sign again, as the next request does.
  EXPECT_TRUE(wrong.Header("Location").empty());
  EXPECT_EQ(
      Signed({.method = "GET", .path = "/eu-bkt", .query = "list-type=2"}, {.region = "eu-west-1"})
          .status,
      200);

  ASSERT_EQ(Put("/new-bkt/k", "x").status, 200);
  // The order matters: the object k blocks the deletion of its bucket, and once k is gone the same
  // request succeeds. A read afterwards reports the missing bucket, not the missing key.
  EXPECT_EQ(CodeOf(Call("DELETE", "/new-bkt").body), "BucketNotEmpty");
  EXPECT_EQ(Call("DELETE", "/new-bkt/k").status, 204);
  EXPECT_EQ(Call("DELETE", "/new-bkt").status, 204);
  EXPECT_EQ(CodeOf(Call("GET", "/new-bkt/k").body), "NoSuchBucket");
}

TEST_F(KvarnTest, VirtualHostAndPathStyleAddressTheSameObjects) {
  // The bucket stands in the host, so the path holds the key alone. The path-style read below has
  // to find the same object.
  HttpRequest vhost{.method = "PUT",
                    .host = "bkt.kvarn.zi-voro-1.zarqapis.test",
                    .path = "/dir/key",
                    .body = "v"};
  EXPECT_EQ(Signed(vhost).status, 200);
  EXPECT_EQ(Call("GET", "/bkt/dir/key").body, "v");
  // Five labels of which the last four are numbers: what stands before the address is the bucket,
  // here "bkt".
  HttpRequest local{.method = "GET", .host = "bkt.127.0.0.1", .path = "/dir/key"};
  EXPECT_EQ(Signed(local).body, "v");
  // Keys are taken as they are escaped, never cleaned.
  ASSERT_EQ(Put("/bkt/a/../b//c%3Fd", "odd").status, 200);
  // %3F becomes a question mark within the key; sent unescaped, it would have started the query.
  // The dots and the double slash stay, and the next check shows that no object exists under the
  // tidied name.
  EXPECT_EQ(fake->GetObject("bkt", "a/../b//c?d"), "odd");
  EXPECT_FALSE(fake->GetObject("bkt", "b/c?d"));
}

TEST_F(KvarnTest, ObjectsWithDigestsHeadersAndRanges) {
  const std::string data = "0123456789";
  auto put = Put("/bkt/r", data,
                 {{"Content-Md5", Base64Md5Of(data)},
                  {"Content-Type", "text/x-digits"},
                  {"X-Qvo-Meta-Origin", "test"},
                  {"x-qvo-server-side-encryption", "zarq:kms"}});
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string etag = put.Header("ETag");
  // 32 characters between two double quotes. The quotes are part of the header value, and
  // CompleteBody relies on them.
  EXPECT_EQ(etag.size(), 34u);
  EXPECT_EQ(put.Header("x-qvo-server-side-encryption"), "zarq:kms");
  // A well-formed digest of other data gives BadDigest, while a value that cannot be a digest
  // gives InvalidDigest. Base64 of 16 bytes takes 24 characters, more than the second value has.
  // Both use the key r2, so the object r stays as stored for the reads below.
  EXPECT_EQ(CodeOf(Put("/bkt/r2", data, {{"Content-Md5", Base64Md5Of("other")}}).body),
            "BadDigest");
  EXPECT_EQ(CodeOf(Put("/bkt/r2", data, {{"Content-Md5", "bm90IGFuIG1kNQ=="}}).body),
            "InvalidDigest");

  auto get = Call("GET", "/bkt/r");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, data);
  EXPECT_EQ(get.Header("ETag"), etag);
  EXPECT_EQ(get.Header("Content-Type"), "text/x-digits");
  EXPECT_EQ(get.Header("X-Qvo-Meta-Origin"), "test");

  auto head = Call("HEAD", "/bkt/r");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the size that a GET would send, although no body follows.
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_TRUE(head.body.empty());

  // A null body marks a row that expects an error; the loop then compares the error code instead
  // of the content.
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  // For ten bytes the last offset is 9. "bytes=-3" means the last three, so 7 to 9, and
  // "bytes=8-100" is cut at 9. "bytes=10-" starts past the end and gives 416, with the size alone
  // in Content-Range.
  const Case cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},   {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, nullptr, "bytes */10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = Call("GET", "/bkt/r", "", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(c.body ? r.body : CodeOf(r.body), c.body ? c.body : "InvalidRange");
    EXPECT_EQ(r.Header("Content-Range"), c.content_range);
  }
  ASSERT_EQ(Put("/bkt/empty", "").status, 200);
  // An empty object has no byte 0, so even a range from the start cannot be met. A client that
  // fetches in ranges has to treat this 416 as an empty object.
  EXPECT_EQ(Call("GET", "/bkt/empty", "", {{"Range", "bytes=0-5242879"}}).status, 416);
  auto missing = Call("GET", "/bkt/none", "", {{"Range", "bytes=0-1"}});
  // The missing key is reported ahead of the range: 404, not 416.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(CodeOf(missing.body), "NoSuchKey");
  EXPECT_TRUE(Call("HEAD", "/bkt/none").body.empty());

  // The source header turns a PUT into a copy made by the server. The request has no body, and the
  // result comes back as XML.
  auto copy = Call("PUT", "/bkt/copy", "", {{"x-qvo-copy-source", "/bkt/r"}});
  EXPECT_NE(copy.body.find("<CopyObjectResult"), std::string::npos) << copy.body;
  EXPECT_EQ(fake->GetObject("bkt", "copy"), data);
}

TEST_F(KvarnTest, ContinueIsAnsweredAtOnce) {
  // 3 << 20 is 3145728 bytes. The client holds them back until the interim answer comes, so a
  // server that waited for the body first would stall the exchange.
  HttpRequest req{.method = "PUT",
                  .path = "/bkt/big",
                  .headers = {{"Expect", "100-continue"}},
                  .body = std::string(3 << 20, 'x'),
                  .wait_for_continue = true};
  test::Sign(req, port, {});
  auto reply = test::Send(port, req);
  EXPECT_TRUE(reply.interim_continue);
  // Not held back until some wait of the server's own ran out: long before
  // the client would have given up on it.
  EXPECT_LT(reply.first_byte, std::chrono::seconds(test::kContinueWaitSec) / 2);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(fake->GetObject("bkt", "big")->size(), 3u << 20);
}

// Builds the body that completes an upload, with the parts in the order given, so that a test can
// also send a wrong order. The quotes around an ETag are cut off and written again as entities:
// "abc" in quotes becomes &quot;abc&quot;. An empty ETag stays empty.
std::string CompleteBody(const std::vector<std::pair<int, std::string>>& parts) {
  std::string body =
      "<CompleteMultipartUpload xmlns=\"http://kvarn.zarqapis.test/doc/2006-03-01/\">";
  for (const auto& [n, etag] : parts) {
    body += "<Part><ETag>" +
            (etag.empty() ? etag : "&quot;" + etag.substr(1, etag.size() - 2) + "&quot;") +
            "</ETag><PartNumber>" + std::to_string(n) + "</PartNumber></Part>";
  }
  return body + "</CompleteMultipartUpload>";
}

TEST_F(KvarnTest, MultipartUploadChecksItsParts) {
  auto created = Call("POST", "/bkt/mp/obj", "uploads");
  ASSERT_EQ(created.status, 200);
  // The upload ID ties every later request to this upload. It is kept in query form because it is
  // joined to other parameters below.
  std::string q = "uploadId=" + Between(created.body, "UploadId");
  std::vector<std::string> etags;
  for (const std::string part : {"aaaa", "bbbb", "cc"}) {
    // The part number is one more than the count of ETags so far, giving 1, 2 and 3; etags[n - 1]
    // therefore belongs to part n.
    auto r =
        Put("/bkt/mp/obj", part, {}, "partNumber=" + std::to_string(etags.size() + 1) + "&" + q);
    ASSERT_EQ(r.status, 200) << r.body;
    etags.push_back(r.Header("ETag"));
  }
  // Part numbers end at 10000, so 10001 is refused, although the upload itself exists.
  EXPECT_EQ(CodeOf(Put("/bkt/mp/obj", "x", {}, "partNumber=10001&" + q).body), "InvalidArgument");
  EXPECT_EQ(CodeOf(Put("/bkt/mp/obj", "x", {}, "partNumber=1&uploadId=nope").body), "NoSuchUpload");

  // Two of three parts fit on the page, so it is truncated and its marker names the last part
  // shown. The marker is exclusive: the next page starts at part 3 and must not repeat part 2.
  auto page = Call("GET", "/bkt/mp/obj", q + "&max-parts=2");
  EXPECT_NE(page.body.find("<IsTruncated>true</IsTruncated>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<NextPartNumberMarker>2</NextPartNumberMarker>"), std::string::npos);
  auto rest = Call("GET", "/bkt/mp/obj", q + "&part-number-marker=2");
  EXPECT_NE(rest.body.find("<PartNumber>3</PartNumber>"), std::string::npos);
  EXPECT_EQ(rest.body.find("<PartNumber>2</PartNumber>"), std::string::npos);

  // The path is fixed but q is captured by reference. Once q holds the ID of the second upload
  // below, this lambda no longer fits, which is why that upload is completed with a direct call.
  auto complete = [&](const std::string& body) {
    return Signed({.method = "POST", .path = "/bkt/mp/obj", .query = q, .body = body});
  };
  EXPECT_EQ(CodeOf(complete(CompleteBody({{2, etags[1]}, {1, etags[0]}})).body),
            "InvalidPartOrder");
  // First an ETag that belongs to another part, then a part number that was never uploaded.
  EXPECT_EQ(CodeOf(complete(CompleteBody({{1, etags[1]}, {2, etags[1]}})).body), "InvalidPart");
  EXPECT_EQ(CodeOf(complete(CompleteBody({{1, etags[0]}, {4, etags[2]}})).body), "InvalidPart");
  // A stored part left out, at the end or in the middle.
  EXPECT_EQ(CodeOf(complete(CompleteBody({{1, etags[0]}, {2, etags[1]}})).body), "InvalidPart");
  EXPECT_EQ(CodeOf(complete(CompleteBody({{1, etags[0]}, {3, etags[2]}})).body), "InvalidPart");
  EXPECT_EQ(CodeOf(complete("<CompleteMultipartUpload/>").body), "MalformedXML");

  // None of the refused attempts used up the upload, so the same ID still completes it. The
  // content is joined by part number, and the new ETag ends in the number of parts.
  auto done = complete(CompleteBody({{1, etags[0]}, {2, etags[1]}, {3, etags[2]}}));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("-3&quot;</ETag>"), std::string::npos) << done.body;
  EXPECT_EQ(fake->GetObject("bkt", "mp/obj"), "aaaabbbbcc");
  EXPECT_EQ(fake->OpenUploads("bkt"), 0);
  // Completion ends the upload, so its ID is unknown from then on.
  EXPECT_EQ(CodeOf(complete(CompleteBody({{1, etags[0]}})).body), "NoSuchUpload");

  // All parts but the last must reach the minimum size.
  q = "uploadId=" + Between(Call("POST", "/bkt/mp/small", "uploads").body, "UploadId");
  // Part 1 has 3 bytes and misses the minimum of 4. In the first upload "cc" was shorter still but
  // passed, being the last part.
  std::string e1 = Put("/bkt/mp/small", "abc", {}, "partNumber=1&" + q).Header("ETag");
  std::string e2 = Put("/bkt/mp/small", "defg", {}, "partNumber=2&" + q).Header("ETag");
  auto too_small = Signed({.method = "POST",
                           .path = "/bkt/mp/small",
                           .query = q,
                           .body = CompleteBody({{1, e1}, {2, e2}})});
  EXPECT_EQ(CodeOf(too_small.body), "EntityTooSmall");
  // A failed completion leaves the upload open, and it stays so until it is aborted. A second
  // abort is an error.
  EXPECT_EQ(fake->OpenUploads("bkt"), 1);
  EXPECT_EQ(Call("DELETE", "/bkt/mp/small", q).status, 204);
  EXPECT_EQ(fake->OpenUploads("bkt"), 0);
  EXPECT_EQ(CodeOf(Call("DELETE", "/bkt/mp/small", q).body), "NoSuchUpload");
}

TEST_F(KvarnTest, ListingsWithPrefixDelimiterAndPages) {
  for (const char* key : {"a/1", "a/2", "b/1", "c", "d e"}) {
    // PutObject gives a null pointer on success.
    ASSERT_TRUE(fake->PutObject("bkt", key, "x") == nullptr);
  }
  using Keys = std::vector<std::string>;
  auto grouped = Call("GET", "/bkt", "list-type=2&delimiter=%2F");
  // a/1 and a/2 fold into "a/". The body lists keys ahead of common prefixes, so Entries does not
  // return them in one sorted run here. KeyCount adds both kinds: 2 + 2 = 4.
  EXPECT_EQ(Entries(grouped.body), (Keys{"c", "d e", "a/", "b/"}));
  EXPECT_EQ(Between(grouped.body, "KeyCount"), "4");
  EXPECT_EQ(Entries(Call("GET", "/bkt", "list-type=2&prefix=a%2F").body), (Keys{"a/1", "a/2"}));

  // Version 2 pages by continuation token; a common prefix counts once.
  Keys seen;
  std::string token;
  // Four entries at one per page need four rounds. The limit of ten ends the loop if the token
  // should fail to run out.
  for (int page = 0; page < 10; ++page) {
    std::string q = "list-type=2&max-keys=1&delimiter=%2F";
    if (!token.empty()) q += "&continuation-token=" + UriEncode(token, false);
    auto reply = Call("GET", "/bkt", q);
    for (const auto& e : Entries(reply.body)) seen.push_back(e);
    token = Between(reply.body, "NextContinuationToken");
    if (token.empty()) break;
  }
  // Across pages the keys and prefixes come in one sorted order, unlike the single page above.
  EXPECT_EQ(seen, (Keys{"a/", "b/", "c", "d e"}));

  // Version 1 pages by marker and names the next marker only with a delimiter.
  auto v1 = Call("GET", "/bkt", "max-keys=2");
  EXPECT_EQ(Between(v1.body, "IsTruncated"), "true");
  EXPECT_EQ(v1.body.find("<NextMarker>"), std::string::npos);
  // The marker is exclusive: after a/2 come b/1 and c.
  EXPECT_EQ(Entries(Call("GET", "/bkt", "max-keys=2&marker=a%2F2").body), (Keys{"b/1", "c"}));
  EXPECT_EQ(Between(Call("GET", "/bkt", "max-keys=1&delimiter=%2F").body, "NextMarker"), "a/");
  // A marker that equals a common prefix skips the whole group, although a/1 sorts after "a/".
  // Otherwise a client that pages by NextMarker would get "a/" again and never move on.
  EXPECT_EQ(Entries(Call("GET", "/bkt", "marker=a%2F&delimiter=%2F").body),
            (Keys{"c", "d e", "b/"}));

  // The space in "d e" returns as %20, so the client has to decode keys when it asks for this
  // encoding.
  auto encoded = Call("GET", "/bkt", "list-type=2&prefix=d&encoding-type=url");
  EXPECT_EQ(Entries(encoded.body), (Keys{"d%20e"}));
}

TEST(KvarnFolderTest, ObjectsLiveInTheFolderAcrossRestarts) {
  // The process ID keeps parallel runs apart, and the removal clears what an earlier process with
  // the same ID may have left.
  auto dir =
      std::filesystem::temp_directory_path() / ("fakezarq-store-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  Config config;
  config.storage_dir = dir.string();
  config.buckets = {{"bkt", ""}};
  // Part 1 below is a single byte, so the minimum has to be 1.
  config.min_part_size = 1;
  {
    // This server lives in the inner block and is gone before the second one opens the same
    // folder, so what the second one returns must come from disk.
    auto fake = StartLocal(config);
    ASSERT_TRUE(fake.has_value());
    std::string endpoint = (*fake)->Endpoint();
    int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    // The request is taken by value because Sign changes it before it is sent.
    auto send = [&](HttpRequest req) {
      test::Sign(req, port, {});
      return test::Send(port, req);
    };
    ASSERT_EQ(send({.method = "PUT", .path = "/bkt/dir/file.zip", .body = "zip bytes"}).status,
              200);
    // A multipart object is written part after part, in the listed order.
    auto created = send({.method = "POST", .path = "/bkt/multi", .query = "uploads"});
    const std::string q = "uploadId=" + Between(created.body, "UploadId");
    std::vector<std::pair<int, std::string>> listed;
    // Parts arrive as 2, 1, 3. Part n is the nth letter repeated n times: "bb", "a", "ccc".
    for (int n : {2, 1, 3}) {
      auto r = send({.method = "PUT",
                     .path = "/bkt/multi",
                     .query = "partNumber=" + std::to_string(n) + "&" + q,
                     .body = std::string(static_cast<size_t>(n), static_cast<char>('a' + n - 1))});
      ASSERT_EQ(r.status, 200) << r.body;
      listed.emplace_back(n, r.Header("ETag"));
    }
    // The list has to rise by part number or completion is refused, so the order of arrival is
    // sorted away here.
    std::sort(listed.begin(), listed.end());
    auto done =
        send({.method = "POST", .path = "/bkt/multi", .query = q, .body = CompleteBody(listed)});
    ASSERT_EQ(done.status, 200) << done.body;
  }
  // A key is one file name with its slash escaped, so "dir" does not become a folder of its own.
  EXPECT_TRUE(std::filesystem::exists(dir / "bkt" / "dir%2Ffile.zip"));
  auto again = StartLocal(config);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->GetObject("bkt", "dir/file.zip"), "zip bytes");
  EXPECT_EQ((*again)->GetObject("bkt", "multi"), "abbccc");
  // The server goes before the folder it stores into is deleted.
  again->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fakezarq
