/*
 * Runs the instance-role provider against a local fake of the metadata service. Each test starts a
 * fake, may plant faults in it, builds a provider whose client points at it, and then checks both
 * the returned value and the requests the fake recorded. The tests cover the normal path with its
 * expiry, the error code and cause of each failing step, the sharing of one fetch among threads,
 * and the absence of secrets from the debug log.
 */
#include "zarqsdk/zarq/credentials/nodrarolecreds/provider.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "testing/fakezarq/fakezarq.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials::nodrarolecreds {
namespace {

using namespace std::chrono_literals;
using fakezarq::FaultKind;
using fakezarq::Service;

// The full path as the server sees it; the provider itself passes the client only the part from
// "iam/" on.
constexpr const char* kRolesPath = "/latest/meta-data/iam/security-credentials/";

std::string Iso8601(std::chrono::system_clock::time_point t) {
  return protocol::FormatTime(protocol::kISO8601TimeFormatName, shape::Time::FromTimePoint(t));
}

class RoleProviderTest : public ::testing::Test {
 protected:
  // These clients reach only the loopback fake, whatever the shell says.
  void SetUp() override { unsetenv(nodrametadata::kDisabledEnvVar); }

  // Replaces any earlier fake, and with it the recorded requests and planted faults. It must run
  // before Provider, Reads and CredentialsBody, which all use fake_.
  void Start(fakezarq::MetadataConfig md = {}) {
    fakezarq::Config config;
    config.metadata = std::move(md);
    auto fake = fakezarq::StartLocal(config);
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
  }

  std::shared_ptr<NodraRoleProvider> Provider(std::string endpoint = "",
                                              std::function<void(zarq::Config&)> tweak = nullptr) {
    zarq::Config cfg = defaults::Config();
    // A client with a time-out of its own keeps the test's retry count, so
    // that no retry hides a fault.
    http::ClientOptions own;
    own.Timeout = std::chrono::seconds(30);
    cfg.WithHTTPClient(http::NewClient(own)).WithMaxRetries(0);
    // Runs after the defaults above, so a test can override any of them.
    if (tweak) tweak(cfg);
    // An empty endpoint means the running fake; a test passes its own address to reach something
    // else.
    auto md = nodrametadata::NewClient(cfg, defaults::Handlers(),
                                       endpoint.empty() ? fake_->Endpoint() : endpoint, "");
    return std::make_shared<NodraRoleProvider>(md, 5min);
  }

  std::vector<fakezarq::RecordedRequest> Reads(const std::string& path_prefix) const {
    std::vector<fakezarq::RecordedRequest> out;
    // The fake also records the client's token request, whose path lies outside kRolesPath, so
    // that prefix leaves only the list and document reads.
    for (auto& r : fake_->Requests()) {
      if (r.service == Service::kMetadata && r.path.starts_with(path_prefix)) out.push_back(r);
    }
    return out;
  }

  // Makes the role's document read succeed with `body` as its content, so that decoding and the
  // Code check are tested rather than the transport. The role list is still served as usual.
  void CredentialsBody(std::string body) {
    fake_->AddFault({.service = Service::kMetadata,
                     .path_prefix = std::string(kRolesPath) + "baxtrel-instance-role",
                     .kind = FaultKind::kErrorIn200,
                     .body = std::move(body)});
  }

