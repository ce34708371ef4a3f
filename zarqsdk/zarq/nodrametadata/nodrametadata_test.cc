/*
 * Runs the metadata client against a fake service on the loopback and compares what the client
 * returned with what the fake recorded. In the fixture, Start makes the fake and has to come
 * before Client, which takes the endpoint from fake_; a second Start replaces the server, so a new
 * client is needed after it. Faults queued on the fake shape its answers, Seen filters its request
 * record, and log_ collects the client's log lines. A client keeps its token from one read to the
 * next, so the expected numbers of token requests depend on the order of the reads in a test.
 */
#include "zarqsdk/zarq/nodrametadata/nodrametadata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "testing/fakezarq/fakezarq.h"
#include "testing/slowdown/slowdown.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::nodrametadata {
namespace {

using namespace std::chrono_literals;
using fakezarq::FaultKind;
using fakezarq::Service;
using Mode = fakezarq::MetadataConfig::Mode;

// Log lines written through the SDK logger.
struct Lines {
  // Guards lines, because the logger may be called from several reading threads at once. Code that
  // touches lines directly must do so while no client is reading.
  std::mutex mu;
  std::vector<std::string> lines;
  // The logger captures this, so the Lines object has to outlive the clients that log through it.
  // The fixture's log_ does, as the clients are locals of the test bodies.
  std::shared_ptr<zarq::Logger> Logger() {
    return std::make_shared<LoggerFunc>([this](std::span<const zarq::base::strfmt::Arg> v) {
      std::lock_guard lock(mu);
      lines.push_back(JoinLogValues(v));
    });
  }
  // Returns a copy made under the lock, which the caller can walk without holding it.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// The test framework makes a fresh fixture for each test, so neither the server nor the log lines
// carry over from one test to another.
class MetadataTest : public ::testing::Test {
 protected:
  // These clients reach only the loopback fake, whatever the shell says.
  void SetUp() override { unsetenv(kDisabledEnvVar); }

  // Returns void because ASSERT_TRUE can only be used in a function that does. A failed start ends
  // this function, not the test that called it.
  void Start(fakezarq::MetadataConfig md = {}) {
    fakezarq::Config config;
    config.metadata = std::move(md);
    auto fake = fakezarq::StartLocal(config);
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    // Assigning destroys an earlier server, so a test that starts a second one also begins with an
    // empty request record and no faults left over.
    fake_ = std::move(*fake);
  }

  // A client with a caller-built HTTP client (a time-out of its own) and no
  // retries unless the test changes `cfg`.
  std::shared_ptr<NodraMetadata> Client(std::function<void(zarq::Config&)> tweak = nullptr,
                                        std::string suffix = "") {
    zarq::Config cfg = defaults::Config();
    http::ClientOptions own;
    // A time-out set by the caller keeps the client's one-second override away, so a busy machine
    // does not turn ordinary reads into time-outs.
    own.Timeout = 30s;
    cfg.WithHTTPClient(http::NewClient(own)).WithMaxRetries(0).WithLogger(log_.Logger());
    // Runs last so that a test can undo the choices above, as the one-second test does when it
    // swaps the HTTP client and resets MaxRetries.
    if (tweak) tweak(cfg);
    return NewClient(cfg, defaults::Handlers(), fake_->Endpoint() + suffix, "zi-voro-1");
  }

