// The records of bucket and object configurations A to G: access control,
// analytics, lifecycle, logging, CORS, deletes, replication values, the
// configuration reads, object ACLs and attributes, object lock and grants.
#include <gtest/gtest.h>

#include "zarqsdk/service/kvarn/record_cases.h"
#include "zarqsdk/service/kvarn/records.h"

namespace zarq::service::kvarn {
namespace {

using namespace testing;  // NOLINT

// Used as the value of members that must not be printed. It is long and unusual enough not to turn
// up in a record's text by chance.
const std::string kSecret = "arn-of-a-secret-key-0123";

// Keeps "unset" apart from "set to empty": an absent argument skips the setter, while "" would
// call it. TagOf({}, "v") thus gives a tag whose Key is reported as missing.
std::shared_ptr<Tag> TagOf(std::optional<std::string> k, std::optional<std::string> v) {
  Tag t;
  if (k) t.SetKey(*k);
  if (v) t.SetValue(*v);
  return Make(t);
}

TEST(AccessAnalyticsLifecycleLoggingCorsRecords, WireValidationAndPrinting) {
  // Two tags and a prefix under one And. On the wire the tags become repeated Tag elements
  // directly inside And, with no element around the list.
  auto filter =
      Make(AnalyticsFilter().SetAnd(Make(AnalyticsAndOperator().SetPrefix("logs/").SetTags(
          ListOf<Tag>({TagOf("k1", "v1"), TagOf("k2", "v2")})))));
  // Expected texts follow the records' wire order, not the order of the setters: Id is set before
  // Filter here but written after it. Lists differ in shape: grants sit inside an
  // AccessControlList element, while CORS rules and their methods repeat without a wrapper. The
  // grantee's type is written as an xsi:type attribute, with the namespace declared on the same
  // element.
  ExpectRoundTrips({
      {"an analytics filter with a conjunction",
       Make(AnalyticsConfiguration().SetId("a1").SetFilter(filter).SetStorageClassAnalysis(
           Make(StorageClassAnalysis().SetDataExport(
               Make(StorageClassAnalysisDataExport().SetOutputSchemaVersion("V_1").SetDestination(
                   Make(AnalyticsExportDestination().SetKvarnBucketDestination(
                       Make(AnalyticsKvarnBucketDestination()
                                .SetBucket("urx:kvarn:::dest")
                                .SetFormat("CSV")))))))))),
       "<Filter><And><Prefix>logs/</Prefix><Tag><Key>k1</Key><Value>v1</Value></Tag><Tag><Key>k2</"
       "Key><Value>v2</"
       "Value></Tag></And></Filter><Id>a1</"
       "Id><StorageClassAnalysis><DataExport><Destination><KvarnBucketDestination>"
       "<Bucket>urx:kvarn:::dest</Bucket><Format>CSV</Format></KvarnBucketDestination></"
       "Destination>"
       "<OutputSchemaVersion>V_1</OutputSchemaVersion></DataExport></StorageClassAnalysis>"},
      {"grants in an access control list and the owner",
       Make(AccessControlPolicy()
                .SetGrants(ListOf<Grant>({Make(Grant().SetPermission("READ").SetGrantee(
                    Make(Grantee().SetType("CanonicalUser").SetID("id1"))))}))
                .SetOwner(Make(Owner().SetDisplayName("me").SetID("id0")))),
       "<AccessControlList><Grant><Grantee xmlns:xsi=\"" + kXSI +
           "\" "
           "xsi:type=\"CanonicalUser\"><ID>id1</ID></Grantee><Permission>READ</Permission></Grant>"
           "</AccessControlList><Owner><DisplayName>me</DisplayName><ID>id0</ID></Owner>"},
      {"CORS rules with flattened lists",
       Make(CORSConfiguration().SetCORSRules(
           ListOf<CORSRule>({Make(CORSRule()
                                      .SetAllowedMethods(Texts({"GET", "PUT"}))
                                      .SetAllowedOrigins(Texts({"*"}))
                                      .SetMaxAgeSeconds(30))}))),
       "<CORSRule><AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</"
       "AllowedMethod><AllowedOrigin>*</"
       "AllowedOrigin><MaxAgeSeconds>30</MaxAgeSeconds></CORSRule>"},
      {"acceleration, abort and logging status",
       Make(AccelerateConfiguration().SetStatus("Enabled")), "<Status>Enabled</Status>"},
      {"abort of incomplete uploads",
       Make(AbortIncompleteMultipartUpload().SetDaysAfterInitiation(7)),
       "<DaysAfterInitiation>7</DaysAfterInitiation>"},
      {"a routing condition",
       Make(Condition().SetHttpErrorCodeReturnedEquals("404").SetKeyPrefixEquals("docs/")),
       "<HttpErrorCodeReturnedEquals>404</HttpErrorCodeReturnedEquals><KeyPrefixEquals>docs/</"
       "KeyPrefixEquals>"},
  });
  // Event and Events share the element "Event": reading fills the list and
  // leaves the last one in Event.
  CloudFunctionConfiguration fn;
  // Sets both members that share one element name, with three different values, so that the output
  // shows where each one came from.
  fn.SetCloudFunction("urx:fn").SetEvent("a").SetEvents(Texts({"b", "c"}));
  // The single Event is written before the entries of Events, which gives three equal-looking
  // elements in a row.
  EXPECT_EQ(
      WriteXML(fn),
      "<CloudFunction>urx:fn</CloudFunction><Event>a</Event><Event>b</Event><Event>c</Event>");
  CloudFunctionConfiguration fn_back;
  // WriteXML gives several elements side by side, so they are wrapped in one root element to form
  // a document that can be read.
  ASSERT_EQ(ReadXML(fn_back, "<V>" + WriteXML(fn) + "</V>"), "");
  // This record does not come back as it went out: Events grows from two entries to three, and
  // Event changes from "a" to "c". Hence it is checked by hand here and not in the round-trip
  // table above.
  EXPECT_EQ(fn_back.String(),
            "{\n  CloudFunction: \"urx:fn\",\n  Event: \"c\",\n  Events: [\"a\",\"b\",\"c\"]\n}");
  ExpectValidation({
      {"analytics: Id before the analysis, then the filter",
       Make(AnalyticsConfiguration().SetFilter(Make(AnalyticsFilter().SetAnd(
           Make(AnalyticsAndOperator().SetTags(ListOf<Tag>({TagOf({}, "v")}))))))),
       Violations({"missing required field, AnalyticsConfiguration.Id.",
                   "missing required field, AnalyticsConfiguration.StorageClassAnalysis.",
                   "missing required field, AnalyticsConfiguration.Filter.And.Tags[0].Key."})},
      {"an export destination without format",
       Make(AnalyticsExportDestination().SetKvarnBucketDestination(
           Make(AnalyticsKvarnBucketDestination().SetBucket("")))),
       Violations(
           {"missing required field, AnalyticsExportDestination.KvarnBucketDestination.Format."})},
      {"the second CORS rule without origins",
       Make(CORSConfiguration().SetCORSRules(ListOf<CORSRule>(
           {Make(CORSRule().SetAllowedMethods(Texts({})).SetAllowedOrigins(Texts({}))),
            Make(CORSRule().SetAllowedMethods(Texts({"GET"})))}))),
       Violations({"missing required field, CORSConfiguration.CORSRules[1].AllowedOrigins."})},
      {"lifecycle rules: an empty list is set",
       Make(BucketLifecycleConfiguration().SetRules(ListOf<LifecycleRule>({}))), "<none>"},
      {"lifecycle rules unset", Make(BucketLifecycleConfiguration()),
       Violations({"missing required field, BucketLifecycleConfiguration.Rules."})},
      {"an owner override needs its owner", Make(AccessControlTranslation()),
       Violations({"missing required field, AccessControlTranslation.Owner."})},
      {"a grant's grantee needs its type",
       Make(AccessControlPolicy().SetGrants(
           ListOf<Grant>({nullptr, Make(Grant().SetGrantee(Make(Grantee())))}))),
       Violations({"missing required field, AccessControlPolicy.Grants[1].Grantee.Type."})},
      {"logging status checks its settings",
       Make(BucketLoggingStatus().SetLoggingEnabled(Make(LoggingEnabled()))),
       Violations({"missing required field, BucketLoggingStatus.LoggingEnabled.TargetBucket.",
                   "missing required field, BucketLoggingStatus.LoggingEnabled.TargetPrefix."})},
      {"values without rules", Make(Condition()), "<no Validate>"},
  });
  // The getter of an unset text gives an empty string, so it cannot tell unset from empty; a
  // caller that cares must look at the member itself.
  EXPECT_EQ(AnalyticsKvarnBucketDestination().getBucket(), "");
}

TEST(DeleteRecords, WireValidationAndPrinting) {
  // Only the Delete member forms the body, and it carries the service namespace on its root; the
  // bucket does not appear in the XML. Objects repeat as Object elements and come before Quiet,
  // although Quiet is set first.
  ExpectRoundTrips({
      {"a quiet multi-object delete",
       Make(DeleteObjectsInput().SetBucket("b").SetDelete(
           Make(Delete().SetQuiet(true).SetObjects(ListOf<ObjectIdentifier>(
               {Make(ObjectIdentifier().SetKey("a.txt")),
                Make(ObjectIdentifier().SetKey("b.txt").SetVersionId("v2"))}))))),
       "<Delete xmlns=\"" + kNS +
           "\"><Object><Key>a.txt</Key></Object><Object><Key>b.txt</Key><VersionId>v2</VersionId></"
           "Object>"
           "<Quiet>true</Quiet></Delete>"},
  });
  // One response fills two lists: Deleted elements go to Deleted, and Error elements go to Errors,
  // whose name differs from its element.
  DeleteObjectsOutput out;
  ASSERT_EQ(
      ReadXML(
          out,
          "<DeleteResult><Deleted><Key>a</Key></Deleted><Deleted><Key>b</Key><DeleteMarker>true</"
          "DeleteMarker><DeleteMarkerVersionId>m1</DeleteMarkerVersionId></Deleted><Error><Key>c</"
          "Key>"
          "<Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>"),
      "");
  // A list that had no element stays a null pointer, so the pointer and then the size are asserted
  // before an entry is read.
  ASSERT_NE(out.Deleted, nullptr);
  ASSERT_EQ(out.Deleted->size(), 2u);
  // The marker's version belongs to the second entry; reading it there shows that members are not
  // mixed between neighbouring elements.
  EXPECT_EQ((*out.Deleted)[1]->DeleteMarkerVersionId, "m1");
  ASSERT_NE(out.Errors, nullptr);
  ASSERT_EQ(out.Errors->size(), 1u);
  EXPECT_EQ((*out.Errors)[0]->Code, "AccessDenied");

  // Unset and empty are two different violations, and a member gives one or the other: an unset
  // bucket is "missing", an empty one fails the minimum size of 1. Members without a minimum, such
  // as the inventory Id, accept "". For the list of objects the same holds: unset is refused,
  // empty passes, and a null entry at 0 leaves the next one at Objects[1].
  ExpectValidation({
      {"no bucket", Make(DeleteBucketInput()),
       Violations({"missing required field, DeleteBucketInput.Bucket."})},
      {"an empty bucket", Make(DeleteBucketInput().SetBucket("")),
       Violations({"minimum field size of 1, DeleteBucketInput.Bucket."})},
      {"an empty bucket and no id", Make(DeleteBucketMetricsConfigurationInput().SetBucket("")),
       Violations({"minimum field size of 1, DeleteBucketMetricsConfigurationInput.Bucket.",
                   "missing required field, DeleteBucketMetricsConfigurationInput.Id."})},
      {"an empty id passes",
       Make(DeleteBucketInventoryConfigurationInput().SetBucket("b").SetId("")), "<none>"},
      {"an empty key", Make(DeleteObjectInput().SetBucket("b").SetKey("")),
       Violations({"minimum field size of 1, DeleteObjectInput.Key."})},
      {"no delete", Make(DeleteObjectsInput().SetBucket("b")),
       Violations({"missing required field, DeleteObjectsInput.Delete."})},
      {"a delete without objects",
       Make(DeleteObjectsInput().SetBucket("b").SetDelete(Make(Delete()))),
       Violations({"missing required field, DeleteObjectsInput.Delete.Objects."})},
      {"an unset entry is skipped, the next one keeps its position",
       Make(DeleteObjectsInput().SetBucket("b").SetDelete(Make(Delete().SetObjects(
           ListOf<ObjectIdentifier>({nullptr, Make(ObjectIdentifier().SetVersionId("v"))}))))),
       Violations({"missing required field, DeleteObjectsInput.Delete.Objects[1].Key."})},
      {"an empty list of objects passes",
       Make(DeleteObjectsInput().SetBucket("b").SetDelete(
           Make(Delete().SetObjects(ListOf<ObjectIdentifier>({}))))),
       "<none>"},
  });
  // The path template already holds a query, "tamblor", so the Id has to be added to that query
  // and not start a second one.
  const Sent sent =
      BuildREST("/{Bucket}?tamblor",
                Make(DeleteBucketTamblorConfigurationInput().SetBucket("b").SetId("t1")));
  // A substring check leaves the order and encoding of the rest of the URI open; streaming the URI
  // shows it when the check fails.
  EXPECT_NE(sent.uri.find("id=t1"), std::string::npos) << sent.uri;
  // The descriptor lists the record's members, and a null result shows that this input has none
  // for the expected owner.
  EXPECT_EQ(DeleteBucketTamblorConfigurationInput::kDescriptor.Find("ExpectedBucketOwner"),
            nullptr);
  EXPECT_EQ(DeleteBucketPolicyOutput().String(), "{\n\n}");
}

TEST(ReplicationEncryptionWebsiteValueRecords, WireValidationAndPrinting) {
  // The destination's StorageClass is set before Metrics but written after it. In the delete
  // marker entry, IsLatest is false and still written, because a false that was set is not the
  // same as unset. The time 1709651045 is written in ISO form, 2024-03-05T15:04:05Z.
  ExpectRoundTrips({
      {"a replication destination",
       Make(Destination()
                .SetBucket("urx:kvarn:::dest")
                .SetStorageClass("STANDARD")
                .SetMetrics(Make(Metrics().SetStatus("Enabled").SetEventThreshold(
                    Make(ReplicationTimeValue().SetMinutes(15)))))),
       "<Bucket>urx:kvarn:::dest</Bucket><Metrics><EventThreshold><Minutes>15</Minutes></"
       "EventThreshold>"
       "<Status>Enabled</Status></Metrics><StorageClass>STANDARD</StorageClass>"},
      {"a default retention", Make(DefaultRetention().SetDays(30).SetMode("GOVERNANCE")),
       "<Days>30</Days><Mode>GOVERNANCE</Mode>"},
      {"a filter rule", Make(FilterRule().SetName("prefix").SetValue("img/")),
       "<Name>prefix</Name><Value>img/</Value>"},
      {"a delete marker entry",
       Make(DeleteMarkerEntry().SetIsLatest(false).SetKey("k").SetLastModified(
           shape::Time::Unix(1709651045, 0))),
       "<IsLatest>false</IsLatest><Key>k</Key><LastModified>2024-03-05T15:04:05Z</LastModified>"},
  });
  // The same empty text can pass or fail depending on the member: Destination.Bucket is required
  // but has no minimum, so "" passes, while ErrorDocument.Key needs at least one byte. Metrics
  // without a status is refused, but its missing EventThreshold is not reported.
  ExpectValidation({
      {"bucket first, then the metrics", Make(Destination().SetMetrics(Make(Metrics()))),
       Violations({"missing required field, Destination.Bucket.",
                   "missing required field, Destination.Metrics.Status."})},
      {"an empty bucket is present", Make(Destination().SetBucket("")), "<none>"},
      {"replication time needs status and time",
       Make(Destination().SetBucket("b").SetReplicationTime(Make(ReplicationTime()))),
       Violations({"missing required field, Destination.ReplicationTime.Status.",
                   "missing required field, Destination.ReplicationTime.Time."})},
      {"an empty error document key", Make(ErrorDocument().SetKey("")),
       Violations({"minimum field size of 1, ErrorDocument.Key."})},
      {"an encryption type is required", Make(Encryption().SetKMSKeyId(kSecret)),
       Violations({"missing required field, Encryption.EncryptionType."})},
      {"an existing-object replication status", Make(ExistingObjectReplication()),
       Violations({"missing required field, ExistingObjectReplication.Status."})},
  });
  Encryption enc;
  enc.SetEncryptionType("zarq:kms").SetKMSContext("ctx").SetKMSKeyId(kSecret);
  // Redaction is decided per member: the key id must be hidden, while the context set beside it
  // must stay readable, as the next check confirms.
  ExpectRedacted(enc, {"KMSKeyId"}, kSecret);
  EXPECT_NE(enc.String().find("KMSContext: \"ctx\""), std::string::npos);
  // This key id belongs to another record and prints in clear, so a member's name alone does not
  // tell whether it is hidden.
  EXPECT_EQ(EncryptionConfiguration().SetReplicaKmsKeyID("key-1").String(),
            "{\n  ReplicaKmsKeyID: \"key-1\"\n}");
  EXPECT_EQ(Destination().getBucket(), "");
  // Records without set members print alike, whatever their type.
  EXPECT_EQ(SorveltConfiguration().String(), "{\n\n}");
  EXPECT_EQ(EndEvent().String(), "{\n\n}");
}

TEST(BucketConfigurationReadRecords, WireValidationAndPrinting) {
  // The root element's children fill the output directly: Owner is a member of its own, and the
  // grants are unwrapped from AccessControlList.
  GetBucketAclOutput acl;
  ASSERT_EQ(
      ReadXML(
          acl,
          "<AccessControlPolicy><Owner><ID>o1</ID></Owner><AccessControlList><Grant><Grantee "
          "xmlns:xsi=\"" +
              kXSI +
              "\" xsi:type=\"Group\"><URI>http://acs.example/all</URI></Grantee>"
              "<Permission>READ</Permission></Grant></AccessControlList></AccessControlPolicy>"),
      "");
  ASSERT_NE(acl.Grants, nullptr);
  ASSERT_EQ(acl.Grants->size(), 1u);
  // The type is taken from the xsi:type attribute of the Grantee element, whereas the URI below
  // comes from a child element.
  EXPECT_EQ((*acl.Grants)[0]->Grantee->Type, "Group");
  EXPECT_EQ((*acl.Grants)[0]->Grantee->URI, "http://acs.example/all");
  EXPECT_EQ(acl.Owner->ID, "o1");

  // The rules stand side by side under the root with no list element, so the reader has to collect
  // all three into one list.
  GetBucketCorsOutput cors;
  ASSERT_EQ(
      ReadXML(cors,
              "<CORSConfiguration><CORSRule><ID>1</ID></CORSRule><CORSRule><ID>2</ID></CORSRule>"
              "<CORSRule><ID>3</ID></CORSRule></CORSConfiguration>"),
      "");
  ASSERT_NE(cors.CORSRules, nullptr);
  EXPECT_EQ(cors.CORSRules->size(), 3u);
  // Looking at the last entry confirms that document order is kept, which the size alone would not
  // show.
  EXPECT_EQ((*cors.CORSRules)[2]->ID, "3");

  // Two outputs of one type: the first sees a tag set, the second a response without one.
  GetBucketTaggingOutput tags, none;
  ASSERT_EQ(
      ReadXML(tags, "<Tagging><TagSet><Tag><Key>a</Key><Value>1</Value></Tag></TagSet></Tagging>"),
      "");
  ASSERT_NE(tags.TagSet, nullptr);
  EXPECT_EQ((*tags.TagSet)[0]->Value, "1");
  ASSERT_EQ(ReadXML(none, "<Tagging></Tagging>"), "");
  // No TagSet element leaves the list null instead of giving an empty list, so callers must test
  // the pointer before they loop over it.
  EXPECT_EQ(none.TagSet, nullptr);

  GetBucketVersioningOutput versioning;
  ASSERT_EQ(
      ReadXML(versioning,
              "<VersioningConfiguration><Status>Enabled</Status><MfaDelete>Disabled</MfaDelete>"
              "</VersioningConfiguration>"),
      "");
  // The element is spelled MfaDelete and the member MFADelete; reading has to go by the wire name.
  EXPECT_EQ(versioning.MFADelete, "Disabled");

  // Routing rules are wrapped: RoutingRule elements inside a RoutingRules element, unlike the CORS
  // and lifecycle rules, which repeat directly under the root.
  GetBucketWebsiteOutput website;
  ASSERT_EQ(
      ReadXML(website,
              "<WebsiteConfiguration><IndexDocument><Suffix>index.html</Suffix></IndexDocument>"
              "<RoutingRules><RoutingRule><Redirect><HostName>h</HostName></Redirect></RoutingRule>"
              "</RoutingRules></WebsiteConfiguration>"),
      "");
  EXPECT_EQ(website.IndexDocument->Suffix, "index.html");
  ASSERT_NE(website.RoutingRules, nullptr);
  EXPECT_EQ((*website.RoutingRules)[0]->Redirect->HostName, "h");

  GetBucketLifecycleConfigurationOutput lifecycle;
  ASSERT_EQ(
      ReadXML(lifecycle,
              "<LifecycleConfiguration><Rule><ID>r1</ID><Status>Enabled</Status></Rule><Rule><ID>r2"
              "</ID></Rule></LifecycleConfiguration>"),
      "");
  ASSERT_NE(lifecycle.Rules, nullptr);
  // Two sibling elements named Rule end up in the member Rules, so the wire name and the member
  // name differ here as well.
  EXPECT_EQ(lifecycle.Rules->size(), 2u);

  GetBucketReplicationOutput replication;
  ASSERT_EQ(ReadXML(replication,
                    "<ReplicationConfiguration><Role>urx:role</Role><Rule><Status>Enabled</Status>"
                    "</Rule></ReplicationConfiguration>"),
            "");
  // Here the root element itself is the member: the output holds one ReplicationConfiguration
  // record, and Role is reached through it. In GetBucketAclOutput, by contrast, the root is only a
  // shell around the members.
  ASSERT_NE(replication.ReplicationConfiguration, nullptr);
  EXPECT_EQ(replication.ReplicationConfiguration->Role, "urx:role");

  // Reading inputs follow the same rules as the deleting ones: a bucket needs at least one byte,
  // and an inventory Id must be present but may be empty. The notification input reports under its
  // type name, GetBucketNotificationConfigurationRequest, which does not end in Input like the
  // others.
  ExpectValidation({
      {"no bucket", Make(GetBucketAclInput()),
       Violations({"missing required field, GetBucketAclInput.Bucket."})},
      {"an empty bucket", Make(GetBucketAclInput().SetBucket("")),
       Violations({"minimum field size of 1, GetBucketAclInput.Bucket."})},
      {"an empty bucket, then the id", Make(GetBucketInventoryConfigurationInput().SetBucket("")),
       Violations({"minimum field size of 1, GetBucketInventoryConfigurationInput.Bucket.",
                   "missing required field, GetBucketInventoryConfigurationInput.Id."})},
      {"an empty id passes", Make(GetBucketInventoryConfigurationInput().SetBucket("b").SetId("")),
       "<none>"},
      {"the shared notification input",
       Make(GetBucketNotificationConfigurationRequest().SetBucket("")),
       Violations({"minimum field size of 1, GetBucketNotificationConfigurationRequest.Bucket."})},
  });
  const Sent tamblor = BuildREST(
      "/{Bucket}?tamblor", Make(GetBucketTamblorConfigurationInput().SetBucket("b").SetId("t")));
  EXPECT_NE(tamblor.uri.find("id=t"), std::string::npos) << tamblor.uri;
  // Get gives an empty text for the owner header on this request, which sets no owner.
  EXPECT_EQ(tamblor.header.Get("X-Qvo-Expected-Bucket-Owner"), "");
  EXPECT_EQ(GetBucketLocationOutput().String(), "{\n\n}");
}

TEST(ObjectAclAndAttributeRecords, WireValidationAndPrinting) {
  // The members split over the request: Bucket and Key fill the path template, while MaxParts and
  // the attribute list travel as headers.
  const Sent sent = BuildREST("/{Bucket}/{Key+}?attributes",
                              Make(GetObjectAttributesInput()
                                       .SetBucket("b")
                                       .SetKey("k")
                                       .SetMaxParts(100)
                                       .SetObjectAttributes(Texts({"ETag", "ObjectParts"}))));
  // Stops the test when building failed, since the headers checked below would then say nothing
  // useful.
  ASSERT_EQ(sent.error, "");
  EXPECT_EQ(sent.header.Get("X-Qvo-Max-Parts"), "100");
  // A text list becomes one header value joined by commas without spaces; the number above it is
  // sent as decimal text.
  EXPECT_EQ(sent.header.Get("X-Qvo-Object-Attributes"), "ETag,ObjectParts");
  // An empty list is set but has nothing to join, so the header reads as empty; building must cope
  // with that, because validation lets such a list pass.
  const Sent empty = BuildREST(
      "/{Bucket}/{Key+}?attributes",
      Make(GetObjectAttributesInput().SetBucket("b").SetKey("k").SetObjectAttributes(Texts({}))));
  EXPECT_EQ(empty.header.Get("X-Qvo-Object-Attributes"), "");

  // This output has two sources, the XML body and the response headers, and both are read into the
  // same record.
  GetObjectAttributesOutput attrs;
  ASSERT_EQ(
      ReadXML(
          attrs,
          "<GetObjectAttributesResponse><ETag>e</ETag><ObjectParts><PartsCount>7</PartsCount><Part>"
          "<PartNumber>1</PartNumber><Size>5</Size></Part><Part><PartNumber>2</PartNumber></Part>"
          "</ObjectParts><ObjectSize>10</ObjectSize></GetObjectAttributesResponse>"),
      "");
  // Read after the body: the body members checked below must survive this second pass, and
  // DeleteMarker must be added by it.
  ASSERT_EQ(ReadHeaders(attrs, {{"X-Qvo-Delete-Marker", "true"}}), "");
  ASSERT_NE(attrs.ObjectParts, nullptr);
  // The element PartsCount fills TotalPartsCount. It is the count the response states, 7 here, and
  // is independent of the two parts actually listed.
  EXPECT_EQ(attrs.ObjectParts->TotalPartsCount, 7);
  ASSERT_NE(attrs.ObjectParts->Parts, nullptr);
  // Part elements are mixed in beside PartsCount without a wrapper, and are still gathered into
  // Parts.
  EXPECT_EQ(attrs.ObjectParts->Parts->size(), 2u);
  EXPECT_EQ((*attrs.ObjectParts->Parts)[0]->Size, 5);
  EXPECT_EQ(attrs.ObjectSize, 10);
  EXPECT_EQ(attrs.DeleteMarker, true);

  // With nothing set, Bucket is reported before Key. The attribute list must be present, but as
  // with other lists its length is not checked, so an empty one passes.
  ExpectValidation({
      {"nothing set", Make(GetObjectAclInput()),
       Violations({"missing required field, GetObjectAclInput.Bucket.",
                   "missing required field, GetObjectAclInput.Key."})},
      {"an empty key", Make(GetObjectAclInput().SetBucket("b").SetKey("")),
       Violations({"minimum field size of 1, GetObjectAclInput.Key."})},
      {"attributes are required", Make(GetObjectAttributesInput().SetBucket("b").SetKey("k")),
       Violations({"missing required field, GetObjectAttributesInput.ObjectAttributes."})},
      {"an empty list of attributes passes",
       Make(GetObjectAttributesInput().SetBucket("b").SetKey("k").SetObjectAttributes(Texts({}))),
       "<none>"},
  });
  GetObjectAttributesInput keyed;
  keyed.SetSSECustomerKey(kSecret).SetSSECustomerKeyMD5("md5").SetSSECustomerAlgorithm("AES256");
  // Only the key itself is hidden. The MD5 member's name begins with the same text, so redaction
  // that matched on a prefix would wrongly hide it too; the next check guards against that.
  ExpectRedacted(keyed, {"SSECustomerKey"}, kSecret);
  EXPECT_NE(keyed.String().find("SSECustomerKeyMD5: \"md5\""), std::string::npos);
}

TEST(ObjectLockTaggingTorrentPublicAccessAndGrantRecords, WireValidationAndPrinting) {
  // Setters run Type, ID, DisplayName, while the output has the type as an attribute and the other
  // two as elements, DisplayName first.
  ExpectRoundTrips({
      {"a grantee declares the instance namespace once and carries its type as attribute",
       Make(Grant().SetGrantee(
           Make(Grantee().SetType("CanonicalUser").SetID("id").SetDisplayName("name")))),
       "<Grantee xmlns:xsi=\"" + kXSI +
           "\" xsi:type=\"CanonicalUser\"><DisplayName>name</DisplayName><ID>id</ID></Grantee>"},
  });
  // Printing ignores the wire form: the type appears as an ordinary member, in its place after ID,
  // and no namespace is shown.
  EXPECT_EQ(Grantee().SetType("CanonicalUser").SetID("id").SetDisplayName("name").String(),
            "{\n  DisplayName: \"name\",\n  ID: \"id\",\n  Type: \"CanonicalUser\"\n}");
  // The LegalHold root is itself the member, so the status lies one level down; retention and the
  // public access block below are built the same way.
  GetObjectLegalHoldOutput hold;
  ASSERT_EQ(ReadXML(hold, "<LegalHold><Status>ON</Status></LegalHold>"), "");
  EXPECT_EQ(hold.LegalHold->Status, "ON");
  GetObjectRetentionOutput retention;
  ASSERT_EQ(ReadXML(retention,
                    "<Retention><Mode>COMPLIANCE</Mode><RetainUntilDate>2024-03-05T15:04:05Z</"
                    "RetainUntilDate>"
                    "</Retention>"),
            "");
  // The ISO text is parsed as UTC; the result is the same instant, 1709651045, that the delete
  // marker entry is written from, so reading and writing agree.
  EXPECT_EQ(retention.Retention->RetainUntilDate->UnixSeconds(), 1709651045);
  GetPublicAccessBlockOutput block;
  ASSERT_EQ(ReadXML(block,
                    "<PublicAccessBlockConfiguration><BlockPublicAcls>true</"
                    "BlockPublicAcls><IgnorePublicAcls>"
                    "false</IgnorePublicAcls></PublicAccessBlockConfiguration>"),
            "");
  EXPECT_EQ(block.PublicAccessBlockConfiguration->BlockPublicAcls, true);
  // Read from an element that says "false", next to one that says "true", so a reader that took
  // mere presence for true would fail here.
  EXPECT_EQ(block.PublicAccessBlockConfiguration->IgnorePublicAcls, false);
  // As with the bucket's tags, a response without a TagSet element leaves the list null.
  GetObjectTaggingOutput untagged;
  ASSERT_EQ(ReadXML(untagged, "<Tagging></Tagging>"), "");
  EXPECT_EQ(untagged.TagSet, nullptr);

  // An unset bucket is not the issue in the first case: it is set, so Key is the one violation.
  // The last case shows a path through three records: the restore input, its request and the job
  // parameters, with the missing Tier at the end.
  ExpectValidation({
      {"tags need a key", Make(GetObjectTaggingInput().SetBucket("b")),
       Violations({"missing required field, GetObjectTaggingInput.Key."})},
      {"the lock configuration has only the bucket",
       Make(GetObjectLockConfigurationInput().SetBucket("")),
       Violations({"minimum field size of 1, GetObjectLockConfigurationInput.Bucket."})},
      {"a restore tier", Make(FrostelJobParameters()),
       Violations({"missing required field, FrostelJobParameters.Tier."})},
      {"a restore nests the tier",
       Make(RestoreObjectInput().SetBucket("b").SetKey("k").SetRestoreRequest(
           Make(RestoreRequest().SetFrostelJobParameters(Make(FrostelJobParameters()))))),
       Violations({"missing required field, "
                   "RestoreObjectInput.RestoreRequest.FrostelJobParameters.Tier."})},
  });
  // An unset Body is printed as <nil>, whereas other unset members are left out, so this output
  // never prints as an empty record when nothing is set.
  EXPECT_EQ(GetObjectTorrentOutput().String(), "{\n  Body: <nil>\n}");
}

}  // namespace
}  // namespace zarq::service::kvarn
