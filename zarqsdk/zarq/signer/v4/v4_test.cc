/*
 * Checks request signing by running it on small fixed requests and comparing the canonical text,
 * string to sign, headers, query and errors with written-out or independently computed values.
 * Many tests go through SignFixture, which builds a request, signs it and hands back the pieces as
 * a Signed. Others call Signer directly on a bare http::Request to see the returned SignedHeaders
 * or error. Fixed times make the results repeatable: 07:08:09 is the first signing time, while
 * 08:00:00 shows that a request already carrying a signature was signed at the clock's time. The
 * derived-key cache and the header rules are also tested alone, and ProbeBody and Pipe stand in
 * for bodies that fail or cannot seek.
 */
#include "zarqsdk/zarq/signer/v4/v4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/crypto/digest.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/signer/v4/keycache.h"
#include "zarqsdk/zarq/signer/v4/rules.h"
#include "zarqsdk/zarq/signer/v4/testutil_test.h"

namespace zarq::signer::v4 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zarq::base::encoding::HexEncode;
using zarq::crypto::AsText;
using zarq::crypto::HmacSha256;
using namespace std::chrono_literals;

// One row: a request, how it is signed, and what must hold afterwards.
struct Row {
  // Shown through SCOPED_TRACE when a check fails. The rows use designated initializers, which
  // must follow the declaration order of these fields, so a new field has to go where existing
  // rows still compile.
  std::string name;
  std::string url;
  std::string service = "svc";
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Zero signs into the Authorization header; a positive value presigns the URL with that expiry.
  Duration presign{0};
  bool not_hoist = false;
  std::vector<SignerOption> options;
  // Optional last change to the request. It runs after the headers, body and NotHoist are set and
  // just before signing.
  std::function<void(request::Request&)> before;
  // Must be set in each row: the loop calls it without a test, and calling an empty std::function
  // throws.
  std::function<void(const Signed&)> check;
};

