// The upload helper against the fake cloud over loopback, through sessions
// of the profile helper (every host connected to the in-process fake).
#include "baxtrel/utils/zarqutils/kvarn/kvarn.h"
#include "baxtrel/utils/zarqutils/kvarn/object_key.h"

#include <gtest/gtest.h>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/zarqutils/zarqprofile/fake_cloud.h"
#include "testing/fakezarq/fakezarq.h"
#include "testing/testlog/testlog.h"
#include "zarqsdk/zarq/session/session.h"
#include "zarqsdk/zarq/session/session_testenv.h"

namespace baxtrel::zarqutils::kvarn {
namespace {

using fakezarq::Fault;
using fakezarq::Service;

// Gives each test its own fake cloud, a session from the profile "dev" and a helper over that
// session. The profile's region is eu-west-1, so "west-bucket" is served by the session's own
// client while the other two buckets need a client for another region.
class UploadTest : public zarq::session::SessionEnvTest {
 protected:
  void SetUp() override {
    SessionEnvTest::SetUp();
    fakezarq::Config config;
    // The empty location of "home-bucket" plays a bucket without a constraint, for which the
    // helper has to fall back to kHomeRegion.
    config.buckets = {
        {"home-bucket", ""}, {"west-bucket", "eu-west-1"}, {"central-bucket", "eu-central-1"}};
    auto fake = fakezarq::StartLocal(std::move(config));
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the members
    // without checking them for null.
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
    cloud_ = std::make_unique<zarqprofile::ScopedFakeCloud>(fake_->Endpoint(), 0);
    const fakezarq::Credential k = fakezarq::TestCredential();
    // The same profile has its section named "profile dev" in the first text and plain "dev" in
    // the second, which holds the fake's test credentials.
    WriteSharedFiles("[profile dev]\nregion = eu-west-1\n",
                     "[dev]\nzarq_access_key_id = " + k.access_key_id +
                         "\nzarq_secret_access_key = " + k.secret_access_key + "\n");
    zarqprofile::profileHelper profiles;
    auto s = profiles.CreateSess(zarq::Background(), "dev");
    ASSERT_TRUE(s.has_value()) << zarq::base::ErrorText(s.error());
    session_ = *s;
    helper_ = std::make_unique<kvarn>(std::make_shared<clientGenImpl>(*s));
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the redirection to the fake goes before the base
    // class restores its environment.
    cloud_.reset();
    SessionEnvTest::TearDown();
  }
  // Only the size matters to the tests: it decides between a single PutObject and a multipart
  // upload.
  std::string File(const std::string& name, size_t size) {
    return home_.Write(name, std::string(size, 'x'));
  }
  // Copies the recorded requests of one operation. Tests that count them per case call
  // ClearRequests first, or requests of earlier cases would be included.
  std::vector<fakezarq::RecordedRequest> Sent(const std::string& operation) const {
    std::vector<fakezarq::RecordedRequest> out;
    for (auto& r : fake_->Requests()) {
      if (r.operation == operation) out.push_back(r);
    }
    return out;
  }
  // For an error from outside the catalogue the result carries its text, so a failed comparison
  // prints what really came back.
  static std::string Name(const zarq::base::Error& err) {
    auto e = std::dynamic_pointer_cast<const errors::Err>(err);
    return e ? e->Name() : "not a catalogue entry: " + zarq::base::ErrorText(err);
  }

