// The Ivrix client end to end against the in-process fake cloud: signed
// Query requests, XML answers and error documents, retries.
#include "zarqsdk/service/ivrix/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testing/fakezarq/fakezarq.h"
#include "zarqsdk/zarq/corehandlers/handlers.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::service::ivrix {
namespace {

using namespace std::chrono_literals;

// Stands in for a session: a fixed configuration, the default handler lists
// with parameter validation and a resolved endpoint.
class TestProvider final : public client::ConfigProvider {
 public:
  // Tests change these fields between calls of New. ClientConfig reads them anew each time, so a
  // change reaches only the clients made after it.
  zarq::Config cfg;
  request::Handlers handlers = defaults::Handlers();
  std::string endpoint;
  std::string signing_region = "zi-voro-1";
  std::string signing_name = "ivrix";
  // While this is true, or when the name is empty, the client signs under its own name; false
  // keeps a name that is not empty.
  bool signing_name_derived = true;
  // Holds the service name of the latest ClientConfig call.
  std::string asked_for;

  client::Config ClientConfig(const std::string& service,
                              const std::vector<const zarq::Config*>& cfgs) override {
    asked_for = service;
    // Copy merges into a new object, so the extra values given to one New do not stay in cfg for
    // the next.
    auto merged = std::make_shared<zarq::Config>(cfg.Copy(cfgs));
    // As a session does: parameter validation last in Validate, unless off.
    request::Handlers h = handlers.Copy();
    // Removing the handler first keeps it from standing in the list twice. An unset
    // DisableParamValidation counts as false, so validation is on by default.
    h.Validate.RemoveByName(corehandlers::ValidateParametersHandler.Name);
    if (!merged->DisableParamValidation.value_or(false)) {
      h.Validate.PushBackNamed(corehandlers::ValidateParametersHandler);
    }
    return client::Config{.Config = merged,
                          .Handlers = std::move(h),
                          .PartitionID = "zarq",
                          .Endpoint = endpoint,
                          .SigningRegion = signing_region,
                          .SigningName = signing_name,
                          .ResolvedRegion = "",
                          .SigningNameDerived = signing_name_derived};
  }
};

// The order is kept, so that a test can compare a whole handler chain including its sequence.
std::vector<std::string> Names(const request::HandlerList& list) {
  std::vector<std::string> out;
  for (const auto& h : list.entries()) out.push_back(h.Name);
  return out;
}

// Every test gets a fake server and a provider of its own. A test adjusts provider_ first and then
// calls New, and it plans faults on fake_ before the call that should meet them.
class IvrixClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakezarq::StartLocal();
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
    fakezarq::Credential keys = fakezarq::TestCredential();
    provider_.cfg = defaults::Config();
    // The static keys are the fake's own test credential, so that it can verify the signatures.
    // The sleep hook records each back-off and returns at once, so retries take no real time.
    provider_.cfg.WithRegion("zi-voro-1")
        .WithHTTPClient(http::NewClient())
        .WithCredentials(
            credentials::NewStaticCredentials(keys.access_key_id, keys.secret_access_key, ""))
        .WithSleepDelay([this](Duration d) {
          std::lock_guard lock(mu_);
          delays_.push_back(d);
        });
    // The address is known only once the fake has started.
    provider_.endpoint = fake_->Endpoint();
  }

  size_t Delays() {
    std::lock_guard lock(mu_);
    return delays_.size();
  }

  // Plans a fault for GetCallerIdentity alone, which answers the next calls with this status and
  // code. A count of -1 keeps it active until ClearFaults.
  void AddFault(std::string code, int status, int times) {
    fakezarq::Fault f;
    f.service = fakezarq::Service::kIvrix;
    f.operation = "GetCallerIdentity";
    f.kind = fakezarq::FaultKind::kStatus;
    f.status = status;
    f.code = std::move(code);
    f.message = "injected";
    f.times = times;
    fake_->AddFault(f);
  }

  std::unique_ptr<fakezarq::Server> fake_;
  TestProvider provider_;
  // Guards delays_, which the sleep hook fills while a request is being sent.
  std::mutex mu_;
  std::vector<Duration> delays_;
};

