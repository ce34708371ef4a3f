// Where Kvarn requests go: bucket addressing, access-point resource names and
// WriteGetObjectResponse, checked on requests built by the real pipeline and,
// end to end, on what the fake cloud receives and verifies.
#include "zarqsdk/service/kvarn/endpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "testing/fakezarq/fakezarq.h"
#include "zarqsdk/internal/kvarnshared/errors.h"
#include "zarqsdk/private/protocol/host.h"
#include "zarqsdk/private/protocol/restxml/restxml.h"
#include "zarqsdk/service/kvarn/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace zarq::service::kvarn {
namespace {

// Several names and the expected hosts below spell the same digits out, for example
// "bucket1-123456789012", so this value cannot change on its own.
constexpr char kAccount[] = "123456789012";

// One operation of the object store, as the client describes it.
struct Op {
  // Besides describing the HTTP call, its Name is what NewRequest compares to decide whether the
  // extra WriteGetObjectResponse handler is installed.
  request::Operation operation;
  // Makes a new input record on each call; an empty bucket leaves the record's bucket unset.
  std::function<request::AnyRecord(const std::string& bucket)> input;
  std::function<request::AnyRecord()> output;
};

// Builds the operation and two factories, so that one Op can serve any number of requests without
// their sharing records. The requires checks are settled at compile time, which lets input types
// without SetBucket or SetKey use the same template.
template <class In, class Out>
Op MakeOp(std::string name, std::string method, std::string path, bool with_key) {
  return Op{{.Name = std::move(name), .HTTPMethod = std::move(method), .HTTPPath = std::move(path)},
            [with_key](const std::string& bucket) -> request::AnyRecord {
              auto in = std::make_shared<In>();
              if constexpr (requires { in->SetBucket(bucket); }) {
                // An unset bucket and a bucket set to "" are different inputs, so the setter is
                // skipped for operations such as ListBuckets that are run with "".
                if (!bucket.empty()) in->SetBucket(bucket);
              }
              if (with_key) {
                // The fixed key is where the "/k" at the end of the expected object paths comes
                // from.
                if constexpr (requires { in->SetKey("k"); }) in->SetKey("k");
              }
              return in;
            },
            [] { return request::AnyRecord(std::make_shared<Out>()); }};
}

Op GetObject() {
  return MakeOp<GetObjectInput, GetObjectOutput>("GetObject", "GET", "/{Bucket}/{Key+}", true);
}
Op HeadObject() {
  return MakeOp<HeadObjectInput, HeadObjectOutput>("HeadObject", "HEAD", "/{Bucket}/{Key+}", true);
}
Op PutObject() {
  return MakeOp<PutObjectInput, PutObjectOutput>("PutObject", "PUT", "/{Bucket}/{Key+}", true);
}
Op ListObjects() {
  return MakeOp<ListObjectsInput, ListObjectsOutput>("ListObjects", "GET", "/{Bucket}", false);
}
// The query is part of the path template, and the built URL shows it with an empty value, as
// "?location=".
Op GetBucketLocation() {
  return MakeOp<GetBucketLocationInput, GetBucketLocationOutput>("GetBucketLocation", "GET",
                                                                 "/{Bucket}?location", false);
}
Op CreateBucket() {
  return MakeOp<CreateBucketInput, CreateBucketOutput>("CreateBucket", "PUT", "/{Bucket}", false);
}
Op DeleteBucket() {
  return MakeOp<DeleteBucketInput, DeleteBucketOutput>("DeleteBucket", "DELETE", "/{Bucket}",
                                                       false);
}
// Has no bucket in its path, so there is nothing to move into the host; the accelerate case below
// expects the plain regional host for it.
Op ListBuckets() {
  return MakeOp<ListBucketsInput, ListBucketsOutput>("ListBuckets", "GET", "/", false);
}
// The name given here must stay equal to the one tested in NewRequest, or
// buildWriteGetObjectResponseEndpoint is not installed and the request goes to the client's own
// endpoint.
Op WriteGetObjectResponse() {
  return MakeOp<WriteGetObjectResponseInput, WriteGetObjectResponseOutput>(
      "WriteGetObjectResponse", "POST", "/WriteGetObjectResponse", false);
}

// Stands in for a session and the client's construction: the client's
// endpoint and signing scope come from the built-in endpoint model, the
// handlers are the defaults plus the routing, REST-XML and the signer.
class Routing : public ::testing::Test {
 protected:
  // GoogleTest runs this before each test, so each test has its own fake, and objects stored by
  // one test are not seen by another. The two buckets let the end-to-end test reach one in the
  // client's region and one in eu-west-1.
  void SetUp() override {
    fakezarq::Config config;
    config.buckets = {{"bucket1", ""}, {"eu-bkt", "eu-west-1"}};
    auto fake = fakezarq::StartLocal(config);
    // Must stay an ASSERT: the next statement dereferences the result.
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
    const std::string endpoint = fake_->Endpoint();
    // Searches from the end because the scheme has a colon too: an endpoint ending in ":8080"
    // gives "8080". The port is needed on its own for the connection rule in BaseConfig and for
    // one expected host.
    port_ = endpoint.substr(endpoint.rfind(':') + 1);
  }

