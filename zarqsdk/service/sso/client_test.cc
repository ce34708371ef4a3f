// The single sign-on portal client against the in-process fake cloud and a
// scripted server: unsigned requests with the bearer header and query
// parameters, validation, paging, Logout, and the typed exception records.
#include "zarqsdk/service/sso/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testing/configprovider/configprovider.h"
#include "testing/fakezarq/fakezarq.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/request/validation.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::service::sso {
namespace {

using testing_configprovider::TestProvider;

// SetUp registers this token with the fake portal, and the tests that expect an answer send it.
constexpr char kToken[] = "portal-access-token-1";

// Gives each test its own fake portal, provider and client, so recorded requests, injected faults
// and an ended session do not carry over. Members are destroyed in reverse order, which releases
// the fixture's client before the provider and the server it talks to.
class SSOClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fakezarq::Config cfg;
    // Five roles in one account make an uneven split for paging: with two per page they come as 2,
    // 2 and 1. The further account below gives ListAccounts two entries.
    for (int i = 1; i <= 5; ++i)
      cfg.sso.roles.push_back({"111122223333", "Role" + std::to_string(i)});
    cfg.sso.roles.push_back({"444455556666", "Admin"});
    auto fake = fakezarq::StartLocal(cfg);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // client_.
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
    fake_->AddSsoAccessToken({kToken, std::nullopt});
    auto keys = fakezarq::TestCredential();
    // Real credentials in the configuration: the portal requests must still
    // go unsigned.
    provider_.cfg.WithRegion("zi-voro-1")
        .WithHTTPClient(http::NewClient())
        .WithMaxRetries(0)
        .WithCredentials(
            credentials::NewStaticCredentials(keys.access_key_id, keys.secret_access_key, ""));
    // Must be set before New, since the endpoint is read from the provider while the client is
    // constructed and stored in its ClientInfo.
    provider_.endpoint = fake_->Endpoint();
    client_ = New(provider_);
  }

  std::unique_ptr<fakezarq::Server> fake_;
  TestProvider provider_;
  std::shared_ptr<SSO> client_;
};

TEST_F(SSOClient, GetRoleCredentialsIsUnsignedWithBearerHeaderAndQuery) {
  // Constructing the client asks the provider for one endpoint ID; a second lookup would lengthen
  // this list and fail the test.
  EXPECT_EQ(provider_.Asked(), std::vector<std::string>{"portal.sso"});
  EXPECT_EQ(client_->Client()->ClientInfo.SigningName, "zarqssoportal");
  EXPECT_EQ(client_->Client()->ClientInfo.ServiceID, "SSO");
  auto in = std::make_shared<GetRoleCredentialsInput>();
  in->SetAccessToken(kToken).SetAccountId("111122223333").SetRoleName("Role2");
  auto [out, err] = client_->GetRoleCredentials(in);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  ASSERT_TRUE(out->RoleCredentials);
  EXPECT_TRUE(out->RoleCredentials->AccessKeyId.value_or("").starts_with("QSIA"));
  // The bound tells the units apart: the same moment in seconds would be about 1700000000, a
  // thousand times too small to pass.
  EXPECT_GT(out->RoleCredentials->Expiration.value_or(0), 1700000000000);  // milliseconds

  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/federation/credentials");
  // The access token must not show up here; it goes into the bearer header checked below.
  EXPECT_EQ(reqs[0].query, "account_id=111122223333&role_name=Role2");
  EXPECT_EQ(reqs[0].Header("x-qvo-sso_bearer_token"), kToken);
  EXPECT_EQ(reqs[0].signature, "unsigned");
  // The first three headers belong to a signed request and would appear if the configured static
  // credentials were used. Content-Type is absent because the GET has no body.
  for (const char* h : {"Authorization", "X-Qvo-Date", "X-Qvo-Security-Token", "Content-Type"}) {
    EXPECT_FALSE(reqs[0].HasHeader(h)) << h;
  }
  EXPECT_EQ(reqs[0].body, "");

  // The printed input hides the token.
  EXPECT_EQ(
      in->String(),
      "{\n  AccessToken: <sensitive>,\n  AccountId: \"111122223333\",\n  RoleName: \"Role2\"\n}");
  // The secret is taken from the same record that is printed, so the check holds for whatever
  // value the fake hands out.
  EXPECT_EQ(out->RoleCredentials->String().find(out->RoleCredentials->SecretAccessKey.value()),
            std::string::npos);
}

