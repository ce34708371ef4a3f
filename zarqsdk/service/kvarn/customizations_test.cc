// The Kvarn request customizations: the handler lists of clients and
// requests, body digests, expect-continue, customer keys, the bucket
// location, the location constraint of new buckets, and the decoding of
// error replies (also inside 200 replies) with the host id.
#include <gtest/gtest.h>

#include <algorithm>

#include "zarqsdk/internal/kvarnshared/kvarnerr/kvarnerr.h"
#include "zarqsdk/service/kvarn/client_fixture.h"
#include "zarqsdk/service/kvarn/customizations.h"

#include "zarqsdk/service/kvarn/body_digests.h"
#include "zarqsdk/service/kvarn/endpoint.h"
#include "zarqsdk/zarq/io.h"

namespace zarq::service::kvarn {
namespace {

using kvarntest::CodeOf;
using kvarntest::ErrText;

// The names come out in the order the handlers run, repeats included. The tests rely on this when
// they check a front, a back or a whole list, since several unnamed handlers share one name and
// differ only by position.
std::vector<std::string> Names(const request::HandlerList& list) {
  std::vector<std::string> out;
  for (const auto& h : list.entries()) out.push_back(h.Name);
  return out;
}

// Tells presence, not position or count. The checks that need an exact place compare the whole
// list, or its front or back, instead.
bool Has(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// A reader that cannot seek.
class PlainReader final : public Reader {
 public:
  // Holds a BytesReader as a member rather than deriving from it, so the seeking side of that
  // reader stays hidden and just Read is offered. The unseekable case of UploadBodyDigests depends
  // on this.
  explicit PlainReader(std::string s) : r_(std::move(s)) {}
  ReadResult Read(std::span<char> buf) override { return r_.Read(buf); }

 private:
  BytesReader r_;
};

class KvarnCustomizations : public kvarntest::KvarnTest {};

TEST_F(KvarnCustomizations, HandlerListsOfClientAndRequests) {
  // The customizations are unnamed but for the error wrapper: they carry the
  // pipeline's name for unnamed handlers, in the places the client and each
  // request give them.
  const std::string anon = "__anonymous";
  // The client's Build and Sign lists, whole: the default lists a session
  // gives with the client's customizations.
  const std::vector<std::string> build = {anon,  // the addressing
                                          "core.SDKVersionUserAgentHandler",
                                          "core.AddZarqInternal",
                                          "core.AddHostExecEnvUserAgentHander",
                                          "zarqsdk.restxml.Build",
                                          anon,   // the customer key's digest
                                          anon};  // the copy source's
  // Holds no unnamed handler, so one found at the end of a request's Sign list must have been
  // added for that request. The PUT checks below use this to detect expect-continue.
  const std::vector<std::string> client_sign = {"core.BuildContentLengthHandler",
                                                "v4.SignRequestHandler"};
  auto c = MakeClient();
  // A reference, not a copy: the checks on h made after requests were created would see a change
  // that a request had leaked into the client's lists.
  const auto& h = c->Client()->Handlers;
  EXPECT_EQ(Names(h.Build), build);
  EXPECT_EQ(Names(h.Sign), client_sign);
  EXPECT_EQ(Names(h.Validate).back(), anon);  // customer keys only over HTTPS
  EXPECT_EQ(Names(h.UnmarshalError),
            (std::vector<std::string>{anon, "zarqsdk.kvarn.errorHandler"}));
  // With no unnamed Unmarshal handler on the client, the ones found at the front of the CopyObject
  // and GetBucketLocation lists below must come from those operations.
  EXPECT_FALSE(Has(Names(h.Unmarshal), anon));
  // In this state isUseDualStackEndpoint in endpoint.cc answers false without looking at the older
  // UseDualStack flag, which counts only while the state is kUnset.
  EXPECT_EQ(c->Client()->Config.UseDualStackEndpoint, DualStackEndpointState::kDisabled);

  {
    // A null input is accepted: the request still carries a DeleteBucketInput of its own with the
    // bucket unset, so handlers can read Params without a null check.
    auto [r, out] = c->DeleteBucketRequest(nullptr);
    EXPECT_EQ(r->Operation.HTTPPath, "/{Bucket}");
    EXPECT_EQ(r->Operation.HTTPMethod, "DELETE");
    ASSERT_NE(r->Params.As<DeleteBucketInput>(), nullptr);
    EXPECT_FALSE(r->Params.As<DeleteBucketInput>()->Bucket.has_value());
    // DeleteBucket has no reply document to decode, so the discarding handler stands in the list
    // instead of the XML decoder, not beside it.
    EXPECT_TRUE(Has(Names(r->Handlers.Unmarshal), "zarqsdk.shared.UnmarshalDiscardBody"));
    EXPECT_FALSE(Has(Names(r->Handlers.Unmarshal), "zarqsdk.restxml.Unmarshal"));
  }
  {
    auto [r, out] = c->PutBucketCorsRequest(nullptr);
    // The digest handler has to be last in Build because it hashes the body, which the XML Build
    // handler earlier in the list produces.
    EXPECT_EQ(Names(r->Handlers.Build).back(), "contentMd5Handler");
    EXPECT_TRUE(Has(Names(r->Handlers.Unmarshal), "zarqsdk.shared.UnmarshalDiscardBody"));
    EXPECT_EQ(Names(r->Handlers.Sign).back(), anon);  // expect-continue
    // The client's own lists are untouched.
    EXPECT_TRUE(Has(Names(h.Unmarshal), "zarqsdk.restxml.Unmarshal"));
    // Each request works on its own copy of the lists. Were they shared, every later request of
    // this client would also get the MD5 and expect-continue handlers added for this one.
    EXPECT_FALSE(Has(Names(h.Build), "contentMd5Handler"));
    EXPECT_FALSE(Has(Names(h.Sign), anon));
  }
  {
    auto [r, out] = c->PutBucketNotificationConfigurationRequest(nullptr);
    // The body digest is added per operation and not to every PUT with an XML body: this operation
    // goes without it.
    EXPECT_FALSE(Has(Names(r->Handlers.Build), "contentMd5Handler"));
  }
  {
    auto [r, out] = c->CopyObjectRequest(nullptr);
    // The check for an error document stands before the decoder, so that a 200 reply holding an
    // error is not decoded as a result. The error wrapper stands last, where it can add the host
    // id to a failure raised by the handlers before it.
    EXPECT_EQ(Names(r->Handlers.Unmarshal).front(), anon);  // errors inside a 200 reply
    EXPECT_EQ(Names(r->Handlers.Unmarshal).back(), "zarqsdk.kvarn.errorHandler");
  }
  {
    // The uploads add the body digests, unnamed too (also when digests made
    // ahead take their place), and expect-continue.
    std::vector<std::string> upload_build = build;
    // Exact list equality is used for the uploads because a second digest handler, or one in
    // another place, would have the same name and pass a mere presence check.
    upload_build.push_back(anon);
    std::vector<std::string> upload_sign = client_sign;
    upload_sign.push_back(anon);
    auto [p, pout] = c->PutObjectRequest(nullptr);
    auto [u, uout] = c->UploadPartRequest(nullptr);
    auto [d, dout] = c->UploadPartRequest(nullptr);
    // The option is applied after the request has its default digest handler. The list must keep
    // the same length, which shows that the handler is replaced and not joined by a second one.
    d->ApplyOptions({WithBodyDigests({"md5", "sha"})});
    // The raw pointers are borrowed from p, u and d, which stay in scope for the whole loop.
    for (const auto* r : {p.get(), u.get(), d.get()}) {
      SCOPED_TRACE(r->Operation.Name);
      EXPECT_EQ(Names(r->Handlers.Build), upload_build);
      EXPECT_EQ(Names(r->Handlers.Sign), upload_sign);
    }
  }
  {
    // GetObject is the counterpart of the uploads: it has the client's Build list unchanged and
    // nothing unnamed in Sign, so neither digests nor expect-continue reach a GET.
    auto [g, gout] = c->GetObjectRequest(nullptr);
    EXPECT_EQ(Names(g->Handlers.Build), build);
    EXPECT_FALSE(Has(Names(g->Handlers.Sign), anon));
    auto [l, lout] = c->GetBucketLocationRequest(nullptr);
    EXPECT_EQ(Names(l->Handlers.Unmarshal).front(), anon);  // the bucket location
    auto [b, bout] = c->CreateBucketRequest(nullptr);
    // Standing first in Validate, the handler fills in the location before the other validators
    // look at the parameters.
    EXPECT_EQ(Names(b->Handlers.Validate).front(), anon);  // the location constraint
  }
  {
    // This operation has its own signer in place of the usual one. Both in the list would sign the
    // request twice, hence the check that the v4 handler is gone.
    auto [r, out] = c->WriteGetObjectResponseRequest(nullptr);
    auto sign = Names(r->Handlers.Sign);
    EXPECT_EQ(sign.front(), "v4.CustomSignerHandler");
    EXPECT_FALSE(Has(sign, "v4.SignRequestHandler"));
    auto wgor = Names(r->Handlers.Build);
    // The order matters: the operation's endpoint handler may replace the whole URL, so an
    // addressing step that ran before it would have its edits overwritten.
    EXPECT_EQ(std::vector<std::string>(wgor.begin(), wgor.begin() + 2),
              (std::vector<std::string>{anon, anon}));  // its endpoint, then the addressing
    // The host prefix goes onto the host chosen by the endpoint handlers, and the host check comes
    // after it so that it sees the final name.
    EXPECT_EQ(wgor[wgor.size() - 2], "zarqsdk.endpoint.HostPrefixHandler");
    EXPECT_EQ(wgor.back(), "zarqsdk.protocol.ValidateEndpointHostHandler");
  }
}

TEST_F(KvarnCustomizations, DeprecatedOperationsLogOnEveryRequestBuilt) {
  // The logger's lambda appends to this vector by reference, so it is declared before the client
  // and outlives it.
  std::vector<std::string> lines;
  zarq::Config extra;
  extra.WithLogger(std::make_shared<LoggerFunc>(
      [&](std::span<const zarq::base::strfmt::Arg> v) { lines.push_back(JoinLogValues(v)); }));
  auto c = MakeClient(&extra);
  // No request is sent here: building the request object is enough to log. The same operation is
  // called twice to show that the notice is not limited to the first use, and the non-deprecated
  // call between adds no line.
  c->GetBucketLifecycleRequest(nullptr);
  c->GetBucketLifecycleRequest(nullptr);
  c->GetBucketLifecycleConfigurationRequest(nullptr);
  c->PutBucketNotificationRequest(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "This operation, GetBucketLifecycle, has been deprecated",
                       "This operation, GetBucketLifecycle, has been deprecated",
                       "This operation, PutBucketNotification, has been deprecated"}));
}

TEST_F(KvarnCustomizations, UploadBodyDigests) {
  // An empty md5 or sha means that the caller sets no such header, and an empty want_md5 or
  // want_sha means that the header must be absent after Build.
  struct Case {
    const char* name;
    std::string md5, sha;  // headers the caller set
    bool seekable = true;
    bool disabled = false;
    bool presigned = false;
    std::string want_md5, want_sha;
  };
  const std::string md5 = "eB5eJF1ptWaXm4bijSPyxw==";  // of "0123456789"
  const std::string sha = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";
  // The two headers are decided separately: with Content-Md5 already "given", the SHA-256 is still
  // computed, and the other way round. An unseekable body, the switch and presigning each suppress
  // both.
  const Case cases[] = {
      {"both computed", "", "", true, false, false, md5, sha},
      {"caller's MD5 stays", "given", "", true, false, false, "given", sha},
      {"caller's SHA-256 stays", "", "given", true, false, false, md5, "given"},
      {"unseekable body", "", "", false, false, false, "", ""},
      {"switched off", "", "", true, true, false, "", ""},
      {"presigned", "", "", true, false, true, "", ""},
  };
  // Digests made ahead by the caller give the same headers, under the same
  // conditions.
  BodyDigester ahead;
  // The digester gets the same ten bytes as the request bodies below, so both rounds of each case
  // can share one set of expected values.
  ASSERT_TRUE(ahead.Write("0123456789").has_value());
  const BodyDigests given = ahead.Sum();
  EXPECT_EQ(given.ContentMD5, md5);
  EXPECT_EQ(given.ContentSHA256, sha);
  for (const auto& tc : cases) {
    for (bool made_ahead : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (made_ahead ? ", digests made ahead" : ""));
      zarq::Config extra;
      if (tc.disabled) extra.WithKvarnDisableContentMD5Validation(true);
      auto c = MakeClient(&extra);
      auto in = std::make_shared<PutObjectInput>();
      in->SetBucket("bkt").SetKey("k");
      std::shared_ptr<ReadSeeker> body = std::make_shared<BytesReader>("0123456789");
      // The wrapper satisfies the ReadSeeker type that SetBody takes, yet the reader beneath
      // cannot go back. Hashing such a body would use up the bytes meant for sending, so no digest
      // is expected, not even one made ahead.
      if (!tc.seekable) body = ReadSeekCloserOf(std::make_shared<PlainReader>("0123456789"));
      in->SetBody(body);
      auto [r, out] = c->PutObjectRequest(in);
      // The option has to be applied before Build, because the digest handler it concerns runs in
      // the Build list.
      if (made_ahead) r->ApplyOptions({WithBodyDigests(given)});
      if (!tc.md5.empty()) r->HTTPRequest->Header.Set("Content-Md5", tc.md5);
      if (!tc.sha.empty()) r->HTTPRequest->Header.Set("X-Qvo-Content-Sha256", tc.sha);
      // A non-zero expiry time marks the request as presigned. Whoever uses a presigned URL
      // supplies the body later, so digests of the present body are left out.
      if (tc.presigned) r->ExpireTime = std::chrono::minutes(5);
      ASSERT_EQ(r->Build(), nullptr);
      EXPECT_EQ(r->HTTPRequest->Header.Get("Content-Md5"), tc.want_md5);
      EXPECT_EQ(r->HTTPRequest->Header.Get("X-Qvo-Content-Sha256"), tc.want_sha);
      // Get shows one value alone, so the count is checked too: it catches a digest appended next
      // to the caller's instead of being skipped.
      EXPECT_EQ(r->HTTPRequest->Header.Values("Content-Md5").size(), tc.want_md5.empty() ? 0u : 1u);
    }
  }
  // Digests handed over are taken as they are, in place of the body's own:
  // the body is not read for them.
  for (bool unread : {true, false}) {
    auto c = MakeClient();
    auto in = std::make_shared<UploadPartInput>();
    in->SetBucket("bkt").SetKey("k").SetUploadId("u").SetPartNumber(1);
    in->SetBody(std::make_shared<BytesReader>("0123456789"));
    auto [r, out] = c->UploadPartRequest(in);
    // These strings could not result from hashing any body, so finding them in the headers proves
    // that they were passed through. The round without the option shows that the same body
    // otherwise yields the computed digests.
    if (unread) r->ApplyOptions({WithBodyDigests({"handed-md5", "handed-sha"})});
    ASSERT_EQ(r->Build(), nullptr);
    EXPECT_EQ(r->HTTPRequest->Header.Get("Content-Md5"), unread ? "handed-md5" : md5);
    EXPECT_EQ(r->HTTPRequest->Header.Get("X-Qvo-Content-Sha256"), unread ? "handed-sha" : sha);
  }
  // Other PUT operations get no digests from the customization.
  auto c = MakeClient();
  auto in = std::make_shared<PutBucketPolicyInput>();
  in->SetBucket("bkt").SetPolicy("{}");
  auto [r, out] = c->PutBucketPolicyRequest(in);
  ASSERT_EQ(r->Build(), nullptr);
  // PutBucketPolicy is also a PUT with a body, so this shows that computeBodyHashes is bound to
  // the two upload operations and not to the method.
  EXPECT_TRUE(r->HTTPRequest->Header.Get("X-Qvo-Content-Sha256").empty());
}