  // An empty operation selects all metadata requests, token requests included. The order of the
  // fake's record is kept, which the tests that compare paths or index into the result rely on.
  std::vector<fakezarq::RecordedRequest> Seen(const std::string& operation = "") const {
    std::vector<fakezarq::RecordedRequest> out;
    for (auto& r : fake_->Requests()) {
      if (r.service == Service::kMetadata && (operation.empty() || r.operation == operation))
        out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<fakezarq::Server> fake_;
  Lines log_;
};

// Looks at the outermost error only and gives null when that is null or of another type.
std::shared_ptr<const zarqerr::Error> Coded(const zarq::base::Error& err) {
  return std::dynamic_pointer_cast<const zarqerr::Error>(err);
}

// Gives -1 when no request failure is found, which no HTTP status equals, so the caller's
// comparison fails instead of a null pointer being read.
int StatusOf(const zarq::base::Error& err) {
  auto f = zarq::base::As<zarqerr::RequestFailure>(err);
  return f ? f->StatusCode() : -1;
}

// Seven calls make seven GETs but one PUT. Nothing except the token is kept between calls: Region
// fetches the identity document a second time, and Available reads instance-id again.
TEST_F(MetadataTest, ReadsWithOneSessionToken) {
  Start();
  // The endpoint's path is dropped: reads go to the base URL.
  auto md = Client(nullptr, "/latest/ignored");
  auto id = md->GetMetadata("instance-id");
  ASSERT_TRUE(id.has_value()) << zarq::base::ErrorText(id.error());
  EXPECT_EQ(*id, "i-0fa4e5c0ffee00001");
  EXPECT_EQ(md->GetMetadata("iam/security-credentials/").value_or(""), "baxtrel-instance-role");
  auto doc = md->GetInstanceIdentityDocument();
  ASSERT_TRUE(doc.has_value()) << zarq::base::ErrorText(doc.error());
  EXPECT_EQ(doc->Region, "zi-voro-1");
  EXPECT_EQ(doc->InstanceID, "i-0fa4e5c0ffee00001");
  EXPECT_EQ(doc->AccountID, "123456789012");
  EXPECT_EQ(doc->PrivateIP, "10.0.0.10");
  // A default TimePoint is the clock's epoch, so a difference shows that the time was read from
  // the document.
  EXPECT_NE(doc->PendingTime, TimePoint{});
  EXPECT_EQ(md->Region().value_or(""), "zi-voro-1");
  auto iam = md->IAMInfo();
  ASSERT_TRUE(iam.has_value()) << zarq::base::ErrorText(iam.error());
  EXPECT_EQ(iam->InstanceProfileUrx,
            "urx:zarq:iam::123456789012:instance-profile/baxtrel-instance-role");
  EXPECT_FALSE(iam->InstanceProfileID.empty());
  EXPECT_TRUE(md->Available());
  // The fake has no user data here, and its 404 reaches the caller as an error, not as an empty
  // string.
  auto user = md->GetUserData();
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(StatusOf(user.error()), 404);

  auto puts = Seen("GetToken");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].path, "/latest/api/token");
  EXPECT_EQ(puts[0].Header("x-zarq-nodra-metadata-token-ttl-seconds"), "21600");
  std::vector<std::string> paths;
  std::string token;
  for (auto& r : Seen()) {
    if (r.operation == "GetToken") continue;
    // The first read's token is the yardstick for the later ones. If no read carried the header,
    // each comparison would be of two empty strings and pass, so the check after the loop is
    // needed as well.
    if (token.empty()) token = r.Header("x-zarq-nodra-metadata-token");
    EXPECT_EQ(r.Header("x-zarq-nodra-metadata-token"), token) << r.path;
    paths.push_back(r.path);
  }
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/latest/meta-data/instance-id",
                       "/latest/meta-data/iam/security-credentials/",
                       "/latest/dynamic/instance-identity/document",
                       "/latest/dynamic/instance-identity/document",
                       "/latest/meta-data/iam/info",
                       "/latest/meta-data/instance-id",
                       "/latest/user-data",
                   }));
}

// What a session answers for one service.
class OneConfig final : public client::ConfigProvider {
 public:
  explicit OneConfig(client::Config c) : c_(std::move(c)) {}
  // Records what it was asked and returns the same configuration whatever the arguments. The extra
  // configurations are counted, not merged.
  client::Config ClientConfig(const std::string& service,
                              const std::vector<const zarq::Config*>& cfgs) override {
    asked = service;
    extra = cfgs.size();
    return c_;
  }
  std::string asked;
  size_t extra = 0;

