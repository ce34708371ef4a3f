// Session creation: precedence of caller, environment, profile and defaults;
// the files read; handler lists; copies; TLS material; monitoring settings.
#include "zarqsdk/zarq/session/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "testing/fakezarq/fakezarq.h"
#include "testing/testcerts/testcerts.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/service/ivrix/client.h"
#include "zarqsdk/zarq/corehandlers/handlers.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/credentials/endpointcreds/provider.h"
#include "zarqsdk/zarq/credentials/shared_credentials_provider.h"
#include "zarqsdk/zarq/csm/csm.h"
#include "zarqsdk/zarq/csm/csm_testcollector.h"
#include "zarqsdk/zarq/defaults/remote_creds.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/session/detail/steps.h"
#include "zarqsdk/zarq/session/session_testenv.h"

namespace zarq::session {
namespace {

// Collects the lines an SDK logger is given.
struct LogLines {
  // The callback holds a pointer to this object, so a LogLines has to outlive every session and
  // reporter that may still log through it. The mutex member also keeps the struct from being
  // copied, which would leave the callback writing to the wrong object.
  std::shared_ptr<Logger> logger =
      std::make_shared<LoggerFunc>([this](std::span<const zarq::base::strfmt::Arg> v) {
        std::lock_guard lock(mu);
        lines.push_back(JoinLogValues(v));
      });
  std::mutex mu;
  std::vector<std::string> lines;