  std::unique_ptr<fakezarq::Server> fake_;
  std::unique_ptr<zarqprofile::ScopedFakeCloud> cloud_;
  std::shared_ptr<zarq::session::Session> session_;
  std::unique_ptr<kvarn> helper_;
  testlog::ScopedCapture log_;
};

TEST_F(UploadTest, ClientOfTheBucketsRegion) {
  // Far below the 5 MiB part size, so each upload is one PutObject.
  const std::string path = File("analysis.json", 1234);
  struct Case {
    std::string bucket, want_region;
  };
  for (const Case& c : {Case{"west-bucket", "eu-west-1"}, Case{"home-bucket", "zi-voro-1"},
                        Case{"central-bucket", "eu-central-1"}}) {
    SCOPED_TRACE(c.bucket);
    fake_->ClearRequests();
    // "?" is no region, so a failed lookup shows up as a plain mismatch.
    EXPECT_EQ(helper_->GetBucketRegion(zarq::Background(), c.bucket).value_or("?"), c.want_region);
    auto location = helper_->Upload(zarq::Background(), c.bucket, "app 1/analysis.json", path, "");
    ASSERT_TRUE(location.has_value()) << zarq::base::ErrorText(location.error());
    // The location has the space of the key escaped, while the object is stored under the key as
    // given.
    EXPECT_NE(location->find("app%201/analysis.json"), std::string::npos) << *location;
    EXPECT_TRUE(log_->Has("INFO", "File uploaded to: " + *location));
    EXPECT_EQ(fake_->GetObject(c.bucket, "app 1/analysis.json").value_or("").size(), 1234u);
    auto puts = Sent("PutObject");
    ASSERT_EQ(puts.size(), 1u);
    // The signature's scope names the region, so finding "/eu-central-1/kvarn/" there proves that
    // the request went through a client for the bucket's region and not the session's.
    EXPECT_NE(puts[0].Header("Authorization").find("/" + c.want_region + "/kvarn/"),
              std::string::npos)
        << puts[0].Header("Authorization");
    EXPECT_EQ(puts[0].signature, "valid");
    EXPECT_TRUE(puts[0].Header("User-Agent").starts_with("ZARQbaxtrel:1.34, "));
    EXPECT_FALSE(puts[0].HasHeader("x-qvo-server-side-encryption"));
  }
}

// The uploads of one run share their clients: one per region, the
// session's own for its region, and an uploader per client.
TEST_F(UploadTest, TheFactoryMakesEachClientOnce) {
  // A factory of its own, so the test starts with no clients made. The comparisons below are of
  // shared pointers: equal means the same object, not an equivalent one.
  clientGenImpl gen(session_);
  const KvarnClient own = gen.defaultClient();
  EXPECT_EQ(gen.defaultClient(), own);
  EXPECT_EQ(gen.newClient("eu-west-1"), own) << "the session's region";
  const KvarnClient central = gen.newClient("eu-central-1");
  EXPECT_NE(central, own);
  EXPECT_EQ(gen.newClient("eu-central-1"), central);
  // The uploader depends on the client alone: the same client gives the same uploader, another
  // client another one.
  EXPECT_EQ(gen.newUploader(central), gen.newUploader(central));
  EXPECT_NE(gen.newUploader(central), gen.newUploader(own));
}

TEST_F(UploadTest, KmsKeyAndLargeFiles) {
  // 11 MiB at 5 MiB a part makes parts of 5, 5 and 1 MiB, hence the three UploadPart requests
  // expected below.
  const std::string big = File("ContainerFiles.zip", 11 * 1024 * 1024);
  auto location = helper_->Upload(zarq::Background(), "west-bucket", "app/ContainerFiles.zip", big,
                                  "urx:zarq:kms:eu-west-1:1:key/k1");
  ASSERT_TRUE(location.has_value()) << zarq::base::ErrorText(location.error());
  EXPECT_EQ(fake_->GetObject("west-bucket", "app/ContainerFiles.zip").value_or("").size(),
            11u * 1024 * 1024);
  // The encryption headers are looked for on the request that opens the multipart upload.
  auto create = Sent("CreateMultipartUpload");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].Header("x-qvo-server-side-encryption"), "zarq:kms");
  EXPECT_EQ(create[0].Header("x-qvo-server-side-encryption-zarq-kms-key-id"),
            "urx:zarq:kms:eu-west-1:1:key/k1");
  EXPECT_EQ(Sent("UploadPart").size(), 3u);
}