  // The configuration of a client in `region`; every host connects to the
  // fake.
  zarq::Config BaseConfig(const std::string& region, bool tls) {
    // The key pair comes from the fake, which can therefore recompute the signature and report
    // "valid" in the end-to-end test.
    fakezarq::Credential keys = fakezarq::TestCredential();
    zarq::Config cfg = defaults::Config();
    // The ConnectTo entry leaves the host and port to match empty, so requests for made-up names
    // such as bucket1.kvarn.zarqapis.test reach the local fake while their Host header keeps the
    // routed name. Retries are off so that a refused request is sent once. The logger captures the
    // fixture, so a configuration must not outlive its test.
    cfg.WithRegion(region)
        .WithDisableSSL(!tls)
        .WithMaxRetries(0)
        .WithHTTPClient(http::NewClient({.ConnectTo = {"::127.0.0.1:" + port_}}))
        .WithCredentials(
            credentials::NewStaticCredentials(keys.access_key_id, keys.secret_access_key, ""))
        .WithLogger(
            std::make_shared<LoggerFunc>([this](std::span<const zarq::base::strfmt::Arg> values) {
              std::lock_guard lock(mu_);
              // The added newline ends the entry, which is why the expected log text in the first
              // test ends with one.
              log_ += JoinLogValues(values) + "\n";
            }));
    return cfg;
  }

  // Resolves an endpoint for the configured region, then wires the handler lists in the order the
  // requests need: routing first, then the REST-XML body, then the signer. A new client per call
  // means handlers added for one request cannot show up in the next.
  static std::shared_ptr<client::Client> NewClient(const zarq::Config& cfg) {
    const std::string region = cfg.Region.value_or("");
    // Asks the built-in model even when the configuration carries another resolver. A client for
    // "zi-nowhere-1" can therefore be made, and PickyResolver's refusal appears later, when a
    // routing handler resolves again.
    auto ep = endpoints::DefaultResolver().EndpointFor(
        "kvarn", region, {[&](endpoints::Options& o) {
          // These settings shape the URL itself: the first selects http or https, the dual-stack
          // ones give hosts such as kvarn.dualstack.eu-west-1.zarqapis.test.
          o.DisableSSL = cfg.DisableSSL.value_or(false);
          o.UseDualStack = cfg.UseDualStack.value_or(false);
          o.UseDualStackEndpoint = cfg.UseDualStackEndpoint;
        }});
    EXPECT_TRUE(ep.has_value());
    // A configured endpoint replaces the URL but not the signing region, which still comes from
    // the model. SigningName starts as "kvarn"; routing to an access point may replace both
    // signing values, and that is what the tests read back.
    client::ClientInfo info{.ServiceName = "kvarn",
                            .ServiceID = "Kvarn",
                            .APIVersion = "2006-03-01",
                            .PartitionID = ep->PartitionID,
                            .Endpoint = cfg.Endpoint.value_or(ep->URL),
                            .SigningName = "kvarn",
                            .SigningRegion = ep->SigningRegion};
    auto c = client::New(cfg, info, defaults::Handlers());
    // In front of whatever the default handlers hold in Build and of the REST-XML handler appended
    // next.
    c->Handlers.Build.PushFront(endpointHandler);
    c->Handlers.Build.PushBackNamed(protocol::restxml::BuildHandler);
    // Signing comes after the whole Build list, so it picks up the host, signing name and region
    // that routing left behind. The last end-to-end case relies on this order.
    c->Handlers.Sign.PushBackNamed(signer::v4::BuildNamedHandler(
        "v4.SignRequestHandler", {[](signer::v4::Signer& s) { s.DisableURIPathEscaping = true; }}));
    // Built stops before this stage; the response handlers matter to Send, which has to turn the
    // fake's answer into an output or an error.
    c->Handlers.Unmarshal.PushBackNamed(protocol::restxml::UnmarshalHandler);
    c->Handlers.UnmarshalMeta.PushBackNamed(protocol::restxml::UnmarshalMetaHandler);
    c->Handlers.UnmarshalError.PushBackNamed(protocol::restxml::UnmarshalErrorHandler);
    return c;
  }

