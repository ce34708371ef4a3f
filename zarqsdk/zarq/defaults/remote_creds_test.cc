/*
 * Runs RemoteCredProvider under chosen environment variables and judges it by the type of provider
 * returned, the values and errors of Retrieve, the log entries and the requests seen by a fake
 * server. The fixture's client sends connections for any host to that server, so reserved
 * addresses can be tested while the Host header still shows which one was meant. An Env object
 * must be in place before RemoteCredProvider is called, since the variables are read there.
 */
#include "zarqsdk/zarq/defaults/remote_creds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "testing/fakezarq/fakezarq.h"
#include "zarqsdk/zarq/credentials/endpointcreds/provider.h"
#include "zarqsdk/zarq/credentials/nodrarolecreds/provider.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/nodrametadata/nodrametadata.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::defaults {
namespace {

using namespace std::chrono_literals;
using fakezarq::FaultKind;
using fakezarq::Service;

constexpr const char* kFull = "ZARQ_CONTAINER_CREDENTIALS_FULL_URI";
constexpr const char* kRelative = "ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI";
constexpr const char* kToken = "ZARQ_CONTAINER_AUTHORIZATION_TOKEN";

// Sets (or, with nullopt, unsets) variables for one scope.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied before setenv or unsetenv runs, because either may invalidate the
      // pointer getenv returned.
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }
  // Scopes may nest: the inner object is destroyed first and puts back what the outer one had set.
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }

 private:
  // The names are kept as bare pointers, so they must outlive the object, as string literals and
  // constants do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct Log {
  std::mutex mu;
  std::vector<std::string> entries;
  // The logger holds a pointer to this Log, which must outlive it. An entry is the number of
  // values, a bar and the joined text, as in "3|Ignoring, ...", so tests can check the count as
  // well as the wording.
  std::shared_ptr<zarq::Logger> Logger() {
    return std::make_shared<LoggerFunc>([this](std::span<const zarq::base::strfmt::Arg> v) {
      std::lock_guard lock(mu);
      entries.push_back(std::to_string(v.size()) + "|" + JoinLogValues(v));
    });
  }
};

class RemoteCredsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakezarq::Config config;
    // The tests that fetch container credentials use this same path and token in their variables.
    config.container = {.path = "/creds?id=1", .authorization_token = "tok en"};
    auto fake = fakezarq::StartLocal(config);
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
    // Takes the text after the last colon, so an endpoint ending in ":4321" gives "4321".
    port_ = fake_->Endpoint().substr(fake_->Endpoint().rfind(':') + 1);
  }

  // Every host is reached at the fake (the reserved addresses included).
  zarq::Config Cfg() {
    zarq::Config cfg = Config();
    // The empty host and port at the front of the entry match any connection. Zero retries keep a
    // failed request from being repeated, which would upset the request and log counts.
    cfg.WithHTTPClient(http::NewClient({.ConnectTo = {"::127.0.0.1:" + port_}}))
        .WithMaxRetries(0)
        .WithLogger(log_.Logger());
    return cfg;
  }

  std::unique_ptr<fakezarq::Server> fake_;
  std::string port_;
  Log log_;
};