// Looks at one call from both ends: the decoded output, and the request as the fake received it.
TEST_F(IvrixClient, GetCallerIdentitySignedQueryAndXMLAnswer) {
  auto c = New(provider_);
  EXPECT_EQ(provider_.asked_for, "ivrix");
  // A null input has to give the same request as an empty one.
  for (bool null_input : {true, false}) {
    SCOPED_TRACE(null_input);
    // Drops the previous round's request, so that the count of one below holds for each round.
    fake_->ClearRequests();
    auto [out, err] =
        c->GetCallerIdentity(null_input ? nullptr : std::make_shared<GetCallerIdentityInput>());
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(out->Account, "123456789012");
    EXPECT_EQ(out->Urx, "urx:zarq:iam::123456789012:user/fakezarq-test");
    ASSERT_TRUE(out->UserId.has_value());
    EXPECT_TRUE(out->UserId->starts_with("AIDA"));

    auto requests = fake_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.signature, "valid");
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/");
    EXPECT_EQ(req.query, "");
    // With no members to send, the body is just the action and the API version. The Query protocol
    // puts both here, so the URL query above is empty.
    EXPECT_EQ(req.body, "Action=GetCallerIdentity&Version=2011-06-15");
    EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    // The credential scope names the region and the signing name, so this shows that both came
    // from the provider.
    EXPECT_NE(req.Header("Authorization").find("/zi-voro-1/ivrix/zarq4_request"),
              std::string::npos);
    EXPECT_EQ(req.operation, "GetCallerIdentity");
  }
}