TEST(Signer, EdgeCases) {
  // A std::string that the checks capture by value, so they own their copy of the expected digest.
  const std::string kEmpty = kEmptyStringSHA256;
  std::vector<Row> rows = {
      {.name = "empty path signs as /",
       .url = "https://h.test",
       .check =
           [](const Signed& s) {
             // CanonicalLine counts from zero: 0 is the method, 1 the path, 2 the query. Negative
             // indexes count from the end, so -1 is the payload digest.
             EXPECT_EQ(s.CanonicalLine(1), "/");
             EXPECT_EQ(s.CanonicalLine(2), "");
           }},
      {.name = "space in the path is escaped twice",
       .url = "https://h.test/a%20b/c",
       .check =
           [](const Signed& s) {
             // The percent sign of the already escaped %20 is escaped again, giving %2520. That
             // happens in the signed text alone; the URL that is sent keeps the single escape.
             EXPECT_EQ(s.CanonicalLine(1), "/a%2520b/c");
             EXPECT_THAT(s.url, HasSubstr("/a%20b/c"));
           }},
      {.name = "kvarn signs the escaped path unchanged",
       .url = "https://h.test/bkt/a%20b",
       .service = "kvarn",
       .check = [](const Signed& s) { EXPECT_EQ(s.CanonicalLine(1), "/bkt/a%20b"); }},
      {.name = "query sorted by key then value, space and plus encoded",
       .url = "https://h.test/p?b=2&a=z&a=y&c=x+y&d=1%2B2",
       .check =
           [](const Signed& s) {
             // In a query a bare plus means a space, so x+y becomes x%20y, while 1%2B2 holds a
             // real plus and stays %2B. The pair a=y moves before a=z although it came second.
             EXPECT_EQ(s.CanonicalLine(2), "a=y&a=z&b=2&c=x%20y&d=1%2B2");
             // The normalised query is also written back to the request, so what is sent matches
             // what was signed.
             EXPECT_EQ(s.http->URL.RawQuery, "a=y&a=z&b=2&c=x%20y&d=1%2B2");
           }},
      {.name = "pairs with a semicolon or a stray percent sign keep their text",
       .url = "https://h.test/p?a=1;b=2&x;y&c=100%&d=%zz&f=%41%&e=%4",
       .check =
           [](const Signed& s) {
             // Pairs are split at & alone, so a has the value "1;b=2" and "x;y" is a key with an
             // empty value. A percent sign without two hex digits is kept as text and escaped to
             // %25, but valid escapes beside it still decode: %41% is read as "A%" and written as
             // A%25.
             const char* want = "a=1%3Bb%3D2&c=100%25&d=%25zz&e=%254&f=A%25&x%3By=";
             EXPECT_EQ(s.CanonicalLine(2), want);
             EXPECT_EQ(s.http->URL.RawQuery, want);
           }},
      {.name = "a header sent twice is one trimmed line with folded spaces",
       .url = "https://h.test/",
       .headers = {{"X-Dup", "  x  "}, {"X-Dup", "y  z"}},
       .check =
           [](const Signed& s) {
             // Both values are trimmed, inner runs of blanks shrink to one, and the results are
             // joined by a comma: "  x  " and "y  z" give "x,y z".
             EXPECT_THAT(s.canonical, HasSubstr("\nx-dup:x,y z\n"));
             // The returned values stay as they were sent; trimming and folding apply to the
             // canonical text alone.
             EXPECT_EQ(s.signed_vals.map().at("x-dup"),
                       (std::vector<std::string>{"  x  ", "y  z"}));
           }},
      {.name = "header values are trimmed of Unicode white space at both ends only",
       .url = "https://h.test/",
       .headers = {{"X-Uni", "\xc2\xa0\xe2\x80\x83 x\xc2\xa0 y  z\xe3\x80\x80\xc2\x85"},
                   {"X-Uni", "\t\xe2\x80\xa8w\x85"},
                   {"X-Uni", "\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f\xe2\x80\xa9"}},
       .check =
           [](const Signed& s) {
             // Inside the value nothing changes but the folding of blanks; a
             // lone byte that is not UTF-8 is not white space.
             EXPECT_THAT(s.canonical, HasSubstr("\nx-uni:x\xc2\xa0 y z,w\x85,\n"));
           }},
      {.name = "ignored headers are never signed, host in byte order",
       .url = "https://h.test/",
       .method = "PUT",
       .headers = {{"Authorization", "old"},
                   {"User-Agent", "ua"},
                   {"X-Qvon-Trace-Id", "t"},
                   {"Content-Length", "5"}},
       .body = "hello",
       .check =
           [](const Signed& s) {
             // X-Qvon-Trace-Id is left out although it nearly shares the X-Qvo- prefix, and so are
             // Authorization and User-Agent. The date was not in the row's headers; signing added
             // it.
             EXPECT_EQ(s.SignedHeaders(), "content-length;host;x-qvo-date");
             // The host line comes from the URL, yet it must be sorted in among the headers, here
             // between content-length and x-qvo-date.
             EXPECT_THAT(s.canonical, HasSubstr("content-length:5\nhost:h.test\nx-qvo-date:"));
             // The host is signed but not reported among the signed values, so a caller who needs
             // it has to take it from the request.
             EXPECT_FALSE(s.signed_vals.map().contains("host"));
             EXPECT_FALSE(s.signed_vals.map().contains("user-agent"));
             // The matcher must fit the whole value, so this also shows that the "old" value
             // passed in was replaced.
             EXPECT_THAT(s.http->Header.Get("Authorization"),
                         ::testing::MatchesRegex(
                             "ZARQ4-HMAC-SHA256 Credential=AKID/20240506/zi-voro-1/svc/"
                             "zarq4_request, SignedHeaders=content-length;host;x-qvo-date, "
                             "Signature=[0-9a-f]{64}"));
           }},
      {.name = "kvarn without body carries the empty-body digest header",
       .url = "https://h.test/bkt/k",
       .service = "kvarn",
       .check =
           [kEmpty](const Signed& s) {
             // This service needs the digest as a header even with no body, and the header must
             // equal the last canonical line.
             EXPECT_EQ(s.http->Header.Get("X-Qvo-Content-Sha256"), kEmpty);
             EXPECT_EQ(s.CanonicalLine(-1), kEmpty);
             EXPECT_THAT(s.SignedHeaders(), HasSubstr("x-qvo-content-sha256"));
           }},
      {.name = "other services sign the empty digest without the header",
       .url = "https://h.test/",
       .check =
           [kEmpty](const Signed& s) {
             EXPECT_FALSE(s.http->Header.Has("X-Qvo-Content-Sha256"));
             EXPECT_EQ(s.CanonicalLine(-1), kEmpty);
           }},
      {.name = "a body is hashed",
       .url = "https://h.test/",
       .method = "POST",
       .body = "Action=Test",
       .check =
           [](const Signed& s) {
             // The digest is computed here separately from the signer, over the exact body bytes.
             EXPECT_EQ(s.CanonicalLine(-1), HexEncode(crypto::Sha256("Action=Test")));
           }},
      {.name = "presigned kvarn signs UNSIGNED-PAYLOAD without the header",
       .url = "https://h.test/bkt/k",
       .service = "kvarn",
       .presign = 15min,
       .check =
           [](const Signed& s) {
             // The presigned request does not commit to a payload, so a fixed marker takes the
             // place of the digest.
             EXPECT_EQ(s.CanonicalLine(-1), "UNSIGNED-PAYLOAD");
             EXPECT_FALSE(s.http->Header.Has("X-Qvo-Content-Sha256"));
             EXPECT_THAT(s.url, Not(HasSubstr("Content-Sha256")));
           }},
      {.name = "presign of another service with UnsignedPayload sets the header",
       .url = "https://h.test/",
       .presign = 15min,
       .options = {WithUnsignedPayload},
       .check =
           [](const Signed& s) {
             EXPECT_EQ(s.CanonicalLine(-1), "UNSIGNED-PAYLOAD");
             // With the option set, the marker is also sent as a header, unlike in the kvarn row
             // above. It stays a signed header because the hoisting rule excludes this name.
             EXPECT_EQ(s.http->Header.Get("X-Qvo-Content-Sha256"), "UNSIGNED-PAYLOAD");
             EXPECT_THAT(s.SignedHeaders(), HasSubstr("x-qvo-content-sha256"));
           }},
      {.name = "an existing digest header is kept and signed",
       .url = "https://h.test/bkt/k",
       .service = "kvarn",
       .method = "PUT",
       .headers = {{"X-Qvo-Content-Sha256", "STREAMING-DIGEST"}},
       .body = "not hashed",
       .check =
           [](const Signed& s) {
             EXPECT_EQ(s.http->Header.Get("X-Qvo-Content-Sha256"), "STREAMING-DIGEST");
             // The caller's value goes straight into the digest line; the hash of "not hashed"
             // appears nowhere.
             EXPECT_EQ(s.CanonicalLine(-1), "STREAMING-DIGEST");
             EXPECT_THAT(s.canonical, HasSubstr("\nx-qvo-content-sha256:STREAMING-DIGEST\n"));
           }},
      {.name = "expiry is written in whole seconds",
       .url = "https://h.test/",
       .presign = 90500ms,
       .check =
           [](const Signed& s) {
             // 90500 ms is 90.5 s, and the half second is dropped.
             EXPECT_EQ(s.Query("X-Qvo-Expires"), "90");
             EXPECT_EQ(s.Query("X-Qvo-Date"), "20240506T070809Z");
             EXPECT_EQ(s.Query("X-Qvo-Algorithm"), "ZARQ4-HMAC-SHA256");
             EXPECT_EQ(s.Query("X-Qvo-Credential"), "AKID/20240506/zi-voro-1/svc/zarq4_request");
           }},
      {.name = "presign hoists X-Qvo headers that are not required",
       .url = "https://h.test/",
       .headers = {{"X-Qvo-Acl", "private"}, {"X-Qvo-Foo", "bar"}, {"Content-Type", "a/b"}},
       .presign = 1min,
       .check =
           [](const Signed& s) {
             // X-Qvo-Acl stays a signed header despite its prefix, and Content-Type stays too,
             // while X-Qvo-Foo moves to the query. No x-qvo-date is listed, since a presigned URL
             // carries the date as a query parameter.
             EXPECT_EQ(s.SignedHeaders(), "content-type;host;x-qvo-acl");
             EXPECT_EQ(s.Query("X-Qvo-Foo"), "bar");
             EXPECT_EQ(s.Query("X-Qvo-SignedHeaders"), "content-type;host;x-qvo-acl");
             // The hoisted header is still sent, but not signed as a header.
             EXPECT_EQ(s.http->Header.Get("X-Qvo-Foo"), "bar");
             EXPECT_FALSE(s.signed_vals.map().contains("x-qvo-foo"));
           }},
      {.name = "DisableHeaderHoisting keeps every header signed",
       .url = "https://h.test/",
       .headers = {{"X-Qvo-Acl", "private"}, {"X-Qvo-Foo", "bar"}},
       .presign = 1min,
       .not_hoist = true,
       .check =
           [](const Signed& s) {
             // The same two headers as in the row before, but X-Qvo-Foo now appears in the signed
             // list and leaves no query parameter.
             EXPECT_EQ(s.SignedHeaders(), "host;x-qvo-acl;x-qvo-foo");
             EXPECT_EQ(s.Query("X-Qvo-Foo"), "");
           }},
      {.name = "meta and object-lock headers stay headers in any letter case",
       .url = "https://h.test/",
       .presign = 1min,
       .before =
           [](request::Request& r) {
             // Written through map() so that the key keeps its odd letter case. The name rules
             // must then match the prefix whatever the case.
             r.HTTPRequest->Header.map()["x-QVO-meta-Color"] = {"red"};
             r.HTTPRequest->Header.map()["X-Qvo-Object-Lock-Mode"] = {"GOVERNANCE"};
           },
       .check =
           [](const Signed& s) {
             EXPECT_EQ(s.SignedHeaders(), "host;x-qvo-meta-color;x-qvo-object-lock-mode");
             EXPECT_THAT(s.url, Not(HasSubstr("Meta")));
           }},
      {.name = "presigning a presigned URL leaves one signature, last",
       .url = "https://h.test/p?X-Qvo-Signature=0ld&X-Qvo-Date=19990101T000000Z&"
              "X-Qvo-Credential=OLD%2Fscope&X-Qvo-SignedHeaders=host&X-Qvo-Expires=1&"
              "X-Qvo-Algorithm=ZARQ4-HMAC-SHA256&keep=1",
       .presign = 1min,
       .check =
           [](const Signed& s) {
             std::string q = s.http->URL.RawQuery;
             // Equal first and last positions rule out a second signature. They would also be
             // equal if there were none, so the next check is needed to show that one is present.
             EXPECT_EQ(q.find("X-Qvo-Signature="), q.rfind("X-Qvo-Signature="));
             // The signature comes last because it is computed over the query without itself and
             // appended afterwards.
             EXPECT_THAT(q, ::testing::MatchesRegex(".*&X-Qvo-Signature=[0-9a-f]{64}"));
             EXPECT_THAT(q, Not(HasSubstr("0ld")));
             EXPECT_THAT(q, Not(HasSubstr("OLD")));
             EXPECT_THAT(q, HasSubstr("keep=1"));
             // An already signed request is signed at the clock's time.
             EXPECT_EQ(s.Query("X-Qvo-Date"), "20240506T080000Z");
           }},
      {.name = "presign without session token drops an old token",
       .url = "https://h.test/p?X-Qvo-Security-Token=stale",
       .presign = 1min,
       .check =
           [](const Signed& s) {
             EXPECT_THAT(s.http->URL.RawQuery, Not(HasSubstr("Security-Token")));
           }},
  };

  // Each row gets a new fixture and request, so options, tokens and log text cannot carry over
  // from one row to the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SignFixture f;
    f.info.SigningName = row.service;
    auto req = f.NewRequest(row.method, row.url);
    // Add rather than Set, so a name listed twice in a row reaches the signer as two values.
    for (const auto& [k, v] : row.headers) req->HTTPRequest->Header.Add(k, v);
    if (row.body) req->SetStringBody(*row.body);
    req->NotHoist = row.not_hoist;
    if (row.before) row.before(*req);
    f.options = row.options;
    Signed s = f.Sign(*req, row.presign);
    // ASSERT leaves the whole test, so after the first row that fails to sign, the later rows do
    // not run.
    ASSERT_EQ(s.err, nullptr) << zarq::base::ErrorText(s.err);
    row.check(s);
  }
}

