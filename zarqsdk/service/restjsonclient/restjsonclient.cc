/*
 * Picks the signing, building and reply-reading handlers and leaves the making of the client to
 * serviceclient::NewClient.
 */
#include "zarqsdk/service/restjsonclient/restjsonclient.h"

#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace zarq::service::restjsonclient {

std::shared_ptr<client::Client> New(
    client::ConfigProvider& provider, const std::vector<const zarq::Config*>& cfgs,
    const serviceclient::Identity& id,
    const std::map<std::string, protocol::restjson::ErrorConstructor>& exceptions) {
  // Only UnmarshalError is made anew on each call, because it is tied to the given service's
  // exception table. Designated initialisers must follow the order in which Protocol declares its
  // fields.
  const serviceclient::Protocol p{
      .Sign = signer::v4::SignRequestHandler,
      .Build = protocol::restjson::BuildHandler,
      .Unmarshal = protocol::restjson::UnmarshalHandler,
      .UnmarshalMeta = protocol::restjson::UnmarshalMetaHandler,
      .UnmarshalError =
          protocol::NewUnmarshalErrorHandler(protocol::restjson::NewUnmarshalTypedError(exceptions))
              ->NamedHandler()};
  return serviceclient::NewClient(provider, cfgs, id, p);
}

}  // namespace zarq::service::restjsonclient
