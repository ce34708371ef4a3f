/*
 * Tests the service's record types as a set and one by one. The broad tests walk
 * RecordDescriptors(), make a blank record from each descriptor they check, and compare what its
 * C++ type can be cast to with what the descriptor says; the narrow ones build records through
 * chained setters and compare exact texts. Those texts are the contract here: validation messages,
 * printed forms and resource name errors are matched character by character, so a change of
 * wording, order or indentation fails. The tests share no state and can run in any order.
 */
#include "zarqsdk/service/kvarn/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "zarqsdk/codegen/model_check.h"
#include "zarqsdk/internal/kvarnshared/urx/resource.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::service::kvarn {
namespace {

std::string ValidationText(const request::Validator& v) {
  const zarq::base::Error err = v.Validate();
  return err ? err->Error() : "<none>";
}

// The check returns its findings as a container, so a failure prints each mismatch. BX_SOURCE_DIR
// has to be a string literal macro, because it is joined to the path by literal concatenation.
TEST(KvarnRecordsTest, MatchTheModel) {
  EXPECT_THAT(
      codegen::CheckAgainstModel(BX_SOURCE_DIR "/zarqsdk/models/kvarn.json", RecordDescriptors()),
      testing::IsEmpty());
}

// Members that were never set are reported as missing, in the order Bucket, Key, UploadId. The
// asserts stop the test before a null error is dereferenced.
TEST(KvarnRecordsTest, AbortMultipartUploadWithNothingSet) {
  const zarq::base::Error err = AbortMultipartUploadInput().Validate();
  ASSERT_NE(err, nullptr);
  auto invalid = zarq::base::As<request::ErrInvalidParams>(err);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->Code(), "InvalidParameter");
  EXPECT_EQ(invalid->Message(), "3 validation error(s) found.");
  // The full text is the code, ": ", the message and a newline, then one "- " line per violation.
  // The last line ends in a newline too.
  EXPECT_EQ(err->Error(),
            "InvalidParameter: 3 validation error(s) found.\n"
            "- missing required field, AbortMultipartUploadInput.Bucket.\n"
            "- missing required field, AbortMultipartUploadInput.Key.\n"
            "- missing required field, AbortMultipartUploadInput.UploadId.\n");
}