TEST(Signer, SignatureOfAKnownRequest) {
  // A fixed request whose signature is computed here from its parts, step by
  // step, so that the key chain and the string to sign are pinned down.
  SignFixture f;
  auto req = f.NewRequest("GET", "https://h.test/a?x=1");
  Signed s = f.Sign(*req, Duration::zero());
  ASSERT_EQ(s.err, nullptr);
  // The parts in order: method, path, query, one line per header, an empty line, the signed names
  // and the payload digest. The digest has no newline after it.
  std::string canonical =
      "GET\n/a\nx=1\nhost:h.test\nx-qvo-date:20240506T070809Z\n\nhost;x-qvo-date\n" +
      std::string(kEmptyStringSHA256);
  EXPECT_EQ(s.canonical, canonical);
  // Algorithm, time, scope and the hash of the canonical text. The scope repeats the date, region
  // and service that go into the key below, so both must agree.
  std::string sts = "ZARQ4-HMAC-SHA256\n20240506T070809Z\n20240506/zi-voro-1/svc/zarq4_request\n" +
                    HexEncode(crypto::Sha256(canonical));
  EXPECT_EQ(s.string_to_sign, sts);
  // The first key is the scheme's prefix joined to the secret. Each result then keys the next
  // step, in the order date, region, service and terminator; another order would give a different
  // signature.
  Digest k = HmacSha256("ZARQ4SECRET", "20240506");
  k = HmacSha256(AsText(k), "zi-voro-1");
  k = HmacSha256(AsText(k), "svc");
  k = HmacSha256(AsText(k), "zarq4_request");
  EXPECT_THAT(s.http->Header.Get("Authorization"),
              ::testing::EndsWith("Signature=" + HexEncode(HmacSha256(AsText(k), sts))));
  // The signing time is recorded on the request as well as in the date header.
  EXPECT_EQ(req->LastSignedAt, SignFixture::kTime);
}

