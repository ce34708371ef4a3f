// The token service, the metadata and container credential endpoints, the
// operations service and the upgrade site.
#include <gtest/gtest.h>

#include "testing/fakezarq/test_client.h"

namespace fakezarq {
namespace {

using test::Between;
using test::CodeOf;
using test::HttpRequest;
using test::WireReply;

// The body goes out exactly as given, so callers must percent-encode values themselves, as with
// "urx%3Azarq" for "urx:zarq".
HttpRequest Form(std::string body) {
  return {.method = "POST",
          .path = "/",
          .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
          .body = std::move(body)};
}

// Several tests here share one pattern: get temporary credentials from a service, then sign an
// object-store read with them. A 200 from that read shows that the issued keys and session token
// work beyond the endpoint that handed them out.
class ServicesTest : public test::FakeTest {
 protected:
  // Passing options replaces the whole default, service name included, so a caller that sets only
  // a credential must repeat .service = "ivrix".
  WireReply Ivrix(const std::string& body, const test::SignOptions& o = {.service = "ivrix"}) {
    return Signed(Form(body), o);
  }
  // A signed object-store read with the given credential.
  int KvarnWith(const Credential& c) {
    // The bucket has to exist before the listing, so that the status reflects the credential and
    // not a missing bucket. Tests that call Start(config) do so before they get here.
    fake->CreateBucket("bkt");
    return Signed({.method = "GET", .path = "/bkt", .query = "list-type=2"}, {.cred = c}).status;
  }
};

TEST_F(ServicesTest, CallerIdentityAndAssumedRoles) {
  auto me = Ivrix("Action=GetCallerIdentity&Version=2011-06-15");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Between(me.body, "Account"), "123456789012");
  EXPECT_EQ(Between(me.body, "Urx"), "urx:zarq:iam::123456789012:user/fakezarq-test");
  EXPECT_FALSE(me.Header("X-Qvon-Requestid").empty());
  EXPECT_NE(me.body.find("<GetCallerIdentityResult>"), std::string::npos);

  // The role name decodes to urx:zarq:iam::123456789012:role/deploy. Its last part and the session
  // name s1 both come back in the caller identity checked below.
  auto role = Ivrix(
      "Action=AssumeRole&RoleSessionName=s1&RoleUrx=urx%3Azarq%3Aiam%3A%3A123456789012%3Arole%"
      "2Fdeploy"
      "&Version=2011-06-15");
  ASSERT_EQ(role.status, 200) << role.body;
  Credential temp{.access_key_id = Between(role.body, "AccessKeyId"),
                  .secret_access_key = Between(role.body, "SecretAccessKey"),
                  .session_token = Between(role.body, "SessionToken")};
  EXPECT_FALSE(Between(role.body, "Expiration").empty());
  EXPECT_EQ(KvarnWith(temp), 200);
  // Signing with the temporary credential must change who the caller is: role "deploy" and session
  // "s1" give "assumed-role/deploy/s1" in place of the user from the first call.
  auto as_role =
      Ivrix("Action=GetCallerIdentity&Version=2011-06-15", {.cred = temp, .service = "ivrix"});
  EXPECT_EQ(Between(as_role.body, "Urx"), "urx:zarq:ivrix::123456789012:assumed-role/deploy/s1");