TEST_F(KvarnCustomizations, ExpectContinueFromTwoMebibytes) {
  struct Case {
    int64_t size;
    bool disabled;
    bool want;
  };
  // The limit is inclusive: 2 * 1024 * 1024 = 2097152 bytes asks for the header, and one byte less
  // does not. The third case has the full size again, so the switch alone explains the missing
  // header.
  for (const Case tc :
       {Case{2097152, false, true}, Case{2097151, false, false}, Case{2097152, true, false}}) {
    SCOPED_TRACE(tc.size);
    zarq::Config extra;
    if (tc.disabled) extra.WithKvarnDisable100Continue(true);
    auto c = MakeClient(&extra);
    auto in = std::make_shared<PutObjectInput>();
    in->SetBucket("bkt").SetKey("k").SetBody(
        std::make_shared<BytesReader>(std::string(static_cast<size_t>(tc.size), 'x')));
    auto [r, out] = c->PutObjectRequest(in);
    ASSERT_EQ(r->Build(), nullptr);
    // Build by itself is not enough here, because the expect-continue handler stands in the Sign
    // list.
    ASSERT_EQ(r->Sign(), nullptr);
    EXPECT_EQ(r->HTTPRequest->Header.Get("Expect"), tc.want ? "100-continue" : "");
  }
}