// Unset and empty are different states. An unset required member gives "missing required field";
// one set to "" counts as present and can only break the minimum size, so no member is reported
// twice. UploadId "" passes because it is required but has no minimum, and PartNumber 0 passes
// because it was set.
TEST(KvarnRecordsTest, ValidationFollowsTheRules) {
  auto parts = std::make_shared<std::vector<std::shared_ptr<CompletedPart>>>(
      std::vector<std::shared_ptr<CompletedPart>>{std::make_shared<CompletedPart>()});
  auto upload = std::make_shared<CompletedMultipartUpload>();
  upload->SetParts(parts);
  const std::string kHead = "InvalidParameter: ";
  struct Case {
    std::string name;
    // Held through the interface so that inputs of different types fit in one table. Each is a
    // shared copy of a temporary built by chained setters.
    std::shared_ptr<request::Validator> input;
    std::string want;
  } cases[] = {
      {"an empty bucket gives only the minimum error; an empty upload id passes",
       std::make_shared<AbortMultipartUploadInput>(
           AbortMultipartUploadInput().SetBucket("").SetKey("k").SetUploadId("")),
       kHead + "1 validation error(s) found.\n- minimum field size of 1, "
               "AbortMultipartUploadInput.Bucket.\n"},
      {"checks run in member order",
       std::make_shared<GetObjectInput>(GetObjectInput().SetBucket("")),
       kHead + "2 validation error(s) found.\n- minimum field size of 1, GetObjectInput.Bucket.\n"
               "- missing required field, GetObjectInput.Key.\n"},
      {"a path label has the minimum without a min tag",
       std::make_shared<GetBucketLocationInput>(GetBucketLocationInput().SetBucket("")),
       kHead + "1 validation error(s) found.\n- minimum field size of 1, "
               "GetBucketLocationInput.Bucket.\n"},
      {"the completed parts have no rules",
       std::make_shared<CompleteMultipartUploadInput>(CompleteMultipartUploadInput()
                                                          .SetBucket("b")
                                                          .SetKey("k")
                                                          .SetUploadId("u")
                                                          .SetMultipartUpload(upload)),
       "<none>"},
      {"the completion without parts",
       std::make_shared<CompleteMultipartUploadInput>(
           CompleteMultipartUploadInput().SetBucket("b").SetKey("").SetUploadId("u")),
       kHead + "1 validation error(s) found.\n- minimum field size of 1, "
               "CompleteMultipartUploadInput.Key.\n"},
      {"part number before upload id",
       std::make_shared<UploadPartInput>(UploadPartInput().SetBucket("b").SetKey("k")),
       kHead +
           "2 validation error(s) found.\n- missing required field, UploadPartInput.PartNumber.\n"
           "- missing required field, UploadPartInput.UploadId.\n"},
      {"the copy source before the key",
       std::make_shared<UploadPartCopyInput>(
           UploadPartCopyInput().SetBucket("b").SetKey("").SetPartNumber(0).SetUploadId("u")),
       kHead + "2 validation error(s) found.\n- missing required field, "
               "UploadPartCopyInput.CopySource.\n"
               "- minimum field size of 1, UploadPartCopyInput.Key.\n"},
      {"a host label has the minimum",
       std::make_shared<WriteGetObjectResponseInput>(
           WriteGetObjectResponseInput().SetRequestRoute("")),
       kHead + "2 validation error(s) found.\n- minimum field size of 1, "
               "WriteGetObjectResponseInput.RequestRoute.\n"
               "- missing required field, WriteGetObjectResponseInput.RequestToken.\n"},
      {"a complete upload passes",
       std::make_shared<PutObjectInput>(PutObjectInput().SetBucket("b").SetKey("k")), "<none>"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide those after it; the name tells
  // which case failed.
  for (const Case& c : cases) EXPECT_EQ(ValidationText(*c.input), c.want) << c.name;
}

// Checks the descriptor's flag and the type itself, since the two could disagree: a record might
// implement Validator while its descriptor says it does not validate.
TEST(KvarnRecordsTest, OutputsNeverValidate) {
  for (const shape::RecordDesc* d : RecordDescriptors()) {
    if (!d->name.ends_with("Output")) continue;
    EXPECT_FALSE(d->validates) << d->name;
    // The record from make() is a temporary that lives until the end of this statement, so the raw
    // pointer is good for the cast and must not be kept longer.
    EXPECT_EQ(dynamic_cast<const request::Validator*>(d->make().get()), nullptr) << d->name;
  }
  // The flag does not follow from the name: an input can go without validation, and a nested value
  // such as Tag can have it while Owner has none.
  EXPECT_FALSE(ListBucketsInput::kDescriptor.validates);
  EXPECT_TRUE(Tag::kDescriptor.validates);
  EXPECT_FALSE(Owner::kDescriptor.validates);
}

// A sensitive member that is set prints as "<sensitive>" without quotes, so a reader can tell it
// was set without seeing its value.
TEST(KvarnRecordsTest, SensitiveMembersPrintAsSensitive) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  GetObjectInput get;
  get.SetBucket("b").SetSSECustomerKey(secret);
  EXPECT_EQ(get.String(), "{\n  Bucket: \"b\",\n  SSECustomerKey: <sensitive>\n}");
  PutObjectInput put;
  put.SetSSECustomerKey(secret).SetSSEKMSKeyId(secret).SetSSEKMSEncryptionContext(secret);
  // Members print in the record's own order, not the order of the setter calls: the encryption
  // context comes before the key id although it was set after it. Body shows as "<nil>" even when
  // unset, while other unset members are left out.
  EXPECT_EQ(
      put.String(),
      "{\n  Body: <nil>,\n  SSECustomerKey: <sensitive>,\n  SSEKMSEncryptionContext: <sensitive>,\n"
      "  SSEKMSKeyId: <sensitive>\n}");
  CreateMultipartUploadInput create;
  create.SetSSEKMSKeyId(secret).SetSSEKMSEncryptionContext(secret);
  GetObjectOutput out;
  out.SetSSEKMSKeyId(secret);
  // Works through the base class, so String() is dispatched to each record type. The search for
  // the secret covers the whole text, including the output record, which has no exact text above.
  for (const shape::Record* r :
       std::initializer_list<const shape::Record*>{&get, &put, &create, &out}) {
    EXPECT_EQ(r->String().find(secret), std::string::npos) << r->Descriptor().name;
  }
}

TEST(KvarnRecordsTest, PrintsACompletionAndAnUpload) {
  // The ETag values contain quote characters themselves, so the printed form below has to escape
  // them inside its own quotes.
  auto part = [](std::string etag, int64_t n) {
    return std::make_shared<CompletedPart>(
        CompletedPart().SetETag(std::move(etag)).SetPartNumber(n));
  };
  auto upload = std::make_shared<CompletedMultipartUpload>();
  upload->SetParts(std::make_shared<std::vector<std::shared_ptr<CompletedPart>>>(
      std::vector<std::shared_ptr<CompletedPart>>{part("\"e1\"", 1), part("\"e2\"", 2)}));
  CompleteMultipartUploadInput in;
  in.SetBucket("bucket").SetKey("a/b.zip").SetMultipartUpload(upload).SetUploadId("u-1");
  // Members indent by two spaces per level. List elements go deeper: Parts sits at four spaces,
  // the members of its elements at eight and their closing brace at six, with "},{" joining the
  // elements on one line.
  EXPECT_EQ(in.String(),
            "{\n"
            "  Bucket: \"bucket\",\n"
            "  Key: \"a/b.zip\",\n"
            "  MultipartUpload: {\n"
            "    Parts: [{\n"
            "        ETag: \"\\\"e1\\\"\",\n"
            "        PartNumber: 1\n"
            "      },{\n"
            "        ETag: \"\\\"e2\\\"\",\n"
            "        PartNumber: 2\n"
            "      }]\n"
            "  },\n"
            "  UploadId: \"u-1\"\n"
            "}");
  PutObjectInput put;
  put.SetBucket("bucket")
      .SetExpires(shape::Time::Unix(1709651045, 999'000'000))
      .SetMetadata(std::make_shared<std::map<std::string, std::optional<std::string>>>(
          std::map<std::string, std::optional<std::string>>{{"app", "one"}}));
  // 1709651045 seconds is 2024-03-05 15:04:05 UTC, and the 999'000'000 nanoseconds print as ".999"
  // with the trailing zeros dropped. Map keys print bare, their values quoted.
  EXPECT_EQ(put.String(),
            "{\n"
            "  Body: <nil>,\n"
            "  Bucket: \"bucket\",\n"
            "  Expires: 2024-03-05 15:04:05.999 +0000 UTC,\n"
            "  Metadata: {\n"
            "    app: \"one\"\n"
            "  }\n"
            "}");
  // With nothing to print, the braces enclose one empty line.
  EXPECT_EQ(GetBucketLocationOutput().String(), "{\n\n}");
}

// All changes come after the setters have run, which is what tells a copy from a shared object.
// The string keeps "b" after the local becomes "changed", while the upload, its later SetParts and
// the part pushed last are all visible through the input.
TEST(KvarnRecordsTest, SettersCopyScalarsAndShareTheRest) {
  std::string bucket = "b";
  auto upload = std::make_shared<CompletedMultipartUpload>();
  auto parts = std::make_shared<std::vector<std::shared_ptr<CompletedPart>>>();
  CompleteMultipartUploadInput in;
  in.SetBucket(bucket).SetMultipartUpload(upload);
  upload->SetParts(parts);
  bucket = "changed";
  parts->push_back(std::make_shared<CompletedPart>());
  EXPECT_EQ(in.Bucket, "b");
  EXPECT_EQ(in.MultipartUpload, upload);
  EXPECT_EQ(in.MultipartUpload->Parts->size(), 1u);
}

TEST(KvarnRecordsTest, AccessorFamilies) {
  const CreateMultipartUploadOutput created;
  // The reference cast throws if the type lacks the accessor, so the line checks both that it
  // exists and that an unset bucket reads as "".
  EXPECT_EQ(dynamic_cast<const bucketGetter&>(created).getBucket(), "");
  // Going through Record first makes the cast a run-time question about the object's type. Null is
  // the expected answer: this output has no bucket accessor.
  EXPECT_EQ(dynamic_cast<const bucketGetter*>(
                &static_cast<const shape::Record&>(AbortMultipartUploadOutput())),
            nullptr);
  EXPECT_EQ(CompleteMultipartUploadInput().SetSSECustomerKey("raw key").getSSECustomerKey(),
            "raw key");
  EXPECT_EQ(UploadPartCopyInput().SetCopySourceSSECustomerKey("k2").getCopySourceSSECustomerKey(),
            "k2");
  const PutObjectOutput put_out;
  EXPECT_EQ(dynamic_cast<const sseCustomerKeyGetter*>(&static_cast<const shape::Record&>(put_out)),
            nullptr);
  // The label is present even when the member is unset, with "" as its value, so a caller has to
  // look at the value and not just at the key.
  EXPECT_EQ(WriteGetObjectResponseInput().hostLabels(),
            (std::map<std::string, std::string>{{"RequestRoute", ""}}));
  EXPECT_EQ(
      WriteGetObjectResponseInput().SetRequestRoute("route-1").hostLabels().at("RequestRoute"),
      "route-1");
}

TEST(KvarnRecordsTest, ResourceNameGetters) {
  // Every input whose bucket is a path label, but the bucket creation.
  const std::set<std::string> listed = {"HeadBucketInput",
                                        "HeadObjectInput",
                                        "ListBucketAnalyticsConfigurationsInput",
                                        "ListBucketInventoryConfigurationsInput",
                                        "ListBucketMetricsConfigurationsInput",
                                        "ListBucketTamblorConfigurationsInput",
                                        "ListMultipartUploadsInput",
                                        "ListObjectVersionsInput",
                                        "ListObjectsInput",
                                        "ListObjectsV2Input",
                                        "ListPartsInput",
                                        "PutBucketAccelerateConfigurationInput",
                                        "PutBucketAclInput",
                                        "PutBucketAnalyticsConfigurationInput",
                                        "PutBucketCorsInput",
                                        "PutBucketEncryptionInput",
                                        "PutBucketInventoryConfigurationInput",
                                        "PutBucketLifecycleConfigurationInput",
                                        "PutBucketLifecycleInput",
                                        "PutBucketLoggingInput",
                                        "PutBucketMetricsConfigurationInput",
                                        "PutBucketNotificationConfigurationInput",
                                        "PutBucketNotificationInput",
                                        "PutBucketOwnershipControlsInput",
                                        "PutBucketPolicyInput",
                                        "PutBucketReplicationInput",
                                        "PutBucketRequestPaymentInput",
                                        "PutBucketTaggingInput",
                                        "PutBucketTamblorConfigurationInput",
                                        "PutBucketVersioningInput",
                                        "PutBucketWebsiteInput",
                                        "PutObjectAclInput",
                                        "PutObjectInput",
                                        "PutObjectLegalHoldInput",
                                        "PutObjectLockConfigurationInput",
                                        "PutObjectRetentionInput",
                                        "PutObjectTaggingInput",
                                        "PutPublicAccessBlockInput",
                                        "RestoreObjectInput",
                                        "SelectObjectContentInput",
                                        "UploadPartCopyInput",
                                        "UploadPartInput"};
  // Two tallies back up the per-record check: one counts every record that answers, the other only
  // those named above, which are a part of the whole.
  size_t answering = 0, listed_answering = 0;
  for (const shape::RecordDesc* d : RecordDescriptors()) {
    // The type decides, not the data, so a blank record is enough to ask.
    const bool answers = dynamic_cast<const endpointURXGetter*>(d->make().get()) != nullptr;
    const shape::Member* bucket = d->Find("Bucket");
    // Find() may give null for a record without a Bucket, so the null test has to come first.
    const bool path_bucket = bucket != nullptr && bucket->tags.Get(shape::tag::kLocation) == "uri";
    EXPECT_EQ(answers, path_bucket && d->name != "CreateBucketInput") << d->name;
    answering += answers;
    // The && is evaluated before the +=, so this adds 0 or 1. A listed name that is misspelt or
    // stops answering leaves the tally short of the list's size.
    listed_answering += answers && listed.count(std::string(d->name));
  }
  EXPECT_EQ(listed_answering, listed.size());
  // Pins the total, so adding or removing an input with a bucket in the path means updating this
  // number.
  EXPECT_EQ(answering, 93u);

  HeadBucketInput head;
  // With no bucket, the lookup returns an error instead of a resource, while getBucket() still
  // gives "".
  EXPECT_FALSE(head.hasEndpointURX());
  ASSERT_FALSE(head.getEndpointURX().has_value());
  EXPECT_EQ(head.getEndpointURX().error()->Error(), "member Bucket is nil");
  EXPECT_EQ(head.getBucket(), "");
  // Having a resource name is a matter of form: five colon-separated sections are too few, six are
  // enough. The six-section name is then refused by getEndpointURX() because its service, "b", is
  // not supported.
  EXPECT_FALSE(head.SetBucket("urx:a:b:c:d").hasEndpointURX());
  EXPECT_TRUE(head.SetBucket("urx:a:b:c:d:e").hasEndpointURX());
  EXPECT_EQ(head.getEndpointURX().error()->Error(),
            "invalid Vendaro b URX, service is not supported, urx:a:b:c:d:e");
  auto resource = GetObjectInput()
                      .SetBucket("urx:zarq:kvarn:zi-voro-1:123456789012:accesspoint/web")
                      .getEndpointURX();
  // The streamed error() is evaluated only when the assertion fails, that is, when there is an
  // error to read. The account checked next is the fifth section of the name.
  ASSERT_TRUE(resource.has_value()) << resource.error()->Error();
  EXPECT_EQ((*resource)->GetURX().AccountID, "123456789012");
  // Names two records that must not answer, whatever the rule in the loop above says about them.
  EXPECT_EQ(dynamic_cast<const endpointURXGetter*>(
                &static_cast<const shape::Record&>(CreateBucketInput())),
            nullptr);
  EXPECT_EQ(dynamic_cast<const endpointURXGetter*>(
                &static_cast<const shape::Record&>(WriteGetObjectResponseInput())),
            nullptr);
}

}  // namespace
}  // namespace zarq::service::kvarn