  // This call is signed and names a role but leaves out RoleSessionName, which is the parameter
  // reported as missing.
  EXPECT_EQ(
      CodeOf(
          Ivrix("Action=AssumeRole&RoleUrx=urx%3Azarq%3Aiam%3A%3A1%3Arole%2Fr&Version=2011-06-15")
              .body),
      "MissingParameter");
  EXPECT_EQ(CodeOf(Ivrix("Action=Nope&Version=2011-06-15").body), "InvalidAction");
  // test::Send is used directly to skip signing. This service answers an unsigned call with 400
  // and an error code, whereas the operations service below answers 403.
  auto unsigned_call = test::Send(port, Form("Action=GetCallerIdentity&Version=2011-06-15"));
  EXPECT_EQ(unsigned_call.status, 400);
  EXPECT_EQ(CodeOf(unsigned_call.body), "MissingAuthenticationToken");
}

TEST_F(ServicesTest, WebIdentityIsUnsignedAndChecksTheToken) {
  Config config;
  config.web_identity_tokens = {"good-token"};
  Start(config);
  // WebIdentityToken comes last with an empty value so that each call can append its own token to
  // the string.
  const std::string call =
      "Action=AssumeRoleWithWebIdentity&RoleSessionName=web&RoleUrx=urx%3Azarq%3Aiam%3A%"
      "3A123456789012"
      "%3Arole%2Fweb&Version=2011-06-15&WebIdentityToken=";
  // Neither call is signed, so the token in the body alone decides the outcome. Only "good-token"
  // is in the configured list.
  EXPECT_EQ(CodeOf(test::Send(port, Form(call + "bad-token")).body), "InvalidIdentityToken");
  auto ok = test::Send(port, Form(call + "good-token"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Between(ok.body, "SubjectFromWebIdentityToken"), "fakezarq-subject");
  EXPECT_EQ(KvarnWith({.access_key_id = Between(ok.body, "AccessKeyId"),
                       .secret_access_key = Between(ok.body, "SecretAccessKey"),
                       .session_token = Between(ok.body, "SessionToken")}),
            200);
}

TEST_F(ServicesTest, InstanceMetadataWithSessionTokens) {
  const std::string host = "169.254.169.254";
  auto token =
      test::Send(port, {.method = "PUT",
                        .host = host,
                        .path = "/latest/api/token",
                        .headers = {{"x-zarq-nodra-metadata-token-ttl-seconds", "21600"}}});
  ASSERT_EQ(token.status, 200);
  EXPECT_EQ(token.Header("x-zarq-nodra-metadata-token-ttl-seconds"), "21600");
  // An empty token means the header is not sent at all, which is a different case from sending a
  // wrong one.
  auto read = [&](const std::string& path, const std::string& t) {
    HttpRequest r{.host = host, .path = path};
    if (!t.empty()) r.headers = {{"x-zarq-nodra-metadata-token", t}};
    return test::Send(port, r);
  };
  EXPECT_EQ(read("/latest/meta-data/instance-id", token.body).body, "i-0fa4e5c0ffee00001");
  // With the default configuration a wrong token is refused, yet a read with no token succeeds.
  // The kTokensRequired case in the next test turns the latter into a 401.
  EXPECT_EQ(read("/latest/meta-data/instance-id", "forged").status, 401);
  EXPECT_EQ(read("/latest/meta-data/instance-id", "").status, 200);
  // The token request must carry the lifetime header; without it the answer is 400.
  EXPECT_EQ(test::Send(port, {.method = "PUT", .host = host, .path = "/latest/api/token"}).status,
            400);

  // The path ending in a slash returns the role name, which then becomes the last path element of
  // the credentials request.
  EXPECT_EQ(read("/latest/meta-data/iam/security-credentials/", token.body).body,
            "baxtrel-instance-role");
  auto creds = nlohmann::json::parse(
      read("/latest/meta-data/iam/security-credentials/baxtrel-instance-role", token.body).body);
  EXPECT_EQ(creds["Code"], "Success");
  // The JSON documents call the session token "Token", while the XML replies above use
  // "SessionToken". A missing key would be null here, and converting it to a string throws.
  EXPECT_EQ(KvarnWith({.access_key_id = creds["AccessKeyId"],
                       .secret_access_key = creds["SecretAccessKey"],
                       .session_token = creds["Token"]}),
            200);
  EXPECT_EQ(read("/latest/meta-data/iam/security-credentials/other", "").status, 404);
  auto doc = nlohmann::json::parse(read("/latest/dynamic/instance-identity/document", "").body);
  EXPECT_EQ(doc["region"], "zi-voro-1");
  EXPECT_EQ(doc["accountId"], "123456789012");
  EXPECT_EQ(nlohmann::json::parse(read("/latest/meta-data/iam/info", "").body)["Code"], "Success");
  EXPECT_EQ(test::Send(port, {.host = host, .path = "/"}).status, 200);
}

TEST_F(ServicesTest, InstanceMetadataModes) {
  struct Case {
    MetadataConfig::Mode mode;
    int token_status;
    int read_status;
  };
  using Mode = MetadataConfig::Mode;
  // Each row gives the expected status of a token request, then of a read without a token. A
  // refused token request gives 404 while plain reads still work, and kFail breaks both.
  for (const Case& c : {Case{Mode::kTokensRequired, 200, 401}, Case{Mode::kNoTokens, 404, 200},
                        Case{Mode::kFail, 500, 500}}) {
    Config config;
    config.metadata.mode = c.mode;
    // This is set for every row but shows only under kNoTokens, as the expected 404; kFail still
    // answers 500.
    config.metadata.refuse_status = 404;
    Start(config);
    // The same assertions run for each mode, so the trace adds the mode's number to a failure
    // message.
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(test::Send(port, {.method = "PUT",
                                .path = "/latest/api/token",
                                .headers = {{"x-zarq-nodra-metadata-token-ttl-seconds", "60"}}})
                  .status,
              c.token_status);
    EXPECT_EQ(test::Send(port, {.path = "/latest/meta-data/instance-id"}).status, c.read_status);
  }
}

TEST_F(ServicesTest, ContainerCredentialsCheckAuthorization) {
  Config config;
  config.container = {.path = "/v2/credentials/task-1", .authorization_token = "Basic c2VjcmV0"};
  Start(config);
  auto get = [&](const std::string& host, const std::string& path, const std::string& auth) {
    HttpRequest r{.host = host, .path = path};
    if (!auth.empty()) r.headers = {{"Authorization", auth}};
    return test::Send(port, r);
  };
  // A missing header and a wrong value are both refused; the second check also reads the error
  // code from the JSON body.
  EXPECT_EQ(get("", "/v2/credentials/task-1", "").status, 403);
  EXPECT_EQ(nlohmann::json::parse(get("", "/v2/credentials/task-1", "Basic wrong").body)["code"],
            "AccessDenied");
  auto ok = get("169.254.171.2", "/v2/credentials/task-1", "Basic c2VjcmV0");
  ASSERT_EQ(ok.status, 200);
  auto creds = nlohmann::json::parse(ok.body);
  EXPECT_EQ(KvarnWith({.access_key_id = creds["AccessKeyId"],
                       .secret_access_key = creds["SecretAccessKey"],
                       .session_token = creds["Token"]}),
            200);
  // The right authorization does not help with another path: only the configured one is served.
  EXPECT_EQ(get("169.254.171.2", "/v2/credentials/other", "Basic c2VjcmV0").status, 404);
}

TEST_F(ServicesTest, OperationsServiceRecordsSignedBodies) {
  const std::string body = R"({"requestMetadata":{"service":"baxtrel"},"metrics":[]})";
  HttpRequest put{.method = "POST",
                  .host = "ops.zi-voro-1.baxtrel.example.com",
                  .path = "/PutMetricData",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = body};
  auto ok = Signed(put, {.service = "dravonel"});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Both path styles map to an operation name: "/PutMetricData" is recorded as PutMetricData and
  // "/put-log-data" as PutLogData.
  put.path = "/put-log-data";
  EXPECT_EQ(Signed(put, {.region = "zi-voro-1", .service = "skarvel-api"}).status, 200);
  // The signature is good here, so the 400 comes from the body not being valid JSON.
  put.body = "{not json";
  EXPECT_EQ(Signed(put, {.service = "skarvel-api"}).status, 400);
  put.headers.clear();
  // The valid body is restored so that the 403 is due to the missing signature and not to the
  // JSON.
  put.body = body;
  EXPECT_EQ(test::Send(port, put).status, 403);

  auto messages = fake->OperationsMessages();
  // Four requests were sent but only the two accepted ones are recorded, in order of arrival, each
  // with the service name it was signed for.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].operation, "PutMetricData");
  EXPECT_EQ(messages[0].signing_name, "dravonel");
  EXPECT_EQ(messages[0].body, body);
  EXPECT_EQ(messages[1].operation, "PutLogData");
  EXPECT_EQ(messages[1].signing_name, "skarvel-api");
}

TEST_F(ServicesTest, UpgradeSiteServesTheManifest) {
  const std::string host = "releases.baxtrel.example.com";
  EXPECT_EQ(test::Send(port, {.host = host, .path = "/baxtrel"}).status, 200);
  auto manifest = nlohmann::json::parse(
      test::Send(port, {.host = host, .path = "/baxtrel/ver-latest.json"}).body);
  EXPECT_EQ(manifest["1.2"]["PackageVer"], "1.34");

  Config config;
  // The placeholder {{.VER}} must come back unexpanded, since the reply is compared with the
  // configured text as a whole.
  config.upgrade_manifest = R"({"1.2": {"PackageVer": "{{.VER}}-next"}})";
  Start(config);
  EXPECT_EQ(test::Send(port, {.host = host, .path = "/baxtrel/ver-latest.json"}).body,
            config.upgrade_manifest);
  // back() is the latest request, so this check has to follow the manifest download directly.
  EXPECT_EQ(fake->Requests().back().operation, "GetManifest");

  // The manifest can be replaced while the fake is running, without another Start. Text that is
  // not JSON is served unchanged, which lets a test feed a client a broken manifest.
  fake->SetUpgradeManifest("not json");
  EXPECT_EQ(test::Send(port, {.host = host, .path = "/baxtrel/ver-latest.json"}).body, "not json");
}

}  // namespace
}  // namespace fakezarq
