// The records of inventory and tiering configurations, select settings,
// listings of objects, uploads, parts, buckets and configurations, and the
// select-content records and events.
#include <gtest/gtest.h>

#include "zarqsdk/service/kvarn/record_cases.h"
#include "zarqsdk/service/kvarn/records.h"

namespace zarq::service::kvarn {
namespace {

using namespace testing;  // NOLINT

// The tests build records in memory or parse them from literal XML, then compare the exact wire
// text, violation lists and printed text, so a change in member order, in how unset differs from
// empty, or in what is hidden when printed fails a comparison. ExpectRoundTrips and
// ExpectValidation take tables of a case name, a record and the expected text, while WriteXML and
// ReadXML are called directly where one direction is enough. No test needs another to run first;
// kSecret is the text the redaction checks place in key fields and hand to ExpectRedacted.
const std::string kSecret = "key-id-of-the-report-files";

TEST(InventoryAndTieringConfigurationRecords, WireValidationAndPrinting) {
  // The record serves three times: as a request body, as the complete case of the validation
  // table, and as the base of the keyed copy at the end. IsEnabled is set to false on purpose,
  // since a writer or validator that took false for unset would drop the element or report it
  // missing.
  auto inventory = Make(
      InventoryConfiguration()
          .SetId("inv")
          .SetIsEnabled(false)
          .SetIncludedObjectVersions("All")
          .SetOptionalFields(Texts({"Size", "ETag"}))
          .SetSchedule(Make(InventorySchedule().SetFrequency("Daily")))
          .SetDestination(Make(InventoryDestination().SetKvarnBucketDestination(Make(
              InventoryKvarnBucketDestination().SetBucket("dest").SetFormat("CSV").SetEncryption(
                  Make(InventoryEncryption().SetSSEKvarn(Make(SSEKvarn())))))))));
  // Members come out in name order, not in the order of the setter calls: Id is set first but
  // follows Destination. An SSEKvarn record with no members still yields its empty element,
  // because the pointer to it is set. In the tiering filter the tags are flattened, so Tag stands
  // directly under And with no list element around it.
  ExpectRoundTrips({
      {"an inventory configuration as request body",
       Make(PutBucketInventoryConfigurationInput()
                .SetBucket("b")
                .SetId("inv")
                .SetInventoryConfiguration(inventory)),
       "<InventoryConfiguration xmlns=\"" + kNS +
           "\"><Destination><KvarnBucketDestination><Bucket>dest</Bucket><Encryption><SSE-Kvarn></"
           "SSE-Kvarn>"
           "</Encryption><Format>CSV</Format></KvarnBucketDestination></Destination><Id>inv</Id>"
           "<IncludedObjectVersions>All</IncludedObjectVersions><IsEnabled>false</"
           "IsEnabled><OptionalFields>"
           "<Field>Size</Field><Field>ETag</Field></OptionalFields><Schedule><Frequency>Daily</"
           "Frequency></Schedule>"
           "</InventoryConfiguration>"},
      {"a tiering filter",
       Make(TamblorFilter().SetPrefix("p/").SetAnd(Make(
           TamblorAndOperator().SetTags(ListOf<Tag>({Make(Tag().SetKey("a").SetValue("1"))}))))),
       "<And><Tag><Key>a</Key><Value>1</Value></Tag></And><Prefix>p/</Prefix>"},
  });
  // Empty lists: a wrapped one writes its empty wrapper, a flattened one
  // nothing; either reads back unset.
  EXPECT_EQ(WriteXML(InventoryConfiguration().SetOptionalFields(Texts({}))),
            "<OptionalFields></OptionalFields>");
  // An unset list leaves no trace, unlike the empty list just above, which writes its wrapper. A
  // writer that treated the two alike would fail one of these checks.
  EXPECT_EQ(WriteXML(InventoryConfiguration()), "");
  EXPECT_EQ(WriteXML(TamblorConfiguration().SetId("t").SetStatus("Enabled").SetTierings(
                ListOf<Tiering>({}))),
            "<Id>t</Id><Status>Enabled</Status>");
  // Violations name the path from the validated record down to the member, and list positions
  // count unset entries: the null tiering at index 0 is passed over, yet the next one is still
  // reported as Tierings[1]. In the KMS case the bucket is an empty text and draws no violation,
  // so for that member being set is enough.
  ExpectValidation({
      {"five required members, no nested visit", Make(InventoryConfiguration()),
       Violations({"missing required field, InventoryConfiguration.Destination.",
                   "missing required field, InventoryConfiguration.Id.",
                   "missing required field, InventoryConfiguration.IncludedObjectVersions.",
                   "missing required field, InventoryConfiguration.IsEnabled.",
                   "missing required field, InventoryConfiguration.Schedule."})},
      {"a complete inventory with IsEnabled false", inventory, "<none>"},
      {"unset tierings", Make(TamblorConfiguration().SetId("t").SetStatus("s")),
       Violations({"missing required field, TamblorConfiguration.Tierings."})},
      {"an unset tiering is skipped",
       Make(TamblorConfiguration().SetId("t").SetStatus("s").SetTierings(
           ListOf<Tiering>({nullptr, Make(Tiering().SetAccessTier("ARCHIVE_ACCESS"))}))),
       Violations({"missing required field, TamblorConfiguration.Tierings[1].Days."})},
      {"a KMS encryption without key id",
       Make(InventoryKvarnBucketDestination().SetBucket("").SetFormat("CSV").SetEncryption(
           Make(InventoryEncryption().SetSSEKMS(Make(SSEKMS()))))),
       Violations(
           {"missing required field, InventoryKvarnBucketDestination.Encryption.SSEKMS.KeyId."})},
  });
  // This copies the outer record only. Destination is a pointer, so the copy and inventory share
  // what it points to, and the assignment below changes both. It therefore has to stay after the
  // checks that expect the SSE-Kvarn encryption.
  auto keyed = *inventory;
  keyed.Destination->KvarnBucketDestination->Encryption =
      Make(InventoryEncryption().SetSSEKMS(Make(SSEKMS().SetKeyId(kSecret))));
  // The key id sits four records below the one handed over, so hiding it has to work through
  // nested records and not just for direct members.
  ExpectRedacted(keyed, {"KeyId"}, kSecret);
  EXPECT_EQ(InventoryKvarnBucketDestination().SetBucket("d").getBucket(), "d");
}

TEST(IndexInitiatorSerializationAndKeyFilterRecords, WireValidationAndPrinting) {
  // CSV precedes CompressionType because names are ordered by byte value: both start with C, and
  // then 'S' (0x53) is lower than 'o' (0x6f). A case-insensitive sort would swap them.
  ExpectRoundTrips({
      {"CSV and JSON input settings",
       Make(InputSerialization()
                .SetCompressionType("GZIP")
                .SetCSV(
                    Make(CSVInput().SetFileHeaderInfo("USE").SetAllowQuotedRecordDelimiter(false)))
                .SetJSON(Make(JSONInput().SetType("LINES")))),
       "<CSV><AllowQuotedRecordDelimiter>false</AllowQuotedRecordDelimiter><FileHeaderInfo>USE</"
       "FileHeaderInfo></CSV>"
       "<CompressionType>GZIP</CompressionType><JSON><Type>LINES</Type></JSON>"},
      {"an index document", Make(IndexDocument().SetSuffix("index.html")),
       "<Suffix>index.html</Suffix>"},
  });
  // FilterRules is a flattened list, so with no entries there is no wrapper to write and the whole
  // record comes out as empty text.
  EXPECT_EQ(WriteXML(KeyFilter().SetFilterRules(ListOf<FilterRule>({}))), "");
  // Suffix only has to be set: "" passes and an unset one is reported. The Bucket of the listing
  // requests further down is stricter and needs at least one character.
  ExpectValidation({
      {"an empty suffix passes", Make(IndexDocument().SetSuffix("")), "<none>"},
      {"no suffix", Make(IndexDocument()),
       Violations({"missing required field, IndexDocument.Suffix."})},
      {"serialization is not validated member by member",
       Make(SelectObjectContentInput()
                .SetBucket("b")
                .SetKey("k")
                .SetExpression("SELECT 1")
                .SetExpressionType("SQL")
                .SetInputSerialization(Make(InputSerialization()))
                .SetOutputSerialization(Make(OutputSerialization()))),
       "<none>"},
  });
  // Printing leaves out unset members, so a single line remains between the braces. A false is set
  // and therefore shown, without the quotes that texts get.
  EXPECT_EQ(CSVInput().SetAllowQuotedRecordDelimiter(false).String(),
            "{\n  AllowQuotedRecordDelimiter: false\n}");
  EXPECT_EQ(Initiator().SetID("i").String(), "{\n  ID: \"i\"\n}");
}

TEST(SelectCsvContinuationAndListingValueRecords, WireValidationAndPrinting) {
  // The time 1709651045 counts seconds since 1970 in UTC and is written without a fraction:
  // 1709596800 is midnight of 5 March 2024, and the remaining 54245 seconds are 15 hours, 4
  // minutes and 5 seconds.
  ExpectRoundTrips({
      {"CSV output settings", Make(CSVOutput().SetQuoteFields("ALWAYS").SetFieldDelimiter(",")),
       "<FieldDelimiter>,</FieldDelimiter><QuoteFields>ALWAYS</QuoteFields>"},
      {"a bucket of a listing",
       Make(Bucket().SetName("b").SetCreationDate(shape::Time::Unix(1709651045, 0))),
       "<CreationDate>2024-03-05T15:04:05Z</CreationDate><Name>b</Name>"},
      {"checksums", Make(Checksum().SetChecksumCRC32("c").SetChecksumSHA256("s")),
       "<ChecksumCRC32>c</ChecksumCRC32><ChecksumSHA256>s</ChecksumSHA256>"},
      {"a common prefix", Make(CommonPrefix().SetPrefix("a/")), "<Prefix>a/</Prefix>"},
  });
  // With no member to print, the line end after the opening brace and the one before the closing
  // brace meet, which leaves an empty line between them.
  EXPECT_EQ(ContinuationEvent().String(), "{\n\n}");
  EXPECT_EQ(Bucket().SetName("b").String(), "{\n  Name: \"b\"\n}");
}

TEST(ObjectListingRecords, WireValidationAndPrinting) {
  ListObjectsV2Output page;
  // The root element's name is not checked, hence AnyName. Members are found by name and not by
  // position, as the elements here are in no sorted order. Each repeated Contents element adds one
  // entry to the list, and the repeated ChecksumAlgorithm inside the first one does the same a
  // level down.
  ASSERT_EQ(
      ReadXML(
          page,
          "<AnyName><Name>b</Name><KeyCount>2</KeyCount><IsTruncated>true</IsTruncated>"
          "<NextContinuationToken>t2</NextContinuationToken><Contents><Key>a</Key><Size>3</Size>"
          "<ChecksumAlgorithm>CRC32</ChecksumAlgorithm><ChecksumAlgorithm>SHA256</"
          "ChecksumAlgorithm>"
          "<Owner><ID>o</ID></Owner><RestoreStatus><IsRestoreInProgress>false</IsRestoreInProgress>"
          "</RestoreStatus></Contents><Contents><Key>b</Key></Contents><CommonPrefixes><Prefix>d/"
          "</Prefix></CommonPrefixes></AnyName>"),
      "");
  // The pointer and the size are asserted before the list is indexed, so that a failed parse ends
  // this test instead of crashing the whole test program.
  ASSERT_NE(page.Contents, nullptr);
  ASSERT_EQ(page.Contents->size(), 2u);
  const Object& first = *(*page.Contents)[0];
  EXPECT_EQ(first.Size, 3);
  ASSERT_NE(first.ChecksumAlgorithm, nullptr);
  EXPECT_EQ(*first.ChecksumAlgorithm, (std::vector<std::optional<std::string>>{"CRC32", "SHA256"}));
  EXPECT_EQ(first.Owner->ID, "o");
  EXPECT_EQ(first.RestoreStatus->IsRestoreInProgress, false);
  EXPECT_EQ(page.KeyCount, 2);
  EXPECT_EQ(page.NextContinuationToken, "t2");
  EXPECT_EQ((*page.CommonPrefixes)[0]->Prefix, "d/");
  ListObjectsOutput empty;
  ASSERT_EQ(ReadXML(empty, "<ListBucketResult><Name>b</Name></ListBucketResult>"), "");
  // A listing without Contents gives a null list, not one of size 0, so code that walks a page has
  // to test the pointer first.
  EXPECT_EQ(empty.Contents, nullptr);
  // The elements Version and DeleteMarker fill the members Versions and DeleteMarkers. As they go
  // to separate lists, the order between a version and a marker in the document is not kept.
  ListObjectVersionsOutput versions;
  ASSERT_EQ(
      ReadXML(versions,
              "<R><Version><Key>k</Key><VersionId>v1</VersionId><IsLatest>true</IsLatest></Version>"
              "<DeleteMarker><Key>k</Key><VersionId>v2</VersionId></DeleteMarker></R>"),
      "");
  EXPECT_EQ((*versions.Versions)[0]->VersionId, "v1");
  EXPECT_EQ((*versions.DeleteMarkers)[0]->VersionId, "v2");

  // One record is spread over three places: Bucket goes into the path, MaxKeys into the query and
  // the attribute list into a header. In the header the empty entry is dropped, and "a,b" is
  // quoted so that its comma is not read as a separator.
  const Sent sent =
      BuildREST("/{Bucket}?list-type=2",
                Make(ListObjectsV2Input().SetBucket("b").SetMaxKeys(10).SetOptionalObjectAttributes(
                    Texts({"RestoreStatus", "", "a,b"}))));
  ASSERT_EQ(sent.error, "");
  EXPECT_EQ(sent.header.Get("X-Qvo-Optional-Object-Attributes"), "RestoreStatus,\"a,b\"");
  EXPECT_NE(sent.uri.find("max-keys=10"), std::string::npos) << sent.uri;
  // Unset and empty buckets give different messages. MaxKeys of -1 passes, so its range is not
  // checked on this side.
  ExpectValidation({
      {"no bucket", Make(ListObjectsInput()),
       Violations({"missing required field, ListObjectsInput.Bucket."})},
      {"an empty bucket", Make(ListObjectVersionsInput().SetBucket("")),
       Violations({"minimum field size of 1, ListObjectVersionsInput.Bucket."})},
      {"a bucket is enough", Make(ListObjectsV2Input().SetBucket("b").SetMaxKeys(-1)), "<none>"},
  });
}

TEST(MultipartListingRecords, WireValidationAndPrinting) {
  ListMultipartUploadsOutput uploads;
  ASSERT_EQ(
      ReadXML(
          uploads,
          "<ListMultipartUploadsResult><Bucket>b</Bucket><Upload><UploadId>u1</UploadId><Initiator>"
          "<ID>i</ID></Initiator><Initiated>2024-03-05T15:04:05.000Z</Initiated></Upload><Upload>"
          "<Key>k2</Key></Upload></ListMultipartUploadsResult>"),
      "");
  ASSERT_EQ(uploads.Uploads->size(), 2u);
  // The first upload has no Key while the second has one, which shows that each element fills its
  // own record and nothing carries over.
  EXPECT_FALSE((*uploads.Uploads)[0]->Key.has_value());
  EXPECT_EQ((*uploads.Uploads)[0]->Initiator->ID, "i");
  EXPECT_EQ(uploads.getBucket(), "b");
  ListPartsOutput parts;
  ASSERT_EQ(
      ReadXML(parts,
              "<ListPartsResult><Part><PartNumber>1</PartNumber><ETag>e</ETag><Size>5</Size></Part>"
              "<NextPartNumberMarker>1</NextPartNumberMarker></ListPartsResult>"),
      "");
  // ListPartsOutput is filled from the body and from the headers. An absent date header is no
  // error and leaves AbortDate unset, while one that cannot be parsed, as below, has to be
  // reported.
  ASSERT_EQ(ReadHeaders(parts, {}), "");
  EXPECT_EQ((*parts.Parts)[0]->Size, 5);
  EXPECT_EQ(parts.NextPartNumberMarker, 1);
  EXPECT_FALSE(parts.AbortDate.has_value());
  ListPartsOutput bad_date;
  EXPECT_NE(ReadHeaders(bad_date, {{"X-Qvo-Abort-Date", "not a date"}}), "");

  // The plus in {Key+} lets the key span path segments: its slash stays a slash, while the blank
  // becomes %20. UploadId has no place in the path pattern and goes to the query.
  const Sent sent = BuildREST(
      "/{Bucket}/{Key+}", Make(ListPartsInput().SetBucket("b").SetKey("dir/a b").SetUploadId("u")));
  EXPECT_EQ(sent.uri, "/b/dir/a%20b?uploadId=u");
  // All three members are required, but the minimum length holds for Bucket and Key only, so an
  // empty UploadId is not reported.
  ExpectValidation({
      {"nothing set", Make(ListPartsInput()),
       Violations({"missing required field, ListPartsInput.Bucket.",
                   "missing required field, ListPartsInput.Key.",
                   "missing required field, ListPartsInput.UploadId."})},
      {"empty texts", Make(ListPartsInput().SetBucket("").SetKey("").SetUploadId("")),
       Violations({"minimum field size of 1, ListPartsInput.Bucket.",
                   "minimum field size of 1, ListPartsInput.Key."})},
  });
  ExpectRedacted(ListPartsInput().SetSSECustomerKey(kSecret), {"SSECustomerKey"}, kSecret);
  // Hiding the key concerns printing; the getter still returns the real text.
  EXPECT_EQ(ListPartsInput().SetSSECustomerKey("k").getSSECustomerKey(), "k");
}

TEST(BucketAndConfigurationListingRecords, WireValidationAndPrinting) {
  ListBucketsOutput buckets, none;
  ASSERT_EQ(ReadXML(buckets,
                    "<ListAllMyBucketsResult><Owner><ID>o</ID></Owner><Buckets><Bucket><Name>a</"
                    "Name></Bucket>"
                    "<Bucket><Name>b</Name></Bucket><Bucket><Name>c</Name></Bucket></Buckets>"
                    "</ListAllMyBucketsResult>"),
            "");
  ASSERT_EQ(buckets.Buckets->size(), 3u);
  EXPECT_EQ((*buckets.Buckets)[2]->Name, "c");
  // An empty Buckets wrapper reads as a null list, so an account without buckets looks the same as
  // an answer without the element.
  ASSERT_EQ(ReadXML(none, "<ListAllMyBucketsResult><Buckets></Buckets></ListAllMyBucketsResult>"),
            "");
  EXPECT_EQ(none.Buckets, nullptr);
  ListBucketMetricsConfigurationsOutput metrics;
  ASSERT_EQ(ReadXML(metrics,
                    "<R><MetricsConfiguration><Id>m1</Id></MetricsConfiguration><IsTruncated>false"
                    "</IsTruncated></R>"),
            "");
  EXPECT_EQ((*metrics.MetricsConfigurationList)[0]->Id, "m1");
  ListBucketAnalyticsConfigurationsOutput analytics;
  ASSERT_EQ(ReadXML(analytics, "<R><IsTruncated>false</IsTruncated></R>"), "");
  EXPECT_EQ(analytics.AnalyticsConfigurationList, nullptr);
  // The tiering listing keeps the order of its table, not of the names.
  EXPECT_EQ(
      ListBucketTamblorConfigurationsOutput()
          .SetIsTruncated(true)
          .SetTamblorConfigurationList(ListOf<TamblorConfiguration>({}))
          .SetContinuationToken("c")
          .String(),
      "{\n  ContinuationToken: \"c\",\n  TamblorConfigurationList: [],\n  IsTruncated: true\n}");
  ExpectValidation({
      {"no request record to check", Make(ListBucketsInput()), "<no Validate>"},
      {"an empty bucket", Make(ListBucketTamblorConfigurationsInput().SetBucket("")),
       Violations({"minimum field size of 1, ListBucketTamblorConfigurationsInput.Bucket."})},
      {"no bucket", Make(ListBucketTamblorConfigurationsInput()),
       Violations({"missing required field, ListBucketTamblorConfigurationsInput.Bucket."})},
  });
}

}  // namespace
}  // namespace zarq::service::kvarn
