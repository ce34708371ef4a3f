// The assume-role and web-identity providers against the fake cloud's
// Ivrix: what each call sends (session names, durations, multi-factor
// codes, token bytes), their errors, role chains, and temporary keys that
// the fake accepts for signed Kvarn requests.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "testing/configprovider/configprovider.h"
#include "testing/fakezarq/fakezarq.h"
#include "testing/kvarncheck/kvarncheck.h"
#include "testing/tempdir/tempdir.h"
#include "zarqsdk/service/ivrix/client.h"
#include "zarqsdk/zarq/credentials/ivrixcreds/assume_role_provider.h"
#include "zarqsdk/zarq/credentials/ivrixcreds/web_identity_provider.h"
#include "zarqsdk/zarq/request/validation.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials::ivrixcreds {
namespace {

using namespace std::chrono_literals;
using testing_configprovider::TestProvider;

constexpr char kRole[] = "urx:zarq:iam::123456789012:role/Deployer";

// The form fields of a recorded Query request.
std::map<std::string, std::string> Form(const std::string& body) {
  // Undoes form encoding: "a%2Fb+c" becomes "a/b c".
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        // The bound makes sure two characters follow the percent sign; in "ab%2" it is copied as
        // it stands. The step of 2 below, with the loop's own increment, passes over all three
        // characters.
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  size_t start = 0;
  // Equality is allowed so that a body ending in '&' gets one last round, whose empty pair is
  // skipped. For "A=1&B" the first round takes "A=1" and moves start to 4; the second finds no
  // '&', stores B with an empty value and leaves the loop.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    // When no '&' is left, amp is npos and the length comes out far too large; substr cuts it to
    // the end of the body.
    std::string_view pair = std::string_view(body).substr(start, amp - start);
    size_t eq = pair.find('=');
    if (!pair.empty())
      out[decode(pair.substr(0, eq))] = eq == pair.npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Gives each test a fake cloud of its own and a configuration, cp_, that signs with the fake's
// static test keys. GoogleTest builds a new fixture per test, so recorded requests and added
// faults do not carry over.
class RoleProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakezarq::StartLocal();
    // A fatal failure here also keeps the test body from running, which would otherwise use an
    // empty fake_.
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    Configure(cp_,
              credentials::NewStaticCredentials(fakezarq::TestCredential().access_key_id,
                                                fakezarq::TestCredential().secret_access_key, ""));
  }

  // Points a configuration at the fake, so fake_ must have been started. Up to 3 retries are
  // allowed and the delay between them is replaced by nothing, which lets retry tests run without
  // waiting.
  void Configure(TestProvider& p, std::shared_ptr<Credentials> creds) {
    p.cfg.WithRegion("zi-voro-1")
        .WithHTTPClient(http::NewClient())
        .WithMaxRetries(3)
        .WithSleepDelay([](Duration) {})
        .WithCredentials(std::move(creds));
    p.endpoint = fake_->Endpoint();
    p.signing_name = "ivrix";
    p.signing_name_derived = false;
  }

  // The form of every Ivrix call the fake saw, in order.
  std::vector<std::map<std::string, std::string>> Calls() {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : fake_->Requests()) {
      // The fake records Kvarn requests as well, so an index into this list need not match one
      // into Requests().
      if (r.service == fakezarq::Service::kIvrix) out.push_back(Form(r.body));
    }
    return out;
  }

  std::unique_ptr<fakezarq::Server> fake_;
  TestProvider cp_;
};