TEST_F(UploadTest, RefusalsBecomeCatalogueEntries) {
  const std::string small = File("small", 100);
  // 6 MiB is more than one part, so this file goes up as a multipart upload and the 100-byte one
  // as a single PutObject. A case's multipart flag has to fit its operation: a fault on UploadPart
  // would never be met by the small file.
  const std::string big = File("big", 6 * 1024 * 1024);
  struct Case {
    std::string name, operation, code, message;
    int status;
    bool kms, multipart;
    std::string want;
  };
  // "no Decrypt" and "kms text without a key" get the same answer from the service and differ only
  // in whether a key was given, which shows that the text alone does not choose a KMS entry.
  const Case cases[] = {
      {"disabled key", "PutObject", "KMS.DisabledException", "disabled", 400, true, false,
       "ZARQKmsDisabledKey"},
      {"unknown key", "PutObject", "KMS.NotFoundException", "no key", 400, true, false,
       "ZARQKmsKeyNotFound"},
      {"unknown key in a part", "UploadPart", "KMS.NotFoundException", "no key", 400, true, true,
       "ZARQKmsKeyNotFound"},
      {"wrong key usage", "PutObject", "KMS.InvalidKeyUsageException", "usage", 400, true, false,
       "ZARQKmsInvalidKey"},
      {"key state", "CreateMultipartUpload", "KMS.KMSInvalidStateException", "state", 400, true,
       true, "ZARQKmsInvalidKeyState"},
      {"no GenerateDataKey", "PutObject", "AccessDenied", "not allowed to kms:GenerateDataKey", 403,
       true, false, "ZARQKmsGenerateDataKeyAccessDenied"},
      {"no Decrypt", "PutObject", "AccessDenied", "not allowed to kms:Decrypt", 403, true, false,
       "ZARQKmsDecryptAccessDenied"},
      {"kms text without a key", "PutObject", "AccessDenied", "not allowed to kms:Decrypt", 403,
       false, false, "ZARQKvarnPutObjectAccessDenied"},
      {"plain access denied", "PutObject", "AccessDenied", "Access Denied", 403, false, false,
       "ZARQKvarnPutObjectAccessDenied"},
      {"other code", "PutObject", "InvalidArgument", "bad", 400, false, false,
       "ZARQKvarnUploadFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault of the case before must go first, or it could answer in place of this one.
    fake_->ClearFaults();
    fake_->AddFault(Fault{.service = Service::kKvarn,
                          .operation = c.operation,
                          .times = -1,
                          .status = c.status,
                          .code = c.code,
                          .message = c.message});
    // The key's text need not be a real one; being non-empty is what makes the helper treat the
    // upload as one with KMS.
    auto got = helper_->Upload(zarq::Background(), "west-bucket", "k", c.multipart ? big : small,
                               c.kms ? "urx:key" : "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Name(got.error()), c.want);
    auto e = std::dynamic_pointer_cast<const errors::Err>(got.error());
    // A refusal with a mapped code is the entry alone, with no cause attached. Only the general
    // entry carries the service's error, so its code must be found in the text.
    if (c.want != "ZARQKvarnUploadFailed") {
      EXPECT_EQ(e->SubError(), nullptr) << "the entry itself";
    } else {
      EXPECT_NE(zarq::base::ErrorText(got.error()).find("InvalidArgument"), std::string::npos);
      EXPECT_TRUE(log_->Has("ERROR", "Failed to upload to Kvarn with zarq error: "));
    }
    // This line is written when the helper unwraps a multipart failure, before it maps the cause.
    if (c.multipart && c.operation == "UploadPart") {
      EXPECT_TRUE(log_->Has("ERROR", "Failed multi-part upload to Kvarn with error: "));
    }
    // Counts the multipart uploads still open in the bucket, so a failed one must have been
    // aborted and not merely given up.
    EXPECT_EQ(fake_->OpenUploads("west-bucket"), 0) << "parts removed after a failure";
  }
}

TEST_F(UploadTest, BucketLookupFailuresComeBeforeTheFile) {
  struct Case {
    std::string name, bucket;
    // Without a fault the fake answers for itself, here for a bucket it does not have.
    std::optional<Fault> fault;
    std::string want;
  };
  const Case cases[] = {
      {"missing bucket", "no-such-bucket", std::nullopt, "ZARQBucketNotFound"},
      {"no permission", "west-bucket",
       Fault{.service = Service::kKvarn,
             .operation = "GetBucketLocation",
             .status = 403,
             .code = "AccessDenied"},
       "ZARQKvarnGetBucketLocationAccessDenied"},
      {"other failure", "west-bucket",
       Fault{.service = Service::kKvarn,
             .operation = "GetBucketLocation",
             .status = 400,
             .code = "Weird"},
       "ZARQBucketRegionGetFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearFaults();
    fake_->ClearRequests();
    if (c.fault) fake_->AddFault(*c.fault);
    // The path does not exist in any of these cases. Were the file opened first, the result would
    // be ZARQKvarnUploadFailed and not the lookup's entry.
    auto got =
        helper_->Upload(zarq::Background(), c.bucket, "k", home_.path() + "/no-such-file", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Name(got.error()), c.want);
    EXPECT_TRUE(Sent("PutObject").empty());
  }
  // Only the "Weird" code writes this line; the two refusals with entries of their own return
  // before it.
  EXPECT_TRUE(log_->Has("INFO", "Failed to get bucket location: "));

  // With the lookup working, the same missing file now gets as far as being opened and ends in the
  // upload entry, whose text includes the path.
  fake_->ClearFaults();
  auto got =
      helper_->Upload(zarq::Background(), "west-bucket", "k", home_.path() + "/no-such-file", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Name(got.error()), "ZARQKvarnUploadFailed");
  EXPECT_NE(zarq::base::ErrorText(got.error())
                .find("failed to open file " + home_.path() + "/no-such-file with error: "),
            std::string::npos)
      << zarq::base::ErrorText(got.error());
  EXPECT_TRUE(log_->Has("ERROR", "failed to open file "));
}

// Keys are slash paths on every platform: the application part is joined
// and cleaned first, then the prefix goes in front of it. Empty parts add
// nothing.
TEST(ObjectKeyTest, PrefixAndPartsJoinWithOneSlash) {
  struct Case {
    std::string prefix, id, name, key;
  };
  // The last case shows why the order of the steps matters. The parts "/.." and "a" join to
  // "/../a" and clean to "/a", which gives "p/a" behind the prefix. Joining everything first would
  // make "p/../a" and lose the prefix, leaving "a".
  const std::vector<Case> cases = {
      // No prefix: nothing in front, not even a "/".
      {"", "iis-shop-a-x-it-s", "ContainerFiles.zip", "iis-shop-a-x-it-s/ContainerFiles.zip"},
      {"", "", "extract-all-summary.json", "extract-all-summary.json"},
      // With and without a trailing "/", one "/" between prefix and parts.
      {"runs", "service-alpha-1", "analysis.json", "runs/service-alpha-1/analysis.json"},
      {"runs/", "service-alpha-1", "analysis.json", "runs/service-alpha-1/analysis.json"},
      {"runs//", "", "extract-all-summary.json", "runs/extract-all-summary.json"},
      {"a/b/", "app 1", "analysis.json", "a/b/app 1/analysis.json"},
      // Cleaning: "." goes, ".." takes the element before it; a leading "/"
      // of the prefix stays; a ".." with nothing before it stays in a
      // relative key and goes after a leading "/".
      {"/p//q/./", "a", "analysis.json", "/p/q/a/analysis.json"},
      {"/", "a", "analysis.json", "/a/analysis.json"},
      {"p/..", "", "extract-all-summary.json", "extract-all-summary.json"},
      {"../p", "a", "x", "../p/a/x"},
      {"/../p", "a", "x", "/p/a/x"},
      {".", "a", "x", "a/x"},
      // "\\" is a character of a key, not a separator.
      {"p\\q", "a\\b", "x", "p\\q/a\\b/x"},
      // The parts are cleaned before the prefix joins them: a leading "/"
      // of theirs has no ".." above it to take.
      {"p", "/..", "a", "p/a"},
  };
  for (const Case& c : cases) {
    // The id and the name are passed as separate parts, so an empty id must not leave a stray
    // slash: "runs//" with no id gives "runs/extract-all-summary.json".
    EXPECT_EQ(ObjectKey(c.prefix, {c.id, c.name}), c.key) << c.prefix << " " << c.id;
  }
}

}  // namespace
}  // namespace baxtrel::zarqutils::kvarn
