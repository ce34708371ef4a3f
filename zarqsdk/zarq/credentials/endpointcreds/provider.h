// Credentials served as a JSON document by an HTTP endpoint, the way a
// container runtime's local credentials endpoint serves them:
//
//   GET <endpoint>            Accept: application/json
//                             Authorization: <token, when one is set>
//   200 {"AccessKeyId": "...", "SecretAccessKey": "...", "Token": "...",
//        "Expiration": "2026-12-15T12:00:00Z"}
//   4xx {"code": "...", "message": "..."}
//
// The provider is a small service client of the request pipeline that signs
// nothing; the endpoint's path and query are sent unchanged. An answer is
// read up to kMaxAnswerSize bytes, a longer one fails the retrieval; and one
// retrieval, its retries included, takes at most kRetrieveTimeout, within
// the time the caller's context leaves it.
//
// Thread-safety: retrievals are serialised by the credentials cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"

namespace zarq::credentials::endpointcreds {

inline constexpr const char* kProviderName = "CredentialsEndpointProvider";
// A credentials document takes a few hundred bytes, an error document less.
inline constexpr size_t kMaxAnswerSize = 64 * 1024;
// The endpoint is on the local machine or the container's host.
inline constexpr std::chrono::seconds kRetrieveTimeout{5};

class Provider final : public ProviderWithContext, public Expirer {
 public:
  zarq::base::WithError<Value> RetrieveWithContext(const Context& ctx) override;
  bool IsExpired() override { return static_creds_ ? false : expiry_.IsExpired(); }
  std::chrono::system_clock::time_point ExpiresAt() const override { return expiry_.ExpiresAt(); }
  void SetExpiration(std::chrono::system_clock::time_point t, std::chrono::nanoseconds window) {
    expiry_.SetExpiration(t, window);
  }

  std::shared_ptr<client::Client> Client;
  std::chrono::nanoseconds ExpiryWindow{0};
  std::string AuthorizationToken;

 private:
  bool static_creds_ = false;
  Expiry expiry_;
};

using Option = std::function<void(Provider&)>;

// A provider that fetches from `endpoint` with `cfg` and `handlers`.
std::shared_ptr<Provider> NewProviderClient(const zarq::Config& cfg,
                                            const request::Handlers& handlers, std::string endpoint,
                                            const std::vector<Option>& options = {});

}  // namespace zarq::credentials::endpointcreds