 private:
  client::Config c_;
};

TEST_F(MetadataTest, MadeFromAConfigurationProvider) {
  Start();
  auto cfg = std::make_shared<zarq::Config>(defaults::Config());
  cfg->WithHTTPClient(http::NewClient());
  // The endpoint has a path on purpose: <base>/latest goes in, and the check of
  // ClientInfo.Endpoint below expects <base> alone.
  OneConfig provider({.Config = cfg,
                      .Handlers = defaults::Handlers(),
                      .Endpoint = fake_->Endpoint() + "/latest",
                      .SigningRegion = "zi-voro-1"});
  zarq::Config extra;
  auto md = New(provider, {&extra});
  EXPECT_EQ(provider.asked, "nodrametadata");
  EXPECT_EQ(provider.extra, 1u);
  EXPECT_EQ(md->Client->ClientInfo.Endpoint, fake_->Endpoint());
  EXPECT_EQ(md->Client->ClientInfo.ServiceID, "nodrametadata");
  EXPECT_EQ(md->Client->ClientInfo.APIVersion, "latest");
  EXPECT_TRUE(md->Available());
}

// Each case refuses token requests with one status and reads twice, since only the second read
// shows whether the refusal was remembered. After 403, 404 or 405 tokens are switched off, so two
// reads cost one token request. After 500 both reads go out without a token, but each asks for one
// first, which makes two.
TEST_F(MetadataTest, TokenRefusals) {
  struct Case {
    const char* name;
    int refuse_status;
    bool fallback;
    bool read_ok;         // the first read succeeds
    int puts_after_two;   // token requests after two reads
    bool warned;          // one WARN line
    // Left empty in a failing case, it selects the other check below: the 400 reaches the caller
    // under its own code and is not wrapped in a NodraMetadataError.
    std::string message;  // of the failed read
  };
  const Case cases[] = {
      {"403 falls back", 403, true, true, 1, true, ""},
      {"404 falls back", 404, true, true, 1, true, ""},
      {"405 falls back", 405, true, true, 1, true, ""},
      {"400 fails the read", 400, true, false, 2, false, ""},
      {"fallback disabled", 403, false, false, 2, false,
       "failed to get IMDSv2 token and fallback to IMDSv1 is disabled"},
      {"500 falls back and asks again", 500, true, true, 2, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log lives as long as the test, not the case. Without this the warning of the 403 case
    // would be counted again in the 404 case.
    log_.lines.clear();
    Start({.mode = Mode::kNoTokens, .refuse_status = c.refuse_status});
    auto md = Client([&](zarq::Config& cfg) {
      // The setting is touched only to turn the fallback off, so the other cases also show that it
      // is on by default.
      if (!c.fallback) cfg.WithNodraMetadataEnableFallback(false);
    });
    auto first = md->GetMetadata("instance-id");
    EXPECT_EQ(first.has_value(), c.read_ok);
    auto second = md->GetMetadata("instance-id");
    EXPECT_EQ(second.has_value(), c.read_ok);
    // With the fallback disabled a 403 does not switch tokens off: each of the two reads asks, is
    // refused and fails, which gives 2.
    EXPECT_EQ(Seen("GetToken").size(), static_cast<size_t>(c.puts_after_two));
    if (c.read_ok) {
      ASSERT_EQ(Seen("GetMetadata").size(), 2u);
      for (auto& r : Seen("GetMetadata")) EXPECT_FALSE(r.HasHeader("x-zarq-nodra-metadata-token"));
    } else {
      auto coded = Coded(first.error());
      ASSERT_NE(coded, nullptr);
      if (!c.message.empty()) {
        EXPECT_EQ(coded->Code(), "NodraMetadataError");
        EXPECT_EQ(coded->Message(), c.message);
        // The refusal's status sits on the cause, because the outer error only says that the
        // fallback was not allowed.
        EXPECT_EQ(StatusOf(coded->OrigErr()), c.refuse_status);
      } else {
        EXPECT_EQ(coded->Code(), "400 Bad Request");
        EXPECT_EQ(coded->Message(), "Bad Request");
        EXPECT_EQ(StatusOf(first.error()), 400);
      }
      // A token request that fails the read does so before the GET is sent.
      EXPECT_TRUE(Seen("GetMetadata").empty());
    }
    auto lines = log_.Get();
    // The warning belongs to switching tokens off, so it comes once for two reads. A fallback for
    // a single read, as after the 500, logs nothing.
    if (c.warned) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(
          lines[0].starts_with("WARN: failed to get session token, falling back to IMDSv1: "))
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(MetadataTest, TokenAnswerWithoutTTLFallsBackForThatRead) {
  Start();
  // Answers one token request with 200 and a body but no granted lifetime. The fault is then
  // spent, so the second read meets the fake's normal answer.
  fake_->AddFault({.service = Service::kMetadata,
                   .operation = "GetToken",
                   .kind = FaultKind::kErrorIn200,
                   .body = "a-token"});
  auto md = Client();
  ASSERT_TRUE(md->GetMetadata("instance-id").has_value());
  auto reads = Seen("GetMetadata");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_FALSE(reads[0].HasHeader("x-zarq-nodra-metadata-token"));
  // Tokens stay in use: the next read asks again and gets one.
  ASSERT_TRUE(md->GetMetadata("instance-id").has_value());
  EXPECT_EQ(Seen("GetToken").size(), 2u);
  EXPECT_FALSE(Seen("GetMetadata")[1].Header("x-zarq-nodra-metadata-token").empty());
}

TEST_F(MetadataTest, UnauthorizedDropsTheTokenAndTurnsTokensBackOn) {
  // Tokens in use: a 401 makes the next read fetch a new token.
  Start();
  auto md = Client();
  ASSERT_TRUE(md->GetMetadata("instance-id").has_value());
  // The client makes no retries here, so the 401 goes straight to the caller, and the fault is
  // used up by that one read.
  fake_->AddFault({.service = Service::kMetadata, .operation = "GetMetadata", .status = 401});
  auto failed = md->GetMetadata("instance-id");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(StatusOf(failed.error()), 401);
  ASSERT_TRUE(md->GetMetadata("instance-id").has_value());
  // One token for the first read and one after the 401; the failed read itself still used the
  // first token.
  EXPECT_EQ(Seen("GetToken").size(), 2u);

  // Tokens switched off by a 404: a 401 switches them on again.
  Start({.mode = Mode::kNoTokens, .refuse_status = 404});
  // The new server needs a new client, and the old one would also bring its stored token along.
  md = Client();
  ASSERT_TRUE(md->GetMetadata("instance-id").has_value());
  ASSERT_TRUE(md->GetMetadata("instance-id").has_value());
  // The 404 to the first read's token request switched tokens off, so the second read did not ask.
  EXPECT_EQ(Seen("GetToken").size(), 1u);
  fake_->AddFault({.service = Service::kMetadata, .operation = "GetMetadata", .status = 401});
  EXPECT_FALSE(md->GetMetadata("instance-id").has_value());
  // Leaves only the next read in the record. Its token request shows that tokens are on again; the
  // fake refuses that too, and the GET follows without a token.
  fake_->ClearRequests();
  ASSERT_TRUE(md->GetMetadata("instance-id").has_value());
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].operation, "GetToken");
  EXPECT_EQ(seen[1].operation, "GetMetadata");
}

TEST_F(MetadataTest, TokenIsReusedUntilThirtySecondsBeforeItsEnd) {
  // A token of 33 seconds serves for three, time enough for two reads on
  // a busy machine.
  Start({.max_token_ttl = 33});
  auto md = Client();
  ASSERT_TRUE(md->GetMetadata("instance-id").has_value());
  ASSERT_TRUE(md->GetMetadata("instance-id").has_value());
  EXPECT_EQ(Seen("GetToken").size(), 1u);
  // The usable time is 33 - 30 = 3 s, and 3.1 s is just past it. The service would honour the
  // token for almost 30 s more, so the second token request comes from the early renewal and not
  // from a 401.
  std::this_thread::sleep_for(3100ms);
  ASSERT_TRUE(md->GetMetadata("instance-id").has_value());
  auto puts = Seen("GetToken");
  ASSERT_EQ(puts.size(), 2u);
  auto reads = Seen("GetMetadata");
  // Reads 0 and 1 shared the first token; read 2 came after the wait.
  EXPECT_NE(reads[1].Header("x-zarq-nodra-metadata-token"),
            reads[2].Header("x-zarq-nodra-metadata-token"));
}

// Runs a table of failures through one client. A case queues its fault, makes one call and
// compares the code and message of the outermost error, and the code of its cause where one is
// named.
TEST_F(MetadataTest, ErrorsOfTheOperations) {
  struct Case {
    const char* name;
    std::function<void(fakezarq::Server&)> fault;
    std::function<zarq::base::Error(NodraMetadata&)> call;
    std::string code;
    std::string message;
    std::string cause_code;  // of the cause, when there is one
  };
  // Builds a fault that answers the identity document with 200 and the given body. The inner
  // function holds its own copy of the body, because it runs long after this call has returned.
  auto doc_body = [](std::string body) {
    return [body](fakezarq::Server& f) {
      f.AddFault({.service = Service::kMetadata,
                  .path_prefix = "/latest/dynamic/instance-identity",
                  .kind = FaultKind::kErrorIn200,
                  .body = body});
    };
  };
  auto iam_body = [](std::string body) {
    return [body](fakezarq::Server& f) {
      f.AddFault({.service = Service::kMetadata,
                  .path_prefix = "/latest/meta-data/iam/info",
                  .kind = FaultKind::kErrorIn200,
                  .body = body});
    };
  };
  // These callers give null on success, which the ASSERT_NE on the coded error then reports as a
  // failed case.
  auto doc = [](NodraMetadata& m) {
    auto r = m.GetInstanceIdentityDocument();
    return r ? nullptr : r.error();
  };
  auto region = [](NodraMetadata& m) {
    auto r = m.Region();
    return r ? nullptr : r.error();
  };
  auto iam = [](NodraMetadata& m) {
    auto r = m.IAMInfo();
    return r ? nullptr : r.error();
  };
  // Text that does not decode gives SerializationError. A failed read behind the document or the
  // IAM info is wrapped in NodraMetadataRequestError with the read's own error as the cause. A 200
  // with unusable content, such as an empty region or an IAM Code other than Success, gives
  // NodraMetadataError.
  const Case cases[] = {
      {"service error",
       [](fakezarq::Server& f) {
         // The service's text follows the fixed message after a line break, hence the "\nboom"
         // expected below.
         f.AddFault({.service = Service::kMetadata,
                     .operation = "GetMetadata",
                     .status = 500,
                     .message = "boom"});
       },
       [](NodraMetadata& m) {
         auto r = m.GetMetadata("instance-id");
         return r ? nullptr : r.error();
       },
       "NodraMetadataError", "failed to make NodraMetadata request\nboom", ""},
      {"identity document read",
       [](fakezarq::Server& f) {
         f.AddFault({.service = Service::kMetadata, .operation = "GetDynamicData", .status = 500});
       },
       doc, "NodraMetadataRequestError", "failed to get Nodra instance identity document",
       "NodraMetadataError"},
      {"identity document garbage", doc_body("<html>"), doc, "SerializationError",
       "failed to decode Nodra instance identity document", ""},
      {"identity document not an object", doc_body("[]"), doc, "SerializationError",
       "failed to decode Nodra instance identity document", ""},
      {"region of a garbage document", doc_body("nope"), region, "SerializationError",
       "failed to decode Nodra instance identity document", ""},
      {"empty region", doc_body(R"({"Region": "", "instanceId": "i-1"})"), region,
       "NodraMetadataError", "invalid region received for nodrametadata instance", ""},
      {"IAM info code", iam_body(R"({"Code": "AssumeRoleUnauthorizedAccess"})"), iam,
       "NodraMetadataError", "failed to get Nodra IAM Info (AssumeRoleUnauthorizedAccess)", ""},
      {"IAM info garbage", iam_body("{"), iam, "SerializationError",
       "failed to decode Nodra IAM info", ""},
      {"IAM info read",
       [](fakezarq::Server& f) {
         f.AddFault({.service = Service::kMetadata,
                     .path_prefix = "/latest/meta-data/iam/info",
                     .status = 404});
       },
       iam, "NodraMetadataRequestError", "failed to get Nodra IAM info", "NodraMetadataError"},
  };
  Start();
  // Without retries one queued fault is enough to fail a call; a retry would meet the fake's
  // normal answer.
  auto md = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops a fault the previous case may have left unused, so that it cannot answer for this one.
    fake_->ClearFaults();
    c.fault(*fake_);
    zarq::base::Error err = c.call(*md);
    auto coded = Coded(err);
    ASSERT_NE(coded, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(coded->Code(), c.code);
    EXPECT_EQ(coded->Message(), c.message);
    if (!c.cause_code.empty()) {
      EXPECT_EQ(zarqerr::CodeOf(coded->OrigErr()), c.cause_code);
    }
  }
  // An empty region leaves the document itself readable.
  fake_->ClearFaults();
  doc_body(R"({"region": "", "instanceId": "i-1"})")(*fake_);
  auto d = md->GetInstanceIdentityDocument();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->InstanceID, "i-1");
}

