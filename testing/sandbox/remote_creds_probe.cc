// Runs inside the network sandbox: takes credentials from the remote
// credential source (container endpoint or instance role, as the
// environment says), signs a Kvarn request with them over the built-in
// endpoint and prints what happened:
//
//   provider <name>
//   keys <access key id prefix>
//   status <HTTP status of the signed request>
//
// Exits 1 with the error on standard error when any step fails.
#include <cstdio>
#include <string>

#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/defaults/remote_creds.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

int main(int argc, char** argv) {
  using namespace zarq;
  std::string bucket = argc > 1 ? argv[1] : "probe-bucket";
  Config cfg = defaults::Config();
  cfg.WithRegion("zi-voro-1").WithMaxRetries(0);
  auto creds = credentials::NewCredentials(defaults::RemoteCredProvider(cfg, defaults::Handlers()));
  auto [v, err] = creds->Get();
  if (err) {
    std::fprintf(stderr, "credentials: %s\n", base::ErrorText(err).c_str());
    return 1;
  }
  std::printf("provider %s\nkeys %s\n", v.ProviderName.c_str(), v.AccessKeyID.substr(0, 4).c_str());

  auto ep = endpoints::DefaultResolver().EndpointFor("kvarn", "zi-voro-1");
  if (!ep) {
    std::fprintf(stderr, "endpoint: %s\n", base::ErrorText(ep.error()).c_str());
    return 1;
  }
  // Plain HTTP: the sandbox's fake answers on port 80 as well.
  std::string url = ep->URL;
  if (url.starts_with("https://")) url = "http://" + url.substr(8);
  cfg.WithCredentials(creds);
  auto c = client::New(cfg,
                       client::ClientInfo{.ServiceName = "kvarn",
                                          .Endpoint = url,
                                          .SigningName = "kvarn",
                                          .SigningRegion = ep->SigningRegion},
                       defaults::Handlers());
  c->Handlers.Sign.PushBackNamed(signer::v4::SignRequestHandler);
  c->Handlers.UnmarshalError.PushBack(
      [](request::Request& r) { r.Error = base::NewError(ReadAll(*r.HTTPResponse->Body).first); });
  auto req = c->NewRequest(
      request::Operation{.Name = "CreateBucket", .HTTPMethod = "PUT", .HTTPPath = "/" + bucket},
      request::AnyRecord(), request::AnyRecord());
  base::Error send_err = req->Send();
  std::printf("status %d\n", req->HTTPResponse ? req->HTTPResponse->StatusCode : 0);
  if (send_err) {
    std::fprintf(stderr, "request: %s\n", base::ErrorText(send_err).c_str());
    return 1;
  }
  return 0;
}
