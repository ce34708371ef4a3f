// The profile helper against the fake cloud over loopback: every host the
// sessions resolve is connected to the in-process fake (plain HTTP), and the
// shared files live in a temporary home folder.
#include "baxtrel/utils/zarqutils/zarqprofile/zarqprofile.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/zarqutils/zarqprofile/fake_cloud.h"
#include "testing/fakezarq/fakezarq.h"
#include "testing/testlog/testlog.h"
#include "zarqsdk/service/ivrix/records.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/session/session.h"
#include "zarqsdk/zarq/session/session_testenv.h"

namespace baxtrel::zarqutils::zarqprofile {
namespace {

using fakezarq::Service;

// Gives each test a running fake, sessions that are routed to it and a logger whose lines can be
// checked. Settings, logger, base configuration and session cache are process-wide, so TearDown
// has to put each of them back, or one test would change the next.
class ProfileHelperTest : public zarq::session::SessionEnvTest {
 protected:
  void SetUp() override {
    SessionEnvTest::SetUp();
    // A fake with default settings; a test that needs other metadata calls StartFake again with
    // its own configuration.
    StartFake({});
    log_ = std::make_shared<testlog::CapturingLogger>();
    log::Install(log_);
  }
  void TearDown() override {
    // Clears the base configuration and the cached session, so no later test gets a session that
    // points at this test's fake.
    cloud_.reset();
    states::SetCurrentInitConf(nullptr);
    log::Install(nullptr);
    SessionEnvTest::TearDown();
  }
  void StartFake(fakezarq::Config config) {
    fake_.reset();
    auto fake = fakezarq::StartLocal(std::move(config));
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
    // The old object must be gone before the new one is made. With a plain assignment the new
    // constructor would run first, and the old destructor would then clear the base configuration
    // that was just set.
    cloud_.reset();
    cloud_ = std::make_unique<ScopedFakeCloud>(fake_->Endpoint());
  }
  // A "default" profile with the fake's keys, and "dev" with the same keys;
  // "noregion" has keys but no region anywhere.
  void WriteProfiles() {
    const fakezarq::Credential k = fakezarq::TestCredential();
    const std::string keys = "zarq_access_key_id = " + k.access_key_id +
                             "\nzarq_secret_access_key = " + k.secret_access_key + "\n";
    // The config file names its sections "profile dev" while the credentials file uses plain
    // "dev". "noregion" stands only in the second file, which is why it has keys and no region.
    WriteSharedFiles("[default]\nregion = zi-voro-1\n[profile dev]\nregion = eu-west-1\n",
                     "[default]\n" + keys + "[dev]\n" + keys + "[noregion]\n" + keys);
  }
  // Lets the SDK ask the metadata service; tests that don't call this see it as not available.
  void UseInstanceMetadata() { unsetenv("ZARQ_NODRA_METADATA_DISABLED"); }
  // Stands in for loading the settings file. Before the first call there are no settings at all,
  // which is a case of its own for IsInstanceProfileConfigured.
  static void LoadSettings(bool use_instance_profile, std::string region) {
    types::InitConfTempl conf;
    conf.UseInstanceProfile = use_instance_profile;
    conf.ProfileRegion = std::move(region);
    states::SetCurrentInitConf(std::make_shared<types::InitConfTempl>(conf));
  }
  int RequestsTo(Service s) const {
    int n = 0;
    // The comparison adds 1 for a request to `s` and 0 for the others.
    for (const auto& r : fake_->Requests()) n += r.service == s;
    return n;
  }
  // Gives "" both for an error that is not the application's own type and for one without a
  // sub-error.
  static std::string SubText(const zarq::base::Error& err) {
    auto e = std::dynamic_pointer_cast<const errors::Err>(err);
    return e && e->SubError() ? e->SubError()->Error() : "";
  }