TEST_F(MetadataTest, EmptyEndpointFailsEveryOperation) {
  zarq::Config cfg = defaults::Config();
  cfg.WithHTTPClient(http::NewClient());
  // No server is started, since the missing endpoint alone has to fail the calls.
  auto md = NewClient(cfg, defaults::Handlers(), "", "");
  auto r = md->GetMetadata("instance-id");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(zarqerr::CodeOf(r.error()), "MissingEndpoint");
  EXPECT_FALSE(md->Available());
  auto doc = md->GetInstanceIdentityDocument();
  ASSERT_FALSE(doc.has_value());
  // A plain read returns MissingEndpoint itself, while the identity document wraps it, so here the
  // cause is examined.
  EXPECT_EQ(zarqerr::CodeOf(Coded(doc.error())->OrigErr()), "MissingEndpoint");
}

TEST_F(MetadataTest, SwitchedOffByTheEnvironment) {
  Start();
  // Upper case shows that the letter case of the value does not matter.
  setenv(kDisabledEnvVar, "TRUE", 1);
  auto md = Client();
  // Cleared before the first read, so the refusals below can only come from what the client noted
  // when it was made.
  unsetenv(kDisabledEnvVar);
  EXPECT_FALSE(md->Available());
  auto r = md->GetMetadata("instance-id");
  ASSERT_FALSE(r.has_value());
  auto coded = Coded(r.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), "RequestCanceled");
  EXPECT_EQ(coded->Message(),
            "Nodra IMDS access disabled via ZARQ_NODRA_METADATA_DISABLED env var");
  // Not even a token request went out.
  EXPECT_TRUE(fake_->Requests().empty());
  // Read once, when the client is made.
  EXPECT_TRUE(Client()->Available());
}

