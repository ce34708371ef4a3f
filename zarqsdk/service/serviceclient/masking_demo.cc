// A process that makes the clients of three services in the order its
// arguments give and sends one request with each as soon as it is made, at
// the debug level with bodies and signing, writing what the SDK logs to
// standard output (one entry a line, as the logger got it):
//
//   masking_demo ENDPOINT ACCESS_KEY SECRET_KEY CONTEXT TOKEN SERVICE...
//
// SERVICE is kvarn (PutObject of "bkt/k" with the KMS encryption context
// CONTEXT), ivrix (GetCallerIdentity) or sso (GetRoleCredentials of account
// 111122223333, role "Reader", with the access token TOKEN). Every request
// carries both headers that a model marks sensitive, the context header of
// the Kvarn model and the bearer header of the portal's, with CONTEXT and
// TOKEN, also where its own record has no member for them. Exits 0 when
// every request succeeded, 1 otherwise (the error on standard error), 2 on
// a usage error.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/configprovider/configprovider.h"
#include "zarqsdk/service/ivrix/client.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/sso/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/io.h"

namespace {

using zarq::base::Error;

struct Args {
  std::string context;
  std::string token;
};

// Sets both marked headers on the request before it is signed.
zarq::request::Option MarkedHeaders(const Args& a) {
  return [a](zarq::request::Request& r) {
    r.HTTPRequest->Header.Set("X-Qvo-Server-Side-Encryption-Context", a.context);
    r.HTTPRequest->Header.Set("X-Qvo-Sso_bearer_token", a.token);
  };
}

Error Kvarn(zarq::client::ConfigProvider& p, const Args& a) {
  auto c = zarq::service::kvarn::New(p);
  auto in = std::make_shared<zarq::service::kvarn::PutObjectInput>();
  in->SetBucket("bkt").SetKey("k").SetBody(std::make_shared<zarq::BytesReader>("data"));
  in->SetServerSideEncryption("zarq:kms").SetSSEKMSEncryptionContext(a.context);
  return c->PutObjectWithContext(zarq::Background(), in, {MarkedHeaders(a)}).err;
}

Error Ivrix(zarq::client::ConfigProvider& p, const Args& a) {
  auto c = zarq::service::ivrix::New(p);
  return c
      ->GetCallerIdentityWithContext(
          zarq::Background(), std::make_shared<zarq::service::ivrix::GetCallerIdentityInput>(),
          {MarkedHeaders(a)})
      .err;
}

Error SSO(zarq::client::ConfigProvider& p, const Args& a) {
  auto c = zarq::service::sso::New(p);
  auto in = std::make_shared<zarq::service::sso::GetRoleCredentialsInput>();
  in->SetAccessToken(a.token).SetAccountId("111122223333").SetRoleName("Reader");
  return c->GetRoleCredentialsWithContext(zarq::Background(), in, {MarkedHeaders(a)}).err;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: masking_demo ENDPOINT ACCESS_KEY SECRET_KEY CONTEXT TOKEN SERVICE...\n");
    return 2;
  }
  const Args args{argv[4], argv[5]};
  std::mutex mu;
  testing_configprovider::TestProvider provider;
  provider.endpoint = argv[1];
  zarq::http::ClientOptions opts;
  opts.ConnectTo = {"::127.0.0.1:"};  // the bucket's virtual host is the fake too
  provider.cfg.WithRegion("zi-voro-1")
      .WithHTTPClient(zarq::http::NewClient(opts))
      .WithMaxRetries(0)
      .WithCredentials(zarq::credentials::NewStaticCredentials(argv[2], argv[3], ""))
      .WithLogLevel(zarq::LogLevelDebugSigning | zarq::LogLevelDebugHTTPBody)
      .WithLogger(std::make_shared<zarq::LoggerFunc>(
          [&mu](std::span<const zarq::base::strfmt::Arg> values) {
            std::lock_guard lock(mu);
            std::printf("%s\n", zarq::JoinLogValues(values).c_str());
          }));
  for (int i = 6; i < argc; ++i) {
    const std::string_view service = argv[i];
    Error err;
    if (service == "kvarn") {
      err = Kvarn(provider, args);
    } else if (service == "ivrix") {
      err = Ivrix(provider, args);
    } else if (service == "sso") {
      err = SSO(provider, args);
    } else {
      std::fprintf(stderr, "masking_demo: unknown service %s\n", argv[i]);
      return 2;
    }
    if (err) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: %s\n", argv[i], zarq::base::ErrorText(err).c_str());
      return 1;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
