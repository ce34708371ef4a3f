// The records of multipart uploads, copies, bucket creation, object reads,
// heads and uploads.
#include <gtest/gtest.h>

#include "zarqsdk/service/kvarn/record_cases.h"
#include "zarqsdk/service/kvarn/records.h"

namespace zarq::service::kvarn {
namespace {

using namespace testing;  // NOLINT

// The one value given to each member that must not be printed. ExpectRedacted gets it once inside
// the record and once as its last argument, so both places must use this same constant.
const std::string kSecret = "c2WafpH9IOyigM1zKUBxBLR4Kdn6";

// Goes through the records in four steps: bodies written for inputs, answers read into outputs,
// validation of inputs, and printing with the sensitive members masked. The test of copies and
// bucket creation below takes the same steps.
TEST(MultipartUploadRecords, WireValidationAndPrinting) {
  // The quotes are part of the ETag values, as a server sends them. They must survive into the
  // body, where the writer escapes each one: "e1" in quotes becomes &quot;e1&quot;.
  auto parts = ListOf<CompletedPart>({Make(CompletedPart().SetETag("\"e1\"").SetPartNumber(1)),
                                      Make(CompletedPart().SetETag("\"e2\"").SetPartNumber(2))});
  // The first case has a root element with the namespace because the upload's parts are the body
  // of a request. The second is a bare nested record, so its members stand without any element
  // around them. Bucket, key and ACL of the third travel outside the body, which therefore stays
  // empty instead of holding an empty root.
  ExpectRoundTrips({
      {"a completion names its parts in list order",
       Make(CompleteMultipartUploadInput()
                .SetBucket("b")
                .SetKey("k")
                .SetUploadId("u")
                .SetMultipartUpload(Make(CompletedMultipartUpload().SetParts(parts)))),
       "<CompleteMultipartUpload xmlns=\"" + kNS +
           "\"><Part><ETag>&quot;e1&quot;</ETag><PartNumber>1</PartNumber></Part>"
           "<Part><ETag>&quot;e2&quot;</ETag><PartNumber>2</PartNumber></Part></"
           "CompleteMultipartUpload>"},
      {"a part with every checksum",
       Make(CompletedPart()
                .SetChecksumCRC32("AAAAAA==")
                .SetChecksumCRC32C("BBBBBB==")
                .SetChecksumSHA1("c1")
                .SetChecksumSHA256("c256")
                .SetETag("e")
                .SetPartNumber(3)),
       "<ChecksumCRC32>AAAAAA==</ChecksumCRC32><ChecksumCRC32C>BBBBBB==</"
       "ChecksumCRC32C><ChecksumSHA1>c1</"
       "ChecksumSHA1><ChecksumSHA256>c256</ChecksumSHA256><ETag>e</ETag><PartNumber>3</"
       "PartNumber>"},
      {"headers and path members write no body",
       Make(CreateMultipartUploadInput().SetBucket("b").SetKey("k").SetACL("private")), ""},
  });
  CompleteMultipartUploadOutput done;
  ASSERT_EQ(ReadXML(done,
                    "<CompleteMultipartUploadResult><Location>https://b.example/k</"
                    "Location><Bucket>b</Bucket>"
                    "<Key>k</Key><ETag>\"3858f62230ac3c915f300c664312c11f-9\"</ETag></"
                    "CompleteMultipartUploadResult>"),
            "");
  // Printing sorts members by name, whatever order the answer had: Location came first in the XML
  // and comes last here. Members the answer did not set are left out, and the quotes inside the
  // ETag are printed with a backslash.
  EXPECT_EQ(done.String(),
            "{\n  Bucket: \"b\",\n  ETag: \"\\\"3858f62230ac3c915f300c664312c11f-9\\\"\",\n  Key: "
            "\"k\",\n"
            "  Location: \"https://b.example/k\"\n}");
  // The root element is named differently from the record that reads it, so decoding must not
  // depend on the two names matching.
  CreateMultipartUploadOutput created;
  ASSERT_EQ(ReadXML(created,
                    "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
                    "<UploadId>VXBsb2FkIElE</UploadId></InitiateMultipartUploadResult>"),
            "");
  EXPECT_EQ(created.getBucket(), "b");
  EXPECT_EQ(created.UploadId, "VXBsb2FkIElE");
  // The getter of an unset member gives an empty string and does not fail, so a caller cannot tell
  // unset from empty by it.
  EXPECT_EQ(CreateMultipartUploadOutput().getBucket(), "");

  // Unset and empty are separate violations. Upload id is required but has no minimum length, so
  // in the second case only the empty key is reported although both are empty. The bare
  // CompletedPart passes, which shows that neither its ETag nor its number is demanded before
  // sending.
  ExpectValidation({
      {"nothing set", Make(AbortMultipartUploadInput()),
       Violations({"missing required field, AbortMultipartUploadInput.Bucket.",
                   "missing required field, AbortMultipartUploadInput.Key.",
                   "missing required field, AbortMultipartUploadInput.UploadId."})},
      {"an empty key and upload id",
       Make(CompleteMultipartUploadInput().SetBucket("b").SetKey("").SetUploadId("")),
       Violations({"minimum field size of 1, CompleteMultipartUploadInput.Key."})},
      {"parts without ETag or number pass",
       Make(CompleteMultipartUploadInput()
                .SetBucket("b")
                .SetKey("k")
                .SetUploadId("u")
                .SetMultipartUpload(Make(CompletedMultipartUpload().SetParts(
                    ListOf<CompletedPart>({Make(CompletedPart())}))))),
       "<none>"},
      {"the creation checks bucket and key", Make(CreateMultipartUploadInput().SetBucket("")),
       Violations({"minimum field size of 1, CreateMultipartUploadInput.Bucket.",
                   "missing required field, CreateMultipartUploadInput.Key."})},
      {"outputs have none", Make(CompleteMultipartUploadOutput().SetKey("")), "<no Validate>"},
  });
  // The expected names are in alphabetical order, not in the order of the setter calls above them.
  ExpectRedacted(CreateMultipartUploadInput()
                     .SetSSEKMSKeyId(kSecret)
                     .SetSSEKMSEncryptionContext(kSecret)
                     .SetSSECustomerKey(kSecret),
                 {"SSECustomerKey", "SSEKMSEncryptionContext", "SSEKMSKeyId"}, kSecret);
  ExpectRedacted(
      CreateMultipartUploadOutput().SetSSEKMSKeyId(kSecret).SetSSEKMSEncryptionContext(kSecret),
      {"SSEKMSEncryptionContext", "SSEKMSKeyId"}, kSecret);
  ExpectRedacted(CompleteMultipartUploadOutput().SetSSEKMSKeyId(kSecret), {"SSEKMSKeyId"}, kSecret);
}

TEST(CopyAndCreateBucketRecords, WireValidationAndPrinting) {
  // Only the configuration makes a body, since the bucket goes elsewhere in the request. With no
  // configuration set the body must be empty, not an empty CreateBucketConfiguration element.
  ExpectRoundTrips({
      {"a bucket creation outside the home region",
       Make(CreateBucketInput().SetBucket("b").SetCreateBucketConfiguration(
           Make(CreateBucketConfiguration().SetLocationConstraint("zi-nord-2")))),
       "<CreateBucketConfiguration xmlns=\"" + kNS +
           "\"><LocationConstraint>zi-nord-2</LocationConstraint></CreateBucketConfiguration>"},
      {"a bucket creation without configuration sends no body",
       Make(CreateBucketInput().SetBucket("b")), ""},
  });
  // The whole document belongs to one nested member: the root element fills CopyObjectResult, and
  // LastModified and ETag land in that record, not in the output itself.
  CopyObjectOutput copied;
  ASSERT_EQ(ReadXML(copied,
                    "<CopyObjectResult><LastModified>2024-03-05T15:04:05.000Z</LastModified>"
                    "<ETag>\"9b2cf535f27731c974343645a3985328\"</ETag></CopyObjectResult>"),
            "");
  // A fatal check, because the next lines dereference the pointer. The same holds for
  // CopyPartResult below.
  ASSERT_NE(copied.CopyObjectResult, nullptr);
  // The time is read from the ISO 8601 form with milliseconds and printed in UTC, with the zero
  // fraction dropped.
  EXPECT_EQ(copied.CopyObjectResult->String(),
            "{\n  ETag: \"\\\"9b2cf535f27731c974343645a3985328\\\"\",\n"
            "  LastModified: 2024-03-05 15:04:05 +0000 UTC\n}");
  UploadPartCopyOutput part_copied;
  ASSERT_EQ(
      ReadXML(part_copied,
              "<CopyPartResult><ETag>e</ETag><ChecksumCRC32>c</ChecksumCRC32></CopyPartResult>"),
      "");
  ASSERT_NE(part_copied.CopyPartResult, nullptr);
  EXPECT_EQ(part_copied.CopyPartResult->ETag, "e");
  EXPECT_EQ(part_copied.CopyPartResult->ChecksumCRC32, "c");

  // CopySource must be set but may be empty, while an empty bucket name is refused. A change that
  // gave every required string a minimum length would break the second case.
  ExpectValidation({
      {"a copy needs its source", Make(CopyObjectInput().SetBucket("b").SetKey("k")),
       Violations({"missing required field, CopyObjectInput.CopySource."})},
      {"an empty copy source passes",
       Make(CopyObjectInput().SetBucket("b").SetKey("k").SetCopySource("")), "<none>"},
      {"a bucket alone creates a bucket", Make(CreateBucketInput().SetBucket("b")), "<none>"},
      {"an empty bucket name", Make(CreateBucketInput().SetBucket("")),
       Violations({"minimum field size of 1, CreateBucketInput.Bucket."})},
  });
  // Mixes four secret members with two key digests, which are not secret. The digests are left out
  // of the masked names and must stay readable in the printed text.
  CopyObjectInput copy;
  copy.SetCopySourceSSECustomerKey(kSecret)
      .SetSSECustomerKey(kSecret)
      .SetCopySourceSSECustomerKeyMD5("md5-a")
      .SetSSECustomerKeyMD5("md5-b")
      .SetSSEKMSKeyId(kSecret)
      .SetSSEKMSEncryptionContext(kSecret);
  ExpectRedacted(
      copy,
      {"CopySourceSSECustomerKey", "SSECustomerKey", "SSEKMSEncryptionContext", "SSEKMSKeyId"},
      kSecret);
  // The two digests need different values. The text "SSECustomerKeyMD5: " is also the tail of
  // "CopySourceSSECustomerKeyMD5: ", so with equal values the second search would succeed on the
  // copy source's line alone.
  EXPECT_NE(copy.String().find("CopySourceSSECustomerKeyMD5: \"md5-a\""), std::string::npos);
  EXPECT_NE(copy.String().find("SSECustomerKeyMD5: \"md5-b\""), std::string::npos);
  // Masking concerns printing only: the getters still return the real keys, which the request
  // needs.
  EXPECT_EQ(copy.getCopySourceSSECustomerKey(), kSecret);
  EXPECT_EQ(copy.getSSECustomerKey(), kSecret);
  ExpectRedacted(CopyObjectOutput().SetSSEKMSKeyId(kSecret).SetSSEKMSEncryptionContext(kSecret),
                 {"SSEKMSEncryptionContext", "SSEKMSKeyId"}, kSecret);
  EXPECT_EQ(CreateBucketInput().SetBucket("b").getBucket(), "b");
}

TEST(ObjectReadRecords, WireValidationAndPrinting) {
  // The plus sign in {Key+} lets the key keep its slash, so "dir/k" stays two path segments. One
  // instant, 784111777 seconds, is set twice to see it written once into the query and once into a
  // header.
  const Sent sent =
      BuildREST("/{Bucket}/{Key+}", Make(GetObjectInput()
                                             .SetBucket("b")
                                             .SetKey("dir/k")
                                             .SetResponseExpires(shape::Time::Unix(784111777, 0))
                                             .SetIfModifiedSince(shape::Time::Unix(784111777, 0))
                                             .SetPartNumber(2)
                                             .SetRange("bytes=0-9")));
  ASSERT_EQ(sent.error, "");
  // The query is sorted by parameter name, so partNumber precedes response-expires although it was
  // set later. In the date, spaces become +, the comma %2C and the colons %3A.
  EXPECT_EQ(sent.uri, "/b/dir/k?partNumber=2&response-expires=Sun%2C+06+Nov+1994+08%3A49%3A37+GMT");
  EXPECT_EQ(sent.header.Get("If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(sent.header.Get("Range"), "bytes=0-9");

  // Expires is kept as plain text, so a value that is no date must not make the whole read fail.
  // The other two times are parsed, each from its own format: an HTTP date for Last-Modified, ISO
  // 8601 for the retention date.
  GetObjectOutput got;
  ASSERT_EQ(ReadHeaders(got, {{"Expires", "not a date"},
                              {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                              {"X-Qvo-Object-Lock-Retain-Until-Date", "2024-03-05T15:04:05Z"},
                              {"Content-Length", "10"},
                              {"Content-Range", "bytes 0-9/100"},
                              {"X-Qvo-Meta-Owner", "ops"}}),
            "");
  EXPECT_EQ(got.Expires, "not a date");
  EXPECT_EQ(got.ContentLength, 10);
  EXPECT_EQ(got.ContentRange, "bytes 0-9/100");
  ASSERT_TRUE(got.LastModified.has_value());
  EXPECT_EQ(got.LastModified->UnixSeconds(), 784111777);
  ASSERT_TRUE(got.ObjectLockRetainUntilDate.has_value());
  EXPECT_EQ(got.ObjectLockRetainUntilDate->UnixSeconds(), 1709651045);
  ASSERT_NE(got.Metadata, nullptr);
  // The key in the map is what remains of X-Qvo-Meta-Owner once the metadata prefix is removed.
  EXPECT_EQ(got.Metadata->at("Owner"), "ops");

  // The violations follow the members' names, not their kind: here a too short Bucket precedes a
  // missing Key.
  ExpectValidation({
      {"an empty bucket and no key", Make(GetObjectInput().SetBucket("")),
       Violations({"minimum field size of 1, GetObjectInput.Bucket.",
                   "missing required field, GetObjectInput.Key."})},
      {"bucket and key", Make(GetObjectInput().SetBucket("b").SetKey("k")), "<none>"},
  });
  ExpectRedacted(GetObjectInput().SetSSECustomerKey(kSecret), {"SSECustomerKey"}, kSecret);
  ExpectRedacted(GetObjectOutput().SetSSEKMSKeyId(kSecret), {"SSEKMSKeyId"}, kSecret);
  // Body is printed as <nil> even when unset, unlike the other members, which are omitted.
  EXPECT_EQ(GetObjectOutput().String(), "{\n  Body: <nil>\n}");
}

TEST(HeadRecords, WireValidationAndPrinting) {
  HeadObjectOutput head;
  ASSERT_EQ(ReadHeaders(head, {{"Expires", "soon"},
                               {"Accept-Ranges", "bytes"},
                               {"X-Qvo-Mp-Parts-Count", "3"},
                               {"X-Qvo-Missing-Meta", "1"}}),
            "");
  EXPECT_EQ(head.Expires, "soon");
  EXPECT_EQ(head.AcceptRanges, "bytes");
  EXPECT_EQ(head.PartsCount, 3);
  EXPECT_EQ(head.MissingMeta, 1);
  // X-Qvo-Missing-Meta does not begin with the metadata prefix, so it fills MissingMeta only. With
  // no metadata header at all the map stays null instead of becoming empty, and readers must check
  // it before use.
  EXPECT_EQ(head.Metadata, nullptr);
  ExpectValidation({
      {"no bucket", Make(HeadBucketInput()),
       Violations({"missing required field, HeadBucketInput.Bucket."})},
      {"an empty bucket", Make(HeadBucketInput().SetBucket("")),
       Violations({"minimum field size of 1, HeadBucketInput.Bucket."})},
      {"an empty key", Make(HeadObjectInput().SetBucket("b").SetKey("")),
       Violations({"minimum field size of 1, HeadObjectInput.Key."})},
  });
  ExpectRedacted(HeadObjectOutput().SetSSEKMSKeyId(kSecret), {"SSEKMSKeyId"}, kSecret);
  ExpectRedacted(HeadObjectInput().SetSSECustomerKey(kSecret), {"SSECustomerKey"}, kSecret);
  // A record with nothing to print still gives both braces, with an empty line between them.
  EXPECT_EQ(HeadBucketOutput().String(), "{\n\n}");
}

TEST(ObjectUploadRecords, WireValidationAndPrinting) {
  // The customer key is set raw and encoded as Base64 for its header: the six bytes of "foobar"
  // become the eight characters Zm9vYmFy.
  const Sent sent = BuildREST(
      "/{Bucket}/{Key+}", Make(PutObjectInput()
                                   .SetBucket("b")
                                   .SetKey("k")
                                   .SetSSECustomerKey("foobar")
                                   .SetObjectLockRetainUntilDate(shape::Time::Unix(1709651045, 0))
                                   .SetChecksumAlgorithm("CRC32")));
  ASSERT_EQ(sent.error, "");
  EXPECT_EQ(sent.header.Get("X-Qvo-Server-Side-Encryption-Customer-Key"), "Zm9vYmFy");
  // This header takes the ISO 8601 form, whereas If-Modified-Since in the read test takes an HTTP
  // date; the format depends on the member.
  EXPECT_EQ(sent.header.Get("X-Qvo-Object-Lock-Retain-Until-Date"), "2024-03-05T15:04:05Z");
  EXPECT_EQ(sent.header.Get("X-Qvo-Sdk-Checksum-Algorithm"), "CRC32");
  // Members describing the forwarded answer get prefixed headers, so the content type does not
  // land in the request's own Content-Type. The route has no Fwd in its header name, and the
  // status is written as decimal text.
  const Sent forwarded =
      BuildREST("/WriteGetObjectResponse", Make(WriteGetObjectResponseInput()
                                                    .SetRequestRoute("r")
                                                    .SetRequestToken("t")
                                                    .SetStatusCode(206)
                                                    .SetErrorCode("NoSuchKey")
                                                    .SetContentType("text/plain")));
  ASSERT_EQ(forwarded.error, "");
  EXPECT_EQ(forwarded.header.Get("X-Qvo-Fwd-Status"), "206");
  EXPECT_EQ(forwarded.header.Get("X-Qvo-Fwd-Error-Code"), "NoSuchKey");
  EXPECT_EQ(forwarded.header.Get("X-Qvo-Fwd-Header-Content-Type"), "text/plain");
  EXPECT_EQ(forwarded.header.Get("X-Qvo-Request-Route"), "r");

  // Together with the earlier cases this fixes the order: a missing CopySource comes before a too
  // short Key, so missing and too short members share one list sorted by name.
  ExpectValidation({
      {"part number before upload id", Make(UploadPartInput().SetBucket("b").SetKey("k")),
       Violations({"missing required field, UploadPartInput.PartNumber.",
                   "missing required field, UploadPartInput.UploadId."})},
      {"the copy source before the key",
       Make(UploadPartCopyInput().SetBucket("b").SetKey("").SetPartNumber(1).SetUploadId("u")),
       Violations({"missing required field, UploadPartCopyInput.CopySource.",
                   "minimum field size of 1, UploadPartCopyInput.Key."})},
      {"an empty request route", Make(WriteGetObjectResponseInput().SetRequestRoute("")),
       Violations({"minimum field size of 1, WriteGetObjectResponseInput.RequestRoute.",
                   "missing required field, WriteGetObjectResponseInput.RequestToken."})},
      {"an upload needs bucket and key", Make(PutObjectInput()),
       Violations({"missing required field, PutObjectInput.Bucket.",
                   "missing required field, PutObjectInput.Key."})},
  });
  // An unset route still has an entry, with an empty value, so the label is present in the map
  // even before validation.
  EXPECT_EQ(WriteGetObjectResponseInput().hostLabels(),
            (std::map<std::string, std::string>{{"RequestRoute", ""}}));
  ExpectRedacted(PutObjectInput()
                     .SetSSECustomerKey(kSecret)
                     .SetSSEKMSKeyId(kSecret)
                     .SetSSEKMSEncryptionContext(kSecret),
                 {"SSECustomerKey", "SSEKMSEncryptionContext", "SSEKMSKeyId"}, kSecret);
  ExpectRedacted(PutObjectOutput().SetSSEKMSKeyId(kSecret).SetSSEKMSEncryptionContext(kSecret),
                 {"SSEKMSEncryptionContext", "SSEKMSKeyId"}, kSecret);
  // Both customer keys of a part copy are masked, the one for the source as well as the one for
  // the destination, again listed by name and not by setter order.
  ExpectRedacted(
      UploadPartCopyInput().SetSSECustomerKey(kSecret).SetCopySourceSSECustomerKey(kSecret),
      {"CopySourceSSECustomerKey", "SSECustomerKey"}, kSecret);
  ExpectRedacted(UploadPartOutput().SetSSEKMSKeyId(kSecret), {"SSEKMSKeyId"}, kSecret);
  ExpectRedacted(UploadPartCopyOutput().SetSSEKMSKeyId(kSecret), {"SSEKMSKeyId"}, kSecret);
  ExpectRedacted(WriteGetObjectResponseInput().SetSSEKMSKeyId(kSecret), {"SSEKMSKeyId"}, kSecret);
  EXPECT_EQ(PutObjectInput().String(), "{\n  Body: <nil>\n}");
}

}  // namespace
}  // namespace zarq::service::kvarn