TEST_F(RemoteCredsTest, ContainerEndpointFromTheEnvironment) {
  {
    // The full URL has to be unset, not just left out of the list: a value from the machine
    // running the test would win over the relative one.
    Env env{{kFull, std::nullopt}, {kRelative, "/creds?id=1"}, {kToken, "tok en"}};
    auto p = RemoteCredProvider(Cfg(), Handlers());
    // The returned pointer has the base type; the cast shows which source was chosen and gives
    // access to its ExpiryWindow.
    auto http = std::dynamic_pointer_cast<credentials::endpointcreds::Provider>(p);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->ExpiryWindow, 5min);
    auto [v, err] = p->Retrieve();
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    EXPECT_TRUE(v.AccessKeyID.starts_with("QSIA"));
    auto seen = fake_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    // The connection went to the fake, yet the Host header carries the fixed container address
    // without a port.
    EXPECT_EQ(seen[0].host, "169.254.171.2");
    EXPECT_EQ(seen[0].service, Service::kContainer);
    EXPECT_EQ(seen[0].Header("Authorization"), "tok en");
  }
  {
    // The full URL wins over the relative one.
    fake_->ClearRequests();
    Env env{{kFull, "http://127.0.0.1:" + port_ + "/creds?id=1"},
            {kRelative, "/other"},
            {kToken, "tok en"}};
    auto [v, err] = RemoteCredProvider(Cfg(), Handlers())->Retrieve();
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    ASSERT_EQ(fake_->Requests().size(), 1u);
    // The host tells the two variables apart: the relative one would have shown 169.254.171.2.
    EXPECT_EQ(fake_->Requests()[0].host, "127.0.0.1:" + port_);
  }
  {
    // Garbage from the endpoint.
    fake_->AddFault({.service = Service::kContainer,
                     .kind = FaultKind::kErrorIn200,
                     .body = "not json at all"});
    Env env{{kFull, std::nullopt}, {kRelative, "/creds?id=1"}, {kToken, "tok en"}};
    auto [v, err] = RemoteCredProvider(Cfg(), Handlers())->Retrieve();
    // Two layers are checked: the outer code names the endpoint as the source of the failure, and
    // the cause inside it says the body could not be decoded.
    EXPECT_EQ(zarqerr::CodeOf(err), "CredentialsEndpointError");
    auto coded = std::dynamic_pointer_cast<const zarqerr::Error>(err);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(zarqerr::CodeOf(coded->OrigErr()), "SerializationError");
    EXPECT_EQ(v.ProviderName, "CredentialsEndpointProvider");
  }
}