TEST(SigningKeyCache, ServesTheDerivedKeyAcrossThreadsAndBeyondItsSize) {
  // More distinct keys than the cache holds, looked up by several threads at
  // once; secrets that differ only in length or in one byte stay apart.
  SigningKeyCache cache;
  // Atomic because four threads may increment it. The threads count mismatches, and the single
  // check comes after they end.
  std::atomic<int> wrong = 0;
  {
    // The jthread destructors join at the end of this block, so `wrong` has its final value before
    // it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 400; ++i) {
          // 7 and 150 share no factor, so each thread walks through 150 different secret numbers
          // before repeating. As 150 is also a multiple of 2 and 3, step i + 150 asks for the same
          // key as step i: with t = 0, steps 0 and 150 both use number 0 and eu-west-1. Keys are
          // thus looked up again after many others have gone through the cache.
          std::string secret = "secret-" + std::to_string((i * 7 + t) % 150);
          if (i % 3 == 0) secret += std::string(1, '\0');
          std::string_view region = i % 2 ? "zi-voro-1" : "eu-west-1";
          // The expected key is derived afresh on each lookup, so an entry served for the wrong
          // inputs, or one read half written, counts as a mismatch.
          if (cache.Get(secret, "20240506", region, "svc") !=
              DeriveSigningKey(secret, "20240506", region, "svc")) {
            ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cache.Get("SECRET", "20240506", "zi-voro-1", "svc"),
            DeriveSigningKey("SECRET", "20240506", "zi-voro-1", "svc"));
  // The date is part of the lookup: a key cached for one day must not be served for the next.
  EXPECT_NE(cache.Get("SECRET", "20240507", "zi-voro-1", "svc"),
            cache.Get("SECRET", "20240506", "zi-voro-1", "svc"));
}

TEST(Rules, Kinds) {
  // A mapRule compares whole names byte for byte, so callers must pass the name in the spelling
  // the set holds.
  mapRule exact({"Content-Type"});
  EXPECT_TRUE(exact.IsValid("Content-Type"));
  EXPECT_FALSE(exact.IsValid("content-type"));
  // A patterns rule is a prefix test that ignores letter case. The name may equal the prefix, but
  // one character less, here the final hyphen, no longer matches.
  patterns prefix({"X-Qvo-Meta-"});
  EXPECT_TRUE(prefix.IsValid("x-qvo-META-a"));
  EXPECT_TRUE(prefix.IsValid("X-Qvo-Meta-"));
  EXPECT_FALSE(prefix.IsValid("X-Qvo-Meta"));
  EXPECT_FALSE(prefix.IsValid("X_Qvo-Meta-a"));
  // With no members the two combinations differ: inclusiveRules asks that no member refuse, which
  // holds for an empty list, while rules asks that some member accept, which cannot.
  EXPECT_TRUE(inclusiveRules({}).IsValid("Anything"));
  EXPECT_FALSE(rules({}).IsValid("Anything"));

  EXPECT_FALSE(ignoredHeaderRule().IsValid("Authorization"));
  EXPECT_FALSE(ignoredHeaderRule().IsValid("X-Qvon-Trace-Id"));
  EXPECT_TRUE(ignoredHeaderRule().IsValid("X-Qvo-Date"));
  for (const char* name :
       {"Cache-Control", "Range", "X-Qvo-Content-Sha256",
        "X-Qvo-Server-Side-Encryption-Zarq-Kms-Key-Id", "X-Qvo-Meta-A", "X-QVO-OBJECT-LOCK-MODE"}) {
    // Each of these names has to be required and not hoistable at once. If one became hoistable,
    // presigning would move it into the query instead of signing it as a header.
    EXPECT_TRUE(requiredHeaderRule().IsValid(name)) << name;
    EXPECT_FALSE(queryHoistingRule().IsValid(name)) << name;
  }
  EXPECT_FALSE(requiredHeaderRule().IsValid("x-qvo-acl"));  // the set compares exactly
  EXPECT_TRUE(queryHoistingRule().IsValid("X-Qvo-Foo"));
  EXPECT_FALSE(queryHoistingRule().IsValid("Content-Length"));
}

// A seekable body that reports `len` remaining bytes while holding more, and
// can fail its reads or seeks. Its length is seen through the reader wrapper
// (a bare seeker is measured by seeking).
class ProbeBody final : public ReadSeeker, public Lenner {
 public:
  // `len` is stored as given and never compared with the data, so a test can report fewer bytes
  // than the body holds.
  explicit ProbeBody(std::string data, int64_t len) : data_(std::move(data)), len_(len) {}
  ReadResult Read(std::span<char> buf) override {
    // The test looks at bytes already delivered, before this read. With a limit of 4, a first read
    // may still return more than 4 bytes, and the one after it fails.
    if (fail_read_after >= 0 && read_ >= fail_read_after)
      return {0, zarq::base::NewError("disk gone")};
    // Needs pos_ to be no larger than the data size, since the subtraction is unsigned. Seek does
    // not clamp, so tests must seek within the data.
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(pos_));
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += static_cast<int64_t>(n);
    read_ += static_cast<int64_t>(n);
    // End of data is a separate read returning zero bytes with EOF; a short last read reports no
    // error.
    return {n, n == 0 ? ErrEOF() : nullptr};
  }
  std::expected<int64_t, zarq::base::Error> Seek(int64_t offset, Whence whence) override {
    // Calls are counted from 1, so fail_seek = 1 fails the first seek and the default 0 fails
    // none. A failed seek leaves the position as it was.
    if (++seeks == fail_seek) return std::unexpected(zarq::base::NewError("seek failed"));
    int64_t base = whence == Whence::kStart ? 0
                   : whence == Whence::kEnd ? static_cast<int64_t>(data_.size())
                                            : pos_;
    pos_ = base + offset;
    return pos_;
  }
  // Stays the same as the body is read; it does not shrink with pos_.
  int64_t Len() const override { return len_; }
  int64_t pos() const { return pos_; }

  // Negative means that reads do not fail.
  int64_t fail_read_after = -1;
  int fail_seek = 0;
  int seeks = 0;
  // Total bytes handed out, which seeking back does not reduce. It therefore shows how much was
  // really read, even after the position is restored.
  int64_t read_ = 0;

 private:
  std::string data_;
  int64_t len_;
  int64_t pos_ = 0;
};