TEST_F(SSOClient, ValidationFailsBeforeSending) {
  struct Case {
    const char* name;
    std::function<zarq::base::Error()> call;
    std::vector<std::string> fields;
    const char* code;
  };
  // In the two null cases MakeRequest puts an empty record in place of the missing input, so
  // validation reports the required members by name instead of meeting a null pointer.
  std::vector<Case> cases = {
      {"GetRoleCredentials without input",
       [&] { return client_->GetRoleCredentials(nullptr).err; },
       {"GetRoleCredentialsInput.AccessToken", "GetRoleCredentialsInput.AccountId",
        "GetRoleCredentialsInput.RoleName"},
       "ParamRequiredError"},
      {"ListAccounts with MaxResults 0",
       [&] {
         auto in = std::make_shared<ListAccountsInput>();
         // The token is set so that the minimum check on MaxResults is the one error left; zero
         // counts as a given value, not as an unset one.
         in->SetAccessToken(kToken).SetMaxResults(0);
         return client_->ListAccounts(in).err;
       },
       {"ListAccountsInput.MaxResults"},
       "ParamMinValueError"},
      {"Logout without token",
       [&] { return client_->Logout(nullptr).err; },
       {"LogoutInput.AccessToken"},
       "ParamRequiredError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the check for an empty list at the end of the loop speaks for this
    // call alone.
    fake_->ClearRequests();
    zarq::base::Error err = c.call();
    auto invalid = zarq::base::As<request::ErrInvalidParams>(err);
    ASSERT_NE(invalid, nullptr) << zarq::base::ErrorText(err);
    // Fatal on purpose: the loop below indexes Errs() by the expected count. The fields are
    // compared in order, so the order in which validation reports them is part of the test.
    ASSERT_EQ(invalid->Len(), c.fields.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(invalid->Errs()[i]->Field(), c.fields[i]);
      EXPECT_EQ(invalid->Errs()[i]->Code(), c.code);
    }
    EXPECT_TRUE(fake_->Requests().empty());
  }
  // An empty token passes the checks and is sent (as an empty header, which
  // the fake's HTTP server does not keep apart from a missing one).
  auto in = std::make_shared<GetRoleCredentialsInput>();
  // Set but empty differs from unset: the required check looks at presence, so the request goes
  // out and the refusal comes from the portal.
  in->SetAccessToken("").SetAccountId("111122223333").SetRoleName("Role1");
  auto [out, err] = client_->GetRoleCredentials(in);
  auto unauthorized = zarq::base::As<UnauthorizedException>(err);
  ASSERT_NE(unauthorized, nullptr) << zarq::base::ErrorText(err);
  auto reqs = fake_->Requests();
  // Exactly one: the last case above cleared the list and sent nothing, and retries are switched
  // off in SetUp.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("x-qvo-sso_bearer_token"), "");
}

// Runs the page loop through its four endings: the last page reached, a stop by the page function,
// a failing request, and a result that fits one page.
TEST_F(SSOClient, PagingFollowsNextTokenAndStops) {
  auto in = std::make_shared<ListAccountRolesInput>();
  in->SetAccessToken(kToken).SetAccountId("111122223333").SetMaxResults(2);
  std::vector<std::string> roles;
  std::vector<bool> last;
  zarq::base::Error err = client_->ListAccountRolesPages(in, [&](const auto& page, bool is_last) {
    for (const auto& r : *page->RoleList) roles.push_back(r->RoleName.value_or(""));
    last.push_back(is_last);
    return true;
  });
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(roles, (std::vector<std::string>{"Role1", "Role2", "Role3", "Role4", "Role5"}));
  // Five roles at two per page take three requests; the flag turns true on the third, whose output
  // has no token for a further page.
  EXPECT_EQ(last, (std::vector<bool>{false, false, true}));
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "account_id=111122223333&max_result=2");
  // The second query repeats the first and adds the token from the first page's output. The first
  // query has none, because the caller's input leaves NextToken unset.
  EXPECT_EQ(reqs[1].query, "account_id=111122223333&max_result=2&next_token=2");
  EXPECT_FALSE(in->NextToken.has_value());  // the caller's input is not changed

  // The page function stops the loop: one request, no error.
  fake_->ClearRequests();
  int pages = 0;
  // The first call raises pages to 1, and 1 < 1 is false, so the loop stops although two more
  // pages are waiting.
  err = client_->ListAccountRolesPages(in, [&](const auto&, bool) { return ++pages < 1; });
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(fake_->Requests().size(), 1u);

  // A failing second page: the first page was seen as not the last, and
  // the loop returns the second request's error.
  fake_->ClearRequests();
  fakezarq::Fault f;
  f.service = fakezarq::Service::kSso;
  f.operation = "ListAccountRoles";
  // Lets one matching request through, so the fault hits the second page rather than the first.
  f.skip = 1;
  f.status = 400;
  f.code = "InvalidRequestException";
  f.message = "injected";
  fake_->AddFault(f);
  // The vector still holds the three flags of the first run and would spoil the comparison below.
  last.clear();
  err = client_->ListAccountRolesPages(in, [&](const auto&, bool is_last) {
    last.push_back(is_last);
    return true;
  });
  // One entry only: the page function is not called for the page whose request failed.
  EXPECT_EQ(last, std::vector<bool>{false});
  auto invalid = zarq::base::As<InvalidRequestException>(err);
  ASSERT_NE(invalid, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(invalid->Message(), "injected");

  // A single page without a next token: one call with the last-page flag.
  auto accounts = std::make_shared<ListAccountsInput>();
  accounts->SetAccessToken(kToken);
  last.clear();
  err = client_->ListAccountsPages(accounts, [&](const auto& page, bool is_last) {
    // The two accounts are those of the roles set up in the fixture, 111122223333 and
    // 444455556666; the five roles of the first count as one account.
    EXPECT_EQ(page->AccountList->size(), 2u);
    last.push_back(is_last);
    return true;
  });
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(last, std::vector<bool>{true});
}

// Shows the effect of Logout through a later call: its own reply body is dropped, so success is a
// null error, and the proof that the session ended is that the same token is then refused.
TEST_F(SSOClient, LogoutEndsTheSession) {
  auto out = std::make_shared<LogoutInput>();
  out->SetAccessToken(kToken);
  auto [res, err] = client_->Logout(out);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  auto in = std::make_shared<GetRoleCredentialsInput>();
  in->SetAccessToken(kToken).SetAccountId("111122223333").SetRoleName("Role1");
  auto [creds, err2] = client_->GetRoleCredentials(in);
  auto unauthorized = zarq::base::As<UnauthorizedException>(err2);
  // SetUp registered the token, so a refusal here follows from the Logout above and not from an
  // unknown token.
  ASSERT_NE(unauthorized, nullptr) << zarq::base::ErrorText(err2);
  EXPECT_EQ(unauthorized->StatusCode(), 401);
  EXPECT_FALSE(unauthorized->RequestID().empty());
  EXPECT_EQ(unauthorized->Error(), "UnauthorizedException: Session token not found or invalid");
}

// A retried request answers with its last attempt's output alone: the
// members of the account of a first answer that failed to decode part-way
// (in its e-mail address) leave nothing in the page's account, although the
// retried answer's list has as many entries; the paging ends with the
// retried answer.
TEST(SSORetries, EachAttemptDecodesIntoAnEmptyOutput) {
  // Guards targets, which the server's handler writes and the test body reads.
  std::mutex mu;
  std::vector<std::string> targets;
  http::httptest::ScriptedServer server([&](const http::httptest::ScriptedRequest& req) {
    std::lock_guard lock(mu);
    targets.push_back(req.target);
    http::httptest::ScriptedResponse resp;
    resp.headers = {{"Content-Type", "application/json"}};
    // The target is pushed before this check, so size 1 means the first request. Its emailAddress
    // is a number where a string is expected, which makes decoding fail after the account's name
    // has been read.
    if (targets.size() == 1) {
      resp.body = R"({"accountList":[{"accountId":"111122223333","accountName":"stale",)"
                  R"("emailAddress":7}],"nextToken":"stale-token"})";
    } else {
      // Leaves out accountName, emailAddress and nextToken, so a value seen in any of them later
      // must stem from the first answer.
      resp.body = R"({"accountList":[{"accountId":"444455556666"}]})";
    }
    return resp;
  });
  TestProvider p;
  // The sleep function does nothing, so the retry follows without a real pause. Retries are not
  // set to zero here as they are in the other tests, because this one needs a second attempt.
  p.cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient()).WithSleepDelay([](Duration) {});
  p.endpoint = server.URL();
  auto in = std::make_shared<ListAccountsInput>();
  in->SetAccessToken(kToken);
  // Makes the decoding failure retryable for this call. Pages applies the options to each request
  // it makes, so the client itself is not altered.
  const std::vector<request::Option> retry_decoding = {
      [](request::Request& r) { r.RetryErrorCodes.push_back("SerializationError"); }};
  std::vector<std::vector<std::string>> pages;
  zarq::base::Error err = New(p)->ListAccountsPagesWithContext(
      Background(), in,
      [&](const std::shared_ptr<ListAccountsOutput>& page, bool) {
        std::vector<std::string> ids;
        // The list and its entries are checked for null first, so a badly decoded page shows up as
        // a wrong ID list below instead of a crash.
        if (page->AccountList) {
          for (const auto& a : *page->AccountList) {
            if (!a) continue;
            ids.push_back(a->AccountId.value_or(""));
            EXPECT_FALSE(a->AccountName.has_value()) << *a->AccountName;
            EXPECT_FALSE(a->EmailAddress.has_value()) << *a->EmailAddress;
          }
        }
        pages.push_back(ids);
        // A token left over from the first answer would also make the loop ask for another page.
        EXPECT_FALSE(page->NextToken.has_value()) << *page->NextToken;
        return true;
      },
      retry_decoding);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  // One inner list means one call of the page function: the failed attempt was not delivered as a
  // page.
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"444455556666"}}));
  std::lock_guard lock(mu);
  // Both targets lack a query, which marks the second request as a retry of the first; a request
  // for a following page would carry next_token.
  EXPECT_EQ(targets, (std::vector<std::string>{"/assignment/accounts", "/assignment/accounts"}));
}

