#include "zarqsdk/service/restjsonclient/restjsonclient.h"

#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace zarq::service::restjsonclient {

std::shared_ptr<client::Client> New(
    client::ConfigProvider& provider, const std::vector<const zarq::Config*>& cfgs,
    const Identity& id,
    const std::map<std::string, protocol::restjson::ErrorConstructor>& exceptions) {
  client::Config cc = provider.ClientConfig(id.endpoints_id, cfgs);
  std::string signing_name = cc.SigningName;
  if (cc.SigningNameDerived || signing_name.empty()) signing_name = id.default_signing_name;
  const zarq::Config cfg = cc.Config ? cc.Config->Copy() : zarq::Config();
  client::ClientInfo info{.ServiceName = id.service_name,
                          .ServiceID = id.service_id,
                          .APIVersion = id.api_version,
                          .PartitionID = cc.PartitionID,
                          .Endpoint = cc.Endpoint,
                          .SigningName = signing_name,
                          .SigningRegion = cc.SigningRegion,
                          .ResolvedRegion = cc.ResolvedRegion};
  auto c = client::New(cfg, info, cc.Handlers);
  c->Handlers.Sign.PushBackNamed(signer::v4::SignRequestHandler);
  c->Handlers.Build.PushBackNamed(protocol::restjson::BuildHandler);
  c->Handlers.Unmarshal.PushBackNamed(protocol::restjson::UnmarshalHandler);
  c->Handlers.UnmarshalMeta.PushBackNamed(protocol::restjson::UnmarshalMetaHandler);
  c->Handlers.UnmarshalError.PushBackNamed(
      protocol::NewUnmarshalErrorHandler(protocol::restjson::NewUnmarshalTypedError(exceptions))
          ->NamedHandler());
  return c;
}

void ClientBase::MarkUnsigned(request::Request& r) {
  r.Config.Credentials = credentials::UnsignedCredentials();
}

}  // namespace zarq::service::restjsonclient
