#include "zarqsdk/service/sso/client.h"

#include "zarqsdk/private/protocol/restjson/restjson.h"
#include "zarqsdk/service/restjsonclient/restjsonclient.h"

namespace zarq::service::sso {
namespace {

// Every operation is unsigned and Logout drops its reply body (the
// operations' edits in the model); nothing else is the portal's own.
constinit const serviceclient::RequestHooks kRequestHooks{
    .Unmarshal = &protocol::restjson::UnmarshalHandler};

}  // namespace

const std::map<std::string, protocol::restjson::ErrorConstructor>& exceptionFromCode() {
  using protocol::restjson::TypedErrorOf;
  static const std::map<std::string, protocol::restjson::ErrorConstructor> table{
      {"InvalidRequestException", TypedErrorOf<InvalidRequestException>()},
      {"ResourceNotFoundException", TypedErrorOf<ResourceNotFoundException>()},
      {"TooManyRequestsException", TypedErrorOf<TooManyRequestsException>()},
      {"UnauthorizedException", TypedErrorOf<UnauthorizedException>()},
  };
  return table;
}

SSO::SSO(std::shared_ptr<client::Client> c) : ClientBase(std::move(c), kRequestHooks) {}

std::shared_ptr<SSO> New(client::ConfigProvider& provider,
                         const std::vector<const zarq::Config*>& cfgs) {
  return std::make_shared<SSO>(restjsonclient::New(provider, cfgs, kIdentity, exceptionFromCode()));
}

}  // namespace zarq::service::sso
