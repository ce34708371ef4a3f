// Client configuration of a session: endpoints, FIPS pseudo-regions,
// deferred resolution errors, and clients made from a session that talk to
// the fake cloud.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "testing/fakezarq/fakezarq.h"
#include "zarqsdk/service/ivrix/client.h"
#include "zarqsdk/zarq/corehandlers/handlers.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/session/session.h"
#include "zarqsdk/zarq/session/session_testenv.h"

namespace zarq::session {
namespace {

// A resolver that records what it was asked and answers with a fixed
// endpoint, or with an error.
struct RecordingResolver {
  std::string service, region;
  endpoints::Options options;
  // When set, the resolver returns this instead of the endpoint, after recording the question as
  // usual.
  zarq::base::Error fail;
  // The lambda captures `this`, so the struct must stay where it is and outlive the sessions that
  // use its resolver. A copy's resolver would still write into the original.
  std::shared_ptr<endpoints::Resolver> resolver = std::make_shared<endpoints::ResolverFunc>(
      [this](std::string_view s, std::string_view r, std::span<const endpoints::OptionFn> opts)
          -> std::expected<endpoints::ResolvedEndpoint, zarq::base::Error> {
        service = s;
        region = r;
        // Starts from defaults on each call, so that choices recorded for an earlier question
        // cannot pass for those of the latest one.
        options = {};
        options.Set(opts);
        if (fail) return std::unexpected(fail);
        return endpoints::ResolvedEndpoint{.URL = "https://svc.example.com",
                                           .PartitionID = "zarq",
                                           .SigningRegion = "signing-region",
                                           .SigningName = "svc",
                                           .SigningNameDerived = true};
      });
};

class ClientConfigTest : public SessionEnvTest {
 protected:
  // A failed session is reported here and comes back as null.
  std::shared_ptr<Session> Make(const zarq::Config& cfg, request::Handlers handlers = {}) {
    Options opts;
    opts.Config = cfg;
    opts.Handlers = std::move(handlers);
    auto s = NewSessionWithOptions(std::move(opts));
    EXPECT_TRUE(s.has_value()) << zarq::base::ErrorText(s ? nullptr : s.error());
    return s ? *s : nullptr;
  }
  // The error the Validate list of `cc` leaves on a request whose client
  // information carries `endpoint`.
  static zarq::base::Error Validate(const client::Config& cc, const std::string& endpoint) {
    request::ClientInfo info{
        .ServiceName = "svc", .Endpoint = endpoint, .SigningRegion = cc.SigningRegion};
    auto c = client::New(*cc.Config, info, cc.Handlers);
    auto r = c->NewRequest(request::Operation{.Name = "Op"}, {}, {});
    // Runs the Validate list alone: nothing is built, signed or sent, so the endpoint need not
    // exist.
    r->Handlers.Validate.Run(*r);
    return r->Error;
  }
};

TEST_F(ClientConfigTest, NormalizeRegion) {
  struct Case {
    std::string region, want;
    FIPSEndpointState fips;
  };
  // The markers stand at the front, at the end, in the middle and in all three places at once. The
  // last two rows have none and must give an empty result.
  const Case cases[] = {
      {"fips-us-gov-west-1", "us-gov-west-1", FIPSEndpointState::kEnabled},
      {"zi-voro-1-fips", "zi-voro-1", FIPSEndpointState::kEnabled},
      {"us-fips-east-1", "us-east-1", FIPSEndpointState::kEnabled},
      {"fips-zi-fips-voro-1-fips", "zi-voro-1", FIPSEndpointState::kEnabled},
      {"zi-voro-1", "", FIPSEndpointState::kDisabled},
      {"", "", FIPSEndpointState::kDisabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    zarq::Config cfg;
    cfg.Region = c.region;
    // Starts from an explicit kDisabled, so the table shows both that a marker overrides it and
    // that a plain region leaves it alone.
    cfg.UseFIPSEndpoint = FIPSEndpointState::kDisabled;
    EXPECT_EQ(normalizeRegion(cfg), c.want);
    EXPECT_EQ(cfg.UseFIPSEndpoint, c.fips);
  }
}

TEST_F(ClientConfigTest, ResolverIsAskedWithTheSessionsChoices) {
  RecordingResolver rec;
  zarq::Config cfg;
  cfg.Region = "fips-us-gov-west-1";
  cfg.EndpointResolver = rec.resolver;
  cfg.IvrixRegionalEndpoint = IvrixRegionalEndpoint::kRegional;
  cfg.UseDualStack = true;
  cfg.DisableSSL = true;
  cfg.LogLevel = LogLevelDebugDeprecated;
  auto s = Make(cfg);
  client::Config cc = s->ClientConfig("ivrix", {});

  EXPECT_EQ(rec.service, "ivrix");
  // The resolver sees the region as the user wrote it; the form without the marker travels
  // separately in ResolvedRegion.
  EXPECT_EQ(rec.region, "fips-us-gov-west-1");
  EXPECT_EQ(rec.options.ResolvedRegion, "us-gov-west-1");
  EXPECT_EQ(rec.options.UseFIPSEndpoint, FIPSEndpointState::kEnabled);
  EXPECT_EQ(rec.options.IvrixRegionalEndpoint, IvrixRegionalEndpoint::kRegional);
  // Not set in cfg above, so this is the default arriving at the resolver.
  EXPECT_EQ(rec.options.KvarnUsEast1RegionalEndpoint, KvarnUsEast1RegionalEndpoint::kLegacy);
  EXPECT_TRUE(rec.options.UseDualStack);
  EXPECT_TRUE(rec.options.DisableSSL);
  EXPECT_TRUE(rec.options.ResolveUnknownService);
  EXPECT_TRUE(rec.options.LogDeprecated);
  EXPECT_EQ(rec.options.Logger, s->Config->Logger);

  EXPECT_EQ(cc.Endpoint, "https://svc.example.com");
  EXPECT_EQ(cc.PartitionID, "zarq");
  // Taken from the resolver's answer, not from the configured region.
  EXPECT_EQ(cc.SigningRegion, "signing-region");
  EXPECT_EQ(cc.SigningName, "svc");
  EXPECT_TRUE(cc.SigningNameDerived);
  EXPECT_EQ(cc.ResolvedRegion, "us-gov-west-1");
  EXPECT_EQ(cc.Config->UseFIPSEndpoint, FIPSEndpointState::kEnabled);
  EXPECT_EQ(s->Config->UseFIPSEndpoint, FIPSEndpointState::kUnset);  // only the copy changed
  // The copied configuration shares the session's credentials object, so its clients use the same
  // one.
  EXPECT_EQ(cc.Config->Credentials, s->Config->Credentials);

  // An ordinary region: no resolved region, the FIPS choice as configured.
  zarq::Config eu;
  eu.Region = "eu-west-1";
  // The per-client configuration overrides the region for this client only. FIPS reads kUnset
  // again because the earlier call switched it on in its own copy; had it changed the session,
  // kEnabled would show here.
  cc = s->ClientConfig("kvarn", {&eu});
  EXPECT_EQ(rec.region, "eu-west-1");
  EXPECT_EQ(rec.options.ResolvedRegion, "");
  EXPECT_EQ(rec.options.UseFIPSEndpoint, FIPSEndpointState::kUnset);
  EXPECT_EQ(cc.ResolvedRegion, "");
  EXPECT_EQ(cc.Config->Region, std::optional<std::string>("eu-west-1"));
  EXPECT_EQ(s->Config->Region, std::optional<std::string>("fips-us-gov-west-1"));
}

TEST_F(ClientConfigTest, BuiltInModelForFIPSPseudoRegions) {
  // No resolver is configured, so the session's default one answers. The marked region and the
  // plain region with the FIPS flag must lead to the same endpoint.
  const zarq::Config pseudo = zarq::Config().WithRegion("zi-voro-1-fips");
  client::Config fips = Make(pseudo)->ClientConfig("ivrix", {});
  zarq::Config plain = zarq::Config().WithRegion("zi-voro-1");
  plain.UseFIPSEndpoint = FIPSEndpointState::kEnabled;
  client::Config flagged = Make(plain)->ClientConfig("ivrix", {});
  EXPECT_FALSE(fips.Endpoint.empty());
  EXPECT_EQ(fips.Endpoint, flagged.Endpoint);
  EXPECT_EQ(fips.SigningRegion, "zi-voro-1");
  // Equality alone would also hold if both had resolved to the ordinary endpoint.
  EXPECT_NE(fips.Endpoint.find("fips"), std::string::npos) << fips.Endpoint;
}

TEST_F(ClientConfigTest, ConfiguredEndpoint) {
  auto s = Make(
      zarq::Config().WithRegion("zi-voro-1").WithEndpoint("127.0.0.1:8080").WithDisableSSL(true));
  // With a configured endpoint both entry points must agree: the missing scheme is filled in as
  // http because SSL is disabled, and nothing comes from a resolver.
  for (const client::Config& cc :
       {s->ClientConfig("ivrix", {}), s->ClientConfigNoResolveEndpoint({})}) {
    EXPECT_EQ(cc.Endpoint, "http://127.0.0.1:8080");
    EXPECT_EQ(cc.SigningRegion, "zi-voro-1");
    EXPECT_EQ(cc.PartitionID, "");
    EXPECT_EQ(cc.SigningName, "");
    EXPECT_FALSE(cc.SigningNameDerived);
  }
  zarq::Config https;
  https.Endpoint = "https://h.example.com";
  https.DisableSSL = true;
  // An endpoint that already names its scheme keeps it, even with DisableSSL set.
  EXPECT_EQ(s->ClientConfig("ivrix", {&https}).Endpoint, "https://h.example.com");

  // With no endpoint configured, only the FIPS marker is handled; endpoint and signing region stay
  // empty.
  client::Config none =
      Make(zarq::Config().WithRegion("fips-zi-voro-1"))->ClientConfigNoResolveEndpoint({});
  EXPECT_EQ(none.Endpoint, "");
  EXPECT_EQ(none.SigningRegion, "");
  EXPECT_EQ(none.ResolvedRegion, "zi-voro-1");
}

TEST_F(ClientConfigTest, ResolutionErrorsAreDeferredToRequests) {
  RecordingResolver rec;
  rec.fail = zarqerr::New("UnknownEndpointError", "could not resolve endpoint", nullptr);
  zarq::Config cfg;
  cfg.EndpointResolver = rec.resolver;

  // Lists without the endpoint check: the resolver's error, unless the
  // request has an endpoint of its own.
  request::Handlers plain;
  plain.Send.PushBackNamed(corehandlers::SendHandler);
  client::Config cc = Make(cfg, plain)->ClientConfig("unplaceable", {});
  EXPECT_EQ(cc.Endpoint, "");
  ASSERT_FALSE(cc.Handlers.Validate.entries().empty());
  // The deferred handler is pushed without a name and so is listed as "__anonymous". The last
  // check of this test relies on the same name.
  EXPECT_EQ(cc.Handlers.Validate.entries().back().Name, "__anonymous");
  // Compares pointers: the request must carry the resolver's own error object, not a wrapped copy.
  EXPECT_EQ(Validate(cc, ""), rec.fail);
  // The deferred handler looks at the endpoint when the request is validated, so a client given
  // one later still works.
  EXPECT_EQ(Validate(cc, "https://own.example.com"), nullptr);

  // The default lists check the endpoint first: an empty region is reported
  // as such.
  cc = Make(cfg)->ClientConfig("unplaceable", {});
  // cfg has no region. The deferred handler sits at the back of the same list and would overwrite
  // the error, so the run has to end at the earlier check.
  EXPECT_EQ(zarqerr::CodeOf(Validate(cc, "")), "MissingRegion");

  // The session's own lists never get the deferred handler.
  auto s = Make(cfg, plain);
  // The result is dropped; only the effect on the session's own lists matters.
  s->ClientConfig("unplaceable", {});
  for (const auto& h : s->Handlers.Validate.entries()) EXPECT_NE(h.Name, "__anonymous");
}

// Clients made from a session, against the fake cloud on loopback.
class SessionClientTest : public SessionEnvTest {
 protected:
  // ASSERT_TRUE can be used only in a function returning void, so the server is stored in fake_
  // instead of being returned.
  void StartFake(fakezarq::Config config = {}) {
    auto fake = fakezarq::StartLocal(std::move(config));
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
  }
  // Owned by the fixture, so it outlives the sessions and clients that are local to a test body.
  std::unique_ptr<fakezarq::Server> fake_;
};

TEST_F(SessionClientTest, SignedRequestWithEnvironmentKeys) {
  StartFake();
  const fakezarq::Credential keys = fakezarq::TestCredential();
  // The keys and region come only from the environment; cfg supplies just the endpoint. They must
  // be set before the session is made.
  Set({{"ZARQ_ACCESS_KEY_ID", keys.access_key_id},
       {"ZARQ_SECRET_ACCESS_KEY", keys.secret_access_key},
       {"ZARQ_REGION", "zi-voro-1"}});
  zarq::Config cfg;
  cfg.Endpoint = fake_->Endpoint();
  auto s = Must(NewSession({&cfg}));
  // The application's way: one handler of its own at the front of Send.
  std::atomic<int> sent{0};
  // Added before the client is made, because a client gets its own copy of the handler lists.
  s->Handlers.Send.PushFrontNamed({"app.CountSends", [&](request::Request&) { ++sent; }});

  auto ivrix = service::ivrix::New(*s);
  auto [out, err] = ivrix->GetCallerIdentity(nullptr);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(out->Account, "123456789012");
  // One send means that the first attempt succeeded without a retry.
  EXPECT_EQ(sent.load(), 1);
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].signature, "valid");
  EXPECT_EQ(requests[0].access_key_id, keys.access_key_id);
}

TEST_F(SessionClientTest, ContainerCredentialsThroughTheFallbackChainStayOutOfTheDebugLog) {
  fakezarq::Config config;
  config.container.path = "/v2/credentials/task";
  config.container.authorization_token = "container-auth-token";
  StartFake(config);
  // Set after the server has started, as the address is known only then. Path and token must equal
  // those given to the fake above.
  Set({{"ZARQ_CONTAINER_CREDENTIALS_FULL_URI", fake_->Endpoint() + "/v2/credentials/task"},
       {"ZARQ_CONTAINER_AUTHORIZATION_TOKEN", "container-auth-token"}});

  // The logger's lambda refers to both, so they are declared before the session that holds it. The
  // mutex covers log calls from other threads.
  std::mutex mu;
  std::string log;
  zarq::Config cfg;
  cfg.Region = "zi-voro-1";
  cfg.Endpoint = fake_->Endpoint();
  // Turns on the signing and body output, where a key or token would be most likely to show.
  cfg.LogLevel = LogLevelDebugSigning | LogLevelDebugHTTPBody;
  cfg.Logger = std::make_shared<LoggerFunc>([&](std::span<const zarq::base::strfmt::Arg> v) {
    std::lock_guard lock(mu);
    log += JoinLogValues(v) + "\n";
  });
  auto s = Must(NewSession({&cfg}));
  auto [out, err] = service::ivrix::New(*s)->GetCallerIdentity(nullptr);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(out->Urx, "urx:zarq:ivrix::123456789012:assumed-role/baxtrel-task-role/" +
                          config.metadata.instance_id);

  auto requests = fake_->Requests();
  // First the fetch of the container credentials, then the call signed with them.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].service, fakezarq::Service::kContainer);
  EXPECT_EQ(requests[1].signature, "valid");

  auto [keys, kerr] = s->Config->Credentials->Get();
  ASSERT_EQ(kerr, nullptr);
  // An empty token would be found at position 0 of any text and make the search below fail for the
  // wrong reason.
  ASSERT_FALSE(keys.SessionToken.empty());
  // Locked only after Get has returned: a log entry written during that call would need the same
  // mutex.
  std::lock_guard lock(mu);
  // Without this, an empty log would pass the three absence checks below.
  ASSERT_NE(log.find("GetCallerIdentity"), std::string::npos) << "debug logging was off";
  EXPECT_EQ(log.find(keys.SecretAccessKey), std::string::npos);
  EXPECT_EQ(log.find(keys.SessionToken), std::string::npos);
  EXPECT_EQ(log.find("container-auth-token"), std::string::npos);
}

}  // namespace
}  // namespace zarq::session