  // Goes through the client's own NewRequest, so the request carries the handlers set up in
  // NewClient. Nothing is built or sent yet, which leaves the caller free to add handlers first.
  static std::shared_ptr<request::Request> NewRequest(const zarq::Config& cfg, const Op& op,
                                                      const std::string& bucket) {
    auto r = NewClient(cfg)->NewRequest(op.operation, op.input(bucket), op.output());
    if (op.operation.Name == "WriteGetObjectResponse") {
      // Pushed to the front after endpointHandler was, so it ends up ahead of it, as its
      // declaration asks.
      r->Handlers.Build.PushFront(buildWriteGetObjectResponseEndpoint);
    }
    return r;
  }

  // "HOST PATH[?QUERY] SIGNING-NAME SIGNING-REGION" of the built request, or
  // the error's text.
  static std::string Built(const zarq::Config& cfg, const Op& op, const std::string& bucket) {
    // Runs the Build list without signing or sending, so these checks need no answer from the
    // fake. An error comes back as text, which lets one table hold both the addresses and the
    // refusals.
    auto r = NewRequest(cfg, op, bucket);
    if (zarq::base::Error err = r->Build()) return zarq::base::ErrorText(err);
    const http::URL& url = r->HTTPRequest->URL;
    return url.Scheme + "://" + url.Host + url.Path +
           (url.RawQuery.empty() ? "" : "?" + url.RawQuery) + " " + r->ClientInfo.SigningName +
           " " + r->ClientInfo.SigningRegion;
  }

  std::string Log() {
    // Returns a copy made under the lock, so the caller can compare it while a logger is free to
    // append.
    std::lock_guard lock(mu_);
    return log_;
  }