TEST(Signer, BodyDigestReadsExactlyTheRemainingLengthAndRestoresThePosition) {
  // The data has 3 bytes before the payload, 11 bytes of payload and 9 bytes after it. Hashing
  // from the start, or on to the end, would give another digest.
  auto body = std::make_shared<ProbeBody>("xxxhello world and more", 11);
  // Moves past "xxx", so the position to restore is 3 and not 0. This also counts as the body's
  // first seek.
  ASSERT_TRUE(body->Seek(3, Whence::kStart));
  http::Request r;
  r.Method = "PUT";
  r.URL = *http::URL::Parse("https://h.test/bkt/k");
  Signer s = NewSigner(credentials::NewStaticCredentials("AKID", "SECRET", ""));
  auto vals = s.Sign(r, ReadSeekCloserOf(body), "kvarn", "zi-voro-1", SignFixture::kTime);
  ASSERT_TRUE(vals.has_value());
  EXPECT_EQ(r.Header.Get("X-Qvo-Content-Sha256"), HexEncode(crypto::Sha256("hello world")));
  // Exactly the 11 reported bytes were fetched, so " and more" was not even read.
  EXPECT_EQ(body->read_, 11);
  EXPECT_EQ(body->pos(), 3);
  // The hashed body becomes the request's body (this signer may overwrite it).
  EXPECT_NE(r.Body, nullptr);
}

TEST(Signer, BodyFailuresFailTheSigning) {
  struct Case {
    const char* name;
    int64_t fail_read_after;
    int fail_seek;
    const char* want;
  };
  // Hashing seeks once before reading and once to go back, so failing the first or second seek
  // hits one side or the other. In the read case the error comes after at least 4 bytes, when the
  // position has already moved.
  for (const Case& c :
       {Case{"read failure", 4, 0, "disk gone"}, Case{"seek before hashing", -1, 1, "seek failed"},
        Case{"seek back", -1, 2, "seek failed"}}) {
    SCOPED_TRACE(c.name);
    auto body = std::make_shared<ProbeBody>("hello world", -1);
    body->fail_read_after = c.fail_read_after;
    body->fail_seek = c.fail_seek;
    http::Request r;
    r.URL = *http::URL::Parse("https://h.test/");
    Signer s = NewSigner(credentials::NewStaticCredentials("AKID", "SECRET", ""));
    auto vals = s.Sign(r, ReadSeekCloserOf(body), "svc", "zi-voro-1", SignFixture::kTime);
    ASSERT_FALSE(vals.has_value());
    // The body's own error text comes back without anything added.
    EXPECT_EQ(zarq::base::ErrorText(vals.error()), c.want);
    EXPECT_FALSE(r.Header.Has("Authorization"));
    // Checked for the read failure alone: when the seek back itself fails, the body has no way to
    // return to its start.
    if (c.fail_seek == 0) {
      EXPECT_EQ(body->pos(), 0);  // restored after the failed read
    }
  }
}

// A reader that cannot seek.
class Pipe final : public Reader {
 public:
  // Reports the end at once. The content does not matter, since what is tested is that the type
  // offers no Seek.
  ReadResult Read(std::span<char>) override { return {0, ErrEOF()}; }
};

TEST(Signer, UnseekableBodyIsRefused) {
  // Directly, and through a request whose payload is a stream.
  http::Request r;
  r.URL = *http::URL::Parse("https://h.test/");
  Signer s = NewSigner(credentials::NewStaticCredentials("AKID", "SECRET", ""));
  // The error names the wrapper type, not Pipe, because the signer is handed the ReadSeekCloserOf
  // result.
  auto vals = s.Sign(r, ReadSeekCloserOf(std::make_shared<Pipe>()), "svc", "r", SignFixture::kTime);
  ASSERT_FALSE(vals.has_value());
  EXPECT_EQ(zarq::base::ErrorText(vals.error()),
            "cannot use unseekable request body zarq::ReaderSeekerCloser, for signed request "
            "with body");

  SignFixture f;
  auto req = f.NewRequest("PUT", "https://h.test/");
  req->SetReaderBody(ReadSeekCloserOf(std::make_shared<Pipe>()));
  Signed out = f.Sign(*req, Duration::zero());
  EXPECT_THAT(zarq::base::ErrorText(out.err), HasSubstr("cannot use unseekable request body"));
  // The caller and the request must hold the same error, since pipeline code may look at either.
  EXPECT_EQ(req->Error, out.err);
  EXPECT_TRUE(req->SignedHeaderVals.empty());
  // With an unsigned payload the body is not read at all.
  f.options = {WithUnsignedPayload};
  // Clears the failure left by the first attempt, so the second signing starts without an error.
  req->Error = nullptr;
  EXPECT_EQ(f.Sign(*req, Duration::zero()).err, nullptr);

  // A streaming body is never rewound, so it cannot be hashed either: it is
  // refused rather than signed as if the request had no body.
  for (bool unsigned_payload : {false, true}) {
    SCOPED_TRACE(unsigned_payload ? "unsigned payload" : "signed payload");
    SignFixture g;
    if (unsigned_payload) g.options = {WithUnsignedPayload};
    auto st = g.NewRequest("PUT", "https://h.test/");
    st->SetStreamingBody(std::make_shared<NopCloser>(std::make_shared<BytesReader>("payload")));
    Signed res = g.Sign(*st, Duration::zero());
    if (unsigned_payload) {
      ASSERT_EQ(res.err, nullptr) << zarq::base::ErrorText(res.err);
      EXPECT_EQ(res.CanonicalLine(-1), kUnsignedPayload);
      // The whole payload can still be read after signing, so no byte was consumed on the way.
      EXPECT_EQ(ReadAll(*st->HTTPRequest->Body).value, "payload");
    } else {
      EXPECT_EQ(zarq::base::ErrorText(res.err),
                "cannot use unseekable request body zarq::ReaderSeekerCloser, for signed "
                "request with body");
      EXPECT_FALSE(st->HTTPRequest->Header.Has("Authorization"));
    }
  }
}