TEST_F(KvarnCustomizations, CustomerKeys) {
  const std::string key(32, 'k');
  // The 32 key bytes make 44 base64 characters, ending in one "=". The digest below is taken over
  // the raw key and not over this text.
  const std::string key_b64 = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";
  const std::string key_md5 = "mT2HRsMGJ5IX5C+0rreZ8Q==";  // of 32 "k"
  // Over plain HTTP a customer key, or a copy-source key alone, fails
  // before anything is sent.
  for (bool copy_source : {false, true}) {
    SCOPED_TRACE(copy_source);
    auto c = MakeClient();
    auto in = std::make_shared<CopyObjectInput>();
    in->SetBucket("bkt").SetKey("k").SetCopySource("bkt/src");
    if (copy_source) {
      in->SetCopySourceSSECustomerKey(key);
    } else {
      in->SetSSECustomerKey(key);
    }
    auto [out, err] = c->CopyObject(in);
    // The error is compared with the shared value and not just by its text, so code that tests for
    // errSSEKeysOverHTTP() keeps working.
    EXPECT_EQ(err, errSSEKeysOverHTTP()) << ErrText(err);
    EXPECT_EQ(ErrText(err), "ConfigError: cannot send SSE keys over HTTP.");
    EXPECT_TRUE(fake_->Requests().empty());
  }
  // Over HTTPS the key goes base64-encoded with its digest; a raw key in the
  // header is encoded too; a digest the caller set stays.
  zarq::Config https;
  // The scheme is what counts here. Nothing needs to listen at this endpoint, since the HTTPS
  // cases stop at Build or call the handlers directly.
  https.WithEndpoint("https://127.0.0.1:1");
  auto c = MakeClient(&https);
  {
    auto in = std::make_shared<HeadObjectInput>();
    in->SetBucket("bkt").SetKey("k").SetSSECustomerKey(key);
    auto [r, out] = c->HeadObjectRequest(in);
    zarq::base::Error berr = r->Build();
    ASSERT_EQ(berr, nullptr) << ErrText(berr);
    EXPECT_EQ(r->HTTPRequest->Header.Get("x-qvo-server-side-encryption-customer-key"), key_b64);
    EXPECT_EQ(r->HTTPRequest->Header.Get("x-qvo-server-side-encryption-customer-key-md5"), key_md5);
  }
  {
    // The input is null, so the keys exist just as headers. Calling the two handlers directly
    // tests them on raw header values, without the rest of the Build list.
    auto [r, out] = c->CopyObjectRequest(nullptr);
    r->HTTPRequest->Header.Set("x-qvo-copy-source-server-side-encryption-customer-key", key);
    r->HTTPRequest->Header.Set("x-qvo-server-side-encryption-customer-key", key);
    // The caller's digest is kept while the key beside it is still encoded: the two headers of a
    // pair are treated separately.
    r->HTTPRequest->Header.Set("x-qvo-server-side-encryption-customer-key-md5", "mine");
    computeCopySourceSSEKeyMD5(*r);
    computeSSEKeyMD5(*r);
    const auto& hd = r->HTTPRequest->Header;
    // Each handler must touch its own pair of headers alone. Here the copy-source pair gets a
    // computed digest while the other pair keeps "mine".
    EXPECT_EQ(hd.Get("x-qvo-copy-source-server-side-encryption-customer-key"), key_b64);
    EXPECT_EQ(hd.Get("x-qvo-copy-source-server-side-encryption-customer-key-md5"), key_md5);
    EXPECT_EQ(hd.Get("x-qvo-server-side-encryption-customer-key"), key_b64);
    EXPECT_EQ(hd.Get("x-qvo-server-side-encryption-customer-key-md5"), "mine");
  }
}

