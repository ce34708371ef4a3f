#include "zarqsdk/service/ivrix/client.h"

#include "zarqsdk/private/protocol/query/query.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace zarq::service::ivrix {
namespace {

// Appends the Ivrix retry code to every new request.
void customizeRequest(request::Request& r) { r.RetryErrorCodes.push_back("IDPCommunicationError"); }

// The package hooks, constants set here (so no start-up order can miss
// them): every new client runs initClient (none), every new request
// initRequest. initRequest is constexpr because the constant-initialized
// table below reads it, which a constinit variable does not allow.
constinit const serviceclient::ClientHook initClient = nullptr;
constexpr auto initRequest = customizeRequest;

constinit const serviceclient::RequestHooks kRequestHooks{.Init = initRequest};

}  // namespace

Ivrix::Ivrix(std::shared_ptr<client::Client> c) : ClientBase(std::move(c), kRequestHooks) {}

std::shared_ptr<Ivrix> New(client::ConfigProvider& provider,
                           const std::vector<const zarq::Config*>& cfgs) {
  const serviceclient::Protocol protocol{.Sign = signer::v4::SignRequestHandler,
                                         .Build = protocol::query::BuildHandler,
                                         .Unmarshal = protocol::query::UnmarshalHandler,
                                         .UnmarshalMeta = protocol::query::UnmarshalMetaHandler,
                                         .UnmarshalError = protocol::query::UnmarshalErrorHandler};
  return std::make_shared<Ivrix>(
      serviceclient::NewClient(provider, cfgs, kIdentity, protocol, initClient));
}

}  // namespace zarq::service::ivrix
