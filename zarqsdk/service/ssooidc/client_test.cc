// The single sign-on OIDC client: the device and refresh flows against the
// in-process fake cloud, validation, the wire form of a refresh, and the
// typed exception records and their retries against a scripted server.
#include "zarqsdk/service/ssooidc/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/configprovider/configprovider.h"
#include "testing/fakezarq/fakezarq.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/request/validation.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::service::ssooidc {
namespace {

using http::httptest::ScriptedRequest;
using http::httptest::ScriptedResponse;
using http::httptest::ScriptedServer;
using testing_configprovider::TestProvider;

// Prepares the provider that New reads. The sleep function does nothing, so tests with retries run
// without waiting, and max_retries defaults to 0, so that a failing call reaches the server once
// unless a test asks for more. Credentials with a session token are set on purpose: the flow test
// can then show that requests stay unsigned although keys are at hand.
void Configure(TestProvider& p, const std::string& endpoint, int max_retries = 0) {
  auto keys = fakezarq::TestCredential();
  p.cfg.WithRegion("zi-voro-1")
      .WithHTTPClient(http::NewClient())
      .WithMaxRetries(max_retries)
      .WithSleepDelay([](Duration) {})
      .WithCredentials(
          credentials::NewStaticCredentials(keys.access_key_id, keys.secret_access_key, "tok"));
  p.endpoint = endpoint;
}

// Walks the whole life of a token, each step feeding the next: the client id and secret from
// registration go into the device authorization, its device code buys the first tokens, and their
// refresh token buys the second. The ASSERT lines stop the test before an unset optional is
// dereferenced.
TEST(SSOOIDCClient, DeviceFlowThenRefreshAgainstTheFake) {
  auto fake = fakezarq::StartLocal();
  ASSERT_TRUE(fake.has_value());
  TestProvider p;
  Configure(p, (*fake)->Endpoint());
  auto c = New(p);
  // Asked() lists the names that New looked up at the provider: a single lookup, under "oidc",
  // which differs from both the signing name and the service name checked below.
  EXPECT_EQ(p.Asked(), std::vector<std::string>{"oidc"});
  EXPECT_EQ(c->Client()->ClientInfo.SigningName, "zarqssooidc");
  EXPECT_EQ(c->Client()->ClientInfo.ServiceName, "SSO OIDC");

  auto reg = std::make_shared<RegisterClientInput>();
  reg->SetClientName("baxtrel").SetClientType("public");
  auto [client, err] = c->RegisterClient(reg);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  ASSERT_TRUE(client->ClientId && client->ClientSecret);
  // The printed record must not contain the secret, since outputs may end up in logs.
  EXPECT_EQ(client->String().find(*client->ClientSecret), std::string::npos);

  auto start = std::make_shared<StartDeviceAuthorizationInput>();
  start->SetClientId(*client->ClientId)
      .SetClientSecret(*client->ClientSecret)
      .SetStartUrl("https://start.baxtrel.example.com/start");
  auto [device, err2] = c->StartDeviceAuthorization(start);
  ASSERT_EQ(err2, nullptr) << zarq::base::ErrorText(err2);
  ASSERT_TRUE(device->DeviceCode);

  auto grant = std::make_shared<CreateTokenInput>();
  grant->SetClientId(*client->ClientId)
      .SetClientSecret(*client->ClientSecret)
      .SetGrantType("urn:ietf:params:oauth:grant-type:device_code")
      .SetDeviceCode(*device->DeviceCode);
  auto [tokens, err3] = c->CreateToken(grant);
  ASSERT_EQ(err3, nullptr) << zarq::base::ErrorText(err3);
  // The refresh step below dereferences RefreshToken, and the comparison of access tokens would
  // mean little if the first one were unset.
  ASSERT_TRUE(tokens->RefreshToken && tokens->AccessToken && tokens->ExpiresIn);

  (*fake)->ClearRequests();
  // The fake's request list was emptied just above, so that the refresh is the single entry in it
  // when the list is read below.
  auto refresh = std::make_shared<CreateTokenInput>();
  refresh->SetClientId(*client->ClientId)
      .SetClientSecret(*client->ClientSecret)
      .SetGrantType("refresh_token")
      .SetRefreshToken(*tokens->RefreshToken);
  // No options are given here, so this also covers the default of the last parameter.
  auto [renewed, err4] = c->CreateTokenWithContext(Background(), refresh);
  ASSERT_EQ(err4, nullptr) << zarq::base::ErrorText(err4);
  EXPECT_NE(renewed->AccessToken, tokens->AccessToken);

  auto reqs = (*fake)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/token");
  // The body is compared as exact text: the four set members under their JSON names, with no entry
  // for unset ones such as the device code.
  EXPECT_EQ(reqs[0].body, "{\"clientId\":\"" + *client->ClientId + "\",\"clientSecret\":\"" +
                              *client->ClientSecret +
                              "\",\"grantType\":\"refresh_token\",\"refreshToken\":\"" +
                              *tokens->RefreshToken + "\"}");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // These headers would carry the signature, its date and the session token. Configure supplied
  // credentials, so their absence comes from the operation being unsigned and not from a lack of
  // keys.
  for (const char* h : {"Authorization", "X-Qvo-Date", "X-Qvo-Security-Token"}) {
    EXPECT_FALSE(reqs[0].HasHeader(h)) << h;
  }
  // Printing the input masks the secret and the refresh token but shows the client id and grant
  // type; unset members are left out.
  EXPECT_EQ(refresh->String(),
            "{\n  ClientId: \"" + *client->ClientId +
                "\",\n  ClientSecret: <sensitive>,\n  GrantType: \"refresh_token\",\n"
                "  RefreshToken: <sensitive>\n}");

  // The old refresh token is spent.
  auto [again, err5] = c->CreateToken(refresh);
  // The same input object is sent a second time. As looks for the concrete record type, which
  // works because "InvalidGrantException" is in the code table.
  auto invalid = zarq::base::As<InvalidGrantException>(err5);
  ASSERT_NE(invalid, nullptr) << zarq::base::ErrorText(err5);
  // Error_ holds the body's "error" member, a different text from the exception code that Code()
  // returns.
  EXPECT_EQ(invalid->Error_, "invalid_grant");
}

// A null input is treated like one with no members set: the call fails with one entry for each
// missing required member, before anything goes over the network.
TEST(SSOOIDCClient, MissingRequiredMembersSendNothing) {
  // The server would answer a stray request with success, so a validation gap would show up both
  // as a null error and in the request count.
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{.body = "{}"}; });
  TestProvider p;
  Configure(p, server.URL());
  auto c = New(p);
  struct Case {
    const char* name;
    zarq::base::Error err;
    std::vector<std::string> fields;
  };
  // The three calls run while this list is being built; the loop below merely inspects the errors
  // they left. The field names are given in the order in which validation reports them.
  const std::vector<Case> cases = {
      {"CreateToken",
       c->CreateToken(nullptr).err,
       {"CreateTokenInput.ClientId", "CreateTokenInput.ClientSecret",
        "CreateTokenInput.GrantType"}},
      {"RegisterClient",
       c->RegisterClient(nullptr).err,
       {"RegisterClientInput.ClientName", "RegisterClientInput.ClientType"}},
      {"StartDeviceAuthorization",
       c->StartDeviceAuthorization(nullptr).err,
       {"StartDeviceAuthorizationInput.ClientId", "StartDeviceAuthorizationInput.ClientSecret",
        "StartDeviceAuthorizationInput.StartUrl"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto invalid = zarq::base::As<request::ErrInvalidParams>(cs.err);
    ASSERT_NE(invalid, nullptr) << zarq::base::ErrorText(cs.err);
    // The lengths must agree before the loop indexes Errs() by the expected fields.
    ASSERT_EQ(invalid->Len(), cs.fields.size());
    for (size_t i = 0; i < cs.fields.size(); ++i)
      EXPECT_EQ(invalid->Errs()[i]->Field(), cs.fields[i]);
  }
  EXPECT_EQ(server.requests(), 0u);

  // Empty texts pass and are sent as empty JSON strings; an empty answer
  // leaves the output empty.
  auto in = std::make_shared<CreateTokenInput>();
  // Validation asks whether a member is set, not whether it has text, so three empty strings are
  // enough to get the request sent.
  in->SetClientId("").SetClientSecret("").SetGrantType("");
  auto [out, err] = c->CreateToken(in);
  EXPECT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  // The count rises from 0 to 1, which also shows that the counter does see requests that pass
  // validation.
  EXPECT_EQ(server.requests(), 1u);
  EXPECT_FALSE(out->AccessToken.has_value());
}

// Each case scripts one failing reply and checks which code and message the client takes from it,
// and whether the error is one of the typed records.
TEST(SSOOIDCErrors, ExceptionRecordsAndTheirText) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const char* code;
    const char* message;
    bool typed;
  };
  // The cases cover where a code can come from, a header or the body's "__type" or "code", and how
  // it is trimmed: "zarq.oidc#SlowDownException:v2" loses the part up to "#" and the part from ":"
  // on. JSON keys match without regard to case. A typed record takes its message from the body, so
  // a message sent in the header leaves Message() empty.
  const std::vector<Case> cases = {
      {"keys in another case",
       {{"X-Qvon-Errortype", "AccessDeniedException"}},
       R"({"ERROR":"access_denied","ERROR_DESCRIPTION":"no","Message":"denied"})",
       "AccessDeniedException",
       "denied",
       true},
      {"wrapped code",
       {},
       R"({"__type":"zarq.oidc#SlowDownException:v2","error":"slow_down"})",
       "SlowDownException",
       "",
       true},
      {"message only in the header",
       {{"X-Qvon-Errortype", "InvalidScopeException"}, {"X-Qvon-Errormessage", "header only"}},
       R"({"error":"invalid_scope"})",
       "InvalidScopeException",
       "",
       true},
      {"code outside the table",
       {},
       R"({"code":"Teapot","message":"short and stout"})",
       "Teapot",
       "short and stout",
       false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The handler refers to the current case, which is sound because the server is created and
    // destroyed within one turn of the loop.
    ScriptedServer server([&](const ScriptedRequest&) {
      auto h = cs.headers;
      // The request id travels in a header in all cases, so it must be found for typed and untyped
      // errors alike.
      h.push_back({"X-Qvon-Requestid", "rid-1"});
      return ScriptedResponse{.status = 400, .headers = h, .body = cs.body};
    });
    TestProvider p;
    Configure(p, server.URL());
    auto in = std::make_shared<RegisterClientInput>();
    in->SetClientName("n").SetClientType("public");
    // The client is a temporary that is gone after this statement; the error is held on its own
    // and can still be examined.
    auto [out, err] = New(p)->RegisterClient(in);
    auto failure = zarq::base::As<zarqerr::RequestFailure>(err);
    ASSERT_NE(failure, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(failure->Code(), cs.code);
    EXPECT_EQ(failure->Message(), cs.message);
    EXPECT_EQ(failure->StatusCode(), 400);
    EXPECT_EQ(failure->RequestID(), "rid-1");
    // Both kinds of error are a RequestFailure, but the typed ones are also a shape::Record. For
    // "Teapot", which has no entry in the table, the cast must give null.
    EXPECT_EQ(zarq::base::As<shape::Record>(err) != nullptr, cs.typed);
  }

  // The full text of a record: code, message, a line feed and the record.
  ScriptedServer server([](const ScriptedRequest&) {
    return ScriptedResponse{
        .status = 400,
        .headers = {{"X-Qvon-Requestid", "rid-42"}, {"X-Qvon-Errortype", "InvalidGrantException"}},
        .body =
            R"({"error":"invalid_grant","error_description":"Invalid refresh token provided"})"};
  });
  TestProvider p;
  Configure(p, server.URL());
  auto in = std::make_shared<CreateTokenInput>();
  in->SetClientId("id").SetClientSecret("secret").SetGrantType("refresh_token");
  auto [out, err] = New(p)->CreateToken(in);
  auto grant = zarq::base::As<InvalidGrantException>(err);
  ASSERT_NE(grant, nullptr) << zarq::base::ErrorText(err);
  // The service put its explanation in "error_description", and Message() reads "message" alone,
  // so it stays empty.
  EXPECT_EQ(grant->Message(), "");
  // The first line ends in a colon and a space because the message is empty. The metadata is
  // printed ahead of the members, and the unset Message_ does not appear.
  EXPECT_EQ(grant->Error(),
            "InvalidGrantException: \n"
            "{\n"
            "  RespMetadata: {\n"
            "    StatusCode: 400,\n"
            "    RequestID: \"rid-42\"\n"
            "  },\n"
            "  Error_: \"invalid_grant\",\n"
            "  Error_description: \"Invalid refresh token provided\"\n"
            "}");
}

// Both codes arrive with status 400, so the different outcome depends on the code. A pending
// authorization goes straight back to the caller, who has to decide when to ask again.
TEST(SSOOIDCErrors, ExpiredTokenIsRetriedAuthorizationPendingIsNot) {
  for (const char* code : {"ExpiredTokenException", "AuthorizationPendingException"}) {
    SCOPED_TRACE(code);
    // Declared before the server, and so destroyed after it, because the handler increments it
    // through a reference.
    std::atomic<int> calls = 0;
    ScriptedServer server([&](const ScriptedRequest&) {
      ++calls;
      return ScriptedResponse{
          .status = 400, .headers = {{"X-Qvon-Errortype", code}}, .body = R"({"error":"e"})"};
    });
    TestProvider p;
    Configure(p, server.URL(), 2);
    auto in = std::make_shared<CreateTokenInput>();
    in->SetClientId("id").SetClientSecret("s").SetGrantType("device_code");
    auto [out, err] = New(p)->CreateToken(in);
    auto failure = zarq::base::As<zarqerr::RequestFailure>(err);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Code(), code);
    // With at most 2 retries, a retried code makes 1 + 2 = 3 calls; a code that is not retried
    // makes 1.
    EXPECT_EQ(calls.load(), std::string(code) == "ExpiredTokenException" ? 3 : 1);
  }
}

}  // namespace
}  // namespace zarq::service::ssooidc