TEST_F(KvarnCustomizations, LocationConstraintOfNewBuckets) {
  for (const std::string region : {"zi-voro-1", "eu-west-1"}) {
    SCOPED_TRACE(region);
    // The fake service lives through both rounds, so the log is emptied to let the count of one
    // CreateBucket request hold for each region.
    fake_->ClearRequests();
    zarq::Config extra;
    extra.WithRegion(region);
    provider_.signing_region = region;
    auto c = MakeClient(&extra);
    auto in = std::make_shared<CreateBucketInput>();
    in->SetBucket("b-" + region);
    auto [out, err] = c->CreateBucket(in);
    ASSERT_EQ(err, nullptr) << ErrText(err);
    // The constraint shows up in the request but not in the caller's input, which can therefore be
    // used again with a client of another region.
    EXPECT_EQ(in->CreateBucketConfiguration, nullptr);
    auto sent = RequestsOf("CreateBucket");
    ASSERT_EQ(sent.size(), 1u);
    const bool has_constraint =
        sent[0].body.find("<LocationConstraint>eu-west-1</LocationConstraint>") !=
        std::string::npos;
    // A bucket in eu-west-1 must name its region in the body, while for zi-voro-1 the element is
    // left out.
    EXPECT_EQ(has_constraint, region == "eu-west-1") << sent[0].body;

    auto loc = std::make_shared<GetBucketLocationInput>();
    loc->SetBucket("b-" + region);
    auto [where, lerr] = c->GetBucketLocation(loc);
    ASSERT_EQ(lerr, nullptr) << ErrText(lerr);
    // Reading the location back mirrors the creation: eu-west-1 is reported by name, and zi-voro-1
    // leaves the output field unset rather than set to an empty string.
    if (region == "eu-west-1") {
      EXPECT_EQ(where->LocationConstraint, "eu-west-1");
    } else {
      EXPECT_FALSE(where->LocationConstraint.has_value());
    }
  }
}

