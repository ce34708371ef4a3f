// What the REST-JSON service clients (single sign-on portal and OIDC) share:
// building the generic client from a configuration provider with the
// version-4 signer, the REST-JSON handlers and the typed-error reader over
// the service's exception-code table; the generic client's operations
// (ClientBase); unsigned requests; and the send helpers of the X and
// XWithContext families.
//
// Thread-safety: a client is not changed after construction and may serve
// many threads; each request works on its own copies.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/private/protocol/restjson/restjson.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/shape/make.h"

namespace zarq::service::restjsonclient {

template <class Out>
using RequestAndOutput = std::pair<std::shared_ptr<request::Request>, std::shared_ptr<Out>>;
template <class Out>
using OutputAndError = std::pair<std::shared_ptr<Out>, zarq::base::Error>;

// The fixed metadata of a service.
struct Identity {
  const char* endpoints_id;  // asked of the configuration provider
  const char* service_name;
  const char* service_id;
  const char* api_version;
  const char* default_signing_name;  // when the resolved one is derived or empty
};

std::shared_ptr<client::Client> New(
    client::ConfigProvider& provider, const std::vector<const zarq::Config*>& cfgs,
    const Identity& id,
    const std::map<std::string, protocol::restjson::ErrorConstructor>& exceptions);

// The generic client's operations, offered by each service client.
class ClientBase {
 public:
  explicit ClientBase(std::shared_ptr<client::Client> c) : client_(std::move(c)) {}

  const std::shared_ptr<client::Client>& Client() const { return client_; }
  std::shared_ptr<request::Request> NewRequest(const request::Operation& op,
                                               request::AnyRecord params,
                                               request::AnyRecord data) const {
    return client_->NewRequest(op, std::move(params), std::move(data));
  }
  void AddDebugHandlers() { client_->AddDebugHandlers(); }
  int MaxRetries() const { return client_->MaxRetries(); }
  Duration RetryRules(request::Request& r) const { return client_->Retryer->RetryRules(r); }
  bool ShouldRetry(request::Request& r) const { return client_->Retryer->ShouldRetry(r); }

 protected:
  // A request of `op` with a new empty input when `input` is null, its new
  // output record, and UnsignedCredentials (the signer leaves it alone).
  template <class In, class Out>
  RequestAndOutput<Out> UnsignedRequest(request::Operation op, std::shared_ptr<In> input) const {
    if (!input) input = shape::NewRecord<In>();
    auto output = shape::NewRecord<Out>();
    auto r = client_->NewRequest(op, input, output);
    MarkUnsigned(*r);
    return {std::move(r), std::move(output)};
  }

 private:
  static void MarkUnsigned(request::Request& r);

  std::shared_ptr<client::Client> client_;
};

template <class Out>
OutputAndError<Out> Send(RequestAndOutput<Out> ro) {
  zarq::base::Error err = ro.first->Send();
  return {std::move(ro.second), std::move(err)};
}

template <class Out>
OutputAndError<Out> SendWithContext(RequestAndOutput<Out> ro, const Context& ctx,
                                    const std::vector<request::Option>& options) {
  ro.first->SetContext(ctx);
  ro.first->ApplyOptions(options);
  return Send(std::move(ro));
}

}  // namespace zarq::service::restjsonclient