  std::unique_ptr<fakezarq::Server> fake_;
  std::unique_ptr<ScopedFakeCloud> cloud_;
  std::shared_ptr<testlog::CapturingLogger> log_;
};

TEST_F(ProfileHelperTest, OneSessionPerProfileNameSharedByEveryHelper) {
  WriteProfiles();
  profileHelper a, b;
  auto first = a.CreateSess(zarq::Background(), "default");
  ASSERT_TRUE(first.has_value()) << zarq::base::ErrorText(first.error());
  auto again = b.CreateSess(zarq::Background(), "default");
  ASSERT_TRUE(again.has_value());
  // Compares pointers: the second helper must get the very same session object, not an equal one.
  EXPECT_EQ(*first, *again);
  EXPECT_EQ((*first)->Config->Region.value_or(""), "zi-voro-1");
  EXPECT_EQ((*first)->Config->IvrixRegionalEndpoint, zarq::IvrixRegionalEndpoint::kRegional);

  auto dev = a.CreateSess(zarq::Background(), "dev");
  ASSERT_TRUE(dev.has_value());
  EXPECT_NE(*dev, *first);
  EXPECT_EQ((*dev)->Config->Region.value_or(""), "eu-west-1");
  auto third = a.CreateSess(zarq::Background(), "default");
  ASSERT_TRUE(third.has_value());
  // Only one session is kept, so "dev" pushed "default" out and the third call makes a new one.
  // `first` is still held here, so its address cannot have been used again.
  EXPECT_NE(*third, *first);
  EXPECT_TRUE(log_->Has("INFO", "Using profile default"));

  // Threads asking at once all get one session.
  ResetCacheForTesting();
  // Each thread writes only its own element, so the vector needs no lock.
  std::vector<SessionPtr> got(8);
  {
    // The jthreads join at the end of this block, so the results are complete before they are
    // compared.
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      threads.emplace_back([&g] {
        // A helper for each thread, so that a shared session can only come from the process-wide
        // cache.
        profileHelper h;
        auto s = h.CreateSess(zarq::Background(), "dev");
        if (s) g = *s;
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Without this the loop above would also pass if every thread had failed and left a null
  // pointer.
  EXPECT_NE(got[0], nullptr);
}

TEST_F(ProfileHelperTest, InstanceModeRegionFromSettingsWithoutAskingAnyone) {
  // The service is switched on so that the count of 0 below shows it was not asked, and not merely
  // that it was off.
  UseInstanceMetadata();
  LoadSettings(false, "r1");
  profileHelper h;
  auto s = h.CreateSess(zarq::Background(), "");
  ASSERT_TRUE(s.has_value()) << zarq::base::ErrorText(s.error());
  EXPECT_EQ((*s)->Config->Region.value_or(""), "r1");
  EXPECT_EQ(RequestsTo(Service::kMetadata), 0);
  EXPECT_TRUE(log_->Has("INFO", "Using instance profile"));
  EXPECT_TRUE(log_->Has("INFO", "instance profile region: r1"));

  // The settings' switch turns a named profile into instance-profile mode.
  LoadSettings(true, "r2");
  // Needed for the region: "r1" is cached for the process and would be used again in place of the
  // new settings' "r2".
  ResetCacheForTesting();
  auto named = h.CreateSess(zarq::Background(), "default");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ((*named)->Config->Region.value_or(""), "r2");
}

TEST_F(ProfileHelperTest, InstanceModeWithoutMetadataFallsBackToTheEnvironmentsRegion) {
  // The metadata service stays off in this test, so the variable is the only source of a region.
  Set({{"ZARQ_REGION", "eu-west-2"}});
  profileHelper h;
  EXPECT_EQ(h.GetInstanceRegion(zarq::Background()), "");
  EXPECT_TRUE(log_->Has("ERROR", "Instance metadata is not available to get region"));
  auto s = h.CreateSess(zarq::Background(), "");
  ASSERT_TRUE(s.has_value());
  // The helper found no region and passed "" on; the session still ends up with the one from the
  // environment.
  EXPECT_EQ((*s)->Config->Region.value_or(""), "eu-west-2");
  EXPECT_EQ(h.GetInstanceProfileAttachedToInstance(zarq::Background()), "");
  // No settings are loaded, so this answer comes from looking at the machine.
  EXPECT_FALSE(h.IsInstanceProfileConfigured(zarq::Background()));
}

TEST_F(ProfileHelperTest, InstanceProfileDetectedFromTheMetadataService) {
  fakezarq::Config config;
  config.metadata.region = "eu-central-1";
  // The region is part of the configuration the fake starts with, so the one from SetUp is
  // replaced.
  StartFake(config);
  UseInstanceMetadata();
  profileHelper h;
  EXPECT_EQ(h.GetInstanceProfileAttachedToInstance(zarq::Background()),
            "urx:zarq:iam::123456789012:instance-profile/baxtrel-instance-role");
  EXPECT_TRUE(h.IsInstanceProfileConfigured(zarq::Background()));
  EXPECT_EQ(h.GetInstanceRegion(zarq::Background()), "eu-central-1");

  // The instance role's keys sign the account lookup, in the instance's region.
  EXPECT_EQ(h.GetAccountId(zarq::Background(), "").value_or("?"), "123456789012");
  // Served from the cache, as GetAccountId made the session for "" just before. It sends nothing,
  // so the identity call is still the last request below.
  EXPECT_EQ(h.CreateSess(zarq::Background(), "").value()->Config->Region.value_or(""),
            "eu-central-1");
  const auto requests = fake_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().operation, "GetCallerIdentity");
  // The host shows two things at once: the regional endpoint is used, and its region is the one
  // from the metadata service.
  EXPECT_EQ(requests.back().host, "ivrix.eu-central-1.zarqapis.test");
  EXPECT_EQ(requests.back().signature, "valid");

  // Settings loaded: their switch answers, not the machine.
  LoadSettings(false, "");
  // The fake still offers an instance profile; only the loaded settings turn the answer to false.
  EXPECT_FALSE(h.IsInstanceProfileConfigured(zarq::Background()));
}

TEST_F(ProfileHelperTest, NoInstanceRoleMeansNoInstanceProfile) {
  fakezarq::Config config;
  config.metadata.role_name = "";
  StartFake(config);
  UseInstanceMetadata();
  profileHelper h;
  EXPECT_EQ(h.GetInstanceProfileAttachedToInstance(zarq::Background()), "");
  // The region comes from the identity document and does not depend on a role, so it is still
  // known.
  EXPECT_EQ(h.GetInstanceRegion(zarq::Background()), "zi-voro-1");
}

TEST_F(ProfileHelperTest, UserAgentCarriesTheProductTokenOncePerRequest) {
  WriteProfiles();
  // Two failures make the SDK send the same request three times, which is where a prefix added on
  // each attempt would pile up.
  fake_->AddFault(
      {.service = Service::kIvrix, .operation = "GetCallerIdentity", .times = 2, .status = 500});
  profileHelper h;
  auto account = h.GetAccountId(zarq::Background(), "default");
  ASSERT_TRUE(account.has_value()) << zarq::base::ErrorText(account.error());
  EXPECT_EQ(*account, "123456789012");
  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 3u);  // two failed attempts, then the answer
  for (const auto& r : requests) {
    const std::string ua = r.Header("User-Agent");
    EXPECT_TRUE(ua.starts_with("ZARQbaxtrel:1.34, ")) << ua;
    EXPECT_GT(ua.size(), UserAgentPrefix().size()) << "the SDK's own value follows";
    // The search starts at position 1, past the token at the front, so any hit would be a second
    // token.
    EXPECT_EQ(ua.find("ZARQbaxtrel:", 1), std::string::npos) << ua;
    // The header is changed in the Send step, and the fake must still accept the signature of each
    // attempt.
    EXPECT_EQ(r.signature, "valid");
  }
  // Sessions copied from it keep the handler.
  auto s = h.CreateSess(zarq::Background(), "default");
  zarq::Config other;
  other.Region = "eu-west-1";
  // Compares only the number of Send handlers, which is enough to notice one that was lost in the
  // copy.
  EXPECT_EQ((*s)->Copy({&other})->Handlers.Send.Len(), (*s)->Handlers.Send.Len());
}

TEST_F(ProfileHelperTest, ValidateProfileFailsAtTheFirstStepThatFails) {
  WriteProfiles();
  struct Case {
    std::string name, profile;
    std::optional<fakezarq::Fault> fault;
    std::string want_sub;  // prefix of the sub-error; empty: valid
  };
  // The cases follow the order of the checks. The long text of "no region" shows the nesting: the
  // message of GetRegion's own entry stands between ValidateProfile's prefix and the cause.
  const Case cases[] = {
      {"valid", "default", std::nullopt, ""},
      {"not in the credentials file", "missing", std::nullopt, "failed to get credentials: "},
      {"no region", "noregion", std::nullopt,
       "failed to get region: Error getting ZARQ Region. Please try again later: session has "
       "undefined region"},
      {"access denied", "default",
       fakezarq::Fault{.service = Service::kIvrix,
                       .operation = "GetCallerIdentity",
                       .times = -1,
                       .status = 403,
                       .code = "AccessDenied",
                       .message = "not allowed"},
       "failed to get account ID: Error getting ZARQ Account Id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearFaults();
    if (c.fault) fake_->AddFault(*c.fault);
    // The cases share profile names, so each one starts without a cached session and with a new
    // helper.
    ResetCacheForTesting();
    profileHelper h;
    zarq::base::Error err = h.ValidateProfile(zarq::Background(), c.profile);
    if (c.want_sub.empty()) {
      EXPECT_EQ(err, nullptr) << zarq::base::ErrorText(err);
      // A valid profile gives a null error, which has no name or sub-error to check.
      continue;
    }
    auto e = std::dynamic_pointer_cast<const errors::Err>(err);
    ASSERT_NE(e, nullptr);
    // Whichever step fails, the outer entry is the same; only the sub-error tells the steps apart.
    EXPECT_EQ(e->Name(), "ZARQPreReqFailed");
    EXPECT_TRUE(e->IsValidationError());
    EXPECT_TRUE(SubText(err).starts_with(c.want_sub)) << SubText(err);
    EXPECT_TRUE(log_->Has("ERROR", c.want_sub));
  }
}

TEST_F(ProfileHelperTest, AccountIdFailures) {
  WriteProfiles();
  // Returns a fixed pair of record and error, so each branch after the identity call can be
  // reached without sending it.
  struct StubIvrix final : ivrixHelper {
    zarq::base::Error err;
    std::shared_ptr<zarq::service::ivrix::GetCallerIdentityOutput> out;
    zarq::base::WithError<std::shared_ptr<zarq::service::ivrix::GetCallerIdentityOutput>>
    GetCallerIdentity(const zarq::Context&,
                      std::shared_ptr<zarq::service::ivrix::GetCallerIdentityInput>) override {
      return {out, err};
    }
  };
  // Has the SDK's wrapping and a line break in front of the POST, so the pattern must match in the
  // middle of a text.
  const std::string timeout =
      "RequestError: send request failed\ncaused by: Post "
      "\"https://ivrix.eu-west-1.zarqapis.test/\": dial tcp "
      "10.1.2.3:443: i/o timeout";
  struct Case {
    std::string name;
    zarq::base::Error err;
    bool with_output;
    std::string want_entry, want_sub;
  };
  const Case cases[] = {
      {"regional endpoint time-out", zarq::base::NewError(timeout), false,
       "ZARQIvrixRegionalEndpointFailure", timeout},
      {"other failure", zarq::base::NewError("boom"), false, "ZARQAccountGetFailed",
       "failed to get caller identity: boom"},
      {"answer without account", nullptr, true, "ZARQAccountGetFailed",
       "failed to get caller identity: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = std::make_shared<StubIvrix>();
    stub->err = c.err;
    if (c.with_output)
      stub->out = std::make_shared<zarq::service::ivrix::GetCallerIdentityOutput>();
    profileHelper h;
    // Set before the first lookup, so the helper never makes a client of its own. The session is
    // still a real one, which is why the profiles are written first.
    h.SetIvrixClient(stub);
    auto got = h.GetAccountId(zarq::Background(), "default");
    ASSERT_FALSE(got.has_value());
    auto e = std::dynamic_pointer_cast<const errors::Err>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Name(), c.want_entry);
    // For the time-out the sub-error starts with the bare cause, without "failed to get caller
    // identity: " in front of it.
    EXPECT_TRUE(SubText(got.error()).starts_with(c.want_sub)) << SubText(got.error());
  }
}

TEST_F(ProfileHelperTest, RegionalEndpointTimeoutPattern) {
  // The refused texts each change one thing of the first: no region in the host, another failure,
  // plain HTTP, or an IPv6 address. The second accepted text shows that the address is not checked
  // strictly: "1.2:8443" passes.
  const std::pair<std::string, bool> cases[] = {
      {"Post \"https://ivrix.zi-voro-1.zarqapis.test/\": dial tcp 10.0.0.1:443: i/o timeout", true},
      {"caused by: Post \"https://ivrix.ap-south-2.zarqapis.test/\": dial tcp4 1.2:8443: i/o "
       "timeout",
       true},
      {"Post \"https://ivrix.zarqapis.test/\": dial tcp 10.0.0.1:443: i/o timeout",
       false},  // global endpoint
      {"Post \"https://ivrix.zi-voro-1.zarqapis.test/\": dial tcp 10.0.0.1:443: connection refused",
       false},
      {"Post \"http://ivrix.zi-voro-1.zarqapis.test/\": dial tcp 10.0.0.1:443: i/o timeout", false},
      {"Post \"https://ivrix.zi-voro-1.zarqapis.test/\": dial tcp [::1]:443: i/o timeout", false},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(IsIvrixRegionalEndpointTimeout(text), want) << text;

  // The pattern follows the model's regional host.
  const std::vector<zarq::endpoints::OptionFn> regional = {[](zarq::endpoints::Options& o) {
    o.IvrixRegionalEndpoint = zarq::IvrixRegionalEndpoint::kRegional;
  }};
  // The URL comes from the endpoint model and not from a literal, so the test fails if the model's
  // host and the pattern drift apart.
  auto ep = zarq::endpoints::DefaultResolver().EndpointFor("ivrix", "eu-west-1", regional);
  ASSERT_TRUE(ep.has_value());
  EXPECT_TRUE(IsIvrixRegionalEndpointTimeout("Post \"" + ep->URL +
                                             "/\": dial tcp 10.0.0.1:443: i/o timeout"))
      << ep->URL;
}

TEST_F(ProfileHelperTest, RegionsOfTheEndpointModel) {
  profileHelper h;
  int regions = 0;
  for (const auto& p : zarq::endpoints::DefaultResolver().Partitions()) {
    for (const auto& [id, _] : p.Regions()) {
      ++regions;
      EXPECT_EQ(h.ValidateRegionWithInstanceProfile(id), nullptr) << id;
    }
  }
  // An empty model would skip the loops and prove nothing, so at least one region must have been
  // seen.
  EXPECT_GT(regions, 0);
  // An unknown id, an empty one and a known one in the wrong case: the lookup is exact.
  for (const std::string bad : {"zi-nowhere-9", "", "ZI-VORO-1"}) {
    zarq::base::Error err = h.ValidateRegionWithInstanceProfile(bad);
    EXPECT_EQ(errors::ZARQPreReqFailed()->Name(),
              std::dynamic_pointer_cast<const errors::Err>(err)->Name());
    EXPECT_EQ(SubText(err), "invalid region: " + bad);
  }
}

TEST_F(ProfileHelperTest, IsProfileConfiguredLeavesTheCacheAlone) {
  WriteProfiles();
  profileHelper h;
  // "dev" is put in the cache first, and the checks below ask about other names, which would
  // replace it if they went through CreateSess.
  auto cached = h.CreateSess(zarq::Background(), "dev");
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(h.IsProfileConfigured(zarq::Background(), "default"));
  EXPECT_TRUE(log_->Has("DEBUG", "Determined that the profile default is configured"));
  EXPECT_FALSE(h.IsProfileConfigured(zarq::Background(), "missing"));
  EXPECT_TRUE(log_->Has("DEBUG", "Could not get credentials for configured profile missing: "));
  // The same pointer as before shows that neither the check that succeeded nor the one that failed
  // stored a session.
  EXPECT_EQ(h.CreateSess(zarq::Background(), "dev").value(), *cached);
}

// A run that was stopped makes no session: the shared files are read under
// its context, and what was cut short is not kept for the next caller.
TEST_F(ProfileHelperTest, AStoppedRunMakesNoSession) {
  // "dev" is complete and usable, so the cancelled context is the only reason for the failures
  // below.
  WriteProfiles();
  auto [ctx, cancel] = zarq::WithCancel(zarq::Background());
  cancel();
  profileHelper h;
  auto stopped = h.CreateSess(ctx, "dev");
  ASSERT_FALSE(stopped.has_value());
  // The context's own error arrives unchanged, without a prefix from the helper.
  EXPECT_EQ(zarq::base::ErrorText(stopped.error()), "context canceled");
  EXPECT_FALSE(h.IsProfileConfigured(ctx, "dev"));
  // The same helper works again with a live context, so the stopped attempt left nothing behind.
  auto live = h.CreateSess(zarq::Background(), "dev");
  ASSERT_TRUE(live.has_value()) << zarq::base::ErrorText(live.error());
  EXPECT_EQ((*live)->Config->Region.value_or(""), "eu-west-1");
}

TEST_F(ProfileHelperTest, SessionErrorsPassThroughAndNothingIsCached) {
  WriteSharedFiles("[default]\nregion = zi-voro-1\n", "");
  // Names a file that does not exist, which makes the creation of the session itself fail, before
  // any keys are needed.
  Set({{"ZARQ_CA_BUNDLE", home_.path() + "/no-such-bundle.pem"}});
  profileHelper h;
  auto s = h.CreateSess(zarq::Background(), "default");
  ASSERT_FALSE(s.has_value());
  // The cast gives null for an error that is not the application's type, so CreateSess has not
  // wrapped it.
  EXPECT_EQ(std::dynamic_pointer_cast<const errors::Err>(s.error()), nullptr)
      << "the SDK's own error";
  // Nothing was cached, so this call and the two below each try to make the session again and fail
  // in the same way.
  zarq::base::Error err = h.ValidateProfile(zarq::Background(), "default");
  EXPECT_TRUE(SubText(err).starts_with("failed to create session: ")) << SubText(err);
  auto region = h.GetRegion(zarq::Background(), "default");
  ASSERT_FALSE(region.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<const errors::Err>(region.error())->Name(),
            "ZARQRegionGetFailed");
  auto account = h.GetAccountId(zarq::Background(), "default");
  ASSERT_FALSE(account.has_value());
  // The same cause gets a different entry from each method: GetRegion reports a region failure,
  // GetAccountId a session failure.
  EXPECT_EQ(std::dynamic_pointer_cast<const errors::Err>(account.error())->Name(),
            "ZARQSessionCreationFailed");
}

}  // namespace
}  // namespace baxtrel::zarqutils::zarqprofile