  std::unique_ptr<fakezarq::Server> fake_;
  std::string port_;
  // Guards log_, which the logger callback writes and Log() reads.
  std::mutex mu_;
  // Gathers the entries of all clients made in one test and is not reset between cases, so the
  // point at which a test reads it matters.
  std::string log_;
};

using Tweak = std::function<void(zarq::Config&)>;
// Keeps BaseConfig's settings, so a case using it shows the default routing.
const Tweak kNone = [](zarq::Config&) {};
const Tweak kForcePath = [](zarq::Config& c) { c.WithKvarnForcePathStyle(true); };
const Tweak kAccelerate = [](zarq::Config& c) { c.WithKvarnUseAccelerate(true); };
const Tweak kDualStack = [](zarq::Config& c) { c.WithUseDualStack(true); };
// With both set, a bucket goes to kvarn-accelerate.dualstack. For access points the pair shows
// which refusal comes first: Dual-stack for kvarn-object-fuvio names, Accelerate for kvarn-lodra
// names.
const Tweak kAccelerateDualStack = [](zarq::Config& c) {
  c.WithKvarnUseAccelerate(true).WithUseDualStack(true);
};

TEST_F(Routing, BucketsGoToTheHostWhenTheirNameAllows) {
  // These sit on both sides of the upper length limit: 63 characters go to the host, 64 stay in
  // the path. At the lower end "abc" and "ab" do the same.
  const std::string k63(63, 'a'), k64(64, 'a');
  struct Case {
    // The operation matters as well as the name. GetBucketLocation keeps the bucket in the path
    // unless accelerate is on, while CreateBucket, DeleteBucket and ListBuckets use the regular
    // endpoint even with accelerate set.
    Op op;
    std::string bucket;
    // Decides the case of dotted names: "my.bucket" goes to the host over http but stays in the
    // path over https, where a wildcard certificate covers a single label. With accelerate, which
    // needs the bucket in the host, the https case is an error instead.
    bool tls;
    Tweak tweak;
    std::string want;
  } cases[] = {
      {GetObject(), "bucket1", true, kNone,
       "https://bucket1.kvarn.eu-west-1.zarqapis.test/k kvarn eu-west-1"},
      {ListObjects(), "abc", true, kNone,
       "https://abc.kvarn.eu-west-1.zarqapis.test/ kvarn eu-west-1"},
      {GetObject(), k63, true, kNone,
       "https://" + k63 + ".kvarn.eu-west-1.zarqapis.test/k kvarn eu-west-1"},
      {GetObject(), "my.bucket", true, kNone,
       "https://kvarn.eu-west-1.zarqapis.test/my.bucket/k kvarn eu-west-1"},
      {GetObject(), "my.bucket", false, kNone,
       "http://my.bucket.kvarn.eu-west-1.zarqapis.test/k kvarn eu-west-1"},
      {GetObject(), "ab", true, kNone,
       "https://kvarn.eu-west-1.zarqapis.test/ab/k kvarn eu-west-1"},
      {GetObject(), k64, true, kNone,
       "https://kvarn.eu-west-1.zarqapis.test/" + k64 + "/k kvarn eu-west-1"},
      {GetObject(), "MyBucket", true, kNone,
       "https://kvarn.eu-west-1.zarqapis.test/MyBucket/k kvarn eu-west-1"},
      {GetObject(), "-bucket", true, kNone,
       "https://kvarn.eu-west-1.zarqapis.test/-bucket/k kvarn eu-west-1"},
      {GetObject(), "bucket-", true, kNone,
       "https://kvarn.eu-west-1.zarqapis.test/bucket-/k kvarn eu-west-1"},
      {GetObject(), "a_b", true, kNone,
       "https://kvarn.eu-west-1.zarqapis.test/a_b/k kvarn eu-west-1"},
      {GetObject(), "a..b", false, kNone,
       "http://kvarn.eu-west-1.zarqapis.test/a..b/k kvarn eu-west-1"},
      {GetObject(), "10.1.2.3", false, kNone,
       "http://kvarn.eu-west-1.zarqapis.test/10.1.2.3/k kvarn eu-west-1"},
      {GetObject(), "10.1.2.3a", false, kNone,
       "http://10.1.2.3a.kvarn.eu-west-1.zarqapis.test/k kvarn eu-west-1"},
      // Too few ":" for a resource name: a plain (path-style) bucket.
      {GetObject(), "urx:a:b:c:d", true, kNone,
       "https://kvarn.eu-west-1.zarqapis.test/urx:a:b:c:d/k kvarn eu-west-1"},
      {GetBucketLocation(), "bucket1", true, kNone,
       "https://kvarn.eu-west-1.zarqapis.test/bucket1?location= kvarn eu-west-1"},
      {GetBucketLocation(), "bucket1", true, kAccelerate,
       "https://bucket1.kvarn-accelerate.zarqapis.test/?location= kvarn eu-west-1"},
      {GetObject(), "bucket1", true, kForcePath,
       "https://kvarn.eu-west-1.zarqapis.test/bucket1/k kvarn eu-west-1"},
      {GetObject(), "bucket1", true, kAccelerate,
       "https://bucket1.kvarn-accelerate.zarqapis.test/k kvarn eu-west-1"},
      {ListBuckets(), "", true, kAccelerate,
       "https://kvarn.eu-west-1.zarqapis.test/ kvarn eu-west-1"},
      {CreateBucket(), "bucket1", true, kAccelerate,
       "https://bucket1.kvarn.eu-west-1.zarqapis.test/ kvarn eu-west-1"},
      {DeleteBucket(), "my.bucket", true, kAccelerate,
       "https://kvarn.eu-west-1.zarqapis.test/my.bucket kvarn eu-west-1"},
      {GetObject(), "my.bucket", true, kAccelerate,
       "InvalidParameterException: bucket name my.bucket is not compatible with Kvarn Accelerate"},
      {GetObject(), "my.bucket", false, kAccelerate,
       "http://my.bucket.kvarn-accelerate.zarqapis.test/k kvarn eu-west-1"},
      {GetObject(), "bucket1", true, kDualStack,
       "https://bucket1.kvarn.dualstack.eu-west-1.zarqapis.test/k kvarn eu-west-1"},
      {GetObject(), "bucket1", true, kAccelerateDualStack,
       "https://bucket1.kvarn-accelerate.dualstack.zarqapis.test/k kvarn eu-west-1"},
      {GetObject(), "bucket1", true,
       [](zarq::Config& c) {
         // Accelerate has to rewrite the endpoint's host, and "localhost:8443" is refused as
         // unsuitable. The error names the configured host without the bucket.
         c.WithKvarnUseAccelerate(true).WithEndpoint("https://localhost:8443");
       },
       "InvalidParameterException: unable to update endpoint host for Kvarn accelerate, hostname "
       "invalid, "
       "localhost:8443"},
      {GetObject(), "bucket1", false,
       [](zarq::Config& c) { c.WithEndpoint("http://127.0.0.1:8080"); },
       "http://bucket1.127.0.0.1:8080/k kvarn eu-west-1"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so that one case's tweak does not carry over to the next.
    zarq::Config cfg = BaseConfig("eu-west-1", c.tls);
    c.tweak(cfg);
    EXPECT_EQ(Built(cfg, c.op, c.bucket), c.want) << c.op.operation.Name << " " << c.bucket;
  }
  // Has to come before the conflicting configuration below, whose message would land in the same
  // log. It shows that none of the cases above logs anything.
  EXPECT_EQ(Log(), "");
  // Accelerate wins over forced path style: the bucket is in the host, and the conflict is logged
  // instead of failing the request.
  zarq::Config both = BaseConfig("eu-west-1", true);
  both.WithKvarnForcePathStyle(true).WithKvarnUseAccelerate(true);
  EXPECT_EQ(Built(both, GetObject(), "bucket1"),
            "https://bucket1.kvarn-accelerate.zarqapis.test/k kvarn eu-west-1");
  // Read after Built, which is what produces the message. Comparing the whole log also proves that
  // it is written once.
  EXPECT_EQ(Log(),
            "ERROR: zarq.Config.KvarnUseAccelerate is not compatible with "
            "zarq.Config.KvarnForcePathStyle, "
            "ignoring KvarnForcePathStyle.\n");
}

// A resolver that knows no endpoint for "zi-nowhere-1", signs "zi-alias-1"
// as "kvarnv4" in "zi-voro-1", and otherwise asks the built-in model.
std::shared_ptr<endpoints::Resolver> PickyResolver() {
  // Matches on the region alone, so the answer is the same for every service asked about.
  // NewClient does not consult it; it takes effect when a routing handler resolves the endpoint of
  // an access point or of WriteGetObjectResponse.
  return std::make_shared<endpoints::ResolverFunc>(
      [](std::string_view service, std::string_view region,
         std::span<const endpoints::OptionFn> opts)
          -> std::expected<endpoints::ResolvedEndpoint, zarq::base::Error> {
        if (region == "zi-nowhere-1")
          return std::unexpected(zarq::base::NewError("no endpoint here"));
        if (region == "zi-alias-1") {
          // The URL has no scheme on purpose: routing must add https, or http when SSL is
          // disabled. A signing region and name that differ from the requested ones show whether
          // the resolved scope or the resource name's own values end up in the signature.
          return endpoints::ResolvedEndpoint{.URL = "kvarn.zi-alias-1.zarqapis.test",
                                             .PartitionID = "zarq",
                                             .SigningRegion = "zi-voro-1",
                                             .SigningName = "kvarnv4"};
        }
        return endpoints::DefaultResolver().EndpointFor(service, region, opts);
      });
}

// A resource name given as the bucket is split at its colons into partition, service, region,
// account and resource. Access point and account form the first host label: "web" and 123456789012
// give web-123456789012, followed by a label for the service and the region. The key alone remains
// in the path.
TEST_F(Routing, ResourceNamesGoToTheirAccessPoints) {
  const std::string ap = "urx:zarq:kvarn:zi-voro-1:123456789012:accesspoint/web";
  // The service part selects both the host label and the signing name, here kvarn-object-fuvio in
  // place of kvarn.
  const std::string fuvio = "urx:zarq:kvarn-object-fuvio:zi-voro-1:123456789012:accesspoint/tx";
  // The extra id becomes a label of its own after the access point's:
  // ap-123456789012.op-01.kvarn-lodra. With a custom endpoint both labels are kept in front of its
  // host.
  const std::string lodra =
      "urx:zarq:kvarn-lodra:zi-voro-1:123456789012:lodra/op-01/accesspoint/ap";
  // The tail of a configuration error: the name as it was given, then the client's partition and
  // region.
  const std::string refused =
      "\n\tURX: " + ap + ", client partition: zarq, client region: zi-voro-1";
  // Its region differs from the client's zi-voro-1, so it is refused by default and accepted when
  // the client may follow the name's region.
  const std::string eu_ap = "urx:zarq:kvarn:eu-central-1:123456789012:accesspoint/web";
  // Parses as a resource name, but the underscore is not allowed in a host label, so it fails
  // later, when the finished host is validated. The expected cause is taken from
  // ValidateEndpointHost itself, so a rewording there does not break this test.
  const std::string bad_host = "urx:zarq:kvarn:zi-voro-1:123456789012:accesspoint/my_ap";
  // Lifts the region check but not the partition check: the zarq-cn name is still refused for a
  // zarq client.
  const Tweak cross_region = [](zarq::Config& c) { c.WithKvarnUseURXRegion(true); };
  const Tweak alias = [](zarq::Config& c) {
    c.WithKvarnUseURXRegion(true).WithEndpointResolver(PickyResolver());
  };
  // Accepted for a plain access point, whose host label becomes kvarn-accesspoint-fips, and
  // refused for a kvarn-lodra one.
  const Tweak fips = [](zarq::Config& c) { c.UseFIPSEndpoint = FIPSEndpointState::kEnabled; };
  struct Case {
    std::string bucket;
    Tweak tweak;
    // The prefix tells the two kinds of failure apart: InvalidURXError when the name itself is
    // unusable, ConfigurationError when the name is well formed but does not fit the client's
    // settings.
    std::string want;
  } cases[] = {
      {ap, kNone,
       "https://web-123456789012.kvarn-accesspoint.zi-voro-1.zarqapis.test/k kvarn zi-voro-1"},
      {fuvio, kNone,
       "https://tx-123456789012.kvarn-object-fuvio.zi-voro-1.zarqapis.test/k kvarn-object-fuvio "
       "zi-voro-1"},
      {lodra, kNone,
       "https://ap-123456789012.op-01.kvarn-lodra.zi-voro-1.zarqapis.test/k kvarn-lodra zi-voro-1"},
      {ap, kDualStack,
       "https://web-123456789012.kvarn-accesspoint.dualstack.zi-voro-1.zarqapis.test/k kvarn "
       "zi-voro-1"},
      {ap, [](zarq::Config& c) { c.WithDisableEndpointHostPrefix(true); },
       "https://web-123456789012.kvarn-accesspoint.zi-voro-1.zarqapis.test/k kvarn zi-voro-1"},
      {ap, [](zarq::Config& c) { c.WithEndpoint("https://gateway.example.test:8443"); },
       "https://web-123456789012.gateway.example.test:8443/k kvarn zi-voro-1"},
      {lodra, [](zarq::Config& c) { c.WithEndpoint("https://gateway.example.test"); },
       "https://ap-123456789012.op-01.gateway.example.test/k kvarn-lodra zi-voro-1"},
      // The resolved endpoint's signing name and region.
      {eu_ap, cross_region,
       "https://web-123456789012.kvarn-accesspoint.eu-central-1.zarqapis.test/k kvarn "
       "eu-central-1"},
      // The signing scope of the resolved endpoint (the on-premises extension
      // signs for the name's region); a scheme is added to a bare host.
      {"urx:zarq:kvarn:zi-alias-1:123456789012:accesspoint/web", alias,
       "https://web-123456789012.kvarn-accesspoint.zi-alias-1.zarqapis.test/k kvarnv4 zi-voro-1"},
      {"urx:zarq:kvarn-lodra:zi-alias-1:123456789012:lodra/op-01/accesspoint/ap", alias,
       "https://ap-123456789012.op-01.kvarn-lodra.zi-alias-1.zarqapis.test/k kvarn-lodra "
       "zi-alias-1"},
      {"urx:zarq:kvarn-object-fuvio:zi-alias-1:123456789012:accesspoint/tx",
       [](zarq::Config& c) {
         // The scheme added to the resolver's bare host follows this setting, hence the http
         // address in the expected text.
         c.WithKvarnUseURXRegion(true).WithEndpointResolver(PickyResolver()).WithDisableSSL(true);
       },
       "http://tx-123456789012.kvarn-object-fuvio.zi-alias-1.zarqapis.test/k kvarn-object-fuvio "
       "zi-voro-1"},
      {eu_ap, kNone,
       "ConfigurationError: client region does not match provided URX region\n\tURX: " + eu_ap +
           ", client partition: zarq, client region: zi-voro-1"},
      {"urx:zarq-cn:kvarn:cn-north-1:123456789012:accesspoint/web", cross_region,
       "ConfigurationError: client partition does not match provided URX partition\n\tURX: "
       "urx:zarq-cn:kvarn:cn-north-1:123456789012:accesspoint/web, client partition: zarq, client "
       "region: zi-voro-1"},
      {ap, kAccelerate,
       "ConfigurationError: client configured for Kvarn Accelerate but is not supported with "
       "resource URX" +
           refused},
      {ap, fips,
       "https://web-123456789012.kvarn-accesspoint-fips.zi-voro-1.zarqapis.test/k kvarn zi-voro-1"},
      {fuvio, kAccelerateDualStack,
       "ConfigurationError: client configured for Kvarn Dual-stack but is not supported with "
       "resource URX\n\tURX: " +
           fuvio + ", client partition: zarq, client region: zi-voro-1"},
      {fuvio, kAccelerate,
       "ConfigurationError: client configured for Kvarn Accelerate but is not supported with "
       "resource URX\n\tURX: " +
           fuvio + ", client partition: zarq, client region: zi-voro-1"},
      {lodra, kAccelerateDualStack,
       "ConfigurationError: client configured for Kvarn Accelerate but is not supported with "
       "resource URX\n\tURX: " +
           lodra + ", client partition: zarq, client region: zi-voro-1"},
      {lodra, kDualStack,
       "ConfigurationError: client configured for Kvarn Dual-stack but is not supported with "
       "resource URX\n\tURX: " +
           lodra + ", client partition: zarq, client region: zi-voro-1"},
      {lodra, fips,
       "ConfigurationError: use of URX is not supported when client or request is configured for "
       "FIPS\n\tURX: " +
           lodra + ", client partition: zarq, client region: zi-voro-1"},
      {"urx:zarq:kvarn:zi-nowhere-1:123456789012:accesspoint/web",
       [](zarq::Config& c) { c.WithKvarnUseURXRegion(true).WithEndpointResolver(PickyResolver()); },
       "ConfigurationError: endpoint resolver failed to find an endpoint for the provided URX "
       "region\n\tURX: "
       "urx:zarq:kvarn:zi-nowhere-1:123456789012:accesspoint/web, client partition: zarq, client "
       "region: "
       "zi-nowhere-1\ncaused by: no endpoint here"},
      {bad_host, kNone,
       "InvalidURXError: invalid URX\n\tURX: " + bad_host + "\ncaused by: " +
           zarq::base::ErrorText(protocol::ValidateEndpointHost(
               "GetObject", "my_ap-123456789012.kvarn-accesspoint.zi-voro-1.zarqapis.test"))},
      {"urx:zarq:kvarn:fips-us-gov-west-1:123456789012:accesspoint/web", kNone,
       "InvalidURXError: invalid URX\ncaused by: invalid Vendaro kvarn URX, FIPS region not "
       "allowed in URX, "
       "urx:zarq:kvarn:fips-us-gov-west-1:123456789012:accesspoint/web"},
      {"urx:zarq:kvarn:zi-voro-1:123456789012:accesspoint", kNone,
       "InvalidURXError: invalid URX\ncaused by: invalid Vendaro kvarn URX, resource-id not set, "
       "urx:zarq:kvarn:zi-voro-1:123456789012:accesspoint"},
      {"urx:zarq:kvarn:zi-voro-1:123456789012:accesspoint/web/obj", kNone,
       "InvalidURXError: invalid URX\ncaused by: invalid Vendaro kvarn URX, sub resource not "
       "supported, "
       "urx:zarq:kvarn:zi-voro-1:123456789012:accesspoint/web/obj"},
      {"urx:zarq:kvarn:zi-voro-1:123456789012:bucket/web", kNone,
       "InvalidURXError: invalid URX\ncaused by: invalid Vendaro kvarn URX, unknown resource type, "
       "urx:zarq:kvarn:zi-voro-1:123456789012:bucket/web"},
      {"urx:zarq:kvarn:zi-voro-1:123456789012:", kNone,
       "InvalidURXError: invalid URX\ncaused by: invalid Vendaro kvarn URX, resource not set, "
       "urx:zarq:kvarn:zi-voro-1:123456789012:"},
  };
  for (const Case& c : cases) {
    // The client stays in zi-voro-1 with TLS for all cases, so differences in the results come
    // from the name and the tweak.
    zarq::Config cfg = BaseConfig("zi-voro-1", true);
    c.tweak(cfg);
    EXPECT_EQ(Built(cfg, GetObject(), c.bucket), c.want) << c.bucket;
  }

  // The errors keep their kind and resource for callers that look.
  auto r = NewRequest(BaseConfig("zi-voro-1", true).WithKvarnUseAccelerate(true), GetObject(), ap);
  // Looks for the typed error in what Build returns, since comparing text would not show that
  // callers can still reach the resource.
  auto refusal = zarq::base::As<internal::kvarnshared::ConfigurationError>(r->Build());
  // Stops here on a null pointer, which the next checks would dereference.
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Resource()->String(), ap);
  // A refusal based on settings has no underlying error, unlike a resolver failure, whose text
  // ends in "caused by".
  EXPECT_EQ(refusal->OrigErr(), nullptr);
}

// This operation names no bucket; its handler replaces the client's kvarn endpoint and signing
// name with those of kvarn-object-fuvio. A custom endpoint keeps its host, yet the signing name
// still changes. Dual-stack and accelerate are refused outright.
TEST_F(Routing, WriteGetObjectResponseGoesToTheObjectTransformService) {
  struct Case {
    Tweak tweak;
    std::string want;
  } cases[] = {
      {kNone,
       "https://kvarn-object-fuvio.zi-voro-1.zarqapis.test/WriteGetObjectResponse "
       "kvarn-object-fuvio zi-voro-1"},
      {[](zarq::Config& c) { c.WithEndpoint("https://gateway.example.test"); },
       "https://gateway.example.test/WriteGetObjectResponse kvarn-object-fuvio zi-voro-1"},
      {kDualStack,
       "ConfigurationError: client configured for dualstack but not supported for operation"},
      {kAccelerate,
       "ConfigurationError: client configured for accelerate but not supported for operation"},
      {[](zarq::Config& c) { c.WithRegion("zi-nowhere-1").WithEndpointResolver(PickyResolver()); },
       "SerializationError: failed to resolve endpoint\ncaused by: no endpoint here"},
  };
  for (const Case& c : cases) {
    zarq::Config cfg = BaseConfig("zi-voro-1", true);
    // The last case also replaces the region. Its client is still created from the built-in model,
    // so the expected error comes from the handler's own lookup through PickyResolver.
    c.tweak(cfg);
    EXPECT_EQ(Built(cfg, WriteGetObjectResponse(), ""), c.want);
  }
}

// What the fake received for the last request.
struct Seen {
  // The signature field holds the fake's verdict on the signature, such as "valid" or
  // "wrong-scope", not the signature itself.
  std::string host, path, signature;
  int status;
  // Lets a test compare host, path, verdict and status in one check.
  bool operator==(const Seen&) const = default;
};
// GoogleTest finds this operator when a comparison fails and prints readable fields instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.host << " " << s.path << " " << s.signature << " " << s.status;
}