// The location is found in one pass: a megabyte between two tags, with or
// without the closing tag, neither recurses nor takes long.
TEST_F(KvarnCustomizations, BucketLocationOfLongReplies) {
  fake_->CreateBucket("bkt");
  // 1 << 20 is 1048576 characters with no tag among them, which makes the longest run the search
  // has to cross in one piece.
  const std::string mb(1 << 20, 'r');
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  };
  // A location is a non-empty run after a ">" that ends at "</Location". The opening tag's name
  // plays no part: in "<L>eu>west</LocationConstraint>" the run restarts at the second ">" and
  // gives "west". In the prefixed case "x" ends at "</b" and "zi-voro-2" at "</p:Location", so
  // "eu" is the first match.
  const Case cases[] = {
      {"a megabyte inside the element",
       "<?xml version=\"1.0\"?>\n<LocationConstraint xmlns=\"urn:x\">" + mb +
           "</LocationConstraint>",
       mb},
      {"a megabyte and no tag after it", "<LocationConstraint>" + mb, std::nullopt},
      {"a megabyte without any tag", mb, std::nullopt},
      {"a prefixed closing tag does not count",
       "<a>x</b><p:Location>zi-voro-2</p:Location><LocationConstraint>eu</LocationConstraint>",
       "eu"},
      {"any element whose name begins with Location",
       "<R><LocationX a=\"1\">ap-south-1</LocationX></R>", "ap-south-1"},
      {"an empty element", "<LocationConstraint></LocationConstraint>", std::nullopt},
      {"a stray > inside the run", "<L>eu>west</LocationConstraint>", "west"},
  };
  auto c = MakeClient();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The fault replaces the reply body while the status stays 200, so the text reaches the
    // location handler as a successful reply.
    fake_->AddFault({.service = fakezarq::Service::kKvarn,
                     .operation = "GetBucketLocation",
                     .kind = fakezarq::FaultKind::kErrorIn200,
                     .body = k.body});
    auto in = std::make_shared<GetBucketLocationInput>();
    in->SetBucket("bkt");
    auto [out, err] = c->GetBucketLocation(in);
    // A reply without a recognizable location is no error: the call succeeds and leaves the field
    // unset, as for a bucket that reports no region.
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(out->LocationConstraint, k.want);
  }
}