TEST_F(RemoteCredsTest, FullURLMustNameALoopbackHost) {
  auto lookup =
      [](const std::string& host) -> std::expected<std::vector<std::string>, zarq::base::Error> {
    // Both addresses are loopback, so this name is accepted. The next name has one good address
    // and one bad, which shows that a good first address is not enough. Any other name fails to
    // resolve, and address literals never get here.
    if (host == "local.test") return std::vector<std::string>{"127.0.0.1", "::1"};
    if (host == "mixed.test") return std::vector<std::string>{"127.0.0.1", "192.0.2.7"};
    return std::unexpected(zarq::base::NewError("lookup " + host + ": Name or service not known"));
  };
  struct Case {
    std::string url;
    std::string refused;  // the message; "" when accepted
  };
  const Case cases[] = {
      {"http://127.0.0.2:8080/creds", ""},
      {"http://[::1]:8080/creds", ""},
      {"http://[::ffff:127.0.0.1]/creds", ""},
      {"https://local.test/creds", ""},
      {"ftp://127.0.0.1/creds", ""},
      {"http://mixed.test/creds",
       "invalid endpoint host, \"mixed.test\", only loopback hosts are allowed."},
      {"http://169.254.170.2/creds",
       "invalid endpoint host, \"169.254.170.2\", only loopback hosts are allowed."},
      {"http://[fd00:7a71::254]/creds",
       "invalid endpoint host, \"fd00:7a71::254\", only loopback hosts are allowed."},
      {"http://nowhere.test/creds",
       "failed to resolve host \"nowhere.test\", lookup nowhere.test: Name or service not known"},
      {"http:///creds", "unable to parse host from local HTTP cred provider URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared for each case because a refusal must leave exactly one entry and an accepted URL
    // none.
    log_.entries.clear();
    // The relative URI is set as well, to show that a refused full URL does not fall back to it.
    Env env{{kFull, c.url}, {kRelative, "/ignored"}};
    auto p = RemoteCredProvider(Cfg(), Handlers(), lookup);
    if (c.refused.empty()) {
      // The type is enough here. Retrieve is not called, so no request is made for an accepted
      // URL.
      EXPECT_NE(std::dynamic_pointer_cast<credentials::endpointcreds::Provider>(p), nullptr);
      EXPECT_TRUE(log_.entries.empty());
      continue;
    }
    auto [v, err] = p->Retrieve();
    auto coded = std::dynamic_pointer_cast<const zarqerr::Error>(err);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Code(), "CredentialsEndpointError");
    EXPECT_EQ(coded->Message(), c.refused);
    EXPECT_EQ(v.ProviderName, "CredentialsEndpointProvider");
    // The provider does not count as expired even though its Retrieve has just failed.
    EXPECT_FALSE(p->IsExpired());
    ASSERT_EQ(log_.entries.size(), 1u);
    // The three values are the fixed text, the message and the parse error, which is null in these
    // cases and prints as <nil>.
    EXPECT_EQ(log_.entries[0], "3|Ignoring, HTTP credential provider " + c.refused + " <nil>");
  }

  // A URL that does not parse: the parse error is the cause and is logged.
  log_.entries.clear();
  // The bracket opened for the IPv6 host is never closed, so parsing fails before any host check.
  Env env{{kFull, "http://[::1/creds"}};
  auto [v, err] = RemoteCredProvider(Cfg(), Handlers(), lookup)->Retrieve();
  auto coded = std::dynamic_pointer_cast<const zarqerr::Error>(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_TRUE(coded->Message().starts_with("invalid URL, parse ")) << coded->Message();
  EXPECT_NE(coded->OrigErr(), nullptr);
  ASSERT_EQ(log_.entries.size(), 1u);
  EXPECT_FALSE(log_.entries[0].ends_with("<nil>")) << log_.entries[0];

  // A refused endpoint lets a chain go on to its next source.
  credentials::ChainProvider chain(
      {RemoteCredProvider(Cfg(), Handlers(), lookup),
       std::make_shared<credentials::StaticProvider>(credentials::Value{
           .AccessKeyID = "AK", .SecretAccessKey = "SK", .ProviderName = "StaticProvider"})});
  // The malformed URL is still set at this point, so the first provider in the chain is a refusing
  // one and the key must come from the static provider.
  auto [cv, cerr] = chain.Retrieve();
  ASSERT_EQ(cerr, nullptr);
  EXPECT_EQ(cv.AccessKeyID, "AK");
}

TEST_F(RemoteCredsTest, NamedHostIsReachedAtTheCheckedAddress) {
  // "pinned.test" resolves nowhere on this machine: only the checked address
  // can carry the request.
  auto lookup =
      [](const std::string&) -> std::expected<std::vector<std::string>, zarq::base::Error> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  Env env{{kFull, "http://pinned.test:" + port_ + "/creds?id=1"}, {kToken, "tok en"}};
  zarq::Config cfg = Cfg();
  // Replaces the fixture's client, which would bring the request to the fake whatever the pinning
  // did. With a plain client, the request arrives only if the checked address was used.
  cfg.WithHTTPClient(http::NewClient());
  auto [v, err] = RemoteCredProvider(cfg, Handlers(), lookup)->Retrieve();
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  ASSERT_EQ(fake_->Requests().size(), 1u);
  // The name and port stay in the Host header although the connection was made to 127.0.0.1.
  EXPECT_EQ(fake_->Requests()[0].host, "pinned.test:" + port_);
  EXPECT_EQ(fake_->Requests()[0].service, Service::kContainer);
}

TEST_F(RemoteCredsTest, RelativeURIMustKeepTheContainerHost) {
  for (std::string rel : {"@evil.test/creds", ".evil.test/creds", "x/creds"}) {
    SCOPED_TRACE(rel);
    log_.entries.clear();
    Env env{{kFull, std::nullopt}, {kRelative, rel}};
    auto p = RemoteCredProvider(Cfg(), Handlers());
    auto [v, err] = p->Retrieve();
    EXPECT_EQ(zarqerr::CodeOf(err), "CredentialsEndpointError");
    EXPECT_NE(zarq::base::ErrorText(err).find("changes the endpoint host"), std::string::npos)
        << zarq::base::ErrorText(err);
    EXPECT_EQ(log_.entries.size(), 1u);
  }
  // The client would have led a request for any host to the fake, so an empty list means that none
  // was sent.
  EXPECT_TRUE(fake_->Requests().empty());
  // A value that keeps the host (here it names a port) is appended as it stands.
  Env env{{kFull, std::nullopt}, {kRelative, ":" + port_ + "/creds?id=1"}, {kToken, "tok en"}};
  auto [v, err] = RemoteCredProvider(Cfg(), Handlers())->Retrieve();
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(fake_->Requests()[0].host, "169.254.171.2:" + port_);
}

TEST_F(RemoteCredsTest, WithoutContainerVariablesTheInstanceRole) {
  // The metadata switch is cleared too, since a value set on the machine could turn off the client
  // this test needs.
  Env env{{kFull, std::nullopt},
          {kRelative, std::nullopt},
          {nodrametadata::kDisabledEnvVar, std::nullopt}};
  zarq::Config cfg = Cfg();
  std::string endpoint = fake_->Endpoint() + "/latest";
  cfg.EndpointResolver = std::make_shared<endpoints::ResolverFunc>(
      [endpoint](std::string_view service, std::string_view region,
                 std::span<const endpoints::OptionFn>)
          -> std::expected<endpoints::ResolvedEndpoint, zarq::base::Error> {
        // InstanceRoleProvider asks for the metadata service with an empty region; the resolver
        // checks both and answers with the fake's address.
        EXPECT_EQ(service, "nodrametadata");
        EXPECT_EQ(region, "");
        return endpoints::ResolvedEndpoint{.URL = endpoint, .SigningRegion = "zi-voro-1"};
      });
  auto p = RemoteCredProvider(cfg, Handlers());
  auto role = std::dynamic_pointer_cast<credentials::nodrarolecreds::NodraRoleProvider>(p);
  ASSERT_NE(role, nullptr);
  EXPECT_EQ(role->ExpiryWindow, 5min);
  auto [v, err] = p->Retrieve();
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v.ProviderName, "NodraRoleProvider");
  auto seen = fake_->Requests();
  // A lower bound is enough, because just the second request is looked at below; it must exist
  // before it is indexed.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/latest/meta-data/iam/security-credentials/");

  // Without a resolver of its own the configuration's default one answers
  // with the built-in address. Nothing is sent there.
  ASSERT_NE(endpoints::DefaultResolverPtr(), nullptr);
  Env off{{nodrametadata::kDisabledEnvVar, "true"}};
  // A null resolver makes InstanceRoleProvider fall back to the default one, whose address is then
  // read from the client it built.
  cfg.EndpointResolver = nullptr;
  role = std::dynamic_pointer_cast<credentials::nodrarolecreds::NodraRoleProvider>(
      RemoteCredProvider(cfg, Handlers()));
  ASSERT_NE(role, nullptr);
  EXPECT_EQ(role->Client->Client->ClientInfo.Endpoint, "http://169.254.169.254");
  // The variable set above turns the metadata client off, so Retrieve fails with the role
  // provider's own code.
  EXPECT_EQ(zarqerr::CodeOf(role->Retrieve().err), "NodraRoleRequestError");
}

TEST(LoopbackAddress, Forms) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackAddress(yes)) << yes;
  }
  for (const char* no : {"128.0.0.1", "::2", "::ffff:10.0.0.1", "localhost", "", "0.0.0.0", "::"}) {
    EXPECT_FALSE(IsLoopbackAddress(no)) << no;
  }
}

}  // namespace
}  // namespace zarq::defaults