  std::unique_ptr<fakezarq::Server> fake_;
};

TEST_F(RoleProviderTest, FirstRoleOfTheListAndItsExpiry) {
  // The first line ends in "\r\n": if the "\r" stayed in the name, the path check on the second
  // read below would fail.
  Start({.role_list = "baxtrel-instance-role\r\nsecond-role\n"});
  auto p = Provider();
  EXPECT_TRUE(p->IsExpired());
  auto got = p->Retrieve();
  // References into `got`: the later assignment to `got` renews `v` and `err` as well.
  auto& [v, err] = got;
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v.ProviderName, "NodraRoleProvider");
  EXPECT_TRUE(v.AccessKeyID.starts_with("QSIA")) << v.AccessKeyID;
  EXPECT_FALSE(v.SecretAccessKey.empty());
  EXPECT_FALSE(v.SessionToken.empty());
  EXPECT_FALSE(p->IsExpired());
  auto reads = Reads(kRolesPath);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].path, kRolesPath);
  EXPECT_EQ(reads[1].path, std::string(kRolesPath) + "baxtrel-instance-role");
  // The fake's role keys last six hours; the window is five minutes.
  auto left = p->ExpiresAt() - std::chrono::system_clock::now();
  // Six hours less the window is 5 h 55 min; a minute either way allows for the run time of the
  // test.
  EXPECT_GT(left, 6h - 5min - 1min);
  EXPECT_LT(left, 6h - 5min + 1min);

  // An hour ahead with a window of five minutes: expired after 55 minutes.
  auto now = std::chrono::system_clock::now();
  CredentialsBody(R"({"Code":"Success","AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":")" +
                  Iso8601(now + 60min) + "\"}");
  got = p->Retrieve();
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v.AccessKeyID, "AK");
  EXPECT_EQ(v.SessionToken, "");
  // Replaces the provider's clock, so the test need not wait. 54 and 56 minutes lie on either side
  // of the 55-minute limit, with room for rounding in the written time.
  p->Expiry.CurrentTime = [&] { return now + 54min; };
  EXPECT_FALSE(p->IsExpired());
  p->Expiry.CurrentTime = [&] { return now + 56min; };
  EXPECT_TRUE(p->IsExpired());
}

TEST_F(RoleProviderTest, Errors) {
  struct Case {
    const char* name;
    fakezarq::MetadataConfig md;
    std::string credentials_body;  // replaces the role's document when set
    std::string code;
    std::string message;
    // A "?" asks for some cause without checking its code.
    std::string cause_code;  // "" for no cause
    bool credentials_read;   // whether the role's document was asked for
  };
  // An empty role_list is a successful read with no lines, while an empty role_name makes the list
  // read itself fail, hence the different codes. The long line has 70 * 1024 = 71680 bytes, above
  // the reader's limit of 65536. The last three cases get past the list and fail on the document.
  const Case cases[] = {
      {"empty role list",
       {.role_list = ""},
       "",
       "EmptyNodraRoleList",
       "empty Nodra Role list",
       "",
       false},
      {"role line too long",
       {.role_list = std::string(70 * 1024, 'r')},
       "",
       "SerializationError",
       "failed to read Nodra instance role from metadata service",
       "?",
       false},
      {"no role",
       {.role_name = ""},
       "",
       "NodraRoleRequestError",
       "no Nodra instance role found",
       "NodraMetadataError",
       false},
      {"role document refused",
       {},
       R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"no"})",
       "AssumeRoleUnauthorizedAccess",
       "no",
       "",
       true},
      {"role document garbage",
       {},
       "<html>",
       "SerializationError",
       "failed to decode baxtrel-instance-role Nodra instance role credentials",
       "?",
       true},
      {"role document bad time",
       {},
       R"({"Code":"Success","Expiration":"soon"})",
       "SerializationError",
       "failed to decode baxtrel-instance-role Nodra instance role credentials",
       "?",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case keeps the read count below from including earlier cases.
    Start(c.md);
    if (!c.credentials_body.empty()) CredentialsBody(c.credentials_body);
    auto p = Provider();
    auto [v, err] = p->Retrieve();
    auto coded = std::dynamic_pointer_cast<const zarqerr::Error>(err);
    ASSERT_NE(coded, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(coded->Code(), c.code);
    EXPECT_EQ(coded->Message(), c.message);
    if (c.cause_code.empty()) {
      EXPECT_EQ(coded->OrigErr(), nullptr);
    } else if (c.cause_code != "?") {
      EXPECT_EQ(zarqerr::CodeOf(coded->OrigErr()), c.cause_code);
    } else {
      EXPECT_NE(coded->OrigErr(), nullptr);
    }
    EXPECT_EQ(v.ProviderName, "NodraRoleProvider");
    EXPECT_TRUE(v.AccessKeyID.empty());
    // A failed retrieval sets no expiration, so the new provider still counts as expired.
    EXPECT_TRUE(p->IsExpired());
    // The added "b" begins the role's name and so leaves out the list read, whose path ends at the
    // slash. With retries off, a document that was asked for shows up exactly once.
    EXPECT_EQ(Reads(std::string(kRolesPath) + "b").size(), c.credentials_read ? 1u : 0u);
  }

  // A credentials read that fails names the role.
  Start();
  // Here the read itself fails with status 500, so the error is a request error and not a decoding
  // one.
  fake_->AddFault({.service = Service::kMetadata,
                   .path_prefix = std::string(kRolesPath) + "baxtrel-instance-role",
                   .status = 500});
  auto got = Provider()->Retrieve();
  auto& [v, err] = got;
  EXPECT_EQ(zarqerr::CodeOf(err), "NodraRoleRequestError");
  EXPECT_NE(zarq::base::ErrorText(err).find(
                "failed to get baxtrel-instance-role Nodra instance role credentials"),
            std::string::npos);

  // Nothing listens: the send error is the cause.
  got = Provider("http://127.0.0.1:1")->Retrieve();
  // `err` refers into `got` and therefore now holds the error of the second provider.
  auto coded = std::dynamic_pointer_cast<const zarqerr::Error>(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), "NodraRoleRequestError");
  EXPECT_EQ(coded->Message(), "no Nodra instance role found");
  EXPECT_EQ(zarqerr::CodeOf(coded->OrigErr()), "RequestError");
}