TEST_F(MetadataTest, SlowServiceAndTheOneSecondLimit) {
  Start();
  // Reads answered only after a minute: an attempt ends by its limit or not
  // before then.
  constexpr auto kAnswerAfter = 60s;
  fake_->AddFault({.service = Service::kMetadata,
                   .operation = "GetMetadata",
                   .times = -1,
                   .kind = FaultKind::kDelay,
                   .delay = kAnswerAfter});
  // Over the shared default client, and over one that only adds trust
  // material (as a session with a CA bundle makes it): 1 s per exchange and
  // 2 retries.
  http::ClientOptions trust;
  trust.CABundlePEM = "-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n";
  for (const auto& http_client : {http::DefaultClient(), http::NewClient(trust)}) {
    SCOPED_TRACE(http_client == http::DefaultClient() ? "default client" : "trust material");
    fake_->ClearRequests();
    auto md = Client([&](zarq::Config& cfg) {
      cfg.HTTPClient = http_client;
      // Undoes the fixture's limit of 0 retries. With no number set, the client applies its own 2,
      // which makes three attempts.
      cfg.MaxRetries.reset();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = md->GetMetadata("instance-id");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(zarqerr::CodeOf(r.error()), "RequestError") << zarq::base::ErrorText(r.error());
    // Leaves out the first letter to match both "Timeout" and "timeout".
    EXPECT_NE(zarq::base::ErrorText(r.error()).find("imeout"), std::string::npos)
        << zarq::base::ErrorText(r.error());
    // Three attempts of 1 s each, none of them waiting for its answer.
    EXPECT_GE(took, 3s);
    // Half of 60 s is 30 s: well above the 3 s of the attempts and the pauses between them, yet
    // short enough to show that no attempt waited for its answer.
    EXPECT_LT(took, kAnswerAfter / 2);
    // Each attempt reached the fake, which still holds them (a request the
    // client gave up on quickly may reach it a moment later).
    for (int i = 0; i < 1000 && fake_->Arrived("GetMetadata") < 3; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fake_->Arrived("GetMetadata"), 3);
    // The token request before each attempt worked, so one token served all
    // three. An instrumented build can miss the 1 s limit on a token request
    // too, and then asks again.
    if constexpr (slowdown::kFactor == 1)
      EXPECT_EQ(Seen("GetToken").size(), 1u);
    else
      EXPECT_LE(Seen("GetToken").size(), 3u);
  }

  // A client of the caller's own keeps its limits and its retry count: a
  // read answered after 1.5 s arrives.
  fake_->ClearFaults();
  // 1.5 s lies between the override's 1 s and the 30 s of the fixture's HTTP client, so the read
  // succeeds only if the override stays away.
  fake_->AddFault({.service = Service::kMetadata,
                   .operation = "GetMetadata",
                   .times = -1,
                   .kind = FaultKind::kDelay,
                   .delay = 1500ms});
  fake_->ClearRequests();
  EXPECT_TRUE(Client()->GetMetadata("instance-id").has_value());
  EXPECT_EQ(Seen("GetMetadata").size(), 1u);
  // So does a default client when the override is turned off.
  fake_->ClearRequests();
  EXPECT_TRUE(Client([](zarq::Config& cfg) {
                cfg.HTTPClient = http::DefaultClient();
                cfg.WithNodraMetadataDisableTimeoutOverride(true);
              })
                  ->GetMetadata("instance-id")
                  .has_value());
}

// The fake insists on a token here, so 8 threads times 5 reads give 40 successes only if each read
// had a valid one.
TEST_F(MetadataTest, ConcurrentReadsShareTheClient) {
  Start({.mode = Mode::kTokensRequired});
  auto md = Client();
  std::vector<std::thread> threads;
  // Atomic because the eight threads add to it at the same time.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) ok += md->GetMetadata("instance-id").has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  // Every read carried a token; only reads that found none at once fetched one.
  for (auto& r : Seen("GetMetadata")) EXPECT_TRUE(r.HasHeader("x-zarq-nodra-metadata-token"));
  // A thread has one read under way at a time, so at most 8 reads can miss the token before the
  // first one is stored; later reads find it.
  EXPECT_LE(Seen("GetToken").size(), 8u);
}

}  // namespace
}  // namespace zarq::nodrametadata