TEST_F(KvarnCustomizations, ErrorRepliesWithHostId) {
  fake_->CreateBucket("bkt");
  // This bucket lies outside the client's region and serves the redirect case at the end of the
  // test.
  fake_->CreateBucket("far", "eu-west-1");
  auto c = MakeClient();
  {  // An empty 404 (a HEAD) takes its code from the status.
    auto in = std::make_shared<HeadObjectInput>();
    in->SetBucket("bkt").SetKey("missing");
    auto [out, err] = c->HeadObject(in);
    // The plain request failure has no host id. Finding this type in the error shows that the
    // wrapper handler ran after the error was decoded.
    auto f = zarq::base::As<internal::kvarnshared::kvarnerr::RequestFailure>(err);
    ASSERT_NE(f, nullptr) << ErrText(err);
    EXPECT_EQ(f->Code(), "NotFound");
    EXPECT_EQ(f->Message(), "Not Found");
    EXPECT_EQ(f->StatusCode(), 404);
    auto sent = RequestsOf("HeadObject");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(f->HostID().empty());
    // The request id is checked against the one the fake service recorded, so it must come from
    // this very reply. The host id is taken from the error itself, which is why it was first
    // checked to be non-empty.
    EXPECT_EQ(ErrText(err), "NotFound: Not Found\n\tstatus code: 404, request id: " +
                                sent[0].request_id + ", host id: " + f->HostID());
  }
  {  // An error document gives its code and message.
    auto in = std::make_shared<GetObjectInput>();
    in->SetBucket("bkt").SetKey("missing");
    auto [out, err] = c->GetObject(in);
    // The same missing key gave "NotFound" on the HEAD above. A GET reply has a body, and the code
    // in it takes precedence over the one derived from the status.
    EXPECT_EQ(CodeOf(err), "NoSuchKey");
    ASSERT_NE(zarq::base::As<internal::kvarnshared::kvarnerr::RequestFailure>(err), nullptr);
  }
  {  // A 301 names the bucket's region.
    auto in = std::make_shared<HeadBucketInput>();
    in->SetBucket("far");
    auto [out, err] = c->HeadBucket(in);
    auto f = zarq::base::As<internal::kvarnshared::kvarnerr::RequestFailure>(err);
    ASSERT_NE(f, nullptr) << ErrText(err);
    // The redirect is turned into an error and not followed. Its message joins the client's region
    // and endpoint with the bucket's real region, so the caller can see which setting to change.
    EXPECT_EQ(f->Code(), "BucketRegionError");
    EXPECT_EQ(f->StatusCode(), 301);
    EXPECT_EQ(f->Message(),
              "incorrect region, the bucket is not in 'zi-voro-1' region at endpoint '" +
                  fake_->Endpoint() + "', bucket is in 'eu-west-1' region");
  }
}

