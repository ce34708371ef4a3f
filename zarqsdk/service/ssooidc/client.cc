#include "zarqsdk/service/ssooidc/client.h"

#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/private/protocol/restjson/restjson.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace zarq::service::ssooidc {
namespace {

template <class Out>
OutputAndError<Out> Send(RequestAndOutput<Out> ro) {
  base::Error err = ro.first->Send();
  return {std::move(ro.second), std::move(err)};
}

template <class Out>
OutputAndError<Out> SendWithContext(RequestAndOutput<Out> ro, const Context& ctx,
                                    const std::vector<request::Option>& options) {
  ro.first->SetContext(ctx);
  ro.first->ApplyOptions(options);
  return Send(std::move(ro));
}

}  // namespace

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
  client::Config cc = provider.ClientConfig(kEndpointsID, cfgs);
  std::string signing_name = cc.SigningName;
  if (cc.SigningNameDerived || signing_name.empty()) signing_name = kDefaultSigningName;
  const zarq::Config cfg = cc.Config ? cc.Config->Copy() : zarq::Config();
  client::ClientInfo info{.ServiceName = kServiceName,
                          .ServiceID = kServiceID,
                          .APIVersion = kAPIVersion,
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
      protocol::NewUnmarshalErrorHandler(
          protocol::restjson::NewUnmarshalTypedError(exceptionFromCode()))
          ->NamedHandler());
  return std::make_shared<SSOOIDC>(std::move(c));
}

template <class In, class Out>
RequestAndOutput<Out> SSOOIDC::MakeRequest(const char* name, const char* path,
                                           std::shared_ptr<In> input) {
  request::Operation op{.Name = name, .HTTPMethod = "POST", .HTTPPath = path};
  if (!input) input = std::make_shared<In>();
  auto output = std::make_shared<Out>();
  auto r = client_->NewRequest(op, input, output);
  r->Config.Credentials = credentials::UnsignedCredentials();
  return {std::move(r), std::move(output)};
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
  return MakeRequest<RegisterClientInput, RegisterClientOutput>("RegisterClient",
                                                                "/client/register",
                                                                std::move(input));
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
