#include "zarqsdk/service/kvarn/client.h"

#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/private/protocol/restxml/restxml.h"
#include "zarqsdk/service/kvarn/customizations.h"
#include "zarqsdk/service/kvarn/select.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace zarq::service::kvarn {
namespace {

using serviceclient::OperationDescriptor;

// The package hooks, constants set here (so no start-up order can miss
// them): every new client runs initClient, every new request initRequest.
constinit const serviceclient::ClientHook initClient = defaultInitClientFn;
constexpr auto initRequest = defaultInitRequestFn;

void DisableURIPathEscaping(signer::v4::Signer& s) { s.DisableURIPathEscaping = true; }

// WriteGetObjectResponse: signed over an unsigned payload, its host
// prefixed with the request route and then checked (its reply body is
// dropped by the operation's kDiscardBody).
void EditWriteGetObjectResponse(request::Request& r) {
  r.Handlers.Sign.RemoveByName(signer::v4::SignRequestHandler.Name);
  r.Handlers.Sign.PushFrontNamed({"v4.CustomSignerHandler", [](request::Request& req) {
                                    signer::v4::SignSDKRequestWithCurrentTime(
                                        req, [] { return std::chrono::system_clock::now(); },
                                        {signer::v4::WithUnsignedPayload});
                                  }});
  auto params = r.Params;
  r.Handlers.Build.PushBackNamed(protocol::NewHostPrefixHandler("{RequestRoute}.", [params] {
    return std::map<std::string, std::string>{
        {"RequestRoute", writeGetObjectResponseRoute(params)}};
  }));
  r.Handlers.Build.PushBackNamed(protocol::ValidateEndpointHostHandler);
}

// The edits of Kvarn's own operations.
void EditOperation(request::Request& r, const OperationDescriptor& desc) {
  if ((desc.Edits & OperationDescriptor::kWriteGetObjectResponse) != 0) {
    EditWriteGetObjectResponse(r);
  }
  if ((desc.Edits & OperationDescriptor::kEventStream) != 0) EditSelectObjectContentRequest(r);
}

constinit const serviceclient::RequestHooks kRequestHooks{
    .Init = initRequest, .Edit = EditOperation, .Unmarshal = &protocol::restxml::UnmarshalHandler};

}  // namespace

Kvarn::Kvarn(std::shared_ptr<client::Client> c) : ClientBase(std::move(c), kRequestHooks) {}

std::shared_ptr<Kvarn> New(client::ConfigProvider& provider,
                           const std::vector<const zarq::Config*>& cfgs) {
  const serviceclient::Protocol protocol{
      .Sign = signer::v4::BuildNamedHandler(signer::v4::SignRequestHandler.Name,
                                            {DisableURIPathEscaping}),
      .Build = protocol::restxml::BuildHandler,
      .Unmarshal = protocol::restxml::UnmarshalHandler,
      .UnmarshalMeta = protocol::restxml::UnmarshalMetaHandler,
      .UnmarshalError = protocol::restxml::UnmarshalErrorHandler,
      .Streams = true};
  return std::make_shared<Kvarn>(
      serviceclient::NewClient(provider, cfgs, kIdentity, protocol, initClient));
}

}  // namespace zarq::service::kvarn