TEST(Signer, ResigningReplacesTheOldSignature) {
  SignFixture f;
  f.token = "tok1";
  auto req = f.NewRequest("GET", "https://h.test/");
  ASSERT_EQ(f.Sign(*req, Duration::zero()).err, nullptr);
  std::string first = req->HTTPRequest->Header.Get("Authorization");
  // A changed token makes a leftover from the first signing visible: were it appended instead of
  // replaced, both tok1 and tok2 would be present.
  f.token = "tok2";
  f.Reset();
  Signed s = f.Sign(*req, Duration::zero());
  ASSERT_EQ(s.err, nullptr);
  const auto& h = req->HTTPRequest->Header;
  EXPECT_EQ(h.Values("Authorization").size(), 1u);
  EXPECT_NE(h.Get("Authorization"), first);
  // The second date is the clock's 08:00:00 rather than 07:08:09, and a single value shows that
  // the old header was replaced.
  EXPECT_EQ(h.Values("X-Qvo-Date"), std::vector<std::string>{"20240506T080000Z"});
  EXPECT_EQ(h.Values("X-Qvo-Security-Token"), std::vector<std::string>{"tok2"});
  EXPECT_THAT(s.canonical, HasSubstr("x-qvo-security-token:<masked>"));
}

TEST(Signer, CredentialFailureClearsAStalePresign) {
  SignFixture f;
  f.fail_credentials = true;
  // The query mixes one real parameter with remains of an earlier presign, so the cleanup has to
  // tell them apart.
  auto req = f.NewRequest("GET", "https://h.test/p?keep=a+b&X-Qvo-Signature=0ld&X-Qvo-Date=x");
  Signed s = f.Sign(*req, 1min);
  ASSERT_NE(s.err, nullptr);
  EXPECT_EQ(zarq::base::ErrorText(s.err), "NoKeys: provider has none");
  EXPECT_EQ(req->Error, s.err);
  // The old signing parameters go, but keep=a+b stays as typed. A successful signing would have
  // rewritten it as a%20b.
  EXPECT_EQ(req->HTTPRequest->URL.RawQuery, "keep=a+b");
  EXPECT_TRUE(req->SignedHeaderVals.empty());
  // The time stays at its default, so the failed attempt does not count as a signing.
  EXPECT_EQ(req->LastSignedAt, request::TimePoint{});
}

TEST(Signer, SignReturnsTheSignedHeaderValues) {
  // Small results live inside the returned value, large ones on the heap:
  // both hold the same.
  for (size_t long_size : {size_t{3}, size_t{600}}) {
    SCOPED_TRACE(long_size);
    http::Request r;
    r.Method = "PUT";
    r.URL = *http::URL::Parse("https://h.test/bkt/k?b=2&a=1");
    r.Header.Set("Content-Type", "text/plain");
    r.Header.Add("X-Qvo-Meta-A", "1");
    r.Header.Add("X-Qvo-Meta-A", " 2 ");
    // Goes into the map under a second key. The signer has to merge both spellings into one
    // lower-case name, with this value last.
    r.Header.map()["x-qvo-meta-a"].push_back("3");  // the same name in another case
    r.Header.Set("X-Qvo-Meta-Long", std::string(long_size, 'v'));
    r.Header.Set("User-Agent", "ua");
    Signer s = NewSigner(credentials::NewStaticCredentials("AKID", "SECRET", ""));
    auto result = s.Sign(r, nullptr, "kvarn", "zi-voro-1", SignFixture::kTime);
    ASSERT_TRUE(result.has_value()) << zarq::base::ErrorText(result.error());
    const SignedHeaders& vals = *result;
    EXPECT_EQ(r.URL.RawQuery, "a=1&b=2");

    // User-Agent and the host are missing on purpose: the first is ignored and the second is
    // signed without being reported. The digest is the empty one because the body is null.
    const http::Header want = [&] {
      http::Header h;
      h.map()["content-type"] = {"text/plain"};
      h.map()["x-qvo-content-sha256"] = {kEmptyStringSHA256};
      h.map()["x-qvo-date"] = {"20240506T070809Z"};
      h.map()["x-qvo-meta-a"] = {"1", " 2 ", "3"};
      h.map()["x-qvo-meta-long"] = {std::string(long_size, 'v')};
      return h;
    }();
    EXPECT_EQ(vals.ToHeader().map(), want.map());
    EXPECT_EQ(vals.size(), 5u);
    EXPECT_EQ(vals.Get("x-qvo-date"), "20240506T070809Z");
    // The blanks around 2 remain, since these are the values as sent and not their canonical form.
    EXPECT_EQ(vals.Values("x-qvo-meta-a"), (std::vector<std::string>{"1", " 2 ", "3"}));
    EXPECT_TRUE(vals.Values("host").empty());
    EXPECT_EQ(vals.Get("user-agent"), "");
    // The comma at the end of the expected text closes the list, so an extra name after
    // x-qvo-meta-long would fail the match.
    EXPECT_THAT(r.Header.Get("Authorization"),
                HasSubstr("SignedHeaders=content-type;host;x-qvo-content-sha256;x-qvo-date;"
                          "x-qvo-meta-a;x-qvo-meta-long,"));

    // From here on, copying, moving and assigning are tested for both sizes. Comparing with vals,
    // which is never changed, would reveal a copy that shares storage with its source.
    SignedHeaders copy = vals;
    EXPECT_EQ(copy, vals);
    SignedHeaders moved = std::move(copy);
    EXPECT_EQ(moved.ToHeader().map(), want.map());
    // Assigns to the object that was just moved from, which must still accept a new value.
    copy = moved;
    EXPECT_EQ(copy, vals);
    // Replacing a filled value by an empty one must leave none of the old entries behind.
    moved = SignedHeaders();
    EXPECT_TRUE(moved.empty());
  }
}

