#include "zarqsdk/service/ssooidc/client.h"

namespace zarq::service::ssooidc {

using restjsonclient::Send;
using restjsonclient::SendWithContext;

const std::map<std::string, protocol::restjson::ErrorConstructor>& exceptionFromCode() {
  using protocol::restjson::TypedErrorOf;
  static const std::map<std::string, protocol::restjson::ErrorConstructor> table{
      {"AccessDeniedException", TypedErrorOf<AccessDeniedException>()},
      {"AuthorizationPendingException", TypedErrorOf<AuthorizationPendingException>()},
      {"ExpiredTokenException", TypedErrorOf<ExpiredTokenException>()},
      {"InternalServerException", TypedErrorOf<InternalServerException>()},
      {"InvalidClientException", TypedErrorOf<InvalidClientException>()},
      {"InvalidClientMetadataException", TypedErrorOf<InvalidClientMetadataException>()},
      {"InvalidGrantException", TypedErrorOf<InvalidGrantException>()},
      {"InvalidRequestException", TypedErrorOf<InvalidRequestException>()},
      {"InvalidScopeException", TypedErrorOf<InvalidScopeException>()},
      {"SlowDownException", TypedErrorOf<SlowDownException>()},
      {"UnauthorizedClientException", TypedErrorOf<UnauthorizedClientException>()},
      {"UnsupportedGrantTypeException", TypedErrorOf<UnsupportedGrantTypeException>()},
  };
  return table;
}

std::shared_ptr<SSOOIDC> New(client::ConfigProvider& provider,
                             const std::vector<const zarq::Config*>& cfgs) {
  static constexpr restjsonclient::Identity kIdentity{kEndpointsID, kServiceName, kServiceID,
                                                      kAPIVersion, kDefaultSigningName};
  return std::make_shared<SSOOIDC>(
      restjsonclient::New(provider, cfgs, kIdentity, exceptionFromCode()));
}

template <class In, class Out>
RequestAndOutput<Out> SSOOIDC::MakeRequest(const char* name, const char* path,
                                           std::shared_ptr<In> input) {
  return UnsignedRequest<In, Out>(
      request::Operation{.Name = name, .HTTPMethod = "POST", .HTTPPath = path}, std::move(input));
}

RequestAndOutput<CreateTokenOutput> SSOOIDC::CreateTokenRequest(
    std::shared_ptr<CreateTokenInput> input) {
  return MakeRequest<CreateTokenInput, CreateTokenOutput>("CreateToken", "/token",
                                                          std::move(input));
}
OutputAndError<CreateTokenOutput> SSOOIDC::CreateToken(std::shared_ptr<CreateTokenInput> input) {
  return Send(CreateTokenRequest(std::move(input)));
}
OutputAndError<CreateTokenOutput> SSOOIDC::CreateTokenWithContext(
    const Context& ctx, std::shared_ptr<CreateTokenInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(CreateTokenRequest(std::move(input)), ctx, options);
}

RequestAndOutput<RegisterClientOutput> SSOOIDC::RegisterClientRequest(
    std::shared_ptr<RegisterClientInput> input) {
  return MakeRequest<RegisterClientInput, RegisterClientOutput>(
      "RegisterClient", "/client/register", std::move(input));
}
OutputAndError<RegisterClientOutput> SSOOIDC::RegisterClient(
    std::shared_ptr<RegisterClientInput> input) {
  return Send(RegisterClientRequest(std::move(input)));
}
OutputAndError<RegisterClientOutput> SSOOIDC::RegisterClientWithContext(
    const Context& ctx, std::shared_ptr<RegisterClientInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(RegisterClientRequest(std::move(input)), ctx, options);
}

RequestAndOutput<StartDeviceAuthorizationOutput> SSOOIDC::StartDeviceAuthorizationRequest(
    std::shared_ptr<StartDeviceAuthorizationInput> input) {
  return MakeRequest<StartDeviceAuthorizationInput, StartDeviceAuthorizationOutput>(
      "StartDeviceAuthorization", "/device_authorization", std::move(input));
}
OutputAndError<StartDeviceAuthorizationOutput> SSOOIDC::StartDeviceAuthorization(
    std::shared_ptr<StartDeviceAuthorizationInput> input) {
  return Send(StartDeviceAuthorizationRequest(std::move(input)));
}
OutputAndError<StartDeviceAuthorizationOutput> SSOOIDC::StartDeviceAuthorizationWithContext(
    const Context& ctx, std::shared_ptr<StartDeviceAuthorizationInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(StartDeviceAuthorizationRequest(std::move(input)), ctx, options);
}

}  // namespace zarq::service::ssooidc