TEST_F(IvrixClient, ErrorAnswerIsARequestFailure) {
  // A single fault is enough, because this code is not retried: the first answer is the one that
  // Send returns.
  AddFault("AccessDenied", 403, 1);
  auto c = New(provider_);
  // The Request form is used so that req can still be examined after Send.
  auto [req, out] = c->GetCallerIdentityRequest(nullptr);
  zarq::base::Error err = req->Send();
  auto failure = zarq::base::As<zarqerr::RequestFailure>(err);
  ASSERT_NE(failure, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(failure->Code(), "AccessDenied");
  EXPECT_EQ(failure->Message(), "injected");
  EXPECT_EQ(failure->StatusCode(), 403);
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(failure->RequestID(), requests[0].request_id);
  EXPECT_FALSE(failure->RequestID().empty());
  EXPECT_EQ(req->RequestID, requests[0].request_id);
  // The output record exists before the call and stays unfilled when the call fails.
  EXPECT_FALSE(out->Account.has_value());

  // Keys the service does not know: its own error document.
  provider_.cfg.WithCredentials(credentials::NewStaticCredentials("AKIDUNKNOWN000000000", "x", ""));
  // The earlier client works on a copy of the old configuration, so the new keys need a new
  // client. The planned fault is used up by now, and the answer comes from the key check.
  auto [out2, err2] = New(provider_)->GetCallerIdentity(nullptr);
  EXPECT_EQ(zarqerr::CodeOf(err2), "InvalidClientTokenId");
}

// Two throttled answers and then a success make three requests, two retries and two recorded
// delays.
TEST_F(IvrixClient, ThrottlingIsRetriedThenSucceeds) {
  fakezarq::Fault f;
  f.service = fakezarq::Service::kIvrix;
  f.kind = fakezarq::FaultKind::kThrottle;
  f.times = 2;
  fake_->AddFault(f);
  auto c = New(provider_);
  auto [req, out] = c->GetCallerIdentityRequest(nullptr);
  ASSERT_EQ(req->Send(), nullptr);
  EXPECT_EQ(req->RetryCount, 2);
  EXPECT_EQ(Delays(), 2u);
  EXPECT_EQ(out->Account, "123456789012");
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The status 400 alone would not be retried, as the ValidationError case of the next test shows;
  // the throttling code makes the difference.
  EXPECT_EQ(requests[0].status, 400);
  EXPECT_EQ(requests[2].status, 200);
  for (const auto& r : requests) EXPECT_EQ(r.signature, "valid");  // each attempt signed anew
}

// The code is retried only because the client's hook lists it in RetryErrorCodes. The part that
// empties the list gets the same answer and gives up at once.
TEST_F(IvrixClient, IDPCommunicationErrorIsRetryable) {
  auto c = New(provider_);
  // Once: retried and then successful.
  AddFault("IDPCommunicationError", 400, 1);
  auto [out, err] = c->GetCallerIdentity(nullptr);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(fake_->Requests().size(), 2u);

  // Always: four attempts with the default retry limit, then its error.
  fake_->ClearRequests();
  AddFault("IDPCommunicationError", 400, -1);
  auto [req, out2] = c->GetCallerIdentityRequest(nullptr);
  EXPECT_EQ(req->RetryErrorCodes, (std::vector<std::string>{"IDPCommunicationError"}));
  zarq::base::Error failed = req->Send();
  EXPECT_EQ(zarqerr::CodeOf(failed), "IDPCommunicationError");
  // RetryCount counts the repeats without the first attempt, so 3 here goes with 4 requests.
  EXPECT_EQ(req->RetryCount, 3);
  EXPECT_EQ(fake_->Requests().size(), 4u);

  // An option that empties the retry codes holds for that request only.
  fake_->ClearRequests();
  auto [out3, err3] = c->GetCallerIdentityWithContext(
      Background(), nullptr, {[](request::Request& r) { r.RetryErrorCodes.clear(); }});
  EXPECT_EQ(zarqerr::CodeOf(err3), "IDPCommunicationError");
  // The endless fault is still active, so the single request comes from the emptied list and not
  // from a success.
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(c->GetCallerIdentityRequest(nullptr).first->RetryErrorCodes.size(), 1u);

  // Another client error is not retried.
  fake_->ClearFaults();
  fake_->ClearRequests();
  AddFault("ValidationError", 400, -1);
  auto [out4, err4] = c->GetCallerIdentity(nullptr);
  EXPECT_EQ(zarqerr::CodeOf(err4), "ValidationError");
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

// Sets the signed AssumeRole against the web identity call, which proves the caller by a token in
// the body and goes out without a signature.
TEST_F(IvrixClient, AssumeRoleSignedAndWebIdentityUnsigned) {
  auto c = New(provider_);
  auto in = std::make_shared<AssumeRoleInput>();
  in->SetRoleUrx("urx:zarq:iam::123456789012:role/deploy").SetRoleSessionName("baxtrel");
  in->SetDurationSeconds(900);
  auto [out, err] = c->AssumeRoleWithContext(Background(), in, {});
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  ASSERT_NE(out->Credentials, nullptr);
  EXPECT_TRUE(out->Credentials->AccessKeyId.has_value());
  EXPECT_TRUE(out->Credentials->SessionToken.has_value());
  ASSERT_TRUE(out->Credentials->Expiration.has_value());
  // The expiry is granted before this clock reading, so at most the requested 900 seconds are
  // left. The lower bound of 800 leaves a slow run 100 seconds.
  const int64_t left =
      out->Credentials->Expiration->UnixSeconds() - shape::Time::Now().UnixSeconds();
  EXPECT_GT(left, 800);
  EXPECT_LE(left, 900);
  ASSERT_NE(out->AssumedRoleUser, nullptr);
  // The identifier is made from the role's name, "deploy", and the session name, "baxtrel".
  EXPECT_EQ(out->AssumedRoleUser->Urx, "urx:zarq:ivrix::123456789012:assumed-role/deploy/baxtrel");
  // The printed form of the credentials must not show the session token, since records may end up
  // in logs.
  EXPECT_EQ(out->Credentials->String().find(*out->Credentials->SessionToken), std::string::npos);

  fake_->ClearRequests();
  auto web = std::make_shared<AssumeRoleWithWebIdentityInput>();
  web->SetRoleUrx("urx:zarq:iam::123456789012:role/deploy").SetRoleSessionName("web");
  web->SetWebIdentityToken("token-from-the-idp");
  auto [req, web_out] = c->AssumeRoleWithWebIdentityRequest(web);
  // The operation replaces the credentials on this request only; the client keeps the provider's
  // keys.
  EXPECT_EQ(req->Config.Credentials, credentials::UnsignedCredentials());
  // A code can be added until the request is sent. The hook has run by now, so its own code comes
  // first in the list.
  req->RetryErrorCodes.push_back("InvalidIdentityToken");
  EXPECT_EQ(req->RetryErrorCodes,
            (std::vector<std::string>{"IDPCommunicationError", "InvalidIdentityToken"}));
  ASSERT_EQ(req->Send(), nullptr);
  EXPECT_EQ(web_out->Provider, "fakezarq");
  ASSERT_NE(web_out->Credentials, nullptr);
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].signature, "unsigned");
  // Backs up the fake's verdict with the headers themselves: neither Authorization nor a name that
  // begins with "X-Qvo-" may appear.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_NE(name, "Authorization");
    EXPECT_FALSE(name.starts_with("X-Qvo-")) << name;
  }
  EXPECT_NE(requests[0].body.find("WebIdentityToken=token-from-the-idp"), std::string::npos);
}