  bool Has(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// Keeps list order and duplicates: back() shows which handler runs last, and std::count over the
// result shows whether a handler was added twice.
std::vector<std::string> Names(const request::HandlerList& list) {
  std::vector<std::string> out;
  for (const auto& h : list.entries()) out.push_back(h.Name);
  return out;
}

// Turns session creation, the monitoring reporter and key retrieval into plain values that a test
// can compare in one line. Tests that expect creation to fail call NewSessionWithOptions
// themselves, because Make records any error as a test failure.
class SessionTest : public SessionEnvTest {
 protected:
  // The expectation is not fatal, so a failed creation comes back as null; a test that goes on to
  // use the session asserts on the pointer first.
  std::shared_ptr<Session> Make(Options opts) {
    auto s = NewSessionWithOptions(std::move(opts));
    EXPECT_TRUE(s.has_value()) << zarq::base::ErrorText(s ? nullptr : s.error());
    return s ? *s : nullptr;
  }
  // The collector address of the monitoring reporter that a new session
  // started, "" when it started none; the reporter is process-wide, so each
  // call starts without one.
  std::string StartedReporter(LogLines& log) {
    csm::ResetForTesting();
    Options opts;
    opts.Config.Logger = log.logger;
    EXPECT_NE(Make(std::move(opts)), nullptr);
    // Taken before the second reset, which leaves the process without a reporter for whatever test
    // runs next.
    auto reporter = csm::Get();
    csm::ResetForTesting();
    return reporter ? reporter->url() : "";
  }
  // The provider name of the session's keys, or the error code of the fetch.
  static std::string KeysOf(const Session& s) {
    // Creation fetches nothing, so this call is where the chosen source is really asked. Success
    // and failure share one text form, for example "EnvConfigCredentials env-id" or "error
    // NoCredentialProviders", so one comparison covers both.
    auto [v, err] = s.Config->Credentials->Get();
    if (err) return "error " + zarqerr::CodeOf(err);
    return v.ProviderName + " " + v.AccessKeyID;
  }
};

// The profile's region is the same for every row, so the answer "ap-south-1" shows that the
// profile was used and any other answer that it was overridden or ignored.
TEST_F(SessionTest, RegionPrecedence) {
  WriteSharedFiles("[default]\nregion = ap-south-1\n", "");
  struct Case {
    const char* name;
    std::string caller;
    std::map<std::string, std::string> env;
    SharedConfigState state;
    std::string want;
  };
  // ZARQ_DEFAULT_REGION counts only when the environment is loaded with the shared config on: the
  // third row gets "" and the fourth "ca-central-1" from the same variable. In the first disabled
  // row the variable still counts, because the environment is read while its own switch is on and
  // the switch is cleared after that; the profile's region is then skipped, as the last row shows.
  const Case cases[] = {
      {"caller wins",
       "eu-west-1",
       {{"ZARQ_REGION", "us-west-2"}, {"ZARQ_SDK_LOAD_CONFIG", "1"}},
       SharedConfigState::kFromEnv,
       "eu-west-1"},
      {"environment over profile",
       "",
       {{"ZARQ_REGION", "us-west-2"}},
       SharedConfigState::kEnable,
       "us-west-2"},
      {"default region needs the shared config",
       "",
       {{"ZARQ_DEFAULT_REGION", "ca-central-1"}},
       SharedConfigState::kFromEnv,
       ""},
      {"default region with the shared config",
       "",
       {{"ZARQ_DEFAULT_REGION", "ca-central-1"}},
       SharedConfigState::kEnable,
       "ca-central-1"},
      {"profile last", "", {}, SharedConfigState::kEnable, "ap-south-1"},
      {"switch from the environment",
       "",
       {{"ZARQ_SDK_LOAD_CONFIG", "true"}},
       SharedConfigState::kFromEnv,
       "ap-south-1"},
      {"disabled: environment read with the switch, profile region unused",
       "",
       {{"ZARQ_SDK_LOAD_CONFIG", "true"}, {"ZARQ_DEFAULT_REGION", "ca-central-1"}},
       SharedConfigState::kDisable,
       "ca-central-1"},
      {"disabled: no profile region",
       "",
       {{"ZARQ_SDK_LOAD_CONFIG", "true"}},
       SharedConfigState::kDisable,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row sets just the variables it lists, so the three are cleared first or a value from an
    // earlier row would leak into this one.
    for (const char* v : {"ZARQ_REGION", "ZARQ_DEFAULT_REGION", "ZARQ_SDK_LOAD_CONFIG"})
      unsetenv(v);
    Set(c.env);
    Options opts;
    // An empty column leaves the optional unset instead of storing "", so the row stands for a
    // caller who gave no region.
    if (!c.caller.empty()) opts.Config.Region = c.caller;
    opts.SharedConfigState = c.state;
    auto s = Make(std::move(opts));
    ASSERT_NE(s, nullptr);
    // The region is expected to hold a value even when no source names one; it is then the empty
    // text, as in the third row.
    ASSERT_TRUE(s->Config->Region.has_value());
    EXPECT_EQ(*s->Config->Region, c.want);
  }
}

TEST_F(SessionTest, AContainerEndpointThatNeverAnswersDoesNotHoldTheCredentials) {
  // The last source of the default chain; the wait is given a context that
  // ends long after the endpoint's time limit, so that it ends regardless.
  http::httptest::ScriptedServer server([](const http::httptest::ScriptedRequest&) {
    // An hour is far beyond both the provider's own limit and the test's backstop, so a reply can
    // never be what ends the wait.
    return http::httptest::ScriptedResponse{.delay = std::chrono::hours(1)};
  });
  Set({{"ZARQ_CONTAINER_CREDENTIALS_FULL_URI", server.URL() + "/creds"}});
  auto s = Make({});
  ASSERT_NE(s, nullptr);
  constexpr auto kLimit = credentials::endpointcreds::kRetrieveTimeout;
  // Six limits for the backstop against the three allowed below: an elapsed time under three can
  // only come from the provider's own limit, while a provider without one would run on to six and
  // fail the check instead of hanging the test.
  auto [backstop, stop] = WithTimeout(Background(), kLimit * 6);
  const auto start = std::chrono::steady_clock::now();
  auto [v, err] = s->Config->Credentials->GetWithContext(backstop);
  const auto took = std::chrono::steady_clock::now() - start;
  stop();
  // The chain reports its own code after its last source gives up, not the timeout of that source.
  EXPECT_EQ(zarqerr::CodeOf(err), "NoCredentialProviders") << zarq::base::ErrorText(err);
  EXPECT_LT(took, kLimit * 3);
  // Shows that the endpoint was really contacted; without this, a chain that skipped the source
  // would also fail quickly and pass the checks above.
  EXPECT_GE(server.requests(), 1u);
  server.Stop();
}

TEST_F(SessionTest, SharedFilesThatAreRead) {
  const std::string config = "[default]\nzarq_access_key_id = cfg-id\nzarq_secret_access_key = s\n";
  const std::string creds = "[default]\nzarq_access_key_id = cred-id\nzarq_secret_access_key = s\n";
  const std::string config_path = home_.Path(".zarq/config");
  const std::string creds_path = home_.Path(".zarq/credentials");

  // Shared config off: only the credentials file.
  WriteSharedFiles(config, "");
  // Keys exist in the config file, but with the shared config off that file is not on the list, so
  // the chain ends without any.
  EXPECT_EQ(KeysOf(*Make({})), "error NoCredentialProviders");

  // Shared config on: both, and the credentials file wins.
  Options on;
  on.SharedConfigState = SharedConfigState::kEnable;
  // The provider name carries the path of the file that supplied the keys, so this comparison
  // tells which file won and not just which id was found.
  EXPECT_EQ(KeysOf(*Make(on)), "SharedConfigCredentials: " + config_path + " cfg-id");
  // The empty argument leaves the earlier config file in place, as the last check of this test
  // needs its cfg-id. Both files therefore hold keys here, and the credentials file wins by being
  // loaded second.
  WriteSharedFiles("", creds);
  EXPECT_EQ(KeysOf(*Make(on)), "SharedConfigCredentials: " + creds_path + " cred-id");
  EXPECT_EQ(KeysOf(*Make({})), "SharedConfigCredentials: " + creds_path + " cred-id");

  // An empty list that is present: no file at all.
  Options none = on;
  // Both files still hold keys, so the error proves that an empty list that is present differs
  // from an absent one, which would bring back the default pair.
  none.SharedConfigFiles = std::vector<std::string>{};
  EXPECT_EQ(KeysOf(*Make(none)), "error NoCredentialProviders");

  // An explicit list, later files winning.
  Options listed;
  // The default order turned round: the config file now comes last, so its cfg-id beats the
  // cred-id that won above.
  listed.SharedConfigFiles = std::vector<std::string>{creds_path, config_path};
  listed.SharedConfigState = SharedConfigState::kEnable;
  EXPECT_EQ(KeysOf(*Make(listed)), "SharedConfigCredentials: " + config_path + " cfg-id");
}

TEST_F(SessionTest, ProfileLoadErrors) {
  // A named profile that no file holds is no error.
  WriteSharedFiles("", "[default]\nzarq_access_key_id = a\nzarq_secret_access_key = b\n");
  Options missing;
  // The loader's "profile does not exist" error is tolerated on its own, whatever the switch, the
  // profile name or the keys; the default profile in the file does not matter here.
  missing.Profile = "nowhere";
  EXPECT_NE(Make(missing), nullptr);

  // A credentials file that does not parse is tolerated only when keys come
  // from elsewhere, no profile is named and the shared config is off.
  home_.Write(".zarq/credentials", "[default\nbroken");
  // Neither the environment nor the caller has keys, so the parse error is passed on to the
  // caller.
  auto s = NewSessionWithOptions({});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(zarqerr::CodeOf(s.error()), "SharedConfigLoadError");
  // The reader's message stands as it is: the file is named once, by the
  // load error, and the line of the fault is not part of the text.
  const std::string creds = home_.Write(".zarq/credentials", "[default]\n]k = v\n");
  auto stray = NewSessionWithOptions({});
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error()->Error(), "SharedConfigLoadError: failed to load config file, " + creds +
                                        "\ncaused by: INIParseError: expected '['");
  // Puts back the unclosed header, so the checks below again start from a file that does not
  // parse.
  home_.Write(".zarq/credentials", "[default\nbroken");

  Set({{"ZARQ_ACCESS_KEY_ID", "env-id"}, {"ZARQ_SECRET_ACCESS_KEY", "env-secret"}});
  auto tolerated = Make({});
  ASSERT_NE(tolerated, nullptr);
  // The broken file was passed over and the keys come from the environment, which is the condition
  // that made the error tolerable.
  EXPECT_EQ(KeysOf(*tolerated), "EnvConfigCredentials env-id");

  Options named;
  // Naming even "default" makes the profile non-empty, and that alone ends the tolerance although
  // the environment still has both keys.
  named.Profile = "default";
  EXPECT_FALSE(NewSessionWithOptions(named).has_value());
  Options enabled;
  // The second way to lose the tolerance: no profile is named, but the caller has asked for the
  // shared config.
  enabled.SharedConfigState = SharedConfigState::kEnable;
  EXPECT_FALSE(NewSessionWithOptions(enabled).has_value());

  // Caller credentials count as keys from elsewhere.
  unsetenv("ZARQ_ACCESS_KEY_ID");
  Options caller;
  // The environment no longer holds a full pair of keys, so these credentials are what lets
  // creation pass over the broken file.
  caller.Config.Credentials = credentials::NewStaticCredentials("c", "d", "");
  EXPECT_NE(Make(caller), nullptr);
}

// Shared files are read as every file from outside: a FIFO, a device or a
// file over 16 MiB is refused at once, as an unreadable file is (the profile
// loader skips it), and the named profile's keys then fail to load with the
// reason. The session is made as the program makes it for a named profile.
TEST_F(SessionTest, SharedFilesThatAreNoBoundedRegularFilesAreRefusedAtOnce) {
  const std::string config = home_.Path(".zarq/config");
  const std::string creds = home_.Path(".zarq/credentials");
  // Over the limit by one byte, a valid profile at the top.
  auto oversized = [](std::string head) {
    head.resize((size_t{16} << 20) + 1, '#');
    return head;
  };
  // One way of putting an unsuitable file at a path. `make` is run for the config and for the
  // credentials file, and `why` is the reason expected at the end of the error; the FIFO and the
  // link have no use for the text.
  struct Case {
    const char* name;
    std::function<void(const std::string&, const std::string& text)> make;
    const char* why;
  };
  const Case cases[] = {
      {"a file over 16 MiB",
       [](const std::string& p, const std::string& text) { std::ofstream(p) << text; },
       "file too large"},
      {"a FIFO",
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"a link to /dev/zero",
       [](const std::string& p, const std::string&) {
         // A device behind a link: the refusal has to look at the target, since reading /dev/zero
         // would never reach an end.
         std::filesystem::create_symlink("/dev/zero", p);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A clean directory for each row, because mkfifo and create_symlink fail on a path that
    // already exists, and writing to a leftover FIFO would not make a regular file.
    std::filesystem::remove_all(home_.Path(".zarq"));
    std::filesystem::create_directories(home_.Path(".zarq"));
    c.make(config, oversized("[default]\nregion = zi-big-1\n"));
    c.make(creds,
           oversized("[default]\nzarq_access_key_id = big-id\nzarq_secret_access_key = s\n"));
    // Should a read wait for a writer, a writer comes after 30 seconds, so
    // that the test fails rather than hangs.
    std::atomic<bool> rescued = false;
    // Declared after everything it captures, so on an early return from an ASSERT the jthread is
    // stopped and joined before those objects go away.
    std::jthread rescuer([&](std::stop_token stop) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!stop.stop_requested()) {
        if (std::chrono::steady_clock::now() > until) {
          for (const std::string& p : {config, creds}) {
            // A non-blocking open of a FIFO for writing fails while nobody has it open for
            // reading. A descriptor therefore means that a read was stuck; opening lets that
            // reader go on, and closing gives it an end of file.
            const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
              rescued = true;
              ::close(fd);
            }
          }
        }
        // Short sleeps let the thread notice the stop request within about 50 ms, so a row that
        // passes does not wait for the 30 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });

    Options named;
    // With an empty file name the provider reads the same credentials file under the test's home,
    // as the error text below shows by naming it. The file is opened again at Get, apart from the
    // loading done while the session is made.
    named.Config.Credentials = credentials::NewSharedCredentials("", "default");
    named.Profile = "default";
    named.SharedConfigState = SharedConfigState::kEnable;
    auto s = NewSessionWithOptions(named);
    ASSERT_TRUE(s.has_value()) << zarq::base::ErrorText(s.error());
    // A config file that had been read would have given "zi-big-1"; the empty text shows that it
    // was skipped and that creation still went through.
    EXPECT_EQ((*s)->Config->Region, std::optional<std::string>("")) << "the config was not read";
    auto [v, err] = (*s)->Config->Credentials->Get();
    // The whole chain of causes is compared, so the path appears once and the row's reason stands
    // at its end, for example ": not a regular file".
    EXPECT_EQ(zarq::base::ErrorText(err),
              "SharedCredsLoad: failed to load shared credentials file\ncaused by: FailedRead: "
              "unable to read file\ncaused by: read " +
                  creds + ": " + c.why);
    // The oversized file starts with a valid key id, so an empty id shows that no part of it was
    // used.
    EXPECT_TRUE(v.AccessKeyID.empty());
    // Stopping and joining first means that `rescued` can no longer change when it is read below.
    rescuer.request_stop();
    rescuer.join();
    EXPECT_FALSE(rescued) << "a read waited for a writer";
  }
}

TEST_F(SessionTest, EnvironmentErrorsAreWrapped) {
  // This variable takes the words true and false, so "1" is an easy way to make the environment
  // fail to load.
  Set({{"ZARQ_USE_FIPS_ENDPOINT", "1"}});
  auto s = NewSessionWithOptions({});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(zarq::base::ErrorText(s.error()),
            "failed to load environment config, invalid value for environment variable, "
            "ZARQ_USE_FIPS_ENDPOINT=1, need true, false");
  Options on;
  // The same bad variable, but kEnable goes through the other loading branch, which puts its own
  // prefix before the error.
  on.SharedConfigState = SharedConfigState::kEnable;
  s = NewSessionWithOptions(on);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(
      zarq::base::ErrorText(s.error()).starts_with("failed to load shared config, invalid value"));
}

TEST_F(SessionTest, DefaultsWhenNothingIsSet) {
  auto s = Make({});
  ASSERT_NE(s, nullptr);
  const zarq::Config& c = *s->Config;
  // The region is a present, empty text and not an absent value, so code that dereferences it
  // works without any configuration.
  EXPECT_EQ(c.Region, std::optional<std::string>(""));
  EXPECT_EQ(c.IvrixRegionalEndpoint, IvrixRegionalEndpoint::kLegacy);
  EXPECT_EQ(c.KvarnUsEast1RegionalEndpoint, KvarnUsEast1RegionalEndpoint::kLegacy);
  // These two stay kUnset because their merge stores a value only when a source has one, unlike
  // the two regional choices above, whose search ends in kLegacy.
  EXPECT_EQ(c.UseDualStackEndpoint, DualStackEndpointState::kUnset);
  EXPECT_EQ(c.UseFIPSEndpoint, FIPSEndpointState::kUnset);
  // Stays absent when no source speaks, while the next field turns into a definite false because
  // its last merge branch assigns without a test.
  EXPECT_FALSE(c.NodraMetadataEnableFallback.has_value());
  EXPECT_EQ(c.KvarnUseURXRegion, std::optional<bool>(false));
  EXPECT_FALSE(c.EnableEndpointDiscovery.has_value());
  ASSERT_NE(c.Credentials, nullptr);
  // The unsigned object from the defaults marks "nothing chosen yet", so it must have been
  // replaced even though no source has keys.
  EXPECT_NE(c.Credentials, credentials::UnsignedCredentials());
  // The same object, not an equal one: without TLS material a session makes no client of its own.
  EXPECT_EQ(c.HTTPClient, http::DefaultClient());
}

TEST_F(SessionTest, SettingsPrecedence) {
  // Every setting here differs from its default, so each check on the profile alone fails if its
  // key is not read.
  const std::string profile =
      "[profile p]\n"
      "ivrix_regional_endpoints = regional\n"
      "kvarn_us_east_1_regional_endpoint = regional\n"
      "use_fips_endpoint = true\n"
      "use_dualstack_endpoint = true\n"
      "nodra_metadata_v1_disabled = true\n"
      "kvarn_use_urx_region = true\n"
      "endpoint_discovery_enabled = true\n";
  WriteSharedFiles(profile, "");
  // Names the profile and turns the shared config on for each call, so the rounds below differ in
  // the environment and the caller's record and in nothing else.
  auto make = [&](const zarq::Config& caller) {
    Options opts;
    opts.Config = caller;
    opts.Profile = "p";
    opts.SharedConfigState = SharedConfigState::kEnable;
    return Make(std::move(opts));
  };

  // The profile alone.
  auto s = make({});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Config->IvrixRegionalEndpoint, IvrixRegionalEndpoint::kRegional);
  EXPECT_EQ(s->Config->KvarnUsEast1RegionalEndpoint, KvarnUsEast1RegionalEndpoint::kRegional);
  EXPECT_EQ(s->Config->UseFIPSEndpoint, FIPSEndpointState::kEnabled);
  EXPECT_EQ(s->Config->UseDualStackEndpoint, DualStackEndpointState::kEnabled);
  // The key says "v1 disabled = true" and the field says "fallback enabled", so the profile's true
  // arrives as false.
  EXPECT_EQ(s->Config->NodraMetadataEnableFallback, std::optional<bool>(false));
  EXPECT_EQ(s->Config->KvarnUseURXRegion, std::optional<bool>(true));
  EXPECT_EQ(s->Config->EnableEndpointDiscovery, std::optional<bool>(true));

  // The environment over the profile.
  Set({{"ZARQ_IVRIX_REGIONAL_ENDPOINTS", "legacy"},
       {"ZARQ_USE_FIPS_ENDPOINT", "false"},
       {"ZARQ_NODRA_METADATA_V1_DISABLED", "false"},
       {"ZARQ_KVARN_USE_URX_REGION", "false"},
       {"ZARQ_ENABLE_ENDPOINT_DISCOVERY", "false"}});
  // The variables are read anew for each session, so the same lambda now sees the environment that
  // was just set.
  s = make({});
  EXPECT_EQ(s->Config->IvrixRegionalEndpoint, IvrixRegionalEndpoint::kLegacy);
  EXPECT_EQ(s->Config->UseFIPSEndpoint, FIPSEndpointState::kDisabled);
  // "Disabled = false" is a real setting and not an absent one: it is inverted to true and beats
  // the profile, which had led to false.
  EXPECT_EQ(s->Config->NodraMetadataEnableFallback, std::optional<bool>(true));
  EXPECT_EQ(s->Config->KvarnUseURXRegion, std::optional<bool>(false));
  EXPECT_EQ(s->Config->EnableEndpointDiscovery, std::optional<bool>(false));
  // The environment says nothing about dual stack, so the profile's value still shows; settings
  // are merged one by one, not source by source.
  EXPECT_EQ(s->Config->UseDualStackEndpoint, DualStackEndpointState::kEnabled);

  // The caller over both.
  zarq::Config caller;
  // Each value is the opposite of what the previous round ended with, so a field still taken from
  // a lower source would be noticed.
  caller.IvrixRegionalEndpoint = IvrixRegionalEndpoint::kRegional;
  caller.UseFIPSEndpoint = FIPSEndpointState::kEnabled;
  caller.UseDualStackEndpoint = DualStackEndpointState::kDisabled;
  caller.NodraMetadataEnableFallback = false;
  caller.KvarnUseURXRegion = true;
  caller.EnableEndpointDiscovery = true;
  s = make(caller);
  EXPECT_EQ(s->Config->IvrixRegionalEndpoint, IvrixRegionalEndpoint::kRegional);
  EXPECT_EQ(s->Config->UseFIPSEndpoint, FIPSEndpointState::kEnabled);
  EXPECT_EQ(s->Config->UseDualStackEndpoint, DualStackEndpointState::kDisabled);
  EXPECT_EQ(s->Config->NodraMetadataEnableFallback, std::optional<bool>(false));
  EXPECT_EQ(s->Config->KvarnUseURXRegion, std::optional<bool>(true));
  EXPECT_EQ(s->Config->EnableEndpointDiscovery, std::optional<bool>(true));
}

TEST_F(SessionTest, MetadataEndpointWrapper) {
  // A reference to the default resolver itself, used in two ways: its answer for "kvarn" is the
  // yardstick for the wrapped resolver, and its address is compared at the end.
  const auto& plain = endpoints::DefaultResolver();
  auto kvarn = plain.EndpointFor("kvarn", "eu-west-1");
  ASSERT_TRUE(kvarn.has_value());

  Options opts;
  // Given without a scheme on purpose: the resolver is to hand back the text untouched.
  opts.NodraIMDSEndpoint = "127.0.0.1:4321";
  auto s = Make(opts);
  auto md = s->Config->EndpointResolver->EndpointFor("nodrametadata", "zi-voro-1");
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->URL, "127.0.0.1:4321");  // exactly as configured
  EXPECT_EQ(md->SigningName, "nodrametadata");
  EXPECT_EQ(md->SigningRegion, "zi-voro-1");
  // Comparing the whole result shows that the wrapper changes nothing for a service other than the
  // metadata one.
  EXPECT_EQ(s->Config->EndpointResolver->EndpointFor("kvarn", "eu-west-1"), kvarn);

  // The mode alone (here from the environment) picks the metadata address.
  Set({{"ZARQ_NODRA_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}});
  s = Make({});
  md = s->Config->EndpointResolver->EndpointFor("nodrametadata", "zi-voro-1");
  ASSERT_TRUE(md.has_value());
  // No endpoint is configured here, so the address comes from the default resolver, which was
  // given the IPv6 mode as an extra option.
  EXPECT_EQ(md->URL, "http://[fd00:7a71::254]/latest");

  // Nothing configured: the resolver is the default one.
  unsetenv("ZARQ_NODRA_METADATA_SERVICE_ENDPOINT_MODE");
  // Compares addresses and not answers: with neither endpoint nor mode set, no wrapper is put
  // around the default resolver.
  EXPECT_EQ(Make({})->Config->EndpointResolver.get(), &plain);
}

TEST_F(SessionTest, ValidationHandlerAndCopies) {
  auto s = Make({});
  ASSERT_NE(s, nullptr);
  ASSERT_FALSE(Names(s->Handlers.Validate).empty());
  EXPECT_EQ(Names(s->Handlers.Validate).back(), "core.ValidateParametersHandler");

  // Copy: own configuration and lists, the same credentials.
  zarq::Config eu;
  eu.Region = "eu-west-1";
  auto copy = s->Copy({&eu});
  EXPECT_EQ(copy->Config->Region, std::optional<std::string>("eu-west-1"));
  EXPECT_EQ(s->Config->Region, std::optional<std::string>(""));
  // Compares pointers: a copy shares the credentials object, so keys fetched through one session
  // also serve the other.
  EXPECT_EQ(copy->Config->Credentials, s->Config->Credentials);
  // Adding to the copy's list must leave the original alone; differing lengths show that the lists
  // are separate.
  copy->Handlers.Send.PushBack([](request::Request&) {});
  EXPECT_NE(copy->Handlers.Send.Len(), s->Handlers.Send.Len());
  auto names = Names(copy->Handlers.Validate);
  // The copied list already holds the handler and initHandlers runs on it again, so a count of 1
  // shows that the old entry is removed before the new one goes in.
  EXPECT_EQ(std::count(names.begin(), names.end(), "core.ValidateParametersHandler"), 1);

  // Validation off: no handler, also after Copy.
  Options off;
  off.Config.DisableParamValidation = true;
  auto s2 = Make(off);
  // The braces copy both lists, so the second one stays usable after the temporary session that it
  // came from is gone.
  for (const auto& list : {s2->Handlers.Validate, s2->Copy()->Handlers.Validate}) {
    names = Names(list);
    EXPECT_EQ(std::count(names.begin(), names.end(), "core.ValidateParametersHandler"), 0);
  }
  // A copy that turns validation off drops it.
  zarq::Config no_validation;
  // Here the handler is already in the copied list, so turning validation off has to remove it and
  // not merely refrain from adding it.
  no_validation.DisableParamValidation = true;
  names = Names(s->Copy({&no_validation})->Handlers.Validate);
  EXPECT_EQ(std::count(names.begin(), names.end(), "core.ValidateParametersHandler"), 0);

  // Lists of the options replace the defaults.
  Options own;
  // One entry in one list is enough to keep all default lists out. Validate therefore starts empty
  // and ends with the single handler that initHandlers adds.
  own.Handlers.Send.PushBackNamed({"mine", [](request::Request&) {}});
  auto s3 = Make(own);
  EXPECT_EQ(Names(s3->Handlers.Send), std::vector<std::string>{"mine"});
  EXPECT_EQ(Names(s3->Handlers.Validate),
            std::vector<std::string>{"core.ValidateParametersHandler"});
}

TEST_F(SessionTest, MustEndsTheProgramOnError) {
  Set({{"ZARQ_USE_FIPS_ENDPOINT", "1"}});
  // Any std::exception will do here; Must throws a runtime_error that carries the text of the
  // creation error.
  EXPECT_THROW(Must(NewSessionWithOptions({})), std::exception);
  unsetenv("ZARQ_USE_FIPS_ENDPOINT");
  EXPECT_NE(Must(NewSession()), nullptr);
}

TEST_F(SessionTest, MonitoringSettings) {
  {
    // Each block has its own LogLines, so a line logged by one session cannot satisfy the check of
    // another.
    LogLines log;
    EXPECT_EQ(StartedReporter(log), "");
    EXPECT_FALSE(log.Has("Enabling CSM"));
  }
  Set({{"ZARQ_CSM_ENABLED", "true"}});
  {
    LogLines log;
    // With just the switch set, the reporter falls back to its default host and port.
    EXPECT_EQ(StartedReporter(log), "127.0.0.1:31000");
    EXPECT_TRUE(log.Has("Enabling CSM"));
  }

  // The zarq_csm profile counts, also with the shared config off, unless the
  // environment switches monitoring off.
  unsetenv("ZARQ_CSM_ENABLED");
  WriteSharedFiles("", "[zarq_csm]\ncsm_enabled = true\ncsm_host = LocalHost\ncsm_port = 31001\n");
  {
    LogLines log;
    EXPECT_EQ(StartedReporter(log), "127.0.0.1:31001");
  }
  Set({{"ZARQ_CSM_ENABLED", "false"}});
  {
    LogLines log;
    // The profile still says true, so an empty result shows that a false in the environment is a
    // decision and not a missing value.
    EXPECT_EQ(StartedReporter(log), "");
  }

  // Settings that cannot be read are logged, and creation goes on.
  unsetenv("ZARQ_CSM_ENABLED");
  home_.Write(".zarq/credentials", "[zarq_csm\n");
  // The broken file also fails the profile load. Keys in the environment make that error
  // tolerable, so creation gets as far as the monitoring step, whose own failure is the one under
  // test.
  Set({{"ZARQ_ACCESS_KEY_ID", "id"}, {"ZARQ_SECRET_ACCESS_KEY", "secret"}});
  LogLines log;
  EXPECT_EQ(StartedReporter(log), "");
  EXPECT_TRUE(log.Has("ERROR: failed to load CSM configuration, SharedConfigLoadError"));
}

// A monitoring port is a number from 0 to 65535: any other text fails the
// session with the reporter's connect error and starts no reporter, never one
// on a port the text wraps onto. An empty text is the default port.
TEST_F(SessionTest, MonitoringPortsThatAreNoPortFailTheSession) {
  Set({{"ZARQ_CSM_ENABLED", "true"}});
  // Some of these would wrap in 16 bits: 65536 to 0, and 4294967297 = 2^32 + 1 to 1. Others would
  // pass a lenient parser, such as "80x", " 80" or "0x50", which is 80 in hexadecimal.
  for (const char* port : {"99999", "65536", "100000", "4294967297", "-1", "abc", " 80", "80 ",
                           "80x", "+80", "0x50", "8.1"}) {
    SCOPED_TRACE(std::string("port \"") + port + "\"");
    Set({{"ZARQ_CSM_PORT", port}});
    // Clears what an earlier row may have left, so the check for no reporter at the end speaks for
    // this row alone.
    csm::ResetForTesting();
    auto s = NewSessionWithOptions({});
    ASSERT_FALSE(s.has_value());
    auto coded = zarq::base::As<zarqerr::CodedError>(s.error());
    ASSERT_NE(coded, nullptr) << zarq::base::ErrorText(s.error());
    EXPECT_EQ(coded->Code(), "UDPError");
    EXPECT_EQ(coded->Message(), "Could not connect");
    ASSERT_NE(coded->OrigErr(), nullptr);
    // The port stands in the error exactly as it was written, spaces included, so the message
    // shows the text that was configured.
    EXPECT_EQ(coded->OrigErr()->Error(),
              std::string("dial udp 127.0.0.1:") + port + ": address " + port + ": invalid port");
    EXPECT_EQ(csm::Get(), nullptr);
  }
  // The accepted texts include both ends of the range, 0 and 65535. "08125" is kept as written in
  // the address, leading zero and all.
  for (auto [port, address] :
       std::initializer_list<std::pair<const char*, const char*>>{{"", "127.0.0.1:31000"},
                                                                  {"0", "127.0.0.1:0"},
                                                                  {"1", "127.0.0.1:1"},
                                                                  {"8125", "127.0.0.1:8125"},
                                                                  {"08125", "127.0.0.1:08125"},
                                                                  {"65535", "127.0.0.1:65535"}}) {
    SCOPED_TRACE(std::string("port \"") + port + "\"");
    Set({{"ZARQ_CSM_PORT", port}});
    LogLines log;
    EXPECT_EQ(StartedReporter(log), address);
  }

  // The datagrams go to the port the text names.
  csm::csmtest::Collector collector;
  // The extra leading zero checks that the text is read as a decimal number: the datagram must
  // still reach the collector's port, although the address text differs from the plain number.
  Set({{"ZARQ_CSM_PORT", "0" + std::to_string(collector.port())},
       {"ZARQ_ACCESS_KEY_ID", "id"},
       {"ZARQ_SECRET_ACCESS_KEY", "secret"},
       {"ZARQ_REGION", "zi-voro-1"}});
  csm::ResetForTesting();
  Options opts;
  // The call is not expected to succeed, and its result is dropped; a failed call is reported too,
  // and the datagram is all that matters here. Zero retries keep it to one attempt.
  opts.Config.Endpoint = "http://127.0.0.1:1";
  opts.Config.MaxRetries = 0;
  auto s = Make(opts);
  ASSERT_NE(s, nullptr);
  service::ivrix::New(*s)->GetCallerIdentity(nullptr);
  // Taking the datagram from the collector proves that it was sent to the right port, which
  // comparing the address text above cannot do.
  auto doc = zarq::base::json::Parse(collector.Next());
  ASSERT_TRUE(doc.has_value());
  ASSERT_NE(doc->Find("Api"), nullptr);
  EXPECT_EQ(doc->Find("Api")->text(), "GetCallerIdentity");
  // The reporter is process-wide and would otherwise go on into the next test, aimed at a
  // collector that is gone.
  csm::ResetForTesting();
}

// A session made from the environment with monitoring on reports every call
// of a client made from it, one datagram per attempt and one per call; a
// later session that names another client id is refused.
TEST_F(SessionTest, MonitoringReportsTheCallsOfItsClients) {
  auto fake = fakezarq::StartLocal({});
  ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
  csm::csmtest::Collector collector;
  const fakezarq::Credential keys = fakezarq::TestCredential();
  Set({{"ZARQ_CSM_ENABLED", "true"},
       {"ZARQ_CSM_PORT", std::to_string(collector.port())},
       {"ZARQ_CSM_CLIENT_ID", "baxtrel-tests"},
       {"ZARQ_ACCESS_KEY_ID", keys.access_key_id},
       {"ZARQ_SECRET_ACCESS_KEY", keys.secret_access_key},
       {"ZARQ_REGION", "zi-voro-1"}});
  // Starts without a reporter, so the session below has to make one with this test's client id and
  // port.
  csm::ResetForTesting();
  Options opts;
  opts.Config.Endpoint = (*fake)->Endpoint();
  auto s = Make(opts);
  ASSERT_NE(s, nullptr);
  auto [out, err] = service::ivrix::New(*s)->GetCallerIdentity(nullptr);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  // The id that the fake gave its first request, kept so that both datagrams can be matched to
  // this very call.
  const std::string request_id = (*fake)->Requests().at(0).request_id;

  struct Want {
    const char* type;
    const char* status_key;
    bool attempt;
  };
  // The order is part of the check: the attempt is reported before the call that contains it. The
  // two also name the HTTP status differently, which is why the key is part of the row.
  for (const Want& want : {Want{"ApiCallAttempt", "HttpStatusCode", true},
                           Want{"ApiCall", "FinalHttpStatusCode", false}}) {
    SCOPED_TRACE(want.type);
    const std::string datagram = collector.Next();
    auto doc = zarq::base::json::Parse(datagram);
    ASSERT_TRUE(doc.has_value()) << datagram;
    // An absent key becomes a marker text, so one comparison can demand a value in one kind of
    // datagram and its absence in the other.
    auto text = [&](const char* key) {
      const zarq::base::json::Value* v = doc->Find(key);
      return v == nullptr ? std::string("<absent>") : v->text();
    };
    EXPECT_EQ(text("Type"), want.type);
    EXPECT_EQ(text("ClientId"), "baxtrel-tests");
    EXPECT_EQ(text("Api"), "GetCallerIdentity");
    EXPECT_EQ(text("Service"), "IVRIX");
    EXPECT_EQ(text("Region"), "zi-voro-1");
    EXPECT_EQ(text(want.status_key), "200");
    EXPECT_EQ(text("XQvonRequestId"), request_id);
    // The access key belongs to the attempt and the attempt count to the call; each is expected to
    // be missing from the other kind.
    EXPECT_EQ(text("AccessKey"), want.attempt ? keys.access_key_id : "<absent>");
    EXPECT_EQ(text("AttemptCount"), want.attempt ? "<absent>" : "1");
  }
  // Empty means that nothing came within 200 ms, so the single successful call produced exactly
  // the two datagrams read above.
  EXPECT_EQ(collector.Next(std::chrono::milliseconds(200)), "");

  // There is no reset before this second session: the running reporter with the first client id is
  // what makes the new id inconsistent.
  Set({{"ZARQ_CSM_CLIENT_ID", "other"}});
  auto second = NewSessionWithOptions(opts);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(zarq::base::ErrorText(second.error()),
            "inconsistent client IDs. \"baxtrel-tests\" was expected, but received \"other\"");
  csm::ResetForTesting();
}

// ---- TLS material ----

class SessionTLSTest : public SessionTest {
 protected:
  // Makes the certificates once for the whole suite. A failure is only recorded here, and SetUp
  // then skips each test, so a machine without a usable openssl shows skips and not failures.
  static void SetUpTestSuite() {
    dir_ = new tempdir::TempDir();
    ok_ = testcerts::Make(dir_->path());
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    // The base set-up runs before the skip, so the environment is prepared even for a test that is
    // then skipped.
    SessionTest::SetUp();
    if (!ok_) GTEST_SKIP() << "openssl could not make test certificates";
  }
  void StartServer(bool client_auth) {
    server_ = std::make_unique<testcerts::Server>(dir_->path(), client_auth);
  }

  // One answer for the whole path: false for a connection or handshake that fails and also for any
  // status but 200. Since the server is the same throughout a test, a change in the result points
  // to the client's trust or certificate.
  bool Reaches(const std::shared_ptr<http::Client>& client) {
    http::Request req;
    req.URL = *http::URL::Parse(server_->URL());
    auto resp = client->Do(req);
    if (!resp) return false;
    (*resp)->Body->Close();
    return (*resp)->StatusCode == 200;
  }

  static std::string File(const std::string& name) { return dir_->Path(name); }
  static std::string Text(const std::string& name) { return tempdir::ReadFile(File(name)); }

  // The fake's container credentials at "/creds", over HTTPS with the test
  // CA's server certificate, on `port`.
  static std::unique_ptr<fakezarq::Server> ContainerCredentials(int& port) {
    fakezarq::Config config;
    config.container.path = "/creds";
    auto fake = std::make_unique<fakezarq::Server>(config);
    // Port 0 lets the system pick a free one, which is handed back through `port`; a failed listen
    // is recorded and leaves 0 there.
    auto bound = fake->ListenHttps("127.0.0.1", 0, File("srv.pem"), File("srv.key"));
    EXPECT_TRUE(bound.has_value()) << zarq::base::ErrorText(bound.error());
    port = bound.value_or(0);
    return fake;
  }

  // Null means that creation succeeded, so a test that expects an error asserts on the converted
  // error before looking inside it.
  static zarq::base::Error CreationError(Options opts) {
    auto s = NewSessionWithOptions(std::move(opts));
    return s ? nullptr : s.error();
  }

  // Static because the certificates are shared by the suite: made in SetUpTestSuite, deleted in
  // TearDownTestSuite, and only read by the tests between.
  static inline tempdir::TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
  std::unique_ptr<testcerts::Server> server_;
};

TEST_F(SessionTLSTest, CABundleFromEnvironmentAndProfile) {
  StartServer(false);
  // Without the bundle the server must be out of reach; if the default client already trusted it,
  // the later successes would prove nothing.
  ASSERT_FALSE(Reaches(http::DefaultClient()));

  Set({{"ZARQ_CA_BUNDLE", File("ca.pem")}});
  auto s = Make({});
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->Config->HTTPClient, http::DefaultClient());
  EXPECT_TRUE(Reaches(s->Config->HTTPClient));
  EXPECT_FALSE(Reaches(http::DefaultClient()));  // the shared client is left alone
  // A copy keeps the HTTP client that the session was given, and the bundle's trust with it.
  EXPECT_TRUE(Reaches(s->Copy()->Config->HTTPClient));

  // The profile's ca_bundle (shared config on), and a stream in the options.
  unsetenv("ZARQ_CA_BUNDLE");
  // With the variable gone, trust can come only from the profile, which is why this session needs
  // the shared config switched on.
  WriteSharedFiles("[default]\nca_bundle = " + File("ca.pem") + "\n", "");
  Options on;
  on.SharedConfigState = SharedConfigState::kEnable;
  EXPECT_TRUE(Reaches(Make(on)->Config->HTTPClient));
  Options stream;
  // The profile still names the bundle, but this session leaves the shared config off, so the
  // stream is its one source of trust.
  stream.CustomCABundle = std::make_shared<BytesReader>(Text("ca.pem"));
  EXPECT_TRUE(Reaches(Make(stream)->Config->HTTPClient));
}

TEST_F(SessionTLSTest, ClientCertificate) {
  StartServer(true);
  Set({{"ZARQ_CA_BUNDLE", File("ca.pem")}});
  // This client trusts the server but has no certificate to show, so the failure comes from the
  // server's demand for one.
  EXPECT_FALSE(Reaches(Make({})->Config->HTTPClient));
  Set({{"ZARQ_SDK_VESK_CLIENT_TLS_CERT", File("cli.pem")},
       {"ZARQ_SDK_VESK_CLIENT_TLS_KEY", File("cli.key")}});
  // The CA variable is still set from above; the certificate and key are the one difference
  // between the failure and this success.
  EXPECT_TRUE(Reaches(Make({})->Config->HTTPClient));
}

TEST_F(SessionTLSTest, CredentialSourcesUseTheSessionsTrust) {
  // Container credentials served over HTTPS with the test CA's certificate:
  // the fallback chain's remote provider must trust the session's bundle.
  int port = 0;
  auto fake = ContainerCredentials(port);
  Set({{"ZARQ_CA_BUNDLE", File("ca.pem")},
       {"ZARQ_CONTAINER_CREDENTIALS_FULL_URI",
        "https://127.0.0.1:" + std::to_string(port) + "/creds"}});
  auto s = Make({});
  ASSERT_NE(s, nullptr);
  // This is the first time the endpoint is contacted, long after the client was set up, so success
  // shows that the provider was built with the session's client and not the default one.
  auto [v, err] = s->Config->Credentials->Get();
  EXPECT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_FALSE(v.AccessKeyID.empty());
  fake->Stop();
}

TEST_F(SessionTLSTest, ContainerHostNameIsConnectedAtTheCheckedAddress) {
  // "pinned.test" resolves nowhere on this machine; the name check says it
  // is 127.0.0.1, and only that address can carry the request. The server's
  // certificate names pinned.test (and 127.0.0.1) but not other.test: the
  // certificate is checked against the name of the URL.
  int port = 0;
  auto fake = ContainerCredentials(port);
  // Stands in for the name lookup and gives the loopback address for every name, so both hosts
  // pass the address check and differ only in what the certificate says.
  auto loopback =
      [](const std::string&) -> std::expected<std::vector<std::string>, zarq::base::Error> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  Set({{"ZARQ_CA_BUNDLE", File("ca.pem")}});
  auto s = Make({});
  ASSERT_NE(s, nullptr);
  for (const char* host : {"pinned.test", "other.test"}) {
    SCOPED_TRACE(host);
    const std::string authority = std::string(host) + ":" + std::to_string(port);
    // Set after the session was made, since the provider is built directly inside the loop; the
    // session supplies the trusting client and the handlers.
    Set({{"ZARQ_CONTAINER_CREDENTIALS_FULL_URI", "https://" + authority + "/creds"}});
    fake->ClearRequests();
    auto provider = defaults::RemoteCredProvider(*s->Config, s->Handlers, loopback);
    auto [v, err] = provider->Retrieve();
    if (std::string_view(host) == "pinned.test") {
      ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
      EXPECT_FALSE(v.AccessKeyID.empty());
      ASSERT_EQ(fake->Requests().size(), 1u);
      // The Host header still carries the name and port of the URL, although the connection went
      // to the address from the lookup.
      EXPECT_EQ(fake->Requests()[0].host, authority);
    } else {
      EXPECT_EQ(zarqerr::CodeOf(err), "CredentialsEndpointError");
      // The certificate does not name other.test, so the handshake fails before any HTTP request
      // is sent and the fake has seen none.
      EXPECT_TRUE(fake->Requests().empty());
    }
  }
  fake->Stop();
}

TEST_F(SessionTLSTest, Errors) {
  // `set` is for material that comes as a stream in the options; it is null in the rows that work
  // through the environment alone.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<void(Options&)> set;
    std::string code, message;
  };
  // The messages tell two stages apart. An absent file or a folder fails at opening, while a key
  // file given as a bundle opens well but holds no certificate and fails at loading. For the
  // client pair, the true and false in the text say which half was given.
  const Case cases[] = {
      {"missing bundle file",
       {{"ZARQ_CA_BUNDLE", File("absent.pem")}},
       nullptr,
       "LoadCustomCABundleError",
       "failed to open custom CA bundle PEM file"},
      {"bundle without certificates",
       {{"ZARQ_CA_BUNDLE", File("ca.key")}},
       nullptr,
       "LoadCustomCABundleError",
       "failed to load custom CA bundle PEM file"},
      {"bundle is a folder",
       {{"ZARQ_CA_BUNDLE", dir_->path()}},
       nullptr,
       "LoadCustomCABundleError",
       "failed to open custom CA bundle PEM file"},
      {"certificate without key",
       {{"ZARQ_SDK_VESK_CLIENT_TLS_CERT", File("cli.pem")}},
       nullptr,
       "LoadClientTLSCertError",
       "client TLS cert(true) and key(false) must both be provided"},
      {"key stream without certificate",
       {},
       [](Options& o) { o.ClientTLSKey = std::make_shared<BytesReader>(Text("cli.key")); },
       "LoadClientTLSCertError",
       "client TLS cert(false) and key(true) must both be provided"},
      {"key of another pair",
       {{"ZARQ_SDK_VESK_CLIENT_TLS_CERT", File("cli.pem")},
        {"ZARQ_SDK_VESK_CLIENT_TLS_KEY", File("other.key")}},
       nullptr,
       "LoadClientTLSCertError",
       "unable to load x509 key pair from client cert"},
      {"missing key file",
       {{"ZARQ_SDK_VESK_CLIENT_TLS_CERT", File("cli.pem")},
        {"ZARQ_SDK_VESK_CLIENT_TLS_KEY", File("absent.key")}},
       nullptr,
       "LoadClientTLSCertError",
       "failed to open custom client TLS key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, since a leftover bundle or certificate could fail first and hide the
    // error that the row is about.
    for (const char* v :
         {"ZARQ_CA_BUNDLE", "ZARQ_SDK_VESK_CLIENT_TLS_CERT", "ZARQ_SDK_VESK_CLIENT_TLS_KEY"}) {
      unsetenv(v);
    }
    Set(c.env);
    Options opts;
    if (c.set) c.set(opts);
    zarq::base::Error err = CreationError(std::move(opts));
    auto coded = zarq::base::As<zarqerr::Error>(err);
    // Fatal, because the next lines dereference the result; a creation that succeeded would leave
    // it null.
    ASSERT_NE(coded, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(coded->Code(), c.code);
    EXPECT_EQ(coded->Message(), c.message);
  }
}

TEST_F(SessionTLSTest, OtherKindsOfClientAreRefused) {
  // A client of a type that the TLS step does not know. Its methods return errors but are not
  // expected to run, as creation should stop before any request is made.
  class OwnClient final : public http::Client {
   public:
    std::expected<std::shared_ptr<http::Response>, zarq::base::Error> Do(
        const http::Request&) override {
      return std::unexpected(zarq::base::NewError("unused"));
    }
    std::expected<std::shared_ptr<http::Response>, zarq::base::Error> RoundTrip(
        const http::Request&) override {
      return std::unexpected(zarq::base::NewError("unused"));
    }
  };
  // The bundle is what brings the client's type into play: there is trust to install, and this
  // client offers no known place for it.
  Set({{"ZARQ_CA_BUNDLE", File("ca.pem")}});
  Options opts;
  opts.Config.HTTPClient = std::make_shared<OwnClient>();
  zarq::base::Error err = CreationError(std::move(opts));
  auto coded = zarq::base::As<zarqerr::Error>(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), "LoadCustomCABundleError");
  ASSERT_NE(coded->OrigErr(), nullptr);
  // Creation reports the mismatch and does not quietly drop the bundle, which would leave the
  // session without the trust it was asked to have.
  EXPECT_TRUE(zarq::base::ErrorText(coded->OrigErr()).starts_with("unsupported transport, *"));
  // Only the class name is looked for, because the rest of the printed type, such as its enclosing
  // scopes, may vary.
  EXPECT_NE(zarq::base::ErrorText(coded->OrigErr()).find("OwnClient"), std::string::npos);
}

}  // namespace
}  // namespace zarq::session