TEST_F(KvarnCustomizations, ErrorsInside200RepliesAreRetriedFailures) {
  fake_->CreateBucket("bkt");
  ASSERT_EQ(fake_->PutObject("bkt", "src", "payload"), nullptr);
  zarq::Config extra;
  // Two retries allow three attempts in all, the number of requests expected below when the fault
  // does not go away.
  extra.WithMaxRetries(2);
  auto c = MakeClient(&extra);
  auto copy = [&] {
    auto in = std::make_shared<CopyObjectInput>();
    in->SetBucket("bkt").SetKey("dst").SetCopySource("bkt/src");
    return c->CopyObject(in);
  };
  // A times of -1 keeps the fault on every attempt, and 1 lets the first retry through. An empty
  // code stands for success.
  struct Case {
    const char* name;
    bool empty_body;
    int times;
    std::string code;
  };
  // The reply's status becomes 503 (an error document) or 500 (an empty
  // reply), so both are retried as server errors.
  for (const Case& tc : {Case{"error document", false, -1, "InternalError"},
                         Case{"empty reply", true, -1, "SerializationError"},
                         Case{"one error, then success", false, 1, ""}}) {
    SCOPED_TRACE(tc.name);
    // A fault with times -1 does not run out, so it must be removed or it would also hit the next
    // case.
    fake_->ClearFaults();
    fake_->ClearRequests();
    fakezarq::Fault f;
    f.operation = "CopyObject";
    f.kind = fakezarq::FaultKind::kErrorIn200;
    f.times = tc.times;
    f.empty_body = tc.empty_body;
    f.code = "InternalError";
    f.message = "We encountered an internal error. Please try again.";
    fake_->AddFault(f);
    auto [out, err] = copy();
    EXPECT_EQ(CodeOf(err), tc.code) << ErrText(err);
    if (err) {
      auto rf = zarq::base::As<internal::kvarnshared::kvarnerr::RequestFailure>(err);
      ASSERT_NE(rf, nullptr);
      EXPECT_EQ(RequestsOf("CopyObject").size(), 3u) << "retried";
      if (tc.empty_body) {
        EXPECT_EQ(rf->Message(), "empty response payload");
      }
    } else {
      // The output must hold the result of the second attempt, with nothing left over from the
      // error document of the first.
      ASSERT_NE(out->CopyObjectResult, nullptr);
      EXPECT_TRUE(out->CopyObjectResult->ETag.has_value());
      // One failed attempt and one that succeeds.
      EXPECT_EQ(RequestsOf("CopyObject").size(), 2u);
    }
  }
  // A 200 reply cut short is a failure, not a success.
  fake_->ClearFaults();
  fakezarq::Fault cut;
  cut.operation = "CopyObject";
  cut.kind = fakezarq::FaultKind::kCutBody;
  // The cut applies to every attempt, so a retry cannot turn this case into a success.
  cut.times = -1;
  fake_->AddFault(cut);
  auto [out, err] = copy();
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(CodeOf(err), "SerializationError") << ErrText(err);
}

}  // namespace
}  // namespace zarq::service::kvarn