TEST(Signer, HeadersTheTransportWouldRefuseAreRefusedBeforeSigning) {
  const struct {
    // std::string rather than a C string, so that a value can hold a zero byte; that row passes
    // the length 3 explicitly.
    std::string name, value, want;
    std::string host = "";  // the Host line in place of the URL's host
  } cases[] = {
      {";", "v", "net/http: invalid header field name \";\""},
      {"Y ", "v", "net/http: invalid header field name \"Y \""},
      {"X-Qvo-M\xC3\xA9ta", "v", "net/http: invalid header field name \"X-Qvo-M\xC3\xA9ta\""},
      {"X-Qvo-Meta-A", "a\r\nInjected: 1",
       "net/http: invalid header field value for \"X-Qvo-Meta-A\""},
      {"X-Qvo-Meta-A", std::string("a\0b", 3),
       "net/http: invalid header field value for \"X-Qvo-Meta-A\""},
      {"X-Qvo-Meta-A", "v", "http: invalid Host header", "h.test\x0c"},
      {"X-Qvo-Meta-A", "v", "http: invalid Host header", "h.test\r\nInjected: 1"},
      {"X-Qvo-Meta-A", "v", "http: invalid Host header", "h.test "},
      {"X-Qvo-Meta-A", "v", "http: invalid Host header", "h.test\xC2\xA0"},
      // Longer hosts: a bad byte first, inside, in the last bytes.
      {"X-Qvo-Meta-A", "v", "http: invalid Host header", "\x01kvarn.zi-voro-1.test"},
      {"X-Qvo-Meta-A", "v", "http: invalid Host header", "kvarn.zi voro-1.t"},
      {"X-Qvo-Meta-A", "v", "http: invalid Host header", "kvarn.zi-voro-1.zarqapis.test\x7f"},
      {"X-Qvo-Meta-A", "v", "http: invalid Host header", "kvarn.zi-voro-1.zarqapis.t\xC3\xA9"},
      {"X-Qvo-Meta-A", "v", "http: invalid Host header", "kvarn.zi-voro-1.zarqapis.test/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A plain request signed directly.
    http::Request r;
    r.URL = *http::URL::Parse("https://h.test/");
    // Put into the map directly so that the name arrives exactly as written, including the
    // trailing blank in "Y ".
    r.Header.map()[c.name].push_back(c.value);
    // Empty in the header rows, where the URL's own valid host is used and the header is the one
    // thing left to refuse.
    r.Host = c.host;
    Signer s = NewSigner(credentials::NewStaticCredentials("AKID", "SECRET", ""));
    auto vals = s.Sign(r, nullptr, "svc", "zi-voro-1", SignFixture::kTime);
    ASSERT_FALSE(vals.has_value());
    EXPECT_EQ(zarq::base::ErrorText(vals.error()), c.want);
    // A refusal has to come before the request is changed, so no Authorization header may be left
    // on it.
    EXPECT_FALSE(r.Header.Has("Authorization"));

    // A request of the pipeline, signed for its header and presigned.
    for (Duration expiry : {Duration::zero(), Duration(10min)}) {
      SignFixture f;
      auto req = f.NewRequest("GET", "https://h.test/bkt/key");
      req->HTTPRequest->Header.map()[c.name].push_back(c.value);
      req->HTTPRequest->Host = c.host;
      Signed signed_ = f.Sign(*req, expiry);
      EXPECT_EQ(zarq::base::ErrorText(signed_.err), c.want);
      EXPECT_EQ(req->Error, signed_.err);
      EXPECT_TRUE(req->SignedHeaderVals.empty());
      // Looks at the query because a presigned request would carry its signature there and not in
      // a header.
      EXPECT_EQ(req->HTTPRequest->URL.RawQuery.find("X-Qvo-Signature"), std::string::npos);
    }
  }
}

TEST(Signer, HostsOfEveryAllowedByteAreSigned) {
  // The counterpart of the refused hosts above: an IPv6 address with a zone and port, punctuation,
  // and upper case must pass. The value replaces the URL's host, so it reaches the check as
  // written.
  for (std::string host : {"[fe80::1%25eth0]:8443", "a-b.c_d~e!f$g&h'i(j)k*l+m,n;o=p:1",
                           "KVARN.ZI-VORO-1.ZARQAPIS.TEST", "h.test"}) {
    SCOPED_TRACE(host);
    http::Request r;
    r.URL = *http::URL::Parse("https://h.test/");
    r.Host = host;
    Signer s = NewSigner(credentials::NewStaticCredentials("AKID", "SECRET", ""));
    ASSERT_TRUE(s.Sign(r, nullptr, "svc", "zi-voro-1", SignFixture::kTime).has_value());
    EXPECT_TRUE(r.Header.Has("Authorization"));
  }
}

TEST(Signer, UnsignedCredentialsLeaveTheRequestAlone) {
  SignFixture f;
  auto req = f.NewRequest("GET", "https://h.test/?b=1&a=2");
  req->Config.Credentials = credentials::UnsignedCredentials();
  Signed s = f.Sign(*req, Duration::zero());
  EXPECT_EQ(s.err, nullptr);
  EXPECT_TRUE(req->HTTPRequest->Header.empty());
  // Even the order of the query is untouched; signing would have sorted it to a=2&b=1.
  EXPECT_EQ(req->HTTPRequest->URL.RawQuery, "b=1&a=2");
  EXPECT_EQ(f.log->text(), "");
}

TEST(Signer, RequestSettingsAndOptions) {
  // Region from the configuration when the client has none, signing name from
  // the service name; the default port is dropped from the signed host.
  SignFixture f;
  // Emptied so that signing has to fall back: the region then comes from the request's Config, and
  // the name in the scope from ServiceName.
  f.info.SigningRegion = "";
  f.info.SigningName = "";
  f.info.ServiceName = "ivrix";
  auto req = f.NewRequest("GET", "https://h.test:443/");
  req->Config.Region = "eu-west-1";
  Signed s = f.Sign(*req, Duration::zero());
  ASSERT_EQ(s.err, nullptr);
  EXPECT_THAT(req->HTTPRequest->Header.Get("Authorization"),
              HasSubstr("/20240506/eu-west-1/ivrix/zarq4_request"));
  // 443 is the default port for https, so it is not part of the signed host although the URL
  // spells it out.
  EXPECT_THAT(s.canonical, HasSubstr("\nhost:h.test\n"));

  // BuildNamedHandler applies its options after the request's settings.
  auto handler = BuildNamedHandler(
      "custom", {WithUnsignedPayload, [](Signer& sg) { sg.DisableURIPathEscaping = true; }});
  EXPECT_EQ(handler.Name, "custom");
  auto req2 = f.NewRequest("PUT", "https://h.test/a%20b");
  req2->SetStringBody("payload");
  // Runs the handler directly on the request, so its result is read from the request and the
  // fixture's log rather than from a Signed.
  handler.Fn(*req2);
  ASSERT_EQ(req2->Error, nullptr);
  // Shows that the first option took effect: this service gets no digest header by default, as an
  // earlier row checks.
  EXPECT_EQ(req2->HTTPRequest->Header.Get("X-Qvo-Content-Sha256"), "UNSIGNED-PAYLOAD");
  // Shows that the second option took effect, since the path would otherwise be signed as
  // /a%2520b. The first request was a GET, so this PUT text can only come from the second.
  EXPECT_THAT(f.log->text(), HasSubstr("PUT\n/a%20b\n"));
  // The pipeline's body is never replaced by the signer.
  EXPECT_NE(dynamic_cast<request::OffsetReader*>(req2->HTTPRequest->Body.get()), nullptr);
  EXPECT_EQ(SignRequestHandler.Name, "v4.SignRequestHandler");
}

TEST(Signer, PresignThroughTheRequest) {
  SignFixture f;
  f.info.SigningName = "kvarn";
  auto req = f.NewRequest("GET", "https://h.test/bkt/key");
  req->HTTPRequest->Header.Set("X-Qvo-Foo", "bar");
  req->HTTPRequest->Header.Set("Content-Type", "text/plain");
  // Set so that the two presign calls can be told apart: Presign overrides it, while
  // PresignRequest below respects it.
  req->NotHoist = true;
  auto presigned = req->Presign(10min);
  ASSERT_TRUE(presigned.has_value());
  const std::string url = *presigned;
  // Presign ignores NotHoist: X-Qvo-Foo moves into the query.
  EXPECT_THAT(url, HasSubstr("X-Qvo-Foo=bar"));
  // Ten minutes, written as 600 seconds.
  EXPECT_THAT(url, HasSubstr("X-Qvo-Expires=600"));
  EXPECT_THAT(url, ::testing::StartsWith("https://h.test/bkt/key?"));

  auto req2 = f.NewRequest("GET", "https://h.test/bkt/key");
  req2->HTTPRequest->Header.Set("X-Qvo-Foo", "bar");
  req2->NotHoist = true;
  auto res = req2->PresignRequest(10min);
  ASSERT_TRUE(res.has_value());
  EXPECT_THAT(res->URL, Not(HasSubstr("X-Qvo-Foo")));
  // A header that stays out of the URL must be sent by whoever uses it, so PresignRequest returns
  // its value along with the URL.
  EXPECT_EQ(res->SignedHeaders.map().at("x-qvo-foo"), std::vector<std::string>{"bar"});

  // A zero expiry would mean signing into the header, so Presign refuses it with an error.
  auto none = req2->Presign(Duration::zero());
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(zarq::base::ErrorText(none.error()), HasSubstr("InvalidPresignExpireError"));
}

TEST(Signer, DebugTextLayoutAndMasking) {
  SignFixture f;
  f.token = "T0KEN-secret";
  auto req = f.NewRequest("GET", "https://h.test/x");
  // A header whose value is itself a key. It is signed, so its line appears in the canonical text
  // and has to be masked there.
  req->HTTPRequest->Header.Set("X-Qvo-Server-Side-Encryption-Customer-Key", "CUST0MERKEY");
  Signed s = f.Sign(*req, 5min);
  ASSERT_EQ(s.err, nullptr);
  std::string text = f.log->text();
  EXPECT_THAT(text, ::testing::StartsWith(
                        "DEBUG: Request Signature:\n---[ CANONICAL STRING  ]---------------------"
                        "--------\nGET\n/x\n"));
  EXPECT_THAT(text, HasSubstr("\n---[ STRING TO SIGN ]--------------------------------\n"
                              "ZARQ4-HMAC-SHA256\n20240506T070809Z\n"));
  EXPECT_THAT(text, HasSubstr("\n---[ SIGNED URL ]------------------------------------\n"
                              "https://h.test/x?"));
  // The text ends with the closing rule and no newline after it.
  EXPECT_THAT(text, ::testing::EndsWith("\n-----------------------------------------------------"));
  EXPECT_THAT(text, HasSubstr("X-Qvo-Security-Token=<masked>"));
  EXPECT_THAT(text, HasSubstr("X-Qvo-Signature=<masked>"));
  EXPECT_THAT(text, HasSubstr("x-qvo-server-side-encryption-customer-key:<masked>"));
  // Taken from the signed URL and not from the log, where the same parameter is masked.
  std::string sig = s.Query("X-Qvo-Signature");
  // Guards the loop below: every text contains an empty string, so a missing signature would fail
  // there with a misleading message.
  ASSERT_EQ(sig.size(), 64u);
  for (const std::string& secret :
       {std::string("T0KEN-secret"), std::string("CUST0MERKEY"), std::string("SECRET"), sig}) {
    // Searches the whole text, so a secret that is masked in one section but printed in another is
    // still found.
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }

  // Header form: no signed URL part; nothing at all without both debug bits.
  f.Reset();
  f.token = "";
  auto req2 = f.NewRequest("GET", "https://h.test/x");
  ASSERT_EQ(f.Sign(*req2, Duration::zero()).err, nullptr);
  EXPECT_THAT(f.log->text(), Not(HasSubstr("SIGNED URL")));
  EXPECT_THAT(f.log->text(), HasSubstr("x-qvo-date:20240506T070809Z\n\nhost;x-qvo-date\n"));
  f.Reset();
  // General debug output alone, without the signing bit, must not print the signature text.
  f.level = LogLevelDebug;
  ASSERT_EQ(f.Sign(*f.NewRequest("GET", "https://h.test/x"), Duration::zero()).err, nullptr);
  EXPECT_EQ(f.log->text(), "");
}

}  // namespace
}  // namespace zarq::signer::v4