// Error answers as a scripted server gives them.
TEST(SSOErrors, TypedRecordsFromHeadersAndBody) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const char* code;     // the error's code
    const char* message;  // its message
    bool typed;           // an exception record, not a generic request failure
  };
  // The third case takes the code from between the '#' and the ':', so
  // "zarq.sso#TooManyRequestsException:extra" gives TooManyRequestsException. The fourth code is
  // not in the table of exceptionFromCode, so its error stays a generic request failure that keeps
  // code and message.
  const std::vector<Case> cases = {
      {"code in header, message in body (any case)",
       {{"X-Qvon-Errortype", "ResourceNotFoundException"}, {"X-Qvon-Errormessage", "header text"}},
       R"({"Message":"no such role"})",
       "ResourceNotFoundException",
       "no such role",
       true},
      {"message only in the header is dropped",
       {{"X-Qvon-Errortype", "InvalidRequestException"}, {"X-Qvon-Errormessage", "header text"}},
       "{}",
       "InvalidRequestException",
       "",
       true},
      {"code with a prefix and a suffix",
       {},
       R"({"__type":"zarq.sso#TooManyRequestsException:extra","message":"slow"})",
       "TooManyRequestsException",
       "slow",
       true},
      {"unknown code",
       {},
       R"({"code":"ForbiddenException","message":"No access"})",
       "ForbiddenException",
       "No access",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to c and the server lives for one pass of the loop, so each case is
    // answered by its own server.
    http::httptest::ScriptedServer server([&](const http::httptest::ScriptedRequest&) {
      auto headers = c.headers;
      headers.push_back({"X-Qvon-Requestid", "rid-9"});
      // The status is 403 in all cases, so the differing outcomes can come only from the code in
      // the header or body.
      return http::httptest::ScriptedResponse{.status = 403, .headers = headers, .body = c.body};
    });
    TestProvider p;
    p.cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient()).WithMaxRetries(0);
    p.endpoint = server.URL();
    auto in = std::make_shared<LogoutInput>();
    in->SetAccessToken("t");
    // Logout drops the body of a successful reply; these cases show that an error reply to it is
    // still decoded, since the discard edit swaps the Unmarshal handler and not UnmarshalError.
    auto [out, err] = New(p)->Logout(in);
    // Typed exception records and generic failures both answer to RequestFailure, so code,
    // message, status and request ID are checked the same way for either.
    auto failure = zarq::base::As<zarqerr::RequestFailure>(err);
    ASSERT_NE(failure, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(failure->Code(), c.code);
    EXPECT_EQ(failure->Message(), c.message);
    EXPECT_EQ(failure->StatusCode(), 403);
    EXPECT_EQ(failure->RequestID(), "rid-9");
    // Being a shape::Record is what separates an exception record from a generic failure.
    EXPECT_EQ(zarq::base::As<shape::Record>(err) != nullptr, c.typed);
    if (c.typed) {
      // The separator stays even when the message is empty: the second case prints
      // "InvalidRequestException: " with the trailing space.
      EXPECT_EQ(err->Error(), std::string(c.code) + ": " + c.message);
    }
  }
}

}  // namespace
}  // namespace zarq::service::sso