// Sends and receives secrets with body logging switched on, then searches the collected log. The
// masks have to be there and the secret values must not.
TEST_F(IvrixClient, DebugBodiesMaskWhatTheModelMarksSensitive) {
  // The logger captures mu and log by reference, so both are declared before the client that
  // writes to them.
  std::mutex mu;
  std::string log;
  provider_.cfg.WithLogger(
      std::make_shared<LoggerFunc>([&](std::span<const zarq::base::strfmt::Arg> values) {
        std::lock_guard lock(mu);
        log += JoinLogValues(values) + "\n";
      }));
  // New copies the configuration, so the logger and the level have to be set before the client is
  // made.
  provider_.cfg.WithLogLevel(LogLevelDebugHTTPBody);
  auto c = New(provider_);
  auto web = std::make_shared<AssumeRoleWithWebIdentityInput>();
  web->SetRoleUrx("urx:zarq:iam::123456789012:role/deploy").SetRoleSessionName("web");
  web->SetWebIdentityToken("web-identity-secret-4711");
  auto [out, err] = c->AssumeRoleWithWebIdentity(web);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  ASSERT_NE(out->Credentials, nullptr);
  const std::string secret_key = out->Credentials->SecretAccessKey.value_or("");
  const std::string session_token = out->Credentials->SessionToken.value_or("");
  // An empty secret would break the last loop, because find("") matches at position 0 of any log.
  ASSERT_FALSE(secret_key.empty());
  ASSERT_FALSE(session_token.empty());
  auto saml = std::make_shared<AssumeRoleWithSAMLInput>();
  saml->SetRoleUrx("urx:zarq:iam::123456789012:role/deploy")
      .SetPrincipalUrx("urx:zarq:iam::123456789012:saml-provider/idp")
      .SetSAMLAssertion("saml-assertion-secret-0815");
  c->AssumeRoleWithSAML(saml);  // the fake does not know it; the dump is what counts

  std::lock_guard lock(mu);
  // The masks are looked for first: a log without any bodies would also contain no secrets and
  // would pass the loop below.
  EXPECT_NE(log.find("WebIdentityToken=<masked>"), std::string::npos) << log;
  EXPECT_NE(log.find("SAMLAssertion=<masked>"), std::string::npos) << log;
  EXPECT_NE(log.find("<SecretAccessKey><masked></SecretAccessKey>"), std::string::npos) << log;
  // An ordinary member stays readable, so the masking works on single members and not on the whole
  // body.
  EXPECT_NE(log.find("RoleSessionName=web"), std::string::npos);
  for (const std::string& secret :
       {std::string("web-identity-secret-4711"), std::string("saml-assertion-secret-0815"),
        secret_key, session_token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

// Neither call may reach the server: the first stops in parameter validation, the second at a
// context that is cancelled beforehand.
TEST_F(IvrixClient, InvalidInputAndCancelledContextSendNothing) {
  auto c = New(provider_);
  auto [out, err] = c->AssumeRole(std::make_shared<AssumeRoleInput>());
  EXPECT_EQ(zarqerr::CodeOf(err), "InvalidParameter");
  // The error names the missing member by its path from the input type.
  EXPECT_NE(zarq::base::ErrorText(err).find("AssumeRoleInput.RoleUrx"), std::string::npos);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // If the cancelled call went out, this fault would answer it and the request would show up in
  // the fake's list.
  AddFault("IDPCommunicationError", 400, -1);
  auto [out2, err2] = c->GetCallerIdentityWithContext(ctx, nullptr, {});
  EXPECT_EQ(zarqerr::CodeOf(err2), "RequestCanceled");
  // The list is not cleared between the two calls, so its being empty covers both.
  EXPECT_TRUE(fake_->Requests().empty());
}

// Compares the metadata and handler chains of a finished client with what New builds from the
// provider's configuration and the Query protocol.
TEST_F(IvrixClient, ConstructionFromTheClientConfiguration) {
  auto c = New(provider_);
  const client::Client& cl = *c->Client();
  EXPECT_EQ(cl.ClientInfo.ServiceName, "ivrix");
  EXPECT_EQ(cl.ClientInfo.ServiceID, "IVRIX");
  EXPECT_EQ(cl.ClientInfo.APIVersion, "2011-06-15");
  EXPECT_EQ(cl.ClientInfo.PartitionID, "zarq");
  EXPECT_EQ(cl.ClientInfo.SigningName, "ivrix");
  EXPECT_EQ(cl.ClientInfo.SigningRegion, "zi-voro-1");
  EXPECT_EQ(c->MaxRetries(), 3);
  // The order matters: a missing endpoint is reported before the parameters are looked at.
  EXPECT_EQ(
      Names(cl.Handlers.Validate),
      (std::vector<std::string>{"core.ValidateEndpointHandler", "core.ValidateParametersHandler"}));
  // The first three come from the provider's default lists, and New puts the protocol's builder
  // behind them.
  EXPECT_EQ(
      Names(cl.Handlers.Build),
      (std::vector<std::string>{"core.SDKVersionUserAgentHandler", "core.AddZarqInternal",
                                "core.AddHostExecEnvUserAgentHander", "zarqsdk.query.Build"}));
  // The length handler stands before the signer, so the content length is already set when the
  // request is signed.
  EXPECT_EQ(Names(cl.Handlers.Sign),
            (std::vector<std::string>{"core.BuildContentLengthHandler", "v4.SignRequestHandler"}));
  EXPECT_EQ(Names(cl.Handlers.Unmarshal), (std::vector<std::string>{"zarqsdk.query.Unmarshal"}));
  EXPECT_EQ(Names(cl.Handlers.UnmarshalMeta),
            (std::vector<std::string>{"zarqsdk.query.UnmarshalMeta"}));
  EXPECT_EQ(Names(cl.Handlers.UnmarshalError),
            (std::vector<std::string>{"zarqsdk.query.UnmarshalError"}));
  // The two log handlers enclose the rest of the list, so the request is logged before it is sent
  // and the response after it has come in.
  EXPECT_EQ(Names(cl.Handlers.Send).front(), "zarqsdk.client.LogRequest");
  EXPECT_EQ(Names(cl.Handlers.Send).back(), "zarqsdk.client.LogResponse");

  // A signing name the endpoint model gives is kept; a derived or empty one
  // becomes "ivrix".
  provider_.signing_name = "ivrix-fips";
  provider_.signing_name_derived = false;
  EXPECT_EQ(New(provider_)->Client()->ClientInfo.SigningName, "ivrix-fips");
  // The derived flag is still false here, so the empty name alone brings the fallback.
  provider_.signing_name = "";
  EXPECT_EQ(New(provider_)->Client()->ClientInfo.SigningName, "ivrix");

  // Extra values are merged over the provider's configuration.
  zarq::Config extra;
  extra.WithMaxRetries(1);
  EXPECT_EQ(New(provider_, {&extra})->MaxRetries(), 1);

  // Two clients share no handler lists.
  auto a = New(provider_);
  auto b = New(provider_);
  a->Client()->Handlers.Build.PushBack([](request::Request&) {});
  EXPECT_EQ(a->Client()->Handlers.Build.Len(), b->Client()->Handlers.Build.Len() + 1);
  // Still the three defaults: neither the protocol's builder nor the handler added to a has
  // reached the provider's own list.
  EXPECT_EQ(provider_.handlers.Build.Len(), 3);
}

// New succeeds even without an endpoint, so the fault shows only in the error of a call.
TEST_F(IvrixClient, UnresolvedEndpointFailsEachCallInValidate) {
  provider_.endpoint = "";
  auto c = New(provider_);
  auto [out, err] = c->GetCallerIdentity(nullptr);
  EXPECT_EQ(zarqerr::CodeOf(err), "MissingEndpoint");
  // Validation runs before anything is sent, so the fake sees no request.
  EXPECT_TRUE(fake_->Requests().empty());
}

}  // namespace
}  // namespace zarq::service::ivrix