TEST_F(RoleProviders, AssumeRoleChainSignsKvarnWithTheIssuedKeys) {
  auto first = NewCredentials(cp_, kRole);
  auto [v1, err] = first->Get();
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v1.ProviderName, "AssumeRoleProvider");
  EXPECT_FALSE(v1.SessionToken.empty());

  // A role assumed with the credentials of another assumed role.
  TestProvider chained;
  // The first role's cache is itself the credential source here: the second AssumeRole is signed
  // with the keys issued by the first.
  Configure(chained, first);
  auto second = NewCredentials(chained, "urx:zarq:iam::123456789012:role/Reader");
  auto [v2, err2] = second->Get();
  ASSERT_EQ(err2, nullptr) << zarq::base::ErrorText(err2);
  EXPECT_NE(v2.AccessKeyID, v1.AccessKeyID);

  // Both caches hold valid keys by now, so after clearing, the bucket listing is the one request
  // expected; a repeated AssumeRole would raise the count.
  fake_->ClearRequests();
  ASSERT_EQ(testing_kvarncheck::SignedListBuckets(second, fake_->Endpoint()), nullptr);
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].signature, "valid");
  EXPECT_EQ(reqs[0].access_key_id, v2.AccessKeyID);
}

TEST_F(RoleProviders, AssumeRoleInputs) {
  struct Case {
    const char* name;
    Option option;
    std::map<std::string, std::string> sent;  // expected form fields ("" value: absent)
    std::string error_code;                   // empty: success
    int token_calls = 0;
  };
  int token_calls = 0;
  // Counts its calls, so that a row can tell whether the provider was asked at all and not just
  // which code was sent.
  auto token_provider = [&]() -> std::expected<std::string, zarq::base::Error> {
    ++token_calls;
    return "654321";
  };
  // Durations reach the wire in whole seconds: 1h plus 500ms is 3600.5 s and is sent as 3600. In
  // the jitter row up to the whole 900 s may be taken off; a random 0.5 would leave 450 s, which
  // is refused with InvalidParameter.
  const std::vector<Case> cases = {
      {"defaults", nullptr, {{"DurationSeconds", "900"}, {"SerialNumber", ""}}, ""},
      {"zero duration",
       [](AssumeRoleProvider& p) { p.Duration = 0s; },
       {{"DurationSeconds", "900"}},
       ""},
      {"duration is truncated",
       [](AssumeRoleProvider& p) { p.Duration = 1h + 500ms; },
       {{"DurationSeconds", "3600"}},
       ""},
      {"jitter below the minimum",
       [](AssumeRoleProvider& p) { p.MaxJitterFrac = 1.0; },
       {},
       "InvalidParameter"},
      {"fixed code wins",
       [&](AssumeRoleProvider& p) {
         // Both sources are set here. The row keeps token_calls at 0, so asking the provider and
         // then discarding its code would fail it.
         p.SerialNumber = "urx:zarq:iam::123456789012:mfa/admin";
         p.TokenCode = "123456";
         p.TokenProvider = token_provider;
       },
       {{"SerialNumber", "urx:zarq:iam::123456789012:mfa/admin"}, {"TokenCode", "123456"}},
       ""},
      {"code from the token provider",
       [&](AssumeRoleProvider& p) {
         p.SerialNumber = "urx:zarq:iam::123456789012:mfa/admin";
         p.TokenProvider = token_provider;
       },
       {{"TokenCode", "654321"}},
       "",
       1},
      {"MFA without a code",
       [](AssumeRoleProvider& p) { p.SerialNumber = "urx:zarq:iam::123456789012:mfa/admin"; },
       {},
       "AssumeRoleTokenNotAvailable"},
      {"token provider fails",
       [](AssumeRoleProvider& p) {
         // The callback's error must come back with its own code, not wrapped in another.
         p.SerialNumber = "urx:zarq:iam::123456789012:mfa/admin";
         p.TokenProvider = []() -> std::expected<std::string, zarq::base::Error> {
           return std::unexpected(zarqerr::New("NoCode", "no code", nullptr));
         };
       },
       {},
       "NoCode"},
      {"code without a device is not sent",
       [&](AssumeRoleProvider& p) {
         // The code is copied to the input just when a SerialNumber is set; ExternalID shows that
         // the other fields still go out.
         p.TokenCode = "123456";
         p.ExternalID = "ext-1";
       },
       {{"TokenCode", ""}, {"ExternalId", "ext-1"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearRequests();
    // The counter lives outside the loop because token_provider refers to it, so it is reset for
    // each row.
    token_calls = 0;
    std::vector<Option> options;
    // The defaults row has no option. Passing the empty function on would throw when
    // NewCredentials calls it.
    if (c.option) options.push_back(c.option);
    auto [v, err] = NewCredentials(cp_, kRole, options)->Get();
    EXPECT_EQ(token_calls, c.token_calls);
    if (!c.error_code.empty()) {
      auto coded = zarq::base::As<zarqerr::Error>(err);
      ASSERT_NE(coded, nullptr) << zarq::base::ErrorText(err);
      EXPECT_EQ(coded->Code(), c.error_code);
      // Every failure in the table arises before sending, so the fake must have seen no Ivrix
      // call.
      EXPECT_TRUE(Calls().empty());
      continue;
    }
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    for (const auto& [key, value] : c.sent) {
      if (value.empty()) {
        // Looked up with count because indexing the map would create the missing field and give an
        // empty text, hiding the difference between absent and empty.
        EXPECT_EQ(calls[0].count(key), 0u) << key;
      } else {
        EXPECT_EQ(calls[0][key], value) << key;
      }
    }
  }
}

TEST_F(RoleProviders, AssumeRoleSessionNameAndExpiryWindow) {
  AssumeRoleProvider* raw = nullptr;
  auto creds = NewCredentials(cp_, kRole, {[&](AssumeRoleProvider& p) {
                                p.ExpiryWindow = 1min;
                                // The credentials cache owns the provider, so this pointer is good
                                // for as long as creds lives.
                                raw = &p;
                              }});
  ASSERT_EQ(creds->Get().err, nullptr);
  // Without this the second Get would be answered from the cache and send nothing.
  creds->Expire();
  ASSERT_EQ(creds->Get().err, nullptr);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The generated name is the count of nanoseconds since 1970, which has 19 digits from 2001 until
  // 2286.
  EXPECT_EQ(calls[0]["RoleSessionName"].size(), 19u);
  // The name was stored in the provider on the first retrieval, so the second sends the same one.
  EXPECT_EQ(calls[0]["RoleSessionName"], calls[1]["RoleSessionName"]);
  EXPECT_EQ(raw->RoleSessionName, calls[0]["RoleSessionName"]);
  // The fake's keys last the requested 900 s; the window takes a minute off.
  auto left = raw->ExpiresAt() - std::chrono::system_clock::now();
  // 900 s less the 60 s window is at most 840 s; the 10 s below that allow for the time the test
  // itself takes.
  EXPECT_GT(left, 830s);
  EXPECT_LE(left, 840s);
  EXPECT_FALSE(raw->IsExpired());
}

TEST_F(RoleProviders, WebIdentityReadsItsTokenFileOnEveryRetrieval) {
  tempdir::TempDir dir;
  const std::string file = dir.Write("token", "web-token-1\n");
  auto client = service::ivrix::New(cp_);
  // The session name is left empty so that one is generated.
  auto p = NewWebIdentityRoleProviderWithOptions(client, kRole, "",
                                                 std::make_shared<FetchTokenPath>(file));
  auto creds = credentials::NewCredentials(p);
  auto [v, err] = creds->Get();
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(v.ProviderName, "WebIdentityCredentials");

  // The path stays the same and its content changes, so a provider that kept the first token would
  // send it again and fail below.
  dir.Write("token", "web-token-2");
  creds->Expire();
  ASSERT_EQ(creds->Get().err, nullptr);
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The token is what proves the identity: the call goes out unsigned although the client's
  // configuration holds static keys.
  EXPECT_EQ(reqs[0].signature, "unsigned");
  auto calls = Calls();
  EXPECT_EQ(calls[0]["WebIdentityToken"], "web-token-1\n");  // sent as it is
  EXPECT_EQ(calls[1]["WebIdentityToken"], "web-token-2");
  // With no Duration set the field is left out, where the assume-role provider would send 900.
  EXPECT_EQ(calls[0].count("DurationSeconds"), 0u);
  // An empty name is generated anew for each retrieval here, unlike in AssumeRoleProvider, which
  // keeps its first one.
  EXPECT_NE(calls[0]["RoleSessionName"], calls[1]["RoleSessionName"]);

  fake_->ClearRequests();
  // Served from the cache, so v2 holds the keys of the second retrieval, and the last recorded
  // request is the bucket listing signed with them.
  auto [v2, err2] = creds->Get();
  ASSERT_EQ(err2, nullptr);
  ASSERT_EQ(testing_kvarncheck::SignedListBuckets(creds, fake_->Endpoint()), nullptr);
  EXPECT_EQ(fake_->Requests().back().access_key_id, v2.AccessKeyID);
  EXPECT_EQ(fake_->Requests().back().signature, "valid");

  // A fixed name and a duration are sent as given.
  fake_->ClearRequests();
  // This provider is asked directly, without a cache. Its 3600.999 s are cut to 3600, not rounded
  // up.
  auto named = NewWebIdentityRoleProviderWithOptions(
      client, kRole, "ci-run", std::make_shared<FetchTokenPath>(file),
      {[](WebIdentityRoleProvider& w) { w.Duration = 3600s + 999ms; }});
  ASSERT_EQ(named->Retrieve().err, nullptr);
  EXPECT_EQ(Calls()[0]["RoleSessionName"], "ci-run");
  EXPECT_EQ(Calls()[0]["DurationSeconds"], "3600");
}

TEST_F(RoleProviders, WebIdentityErrors) {
  tempdir::TempDir dir;
  auto client = service::ivrix::New(cp_);
  const std::string missing = dir.Path("absent");
  auto [v, err] = NewWebIdentityRoleProviderWithOptions(client, kRole, "ci",
                                                        std::make_shared<FetchTokenPath>(missing))
                      ->Retrieve();
  ASSERT_NE(err, nullptr);
  // Two errors with the same code are nested: the outer one tells that fetching the token failed,
  // the inner one names the file. The system's own text comes last.
  EXPECT_EQ(err->Error(),
            "WebIdentityErr: failed fetching WebIdentity token: \ncaused by: "
            "WebIdentityErr: unable to read file at " +
                missing + "\ncaused by: open " + missing + ": no such file or directory");

  // An empty file is read without error. The empty token is then refused by the parameter check,
  // which is why the cause names a field and not a file.
  const std::string empty = dir.Write("empty", "");
  auto [v2, err2] = NewWebIdentityRoleProviderWithOptions(client, kRole, "ci",
                                                          std::make_shared<FetchTokenPath>(empty))
                        ->Retrieve();
  auto coded = zarq::base::As<zarqerr::Error>(err2);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), "WebIdentityErr");
  EXPECT_EQ(coded->Message(), "failed to retrieve credentials");
  auto invalid = zarq::base::As<request::ErrInvalidParams>(coded->OrigErr());
  ASSERT_NE(invalid, nullptr);
  ASSERT_EQ(invalid->Len(), 1u);
  EXPECT_EQ(invalid->Errs()[0]->Field(), "AssumeRoleWithWebIdentityInput.WebIdentityToken");
  // Holds for both failures above: neither the unreadable file nor the empty token led to a
  // request.
  EXPECT_TRUE(fake_->Requests().empty());

  // "InvalidIdentityToken" is retried like a transient failure.
  fakezarq::Fault f;
  f.service = fakezarq::Service::kIvrix;
  f.operation = "AssumeRoleWithWebIdentity";
  f.status = 400;
  f.code = "InvalidIdentityToken";
  // Two refusals and then a success make the 3 requests counted at the end, within the 3 retries
  // that Configure allows.
  f.times = 2;
  fake_->AddFault(f);
  const std::string file = dir.Write("token", "web-token");
  auto [v3, err3] = NewWebIdentityRoleProviderWithOptions(client, kRole, "ci",
                                                          std::make_shared<FetchTokenPath>(file))
                        ->Retrieve();
  EXPECT_EQ(err3, nullptr) << zarq::base::ErrorText(err3);
  EXPECT_EQ(fake_->Requests().size(), 3u);
}

}  // namespace
}  // namespace zarq::credentials::ivrixcreds