TEST_F(RoleProviderTest, ConcurrentCallersShareOneFetch) {
  Start();
  // The delay keeps the first fetch under way while the other threads arrive; without it they
  // might simply find finished credentials.
  fake_->AddFault({.service = Service::kMetadata,
                   .path_prefix = kRolesPath,
                   .kind = FaultKind::kDelay,
                   .delay = 300ms});
  // The sharing under test comes from this wrapper; the provider alone would fetch on every call.
  auto creds = NewCredentials(Provider());
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto [v, err] = creds->Get();
      std::lock_guard lock(mu);
      // Errors go into the same set, so one failing thread among successful ones makes a second
      // entry. If all fail alike there is still one entry, which the prefix check below catches.
      keys.insert(err ? "error: " + zarq::base::ErrorText(err) : v.AccessKeyID);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys.begin()->starts_with("QSIA")) << *keys.begin();
  std::vector<std::string> ops;
  for (auto& r : fake_->Requests()) ops.push_back(r.method + " " + r.path);
  // Sixteen callers cause one token request, one list read and one document read, in that order.
  EXPECT_EQ(ops,
            (std::vector<std::string>{"PUT /latest/api/token", std::string("GET ") + kRolesPath,
                                      std::string("GET ") + kRolesPath + "baxtrel-instance-role"}));
}

TEST_F(RoleProviderTest, SecretsStayOutOfTheDebugLog) {
  Start();
  std::mutex mu;
  std::string log;
  auto p = Provider("", [&](zarq::Config& cfg) {
    // Turns on body logging among others, so the responses that hold the secrets pass through the
    // logger's path.
    cfg.WithLogLevel(LogLevelDebugHTTPBody | LogLevelDebugSigning | LogLevelDebugRequestErrors |
                     LogLevelDebugRetries);
    // The logger keeps references to `mu` and `log`, which are declared before the provider and so
    // outlive it.
    cfg.WithLogger(std::make_shared<LoggerFunc>([&](std::span<const zarq::base::strfmt::Arg> v) {
      std::lock_guard lock(mu);
      log += JoinLogValues(v) + "\n";
    }));
  });
  auto [v, err] = p->Retrieve();
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  auto reads = Reads(kRolesPath);
  ASSERT_FALSE(reads.empty());
  std::string token = reads[0].Header("x-zarq-nodra-metadata-token");
  // An empty token would be found at position 0 of any log and fail the last check for the wrong
  // reason.
  ASSERT_FALSE(token.empty());
  std::lock_guard lock(mu);
  // Shows that the log did record the traffic; an empty log would pass the three checks below
  // without proving anything.
  EXPECT_NE(log.find("GET /latest/meta-data/iam/security-credentials/"), std::string::npos) << log;
  EXPECT_EQ(log.find(v.SecretAccessKey), std::string::npos) << log;
  EXPECT_EQ(log.find(v.SessionToken), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

}  // namespace
}  // namespace zarq::credentials::nodrarolecreds