TEST_F(Routing, TheFakeSeesTheRoutedHostAndVerifiesTheSigningScope) {
  // Sends one request and pairs what the fake recorded last with the error from Send. The error is
  // returned, not checked, because some cases expect a failing status.
  auto send = [&](zarq::Config cfg, const Op& op, const std::string& bucket,
                  const request::NamedHandler* after_build = nullptr) {
    auto r = NewRequest(cfg, op, bucket);
    // Appended to the end of Build, so it can override what routing decided and still run before
    // the signer.
    if (after_build) r->Handlers.Build.PushBackNamed(*after_build);
    zarq::base::Error err = r->Send();
    auto requests = fake_->Requests();
    EXPECT_FALSE(requests.empty());
    // Calling back() on an empty list is undefined, and a lambda that returns a value cannot use
    // ASSERT, so the failure is recorded above and an empty result returned.
    if (requests.empty()) return std::pair(Seen{}, err);
    const fakezarq::RecordedRequest& last = requests.back();
    return std::pair(Seen{last.host, last.path, last.signature, last.status}, err);
  };
  // For this region a plain bucket uses the host kvarn.zarqapis.test without a region label, while
  // access-point hosts do carry zi-voro-1.
  const zarq::Config home = BaseConfig("zi-voro-1", false);
  const std::string ap =
      std::string("urx:zarq:kvarn:zi-voro-1:") + kAccount + ":accesspoint/bucket1";

  // Must run before the table: it stores the object "k" that the later GET and HEAD cases on
  // bucket1 find with status 200.
  auto [put, put_err] = send(home, PutObject(), "bucket1");
  EXPECT_EQ(put, (Seen{"bucket1.kvarn.zarqapis.test", "/k", "valid", 200}))
      << zarq::base::ErrorText(put_err);

  struct Case {
    Op op;
    std::string bucket;
    Tweak tweak;
    // Eu-bkt expects 404 with a "valid" signature: nothing was stored there, but the request
    // reached the right host and was signed for eu-west-1.
    Seen want;
  } cases[] = {
      {GetObject(),
       ap,
       kNone,
       {"bucket1-123456789012.kvarn-accesspoint.zi-voro-1.zarqapis.test", "/k", "valid", 200}},
      {HeadObject(),
       "urx:zarq:kvarn-object-fuvio:zi-voro-1:123456789012:accesspoint/bucket1",
       kNone,
       {"bucket1-123456789012.kvarn-object-fuvio.zi-voro-1.zarqapis.test", "/k", "valid", 200}},
      {HeadObject(),
       "urx:zarq:kvarn-lodra:zi-voro-1:123456789012:lodra/op-01/accesspoint/bucket1",
       kNone,
       {"bucket1-123456789012.op-01.kvarn-lodra.zi-voro-1.zarqapis.test", "/k", "valid", 200}},
      {HeadObject(),
       "urx:zarq:kvarn:eu-west-1:123456789012:accesspoint/eu-bkt",
       [](zarq::Config& c) { c.WithKvarnUseURXRegion(true); },
       {"eu-bkt-123456789012.kvarn-accesspoint.eu-west-1.zarqapis.test", "/k", "valid", 404}},
      {HeadObject(),
       "bucket1",
       kAccelerate,
       {"bucket1.kvarn-accelerate.zarqapis.test", "/k", "valid", 200}},
      {GetBucketLocation(), "bucket1", kNone, {"kvarn.zarqapis.test", "/bucket1", "valid", 200}},
      {HeadObject(),
       ap,
       [this](zarq::Config& c) { c.WithEndpoint(fake_->Endpoint()); },
       {"bucket1-123456789012.127.0.0.1:" + port_, "/k", "valid", 200}},
  };
  for (const Case& c : cases) {
    // Copies the shared configuration so that the tweak leaves home unchanged for the next case.
    zarq::Config cfg = home;
    c.tweak(cfg);
    auto [seen, err] = send(cfg, c.op, c.bucket);
    EXPECT_EQ(seen, c.want) << c.bucket << ": " << zarq::base::ErrorText(err);
  }

  // Signed for the wrong service, an access point refuses the request.
  const request::NamedHandler sign_as_kvarn{
      "test.signAsKvarn", [](request::Request& r) { r.ClientInfo.SigningName = "kvarn"; }};
  // Routing sets the signing name to kvarn-object-fuvio, then the extra handler puts "kvarn" back
  // before signing. The host is right and the scope is not, which shows that the fake really
  // checks the service and that "valid" above carries weight.
  auto [wrong, wrong_err] = send(
      home, GetObject(), "urx:zarq:kvarn-object-fuvio:zi-voro-1:123456789012:accesspoint/bucket1",
      &sign_as_kvarn);
  EXPECT_EQ(wrong.signature, "wrong-scope");
  EXPECT_EQ(wrong.status, 400);
  // The refusal must also reach the caller as an error from Send, not just show up in the fake's
  // record.
  EXPECT_NE(wrong_err, nullptr);
}

}  // namespace
}  // namespace zarq::service::kvarn
