// The records of the configuration puts L to Z: lifecycle, replication,
// notification, logging, website, tagging and versioning, access control,
// restores, encryption, analytics and metrics, object lock, and the
// select-content request and events.
#include <gtest/gtest.h>

#include "zarqsdk/service/kvarn/record_cases.h"
#include "zarqsdk/service/kvarn/records.h"

namespace zarq::service::kvarn {
namespace {

using namespace testing;  // NOLINT

// One constant serves both as the value stored in key members and as the text handed to the
// redaction checks, so the two cannot drift apart.
const std::string kSecret = "zarq-kms-key-0123456789";
// The leading space lets this follow the name of a root element directly. It belongs only to
// documents written from an input; a nested record written by itself has neither root nor
// namespace.
const std::string kRoot = " xmlns=\"" + kNS + "\"";

TEST(LifecycleConfigurationRecords, WireValidationAndPrinting) {
  // The setters are called in a different order from the elements expected below, which go by
  // element name: Expiration, Filter, ID, Status, Transition. The time 1709596800 is midnight UTC
  // on 5 March 2024 and is written without a fraction, as its nanoseconds are 0.
  auto rule = Make(
      LifecycleRule()
          .SetID("r1")
          .SetStatus("Enabled")
          .SetFilter(Make(LifecycleRuleFilter().SetPrefix("logs/").SetObjectSizeGreaterThan(1024)))
          .SetTransitions(
              ListOf<Transition>({Make(Transition().SetDays(30).SetStorageClass("GLACIER")),
                                  Make(Transition().SetDays(90).SetStorageClass("DEEP"))}))
          .SetExpiration(Make(LifecycleExpiration().SetDate(shape::Time::Unix(1709596800, 0)))));
  // The bucket is not part of the body. The root is called LifecycleConfiguration for both inputs,
  // although the first one's record type is BucketLifecycleConfiguration. The rule's two
  // transitions become two Transition elements side by side with no wrapper, while the older rule
  // holds a single transition. Its prefix is set to an empty text and so appears as an empty
  // element, whereas the transition's unset storage class leaves nothing.
  ExpectRoundTrips({
      {"a current rule with two transitions",
       Make(PutBucketLifecycleConfigurationInput().SetBucket("b").SetLifecycleConfiguration(
           Make(BucketLifecycleConfiguration().SetRules(ListOf<LifecycleRule>({rule}))))),
       "<LifecycleConfiguration" + kRoot +
           "><Rule><Expiration><Date>2024-03-05T00:00:00Z</Date></"
           "Expiration><Filter><ObjectSizeGreaterThan>1024"
           "</ObjectSizeGreaterThan><Prefix>logs/</Prefix></Filter><ID>r1</ID><Status>Enabled</"
           "Status><Transition>"
           "<Days>30</Days><StorageClass>GLACIER</StorageClass></Transition><Transition><Days>90</"
           "Days><StorageClass>"
           "DEEP</StorageClass></Transition></Rule></LifecycleConfiguration>"},
      {"an older rule with one transition",
       Make(PutBucketLifecycleInput().SetBucket("b").SetLifecycleConfiguration(
           Make(LifecycleConfiguration().SetRules(
               ListOf<Rule>({Make(Rule()
                                      .SetPrefix("")
                                      .SetStatus("Disabled")
                                      .SetTransition(Make(Transition().SetDays(1))))}))))),
       "<LifecycleConfiguration" + kRoot +
           "><Rule><Prefix></Prefix><Status>Disabled</Status><Transition><Days>1</Days></"
           "Transition></Rule>"
           "</LifecycleConfiguration>"},
  });
  // Required means set, not filled: an empty list of rules passes and an unset one does not. Paths
  // start at the record being validated and use list indexes from 0. A null entry is passed over
  // but keeps its place, so the rule after it is reported as Rules[1]. The input's own missing
  // Bucket comes before anything found in nested records. The configuration is optional here,
  // unlike in the replication input.
  ExpectValidation({
      {"no configuration passes", Make(PutBucketLifecycleConfigurationInput().SetBucket("b")),
       "<none>"},
      {"bucket first, then the rule's tag",
       Make(PutBucketLifecycleConfigurationInput().SetLifecycleConfiguration(
           Make(BucketLifecycleConfiguration().SetRules(
               ListOf<LifecycleRule>({Make(LifecycleRule().SetStatus("Enabled").SetFilter(
                   Make(LifecycleRuleFilter().SetTag(Make(Tag().SetValue("v"))))))}))))),
       Violations({"missing required field, PutBucketLifecycleConfigurationInput.Bucket.",
                   "missing required field, "
                   "PutBucketLifecycleConfigurationInput.LifecycleConfiguration.Rules[0].Filter."
                   "Tag.Key."})},
      {"an unset rule is skipped",
       Make(LifecycleConfiguration().SetRules(ListOf<Rule>({nullptr, Make(Rule().SetPrefix(""))}))),
       Violations({"missing required field, LifecycleConfiguration.Rules[1].Status."})},
      {"empty rules pass", Make(LifecycleConfiguration().SetRules(ListOf<Rule>({}))), "<none>"},
      {"no rules", Make(LifecycleConfiguration()),
       Violations({"missing required field, LifecycleConfiguration.Rules."})},
      {"rule records without rules pass",
       Make(LifecycleRule()
                .SetStatus("Enabled")
                .SetExpiration(Make(LifecycleExpiration()))
                .SetTransitions(ListOf<Transition>({Make(Transition())}))),
       "<none>"},
  });
}

// Replication has members where zero or absence matters: a priority of 0 is a real value, and
// optional records bring requirements of their own once they are set.
TEST(ReplicationConfigurationRecords, WireValidationAndPrinting) {
  // Priority 0 has to appear in the document, since a set zero differs from an unset priority. The
  // only Bucket element is the destination's; the input's bucket "b" stays out of the body.
  ExpectRoundTrips({
      {"a rule with priority 0 and a filter",
       Make(PutBucketReplicationInput().SetBucket("b").SetReplicationConfiguration(Make(
           ReplicationConfiguration()
               .SetRole("urx:role")
               .SetRules(ListOf<ReplicationRule>({Make(
                   ReplicationRule()
                       .SetPriority(0)
                       .SetStatus("Enabled")
                       .SetFilter(Make(ReplicationRuleFilter().SetPrefix("p")))
                       .SetDestination(Make(Destination().SetBucket("urx:kvarn:::dst"))))}))))),
       "<ReplicationConfiguration" + kRoot +
           "><Role>urx:role</Role><Rule><Destination><Bucket>urx:kvarn:::dst</Bucket></"
           "Destination><Filter><Prefix>p"
           "</Prefix></Filter><Priority>0</Priority><Status>Enabled</Status></Rule></"
           "ReplicationConfiguration>"},
  });
  // The configuration itself is required. Metrics may be left out, but once present they need a
  // Status, and the path follows them down through Rules[0].Destination. An empty time value
  // passes because its minutes are optional. Where two members are at fault, both are reported, so
  // a caller sees every violation of the record at once.
  ExpectValidation({
      {"no configuration", Make(PutBucketReplicationInput().SetBucket("b")),
       Violations({"missing required field, PutBucketReplicationInput.ReplicationConfiguration."})},
      {"the destination's metrics",
       Make(PutBucketReplicationInput().SetBucket("b").SetReplicationConfiguration(
           Make(ReplicationConfiguration().SetRole("r").SetRules(
               ListOf<ReplicationRule>({Make(ReplicationRule().SetStatus("s").SetDestination(
                   Make(Destination().SetBucket("d").SetMetrics(Make(Metrics())))))}))))),
       Violations({"missing required field, "
                   "PutBucketReplicationInput.ReplicationConfiguration.Rules[0].Destination."
                   "Metrics.Status."})},
      {"role first", Make(ReplicationConfiguration()),
       Violations({"missing required field, ReplicationConfiguration.Role.",
                   "missing required field, ReplicationConfiguration.Rules."})},
      {"a time without minutes passes",
       Make(ReplicationTime().SetStatus("Enabled").SetTime(Make(ReplicationTimeValue()))),
       "<none>"},
      {"both criteria",
       Make(SourceSelectionCriteria()
                .SetReplicaModifications(Make(ReplicaModifications()))
                .SetSseKmsEncryptedObjects(Make(SseKmsEncryptedObjects()))),
       Violations(
           {"missing required field, SourceSelectionCriteria.ReplicaModifications.Status.",
            "missing required field, SourceSelectionCriteria.SseKmsEncryptedObjects.Status."})},
  });
}

// These records use different names in the program and on the wire, so the written order and the
// order of violations can differ for the same record.
TEST(NotificationConfigurationRecords, WireValidationAndPrinting) {
  // A configuration with nothing in it still sends its root element. The same holds for the marker
  // SorveltConfiguration: it has no members set, and its mere presence is the setting. Elements
  // are sorted by their wire names, so FuvioFunctionConfigurations comes first as
  // CloudFunctionConfiguration and the marker comes last. Other renamed members are
  // FuvioFunctionUrx as CloudFunction, QueueUrx as Queue and the filter's Key as KvarnKey.
  ExpectRoundTrips({
      {"an empty configuration is an empty root element",
       Make(PutBucketNotificationConfigurationInput().SetBucket("b").SetNotificationConfiguration(
           Make(NotificationConfiguration()))),
       "<NotificationConfiguration" + kRoot + "></NotificationConfiguration>"},
      {"targets and the presence marker",
       Make(PutBucketNotificationConfigurationInput().SetBucket("b").SetNotificationConfiguration(
           Make(NotificationConfiguration()
                    .SetSorveltConfiguration(Make(SorveltConfiguration()))
                    .SetFuvioFunctionConfigurations(ListOf<FuvioFunctionConfiguration>(
                        {Make(FuvioFunctionConfiguration().SetFuvioFunctionUrx("urx:fn").SetEvents(
                            Texts({"put"})))}))
                    .SetQueueConfigurations(ListOf<QueueConfiguration>({Make(
                        QueueConfiguration()
                            .SetQueueUrx("urx:q")
                            .SetEvents(Texts({"del"}))
                            .SetFilter(Make(NotificationConfigurationFilter().SetKey(
                                Make(KeyFilter().SetFilterRules(ListOf<FilterRule>({Make(
                                    FilterRule().SetName("suffix").SetValue(".jpg"))})))))))}))))),
       "<NotificationConfiguration" + kRoot +
           "><CloudFunctionConfiguration><CloudFunction>urx:fn</CloudFunction><Event>put</Event>"
           "</CloudFunctionConfiguration><QueueConfiguration><Event>del</"
           "Event><Filter><KvarnKey><FilterRule><Name>"
           "suffix</Name><Value>.jpg</Value></FilterRule></KvarnKey></Filter><Queue>urx:q</Queue></"
           "QueueConfiguration>"
           "<SorveltConfiguration></SorveltConfiguration></NotificationConfiguration>"},
  });
  // Violations follow member names, so Events precedes FuvioFunctionUrx, although on the wire
  // CloudFunction precedes Event. The first queue passes with an empty but set event list, and
  // only QueueConfigurations[1], which lacks its URX, is reported. The records of the older input
  // carry no such requirements, so its empty queue target passes.
  ExpectValidation({
      {"the function target's events before its name, before the queue's",
       Make(PutBucketNotificationConfigurationInput().SetBucket("b").SetNotificationConfiguration(
           Make(NotificationConfiguration()
                    .SetFuvioFunctionConfigurations(
                        ListOf<FuvioFunctionConfiguration>({Make(FuvioFunctionConfiguration())}))
                    .SetQueueConfigurations(ListOf<QueueConfiguration>(
                        {Make(QueueConfiguration().SetQueueUrx("q").SetEvents(Texts({}))),
                         Make(QueueConfiguration().SetEvents(Texts({"e"})))}))))),
       Violations({"missing required field, "
                   "PutBucketNotificationConfigurationInput.NotificationConfiguration."
                   "FuvioFunctionConfigurations[0].Events.",
                   "missing required field, "
                   "PutBucketNotificationConfigurationInput.NotificationConfiguration."
                   "FuvioFunctionConfigurations[0].FuvioFunctionUrx.",
                   "missing required field, "
                   "PutBucketNotificationConfigurationInput.NotificationConfiguration."
                   "QueueConfigurations[1].QueueUrx."})},
      {"the older targets are not checked",
       Make(PutBucketNotificationInput().SetBucket("b").SetNotificationConfiguration(
           Make(NotificationConfigurationDeprecated().SetQueueConfiguration(
               Make(QueueConfigurationDeprecated()))))),
       "<none>"},
  });
  // Event and Events share the element name Event, so this record does not come back as it was
  // sent and is checked by hand instead of in the table above.
  TopicConfigurationDeprecated topic;
  topic.SetEvent("a").SetEvents(Texts({"b", "c"})).SetTopic("t");
  EXPECT_EQ(WriteXML(topic), "<Event>a</Event><Event>b</Event><Event>c</Event><Topic>t</Topic>");
  TopicConfigurationDeprecated back;
  // A record written by itself has several top elements, so the text is wrapped in T to give the
  // reader a single root. An empty result means that reading succeeded.
  ASSERT_EQ(ReadXML(back, "<T>" + WriteXML(topic) + "</T>"), "");
  // Both members match every Event element: the list collects a, b and c, although only b and c
  // were in it before.
  EXPECT_EQ(back.Events->size(), 3u);
  // The single text is overwritten by each element in turn, so the last one remains and the "a" it
  // held before is lost.
  EXPECT_EQ(back.Event, "c");
  // A record that is set but empty prints as braces around a blank line, which keeps it apart from
  // an unset member, which is not printed.
  EXPECT_EQ(
      NotificationConfiguration().SetSorveltConfiguration(Make(SorveltConfiguration())).String(),
      "{\n  SorveltConfiguration: {\n\n  }\n}");
  // The table's order: the presence marker first, the function URX last.
  EXPECT_EQ(NotificationConfiguration::kDescriptor.members[0].name, "SorveltConfiguration");
  // The index is fixed, so a member added to this record or moved within its table shifts the
  // position and calls for a change here.
  EXPECT_EQ(FuvioFunctionConfiguration::kDescriptor.members[3].name, "FuvioFunctionUrx");
  // Headers are not part of the XML tables, so the request is built to look at them.
  const Sent sent = BuildREST(
      "/{Bucket}?notification",
      Make(PutBucketNotificationConfigurationInput().SetBucket("b").SetSkipDestinationValidation(
          false)));
  // A false that was set must be sent as text; leaving it out would make it look like an unset
  // option.
  EXPECT_EQ(sent.header.Get("X-Qvo-Skip-Destination-Validation"), "false");
}

// Logging covers two things the tests above do not: a list inside a wrapper element, and a member
// written as an XML attribute.
TEST(LoggingConfigurationRecords, WireValidationAndPrinting) {
  // TargetGrants is a wrapper around Grant elements, unlike the rules of a lifecycle. The
  // grantee's type becomes the attribute xsi:type, and the Grantee element itself declares the
  // namespace that the attribute needs. The empty target prefix is written because it is set. The
  // second record is written alone, so there is no root element around its members.
  ExpectRoundTrips({
      {"an empty status",
       Make(PutBucketLoggingInput().SetBucket("b").SetBucketLoggingStatus(
           Make(BucketLoggingStatus()))),
       "<BucketLoggingStatus" + kRoot + "></BucketLoggingStatus>"},
      {"target grants with the instance namespace",
       Make(LoggingEnabled().SetTargetBucket("logs").SetTargetPrefix("").SetTargetGrants(
           ListOf<TargetGrant>({Make(TargetGrant().SetPermission("READ").SetGrantee(
               Make(Grantee().SetType("Group").SetURI("u"))))}))),
       "<TargetBucket>logs</TargetBucket><TargetGrants><Grant><Grantee xmlns:xsi=\"" + kXSI +
           "\" "
           "xsi:type=\"Group\"><URI>u</URI></Grantee><Permission>READ</Permission></Grant></"
           "TargetGrants>"
           "<TargetPrefix></TargetPrefix>"},
  });
  // An empty wrapped list still leaves its wrapper. An empty list without a wrapper leaves nothing
  // at all, as the ownership rules further down show.
  EXPECT_EQ(WriteXML(LoggingEnabled().SetTargetGrants(ListOf<TargetGrant>({}))),
            "<TargetGrants></TargetGrants>");
  // A record's own required members are checked before its nested records are entered. That is why
  // TargetPrefix is reported ahead of TargetGrants[0], although TargetGrants comes earlier by
  // name. The grantee is optional, so a bare grant passes, but a grantee that is present needs its
  // Type.
  ExpectValidation({
      {"no status", Make(PutBucketLoggingInput().SetBucket("b")),
       Violations({"missing required field, PutBucketLoggingInput.BucketLoggingStatus."})},
      {"bucket and prefix before the grants",
       Make(PutBucketLoggingInput().SetBucket("b").SetBucketLoggingStatus(
           Make(BucketLoggingStatus().SetLoggingEnabled(Make(LoggingEnabled().SetTargetGrants(
               ListOf<TargetGrant>({Make(TargetGrant().SetGrantee(Make(Grantee())))}))))))),
       Violations({"missing required field, "
                   "PutBucketLoggingInput.BucketLoggingStatus.LoggingEnabled.TargetBucket.",
                   "missing required field, "
                   "PutBucketLoggingInput.BucketLoggingStatus.LoggingEnabled.TargetPrefix.",
                   "missing required field, "
                   "PutBucketLoggingInput.BucketLoggingStatus.LoggingEnabled.TargetGrants[0]."
                   "Grantee.Type."})},
      {"a grant without grantee passes", Make(TargetGrant()), "<none>"},
  });
}

// In a website configuration every part is optional, while the routing rules and the general
// redirect have required members of their own.
TEST(WebsiteConfigurationRecords, WireValidationAndPrinting) {
  // The redirect code is a text, not a number. It is written before ReplaceKeyPrefixWith although
  // it is set after it, because elements go by name and not by the order of the setters. The rules
  // sit inside a RoutingRules wrapper.
  ExpectRoundTrips({
      {"an empty configuration",
       Make(PutBucketWebsiteInput().SetBucket("b").SetWebsiteConfiguration(
           Make(WebsiteConfiguration()))),
       "<WebsiteConfiguration" + kRoot + "></WebsiteConfiguration>"},
      {"routing rules",
       Make(WebsiteConfiguration()
                .SetErrorDocument(Make(ErrorDocument().SetKey("e.html")))
                .SetRoutingRules(ListOf<RoutingRule>({Make(RoutingRule().SetRedirect(Make(
                    Redirect().SetReplaceKeyPrefixWith("new/").SetHttpRedirectCode("301"))))}))),
       "<ErrorDocument><Key>e.html</Key></"
       "ErrorDocument><RoutingRules><RoutingRule><Redirect><HttpRedirectCode>301"
       "</HttpRedirectCode><ReplaceKeyPrefixWith>new/</ReplaceKeyPrefixWith></Redirect></"
       "RoutingRule></RoutingRules>"},
  });
  // The null entry produces no violation and still counts, so the faulty rule is number 1.
  // RedirectAllRequestsTo may be absent, but an empty one is refused for want of its HostName.
  ExpectValidation({
      {"nothing set", Make(PutBucketWebsiteInput()),
       Violations({"missing required field, PutBucketWebsiteInput.Bucket.",
                   "missing required field, PutBucketWebsiteInput.WebsiteConfiguration."})},
      {"an unset rule is skipped, a rule needs its redirect",
       Make(PutBucketWebsiteInput().SetBucket("b").SetWebsiteConfiguration(
           Make(WebsiteConfiguration().SetRoutingRules(
               ListOf<RoutingRule>({nullptr, Make(RoutingRule())}))))),
       Violations({"missing required field, "
                   "PutBucketWebsiteInput.WebsiteConfiguration.RoutingRules[1].Redirect."})},
      {"a redirect of everything needs its host",
       Make(PutBucketWebsiteInput().SetBucket("b").SetWebsiteConfiguration(
           Make(WebsiteConfiguration().SetRedirectAllRequestsTo(Make(RedirectAllRequestsTo()))))),
       Violations({"missing required field, "
                   "PutBucketWebsiteInput.WebsiteConfiguration.RedirectAllRequestsTo.HostName."})},
  });
}

// Several small configurations share this test. The acceleration record appears only in the
// validation table, where the order of its members is of interest.
TEST(TaggingVersioningPaymentAndAccelerationRecords, WireValidationAndPrinting) {
  // The member MFADelete has the wire name MfaDelete, so the spelling must come from the
  // descriptor and not from the member. The tag's empty value is written as an empty element,
  // since a tag with an empty value is not the same as a tag without one.
  ExpectRoundTrips({
      {"versioning with the MFA element name",
       Make(PutBucketVersioningInput().SetBucket("b").SetVersioningConfiguration(
           Make(VersioningConfiguration().SetMFADelete("Disabled").SetStatus("Enabled")))),
       "<VersioningConfiguration" + kRoot +
           "><MfaDelete>Disabled</MfaDelete><Status>Enabled</Status></VersioningConfiguration>"},
      {"request payment",
       Make(PutBucketRequestPaymentInput().SetBucket("b").SetRequestPaymentConfiguration(
           Make(RequestPaymentConfiguration().SetPayer("Requester")))),
       "<RequestPaymentConfiguration" + kRoot +
           "><Payer>Requester</Payer></RequestPaymentConfiguration>"},
      {"tags of an object",
       Make(PutObjectTaggingInput().SetBucket("b").SetKey("k").SetTagging(
           Make(Tagging().SetTagSet(ListOf<Tag>({Make(Tag().SetKey("a").SetValue(""))}))))),
       "<Tagging" + kRoot + "><TagSet><Tag><Key>a</Key><Value></Value></Tag></TagSet></Tagging>"},
  });
  // Given a whole input, the writer produces the document of its payload with the root element,
  // and leaves the bucket out. The empty tag set keeps its wrapper.
  EXPECT_EQ(WriteXML(PutBucketTaggingInput().SetBucket("b").SetTagging(
                Make(Tagging().SetTagSet(ListOf<Tag>({}))))),
            "<Tagging" + kRoot + "><TagSet></TagSet></Tagging>");
  // An unset text is reported as missing and an empty one as too short, each with a single
  // violation. A tag's key needs at least one character, while its value only has to be set. The
  // bucket's violation comes before those inside Tagging, because nested records are entered last.
  // AccelerateConfiguration comes before Bucket simply by its name; being the payload gives it no
  // special place. An empty versioning configuration has no required members and passes.
  ExpectValidation({
      {"a tagging without its set",
       Make(PutBucketTaggingInput().SetBucket("b").SetTagging(Make(Tagging()))),
       Violations({"missing required field, PutBucketTaggingInput.Tagging.TagSet."})},
      {"an empty key and no value",
       Make(PutObjectTaggingInput().SetBucket("b").SetKey("k").SetTagging(
           Make(Tagging().SetTagSet(ListOf<Tag>({Make(Tag().SetKey(""))}))))),
       Violations({"minimum field size of 1, PutObjectTaggingInput.Tagging.TagSet[0].Key.",
                   "missing required field, PutObjectTaggingInput.Tagging.TagSet[0].Value."})},
      {"first pass before nested records",
       Make(PutBucketTaggingInput().SetBucket("").SetTagging(
           Make(Tagging().SetTagSet(ListOf<Tag>({Make(Tag().SetValue("v"))}))))),
       Violations({"minimum field size of 1, PutBucketTaggingInput.Bucket.",
                   "missing required field, PutBucketTaggingInput.Tagging.TagSet[0].Key."})},
      {"the payload member is declared first", Make(PutBucketAccelerateConfigurationInput()),
       Violations({"missing required field, "
                   "PutBucketAccelerateConfigurationInput.AccelerateConfiguration.",
                   "missing required field, PutBucketAccelerateConfigurationInput.Bucket."})},
      {"an empty versioning configuration passes",
       Make(PutBucketVersioningInput().SetBucket("b").SetVersioningConfiguration(
           Make(VersioningConfiguration()))),
       "<none>"},
      {"an object identifier with an empty key",
       Make(DeleteObjectsInput().SetBucket("b").SetDelete(Make(
           Delete().SetObjects(ListOf<ObjectIdentifier>({Make(ObjectIdentifier().SetKey(""))}))))),
       Violations({"minimum field size of 1, DeleteObjectsInput.Delete.Objects[0].Key."})},
  });
}

// Access can be given by a canned ACL in a header or by a document in the body, so both ways are
// checked here.
TEST(AccessControlRecords, WireValidationAndPrinting) {
  // The expected text for the canned ACL is empty, because without a policy record there is no
  // document to send. The empty list of ownership rules has no wrapper and leaves only the root.
  // Of the access switches, the false one is written and the two that are unset are left out, so
  // false and unset stay distinct on the wire.
  ExpectRoundTrips({
      {"a canned ACL sends no body", Make(PutBucketAclInput().SetBucket("b").SetACL("private")),
       ""},
      {"empty ownership rules",
       Make(PutBucketOwnershipControlsInput().SetBucket("b").SetOwnershipControls(
           Make(OwnershipControls().SetRules(ListOf<OwnershipControlsRule>({}))))),
       "<OwnershipControls" + kRoot + "></OwnershipControls>"},
      {"public access switches",
       Make(PutPublicAccessBlockInput().SetBucket("b").SetPublicAccessBlockConfiguration(
           Make(PublicAccessBlockConfiguration().SetBlockPublicAcls(false).SetRestrictPublicBuckets(
               true)))),
       "<PublicAccessBlockConfiguration" + kRoot +
           "><BlockPublicAcls>false</BlockPublicAcls><RestrictPublicBuckets>true</"
           "RestrictPublicBuckets>"
           "</PublicAccessBlockConfiguration>"},
  });
  // This is where the canned ACL goes when the body is empty.
  EXPECT_EQ(BuildREST("/{Bucket}?acl", Make(PutBucketAclInput().SetBucket("b").SetACL("private")))
                .header.Get("X-Qvo-Acl"),
            "private");
  // The flag travels in a header even though this input also has a policy to send, and its false
  // value is kept as text.
  EXPECT_EQ(BuildREST("/{Bucket}?policy", Make(PutBucketPolicyInput()
                                                   .SetBucket("b")
                                                   .SetPolicy("{}")
                                                   .SetConfirmRemoveSelfBucketAccess(false)))
                .header.Get("X-Qvo-Confirm-Remove-Self-Bucket-Access"),
            "false");
  // The first grant has no grantee and passes, so the path names Grants[1]. A CORS rule lacks two
  // required lists and yields two violations, ordered by name. The policy is required but has no
  // minimum length: an empty text passes here, and only an unset one is reported. This differs
  // from Bucket, which must hold at least one character.
  ExpectValidation({
      {"a canned ACL passes", Make(PutBucketAclInput().SetBucket("b").SetACL("private")), "<none>"},
      {"the second grant's grantee",
       Make(PutBucketAclInput().SetBucket("b").SetAccessControlPolicy(
           Make(AccessControlPolicy().SetGrants(
               ListOf<Grant>({Make(Grant()), Make(Grant().SetGrantee(Make(Grantee())))}))))),
       Violations({"missing required field, "
                   "PutBucketAclInput.AccessControlPolicy.Grants[1].Grantee.Type."})},
      {"a CORS rule without methods and origins",
       Make(PutBucketCorsInput().SetBucket("b").SetCORSConfiguration(
           Make(CORSConfiguration().SetCORSRules(ListOf<CORSRule>({Make(CORSRule())}))))),
       Violations({"missing required field, "
                   "PutBucketCorsInput.CORSConfiguration.CORSRules[0].AllowedMethods.",
                   "missing required field, "
                   "PutBucketCorsInput.CORSConfiguration.CORSRules[0].AllowedOrigins."})},
      {"an empty policy passes", Make(PutBucketPolicyInput().SetBucket("b").SetPolicy("")),
       "<none>"},
      {"no policy", Make(PutBucketPolicyInput().SetBucket("b")),
       Violations({"missing required field, PutBucketPolicyInput.Policy."})},
      {"an ownership rule needs its ownership",
       Make(PutBucketOwnershipControlsInput().SetBucket("b").SetOwnershipControls(
           Make(OwnershipControls().SetRules(
               ListOf<OwnershipControlsRule>({Make(OwnershipControlsRule())}))))),
       Violations({"missing required field, "
                   "PutBucketOwnershipControlsInput.OwnershipControls.Rules[0].ObjectOwnership."})},
  });
}

// A restore request can hold an output location, and its nested records give the deepest mix of
// missing members in these tests.
TEST(RestoreRecords, WireValidationAndPrinting) {
  // Zero days are written, as they were set. In the location, each metadata entry sits in its own
  // MetadataEntry element inside the UserMetadata wrapper, and the empty prefix is kept. Bucket
  // and key alone leave nothing for a body, so the last text is empty.
  ExpectRoundTrips({
      {"a restore of 0 days",
       Make(RestoreObjectInput().SetBucket("b").SetKey("k").SetRestoreRequest(
           Make(RestoreRequest().SetDays(0).SetTier("Bulk")))),
       "<RestoreRequest" + kRoot + "><Days>0</Days><Tier>Bulk</Tier></RestoreRequest>"},
      {"a location with grants and user metadata",
       Make(Location().SetBucketName("out").SetPrefix("").SetUserMetadata(
           ListOf<MetadataEntry>({Make(MetadataEntry().SetName("n").SetValue("v"))}))),
       "<BucketName>out</BucketName><Prefix></Prefix><UserMetadata><MetadataEntry><Name>n</"
       "Name><Value>v</Value>"
       "</MetadataEntry></UserMetadata>"},
      {"only bucket and key send no body", Make(RestoreObjectInput().SetBucket("b").SetKey("k")),
       ""},
  });
  // The location is built with its encryption set before its access list, yet the violations come
  // in the order of the members: first its own missing BucketName, then the access list, then the
  // encryption. The empty Prefix counts as set and is not reported. The request itself is
  // optional, so bucket and key are enough.
  ExpectValidation({
      {"bucket and key are enough", Make(RestoreObjectInput().SetBucket("b").SetKey("k")),
       "<none>"},
      {"the output location's bucket, grants and encryption in member order",
       Make(RestoreObjectInput().SetBucket("b").SetKey("k").SetRestoreRequest(
           Make(RestoreRequest().SetOutputLocation(Make(OutputLocation().SetKvarn(
               Make(Location()
                        .SetPrefix("")
                        .SetEncryption(Make(Encryption()))
                        .SetAccessControlList(
                            ListOf<Grant>({Make(Grant().SetGrantee(Make(Grantee())))}))))))))),
       Violations({"missing required field, "
                   "RestoreObjectInput.RestoreRequest.OutputLocation.Kvarn.BucketName.",
                   "missing required field, "
                   "RestoreObjectInput.RestoreRequest.OutputLocation.Kvarn.AccessControlList[0]."
                   "Grantee.Type.",
                   "missing required field, "
                   "RestoreObjectInput.RestoreRequest.OutputLocation.Kvarn.Encryption."
                   "EncryptionType."})},
  });
  // The key id lies one level below the record being printed, so hiding it has to work for nested
  // records as well.
  ExpectRedacted(Location().SetEncryption(Make(Encryption().SetKMSKeyId(kSecret))), {"KMSKeyId"},
                 kSecret);
}

// The key id has to reach the service in the body and yet stay out of printed text, so the same
// input is checked in both ways.
TEST(BucketEncryptionRecords, WireValidationAndPrinting) {
  // The key id is set after the algorithm but is expected before it, since KMSMasterKeyID sorts
  // ahead of SSEAlgorithm.
  auto config = Make(ServerSideEncryptionConfiguration().SetRules(ListOf<ServerSideEncryptionRule>(
      {Make(ServerSideEncryptionRule()
                .SetBucketKeyEnabled(false)
                .SetApplyServerSideEncryptionByDefault(Make(ServerSideEncryptionByDefault()
                                                                .SetSSEAlgorithm("zarq:kms")
                                                                .SetKMSMasterKeyID(kSecret))))})));
  // The input is kept in a variable because the wire table and the redaction check below both use
  // it.
  PutBucketEncryptionInput put;
  put.SetBucket("b").SetServerSideEncryptionConfiguration(config);
  // The document must contain the full key id, because redaction concerns printing and not the
  // wire. BucketKeyEnabled is false and still written. The rule appears as a Rule element directly
  // below the root, with no Rules wrapper.
  ExpectRoundTrips({
      {"the key id travels in the body", Make(put),
       "<ServerSideEncryptionConfiguration" + kRoot +
           "><Rule><ApplyServerSideEncryptionByDefault><KMSMasterKeyID>" + kSecret +
           "</KMSMasterKeyID><SSEAlgorithm>zarq:kms</SSEAlgorithm></"
           "ApplyServerSideEncryptionByDefault>"
           "<BucketKeyEnabled>false</BucketKeyEnabled></Rule></ServerSideEncryptionConfiguration>"},
  });
  // The key id sits three records below the input, so it has to be hidden wherever it occurs in
  // the printed tree.
  ExpectRedacted(put, {"KMSMasterKeyID"}, kSecret);
  // The configuration is required on the input. Within a rule the default is optional, but a
  // default that is present must name its SSEAlgorithm; the KMS key id is not demanded.
  ExpectValidation({
      {"nothing set", Make(PutBucketEncryptionInput()),
       Violations({"missing required field, PutBucketEncryptionInput.Bucket.",
                   "missing required field, "
                   "PutBucketEncryptionInput.ServerSideEncryptionConfiguration."})},
      {"a default without algorithm",
       Make(PutBucketEncryptionInput().SetBucket("b").SetServerSideEncryptionConfiguration(
           Make(ServerSideEncryptionConfiguration().SetRules(ListOf<ServerSideEncryptionRule>(
               {Make(ServerSideEncryptionRule().SetApplyServerSideEncryptionByDefault(
                   Make(ServerSideEncryptionByDefault())))}))))),
       Violations({"missing required field, "
                   "PutBucketEncryptionInput.ServerSideEncryptionConfiguration.Rules[0]."
                   "ApplyServerSideEncryptionByDefault.SSEAlgorithm."})},
      {"a rule without default passes",
       Make(ServerSideEncryptionConfiguration().SetRules(
           ListOf<ServerSideEncryptionRule>({Make(ServerSideEncryptionRule())}))),
       "<none>"},
  });
}

// These configurations carry an id twice, once on the input and once inside the document, and the
// two are separate members with separate checks.
TEST(AnalyticsInventoryMetricsAndTieringPutRecords, WireValidationAndPrinting) {
  // Values are written as given, without a check of their form or range: "not a urx" and -1 days
  // both go through. The input's id "q" does not appear in the body, where the only Id is the
  // configuration's own "m". Tierings become Tiering elements without a wrapper.
  ExpectRoundTrips({
      {"a metrics filter by access point",
       Make(PutBucketMetricsConfigurationInput().SetBucket("b").SetId("q").SetMetricsConfiguration(
           Make(MetricsConfiguration().SetId("m").SetFilter(
               Make(MetricsFilter().SetAccessPointUrx("not a urx")))))),
       "<MetricsConfiguration" + kRoot +
           "><Filter><AccessPointUrx>not a "
           "urx</AccessPointUrx></Filter><Id>m</Id></MetricsConfiguration>"},
      {"tierings",
       Make(PutBucketTamblorConfigurationInput().SetBucket("b").SetId("t").SetTamblorConfiguration(
           Make(TamblorConfiguration().SetId("t").SetStatus("Enabled").SetTierings(
               ListOf<Tiering>({Make(Tiering().SetAccessTier("ARCHIVE_ACCESS").SetDays(-1))}))))),
       "<TamblorConfiguration" + kRoot +
           "><Id>t</Id><Status>Enabled</Status><Tiering><AccessTier>ARCHIVE_ACCESS</"
           "AccessTier><Days>-1</Days></Tiering>"
           "</TamblorConfiguration>"},
  });
  // The payload's place among the violations depends on its name alone: AnalyticsConfiguration
  // sorts before Bucket, TamblorConfiguration after Id. The metrics row sets the input's id "q"
  // and still fails, because the configuration needs its own. In the export row all the outer
  // requirements are met, so the single violation lies at the end of a path through four nested
  // records.
  ExpectValidation({
      {"analytics: payload first", Make(PutBucketAnalyticsConfigurationInput()),
       Violations(
           {"missing required field, PutBucketAnalyticsConfigurationInput.AnalyticsConfiguration.",
            "missing required field, PutBucketAnalyticsConfigurationInput.Bucket.",
            "missing required field, PutBucketAnalyticsConfigurationInput.Id."})},
      {"tiering: payload last", Make(PutBucketTamblorConfigurationInput()),
       Violations(
           {"missing required field, PutBucketTamblorConfigurationInput.Bucket.",
            "missing required field, PutBucketTamblorConfigurationInput.Id.",
            "missing required field, PutBucketTamblorConfigurationInput.TamblorConfiguration."})},
      {"a tiering without days",
       Make(PutBucketTamblorConfigurationInput().SetBucket("b").SetId("t").SetTamblorConfiguration(
           Make(TamblorConfiguration().SetId("t").SetStatus("s").SetTierings(
               ListOf<Tiering>({Make(Tiering().SetAccessTier("a"))}))))),
       Violations({"missing required field, "
                   "PutBucketTamblorConfigurationInput.TamblorConfiguration.Tierings[0].Days."})},
      {"metrics need an id",
       Make(PutBucketMetricsConfigurationInput().SetBucket("b").SetId("q").SetMetricsConfiguration(
           Make(MetricsConfiguration()))),
       Violations({"missing required field, "
                   "PutBucketMetricsConfigurationInput.MetricsConfiguration.Id."})},
      {"an export without its bucket destination",
       Make(PutBucketAnalyticsConfigurationInput()
                .SetBucket("b")
                .SetId("a")
                .SetAnalyticsConfiguration(
                    Make(AnalyticsConfiguration().SetId("a").SetStorageClassAnalysis(
                        Make(StorageClassAnalysis().SetDataExport(
                            Make(StorageClassAnalysisDataExport()
                                     .SetOutputSchemaVersion("V_1")
                                     .SetDestination(Make(AnalyticsExportDestination()))))))))),
       Violations(
           {"missing required field, "
            "PutBucketAnalyticsConfigurationInput.AnalyticsConfiguration.StorageClassAnalysis."
            "DataExport.Destination.KvarnBucketDestination."})},
  });
  // SSEKMS is not used by the puts above, so its key id is checked on a record of its own.
  ExpectRedacted(SSEKMS().SetKeyId(kSecret), {"KeyId"}, kSecret);
}

// Times with fractions and keys containing slashes are covered here, besides the lock settings
// themselves.
TEST(ObjectLockRetentionAndLegalHoldPutRecords, WireValidationAndPrinting) {
  // The time 1709651045 is 15:04:05 UTC on 5 March 2024, and its 123456789 nanoseconds are cut to
  // the three digits .123. The root elements Retention and LegalHold take the names of the input's
  // members, not of the record types ObjectLockRetention and ObjectLockLegalHold. An unset legal
  // hold sends no body, whereas an empty record would still send its root.
  ExpectRoundTrips({
      {"a retention in UTC, whole milliseconds",
       Make(PutObjectRetentionInput().SetBucket("b").SetKey("a/b/c").SetRetention(Make(
           ObjectLockRetention().SetRetainUntilDate(shape::Time::Unix(1709651045, 123456789))))),
       "<Retention" + kRoot +
           "><RetainUntilDate>2024-03-05T15:04:05.123Z</RetainUntilDate></Retention>"},
      {"a lock configuration",
       Make(PutObjectLockConfigurationInput().SetBucket("b").SetObjectLockConfiguration(
           Make(ObjectLockConfiguration().SetObjectLockEnabled("Enabled").SetRule(
               Make(ObjectLockRule().SetDefaultRetention(Make(DefaultRetention().SetYears(1)))))))),
       "<ObjectLockConfiguration" + kRoot +
           "><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention><Years>1</"
           "Years></DefaultRetention>"
           "</Rule></ObjectLockConfiguration>"},
      {"a legal hold",
       Make(PutObjectLegalHoldInput().SetBucket("b").SetKey("k").SetLegalHold(
           Make(ObjectLockLegalHold().SetStatus("ON")))),
       "<LegalHold" + kRoot + "><Status>ON</Status></LegalHold>"},
      {"no legal hold sends no body", Make(PutObjectLegalHoldInput().SetBucket("b").SetKey("k")),
       ""},
  });
  // The plus sign in {Key+} marks a member that may span several path segments, so the slashes of
  // "a/b/c" have to stay as they are.
  const Sent sent = BuildREST(
      "/{Bucket}/{Key+}?retention",
      Make(PutObjectRetentionInput().SetBucket("b").SetKey("a/b/c").SetBypassGovernanceRetention(
          false)));
  // Nine characters cover the path up to and including the question mark, so this check does not
  // depend on how the query is written.
  EXPECT_EQ(sent.uri.substr(0, 9), "/b/a/b/c?");
  // As with the other flags, a false that was set is sent and not dropped.
  EXPECT_EQ(sent.header.Get("X-Qvo-Bypass-Governance-Retention"), "false");
  // Retention is not required, so only Bucket and Key are reported for an input with nothing set.
  // Unset and empty texts give different messages, one for each member and not both. For the lock
  // configuration the bucket is enough.
  ExpectValidation({
      {"nothing set", Make(PutObjectRetentionInput()),
       Violations({"missing required field, PutObjectRetentionInput.Bucket.",
                   "missing required field, PutObjectRetentionInput.Key."})},
      {"empty texts", Make(PutObjectRetentionInput().SetBucket("").SetKey("")),
       Violations({"minimum field size of 1, PutObjectRetentionInput.Bucket.",
                   "minimum field size of 1, PutObjectRetentionInput.Key."})},
      {"a bucket alone", Make(PutObjectLockConfigurationInput().SetBucket("b")), "<none>"},
  });
}

// Selecting content has no payload member for its request, and its reply arrives as events, so
// both are checked in ways of their own.
TEST(SelectObjectContentRecords, WireValidationAndPrinting) {
  // Without a payload member, the body is built from the input's remaining members under the root
  // SelectObjectContentRequest, while Bucket and Key stay out of it. The newline delimiter is
  // written as the reference &#xA;. The empty Parquet record selects a format by its presence. The
  // scan from 0 to 99 keeps its zero, and End comes before Start by name.
  ExpectRoundTrips({
      {"the request body is made of the record's own members",
       Make(SelectObjectContentInput()
                .SetBucket("b")
                .SetKey("k")
                .SetExpression("SELECT * FROM S3Object")
                .SetExpressionType("SQL")
                .SetInputSerialization(Make(InputSerialization().SetParquet(Make(ParquetInput()))))
                .SetOutputSerialization(Make(
                    OutputSerialization().SetJSON(Make(JSONOutput().SetRecordDelimiter("\n")))))
                .SetRequestProgress(Make(RequestProgress().SetEnabled(true)))
                .SetScanRange(Make(ScanRange().SetStart(0).SetEnd(99)))),
       "<SelectObjectContentRequest" + kRoot +
           "><Expression>SELECT * FROM "
           "S3Object</Expression><ExpressionType>SQL</ExpressionType><InputSerialization>"
           "<Parquet></Parquet></"
           "InputSerialization><OutputSerialization><JSON><RecordDelimiter>&#xA;</RecordDelimiter>"
           "</JSON></OutputSerialization><RequestProgress><Enabled>true</Enabled></"
           "RequestProgress><ScanRange><End>99"
           "</End><Start>0</Start></ScanRange></SelectObjectContentRequest>"},
  });
  // The event has one member for its content, so the fields below the root element go into Details
  // and not onto the event.
  StatsEvent stats;
  ASSERT_EQ(ReadXML(stats, "<Stats><BytesScanned>512</BytesScanned></Stats>"), "");
  // An ASSERT, because the next line goes through this pointer.
  ASSERT_NE(stats.Details, nullptr);
  // Only the member that was read is printed; the unset ones leave no line.
  EXPECT_EQ(stats.Details->String(), "{\n  BytesScanned: 512\n}");
  // Binary content is printed as its length alone, here 2 for the bytes a and b.
  EXPECT_EQ(RecordsEvent().SetPayload({'a', 'b'}).String(), "{\n  Payload: <binary> len 2\n}");
  // Bucket and key are given, so just the four query settings remain, in order of their names. The
  // restore row sets Expression and gets the other three, which shows that SelectParameters has
  // the same requirements when it is nested in a restore request.
  ExpectValidation({
      {"the four query settings in order",
       Make(SelectObjectContentInput().SetBucket("b").SetKey("k")),
       Violations({"missing required field, SelectObjectContentInput.Expression.",
                   "missing required field, SelectObjectContentInput.ExpressionType.",
                   "missing required field, SelectObjectContentInput.InputSerialization.",
                   "missing required field, SelectObjectContentInput.OutputSerialization."})},
      {"the restore's query settings",
       Make(RestoreObjectInput().SetBucket("b").SetKey("k").SetRestoreRequest(Make(
           RestoreRequest().SetSelectParameters(Make(SelectParameters().SetExpression("e")))))),
       Violations({"missing required field, "
                   "RestoreObjectInput.RestoreRequest.SelectParameters.ExpressionType.",
                   "missing required field, "
                   "RestoreObjectInput.RestoreRequest.SelectParameters.InputSerialization.",
                   "missing required field, "
                   "RestoreObjectInput.RestoreRequest.SelectParameters.OutputSerialization."})},
  });
  // The customer key is a direct member of the input, so this covers redaction at the top level.
  ExpectRedacted(SelectObjectContentInput().SetSSECustomerKey(kSecret), {"SSECustomerKey"},
                 kSecret);
}

}  // namespace
}  // namespace zarq::service::kvarn
