#include "zarqsdk/zarq/defaults/remote_creds.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "zarqsdk/zarq/credentials/endpointcreds/provider.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::defaults {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::shared_ptr<credentials::Provider> HTTPProvider(const zarq::Config& cfg,
                                                    const request::Handlers& handlers,
                                                    std::string url) {
  std::string token = Env("ZARQ_CONTAINER_AUTHORIZATION_TOKEN");
  return credentials::endpointcreds::NewProviderClient(
      cfg, handlers, std::move(url), {[token](credentials::endpointcreds::Provider& p) {
        p.ExpiryWindow = std::chrono::minutes(5);
        p.AuthorizationToken = token;
      }});
}

}  // namespace

std::shared_ptr<credentials::Provider> RemoteCredProvider(const zarq::Config& cfg,
                                                          const request::Handlers& handlers) {
  if (std::string full = Env("ZARQ_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    // TODO(metadata): only loopback hosts are allowed here.
    return HTTPProvider(cfg, handlers, std::move(full));
  }
  if (std::string rel = Env("ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    return HTTPProvider(cfg, handlers, kContainerCredentialsHost + rel);
  }
  // TODO(metadata): the instance-role provider over the metadata client.
  return std::make_shared<credentials::ErrorProvider>(
      zarqerr::New("CredentialsEndpointError", "instance role credentials are not available",
                   nullptr),
      "NodraRoleProvider");
}

}  // namespace zarq::defaults
