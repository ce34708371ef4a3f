// The records of multipart uploads, copies, bucket creation, object reads,
// heads and uploads.
#include <gtest/gtest.h>

#include "zarqsdk/service/kvarn/record_cases.h"
#include "zarqsdk/service/kvarn/records.h"

namespace zarq::service::kvarn {
namespace {

using namespace testing;  // NOLINT

const std::string kNS = "http://kvarn.zarqapis.test/doc/2006-03-01/";
const std::string kSecret = "c2VjcmV0LWtleS0wMTIzNDU2Nzg5";

TEST(MultipartUploadRecords, WireValidationAndPrinting) {
  auto parts = ListOf<CompletedPart>({Make(CompletedPart().SetETag("\"e1\"").SetPartNumber(1)),
                                      Make(CompletedPart().SetETag("\"e2\"").SetPartNumber(2))});
  ExpectRoundTrips({
      {"a completion names its parts in list order",
       Make(CompleteMultipartUploadInput().SetBucket("b").SetKey("k").SetUploadId("u").SetMultipartUpload(
           Make(CompletedMultipartUpload().SetParts(parts)))),
       "<CompleteMultipartUpload xmlns=\"" + kNS +
           "\"><Part><ETag>&quot;e1&quot;</ETag><PartNumber>1</PartNumber></Part>"
           "<Part><ETag>&quot;e2&quot;</ETag><PartNumber>2</PartNumber></Part></CompleteMultipartUpload>"},
      {"a part with every checksum",
       Make(CompletedPart().SetChecksumCRC32("AAAAAA==").SetChecksumCRC32C("BBBBBB==").SetChecksumSHA1("c1")
                .SetChecksumSHA256("c256").SetETag("e").SetPartNumber(3)),
       "<ChecksumCRC32>AAAAAA==</ChecksumCRC32><ChecksumCRC32C>BBBBBB==</ChecksumCRC32C><ChecksumSHA1>c1</"
       "ChecksumSHA1><ChecksumSHA256>c256</ChecksumSHA256><ETag>e</ETag><PartNumber>3</PartNumber>"},
      {"headers and path members write no body",
       Make(CreateMultipartUploadInput().SetBucket("b").SetKey("k").SetACL("private")), ""},
  });
  CompleteMultipartUploadOutput done;
  ASSERT_EQ(ReadXML(done,
                    "<CompleteMultipartUploadResult><Location>https://b.example/k</Location><Bucket>b</Bucket>"
                    "<Key>k</Key><ETag>\"3858f62230ac3c915f300c664312c11f-9\"</ETag></CompleteMultipartUploadResult>"),
            "");
  EXPECT_EQ(done.String(),
            "{\n  Bucket: \"b\",\n  ETag: \"\\\"3858f62230ac3c915f300c664312c11f-9\\\"\",\n  Key: \"k\",\n"
            "  Location: \"https://b.example/k\"\n}");
  CreateMultipartUploadOutput created;
  ASSERT_EQ(ReadXML(created, "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
                             "<UploadId>VXBsb2FkIElE</UploadId></InitiateMultipartUploadResult>"),
            "");
  EXPECT_EQ(created.getBucket(), "b");
  EXPECT_EQ(created.UploadId, "VXBsb2FkIElE");
  EXPECT_EQ(CreateMultipartUploadOutput().getBucket(), "");

  ExpectValidation({
      {"nothing set", Make(AbortMultipartUploadInput()),
       Violations({"missing required field, AbortMultipartUploadInput.Bucket.",
                   "missing required field, AbortMultipartUploadInput.Key.",
                   "missing required field, AbortMultipartUploadInput.UploadId."})},
      {"an empty key and upload id", Make(CompleteMultipartUploadInput().SetBucket("b").SetKey("").SetUploadId("")),
       Violations({"minimum field size of 1, CompleteMultipartUploadInput.Key."})},
      {"parts without ETag or number pass",
       Make(CompleteMultipartUploadInput().SetBucket("b").SetKey("k").SetUploadId("u").SetMultipartUpload(
           Make(CompletedMultipartUpload().SetParts(ListOf<CompletedPart>({Make(CompletedPart())}))))),
       "<none>"},
      {"the creation checks bucket and key", Make(CreateMultipartUploadInput().SetBucket("")),
       Violations({"minimum field size of 1, CreateMultipartUploadInput.Bucket.",
                   "missing required field, CreateMultipartUploadInput.Key."})},
      {"outputs have none", Make(CompleteMultipartUploadOutput().SetKey("")), "<no Validate>"},
  });
  ExpectRedacted(CreateMultipartUploadInput().SetSSEKMSKeyId(kSecret).SetSSEKMSEncryptionContext(kSecret)
                     .SetSSECustomerKey(kSecret),
                 {"SSECustomerKey", "SSEKMSEncryptionContext", "SSEKMSKeyId"}, kSecret);
  ExpectRedacted(CreateMultipartUploadOutput().SetSSEKMSKeyId(kSecret).SetSSEKMSEncryptionContext(kSecret),
                 {"SSEKMSEncryptionContext", "SSEKMSKeyId"}, kSecret);
  ExpectRedacted(CompleteMultipartUploadOutput().SetSSEKMSKeyId(kSecret), {"SSEKMSKeyId"}, kSecret);
}

}  // namespace
}  // namespace zarq::service::kvarn
