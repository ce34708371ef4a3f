#include "zarqsdk/service/kvarn/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarqsdk/codegen/model_check.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::service::kvarn {
namespace {

std::string ValidationText(const request::Validator& v) {
  const base::Error err = v.Validate();
  return err ? err->Error() : "<none>";
}

TEST(KvarnRecordsTest, MatchTheModel) {
  EXPECT_THAT(
      codegen::CheckAgainstModel(BX_SOURCE_DIR "/zarqsdk/models/kvarn.json", RecordDescriptors()),
      testing::IsEmpty());
}

TEST(KvarnRecordsTest, AbortMultipartUploadWithNothingSet) {
  const base::Error err = AbortMultipartUploadInput().Validate();
  ASSERT_NE(err, nullptr);
  auto invalid = base::As<request::ErrInvalidParams>(err);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->Code(), "InvalidParameter");
  EXPECT_EQ(invalid->Message(), "3 validation error(s) found.");
  EXPECT_EQ(err->Error(),
            "InvalidParameter: 3 validation error(s) found.\n"
            "- missing required field, AbortMultipartUploadInput.Bucket.\n"
            "- missing required field, AbortMultipartUploadInput.Key.\n"
            "- missing required field, AbortMultipartUploadInput.UploadId.\n");
}

TEST(KvarnRecordsTest, ValidationFollowsTheRules) {
  auto parts = std::make_shared<std::vector<std::shared_ptr<CompletedPart>>>(
      std::vector<std::shared_ptr<CompletedPart>>{std::make_shared<CompletedPart>()});
  auto upload = std::make_shared<CompletedMultipartUpload>();
  upload->SetParts(parts);
  const std::string kHead = "InvalidParameter: ";
  struct Case {
    std::string name;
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
  for (const Case& c : cases) EXPECT_EQ(ValidationText(*c.input), c.want) << c.name;
}

TEST(KvarnRecordsTest, OutputsNeverValidate) {
  for (const shape::RecordDesc* d : RecordDescriptors()) {
    if (!d->name.ends_with("Output")) continue;
    EXPECT_FALSE(d->validates) << d->name;
    EXPECT_EQ(dynamic_cast<const request::Validator*>(d->make().get()), nullptr) << d->name;
  }
  EXPECT_FALSE(ListBucketsInput::kDescriptor.validates);
  EXPECT_TRUE(Tag::kDescriptor.validates);
  EXPECT_FALSE(Owner::kDescriptor.validates);
}

TEST(KvarnRecordsTest, SensitiveMembersPrintAsSensitive) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  GetObjectInput get;
  get.SetBucket("b").SetSSECustomerKey(secret);
  EXPECT_EQ(get.String(), "{\n  Bucket: \"b\",\n  SSECustomerKey: <sensitive>\n}");
  PutObjectInput put;
  put.SetSSECustomerKey(secret).SetSSEKMSKeyId(secret).SetSSEKMSEncryptionContext(secret);
  EXPECT_EQ(
      put.String(),
      "{\n  Body: <nil>,\n  SSECustomerKey: <sensitive>,\n  SSEKMSEncryptionContext: <sensitive>,\n"
      "  SSEKMSKeyId: <sensitive>\n}");
  CreateMultipartUploadInput create;
  create.SetSSEKMSKeyId(secret).SetSSEKMSEncryptionContext(secret);
  GetObjectOutput out;
  out.SetSSEKMSKeyId(secret);
  for (const shape::Record* r :
       std::initializer_list<const shape::Record*>{&get, &put, &create, &out}) {
    EXPECT_EQ(r->String().find(secret), std::string::npos) << r->Descriptor().name;
  }
}

TEST(KvarnRecordsTest, PrintsACompletionAndAnUpload) {
  auto part = [](std::string etag, int64_t n) {
    return std::make_shared<CompletedPart>(
        CompletedPart().SetETag(std::move(etag)).SetPartNumber(n));
  };
  auto upload = std::make_shared<CompletedMultipartUpload>();
  upload->SetParts(std::make_shared<std::vector<std::shared_ptr<CompletedPart>>>(
      std::vector<std::shared_ptr<CompletedPart>>{part("\"e1\"", 1), part("\"e2\"", 2)}));
  CompleteMultipartUploadInput in;
  in.SetBucket("bucket").SetKey("a/b.zip").SetMultipartUpload(upload).SetUploadId("u-1");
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
  EXPECT_EQ(put.String(),
            "{\n"
            "  Body: <nil>,\n"
            "  Bucket: \"bucket\",\n"
            "  Expires: 2024-03-05 15:04:05.999 +0000 UTC,\n"
            "  Metadata: {\n"
            "    app: \"one\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(GetBucketLocationOutput().String(), "{\n\n}");
}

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
  EXPECT_EQ(dynamic_cast<const bucketGetter&>(created).getBucket(), "");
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
  EXPECT_EQ(WriteGetObjectResponseInput().hostLabels(),
            (std::map<std::string, std::string>{{"RequestRoute", ""}}));
  EXPECT_EQ(
      WriteGetObjectResponseInput().SetRequestRoute("route-1").hostLabels().at("RequestRoute"),
      "route-1");
}

}  // namespace
}  // namespace zarq::service::kvarn
