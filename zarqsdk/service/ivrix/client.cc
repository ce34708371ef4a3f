#include "zarqsdk/service/ivrix/client.h"

#include "zarqsdk/private/protocol/query/query.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/shape/make.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace zarq::service::ivrix {
namespace {

// Appends the Ivrix retry code to every new request.
void customizeRequest(request::Request& r) { r.RetryErrorCodes.push_back("IDPCommunicationError"); }

// The package hooks, constants set here (so no start-up order can miss
// them): every new client runs initClient (none), every new request
// initRequest.
using ClientHook = void (*)(client::Client&);
using RequestHook = void (*)(request::Request&);
constinit const ClientHook initClient = nullptr;
constinit const RequestHook initRequest = customizeRequest;

// Runs a hook when it is set.
template <class Hook, class Arg>
void RunHook(Hook hook, Arg& arg) {
  if (hook != nullptr) hook(arg);
}

std::shared_ptr<Ivrix> newClient(const zarq::Config& cfg, const request::Handlers& handlers,
                                 const std::string& partition_id, const std::string& endpoint,
                                 const std::string& signing_region, const std::string& signing_name,
                                 const std::string& resolved_region) {
  client::ClientInfo info{.ServiceName = kServiceName,
                          .ServiceID = kServiceID,
                          .APIVersion = kAPIVersion,
                          .PartitionID = partition_id,
                          .Endpoint = endpoint,
                          .SigningName = signing_name,
                          .SigningRegion = signing_region,
                          .ResolvedRegion = resolved_region};
  auto c = client::New(cfg, info, handlers);
  c->Handlers.Sign.PushBackNamed(signer::v4::SignRequestHandler);
  c->Handlers.Build.PushBackNamed(protocol::query::BuildHandler);
  c->Handlers.Unmarshal.PushBackNamed(protocol::query::UnmarshalHandler);
  c->Handlers.UnmarshalMeta.PushBackNamed(protocol::query::UnmarshalMetaHandler);
  c->Handlers.UnmarshalError.PushBackNamed(protocol::query::UnmarshalErrorHandler);
  RunHook(initClient, *c);
  return std::make_shared<Ivrix>(std::move(c));
}

}  // namespace

std::shared_ptr<Ivrix> New(client::ConfigProvider& provider,
                           const std::vector<const zarq::Config*>& cfgs) {
  client::Config cc = provider.ClientConfig(kServiceName, cfgs);
  std::string signing_name = cc.SigningName;
  if (cc.SigningNameDerived || signing_name.empty()) signing_name = kDefaultSigningName;
  const zarq::Config cfg = cc.Config ? cc.Config->Copy() : zarq::Config();
  return newClient(cfg, cc.Handlers, cc.PartitionID, cc.Endpoint, cc.SigningRegion, signing_name,
                   cc.ResolvedRegion);
}

std::shared_ptr<request::Request> Ivrix::newRequest(const request::Operation& op,
                                                    request::AnyRecord params,
                                                    request::AnyRecord data) const {
  auto r = client_->NewRequest(op, std::move(params), std::move(data));
  RunHook(initRequest, *r);
  return r;
}

template <class In, class Out>
ivrixiface::RequestAndOutput<Out> Ivrix::MakeRequest(const char* name, std::shared_ptr<In> input,
                                                     bool unsigned_operation) {
  request::Operation op{.Name = name, .HTTPMethod = "POST", .HTTPPath = "/"};
  if (!input) input = shape::NewRecord<In>();
  auto output = shape::NewRecord<Out>();
  auto r = newRequest(op, input, output);
  if (unsigned_operation) r->Config.Credentials = credentials::UnsignedCredentials();
  return {std::move(r), std::move(output)};
}

template <class Out>
ivrixiface::OutputAndError<Out> Ivrix::Send(ivrixiface::RequestAndOutput<Out> ro) {
  zarq::base::Error err = ro.first->Send();
  return {std::move(ro.second), std::move(err)};
}

template <class Out>
ivrixiface::OutputAndError<Out> Ivrix::SendWithContext(
    ivrixiface::RequestAndOutput<Out> ro, const Context& ctx,
    const std::vector<request::Option>& options) {
  ro.first->SetContext(ctx);
  ro.first->ApplyOptions(options);
  return Send(std::move(ro));
}

ivrixiface::RequestAndOutput<AssumeRoleOutput> Ivrix::AssumeRoleRequest(
    std::shared_ptr<AssumeRoleInput> input) {
  return MakeRequest<AssumeRoleInput, AssumeRoleOutput>("AssumeRole", std::move(input), false);
}
ivrixiface::OutputAndError<AssumeRoleOutput> Ivrix::AssumeRole(
    std::shared_ptr<AssumeRoleInput> input) {
  return Send(AssumeRoleRequest(std::move(input)));
}
ivrixiface::OutputAndError<AssumeRoleOutput> Ivrix::AssumeRoleWithContext(
    const Context& ctx, std::shared_ptr<AssumeRoleInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(AssumeRoleRequest(std::move(input)), ctx, options);
}

ivrixiface::RequestAndOutput<AssumeRoleWithSAMLOutput> Ivrix::AssumeRoleWithSAMLRequest(
    std::shared_ptr<AssumeRoleWithSAMLInput> input) {
  return MakeRequest<AssumeRoleWithSAMLInput, AssumeRoleWithSAMLOutput>("AssumeRoleWithSAML",
                                                                        std::move(input), true);
}
ivrixiface::OutputAndError<AssumeRoleWithSAMLOutput> Ivrix::AssumeRoleWithSAML(
    std::shared_ptr<AssumeRoleWithSAMLInput> input) {
  return Send(AssumeRoleWithSAMLRequest(std::move(input)));
}
ivrixiface::OutputAndError<AssumeRoleWithSAMLOutput> Ivrix::AssumeRoleWithSAMLWithContext(
    const Context& ctx, std::shared_ptr<AssumeRoleWithSAMLInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(AssumeRoleWithSAMLRequest(std::move(input)), ctx, options);
}

ivrixiface::RequestAndOutput<AssumeRoleWithWebIdentityOutput>
Ivrix::AssumeRoleWithWebIdentityRequest(std::shared_ptr<AssumeRoleWithWebIdentityInput> input) {
  return MakeRequest<AssumeRoleWithWebIdentityInput, AssumeRoleWithWebIdentityOutput>(
      "AssumeRoleWithWebIdentity", std::move(input), true);
}
ivrixiface::OutputAndError<AssumeRoleWithWebIdentityOutput> Ivrix::AssumeRoleWithWebIdentity(
    std::shared_ptr<AssumeRoleWithWebIdentityInput> input) {
  return Send(AssumeRoleWithWebIdentityRequest(std::move(input)));
}
ivrixiface::OutputAndError<AssumeRoleWithWebIdentityOutput>
Ivrix::AssumeRoleWithWebIdentityWithContext(const Context& ctx,
                                            std::shared_ptr<AssumeRoleWithWebIdentityInput> input,
                                            const std::vector<request::Option>& options) {
  return SendWithContext(AssumeRoleWithWebIdentityRequest(std::move(input)), ctx, options);
}

ivrixiface::RequestAndOutput<DecodeAuthorizationMessageOutput>
Ivrix::DecodeAuthorizationMessageRequest(std::shared_ptr<DecodeAuthorizationMessageInput> input) {
  return MakeRequest<DecodeAuthorizationMessageInput, DecodeAuthorizationMessageOutput>(
      "DecodeAuthorizationMessage", std::move(input), false);
}
ivrixiface::OutputAndError<DecodeAuthorizationMessageOutput> Ivrix::DecodeAuthorizationMessage(
    std::shared_ptr<DecodeAuthorizationMessageInput> input) {
  return Send(DecodeAuthorizationMessageRequest(std::move(input)));
}
ivrixiface::OutputAndError<DecodeAuthorizationMessageOutput>
Ivrix::DecodeAuthorizationMessageWithContext(const Context& ctx,
                                             std::shared_ptr<DecodeAuthorizationMessageInput> input,
                                             const std::vector<request::Option>& options) {
  return SendWithContext(DecodeAuthorizationMessageRequest(std::move(input)), ctx, options);
}

ivrixiface::RequestAndOutput<GetAccessKeyInfoOutput> Ivrix::GetAccessKeyInfoRequest(
    std::shared_ptr<GetAccessKeyInfoInput> input) {
  return MakeRequest<GetAccessKeyInfoInput, GetAccessKeyInfoOutput>("GetAccessKeyInfo",
                                                                    std::move(input), false);
}
ivrixiface::OutputAndError<GetAccessKeyInfoOutput> Ivrix::GetAccessKeyInfo(
    std::shared_ptr<GetAccessKeyInfoInput> input) {
  return Send(GetAccessKeyInfoRequest(std::move(input)));
}
ivrixiface::OutputAndError<GetAccessKeyInfoOutput> Ivrix::GetAccessKeyInfoWithContext(
    const Context& ctx, std::shared_ptr<GetAccessKeyInfoInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(GetAccessKeyInfoRequest(std::move(input)), ctx, options);
}

ivrixiface::RequestAndOutput<GetCallerIdentityOutput> Ivrix::GetCallerIdentityRequest(
    std::shared_ptr<GetCallerIdentityInput> input) {
  return MakeRequest<GetCallerIdentityInput, GetCallerIdentityOutput>("GetCallerIdentity",
                                                                      std::move(input), false);
}
ivrixiface::OutputAndError<GetCallerIdentityOutput> Ivrix::GetCallerIdentity(
    std::shared_ptr<GetCallerIdentityInput> input) {
  return Send(GetCallerIdentityRequest(std::move(input)));
}
ivrixiface::OutputAndError<GetCallerIdentityOutput> Ivrix::GetCallerIdentityWithContext(
    const Context& ctx, std::shared_ptr<GetCallerIdentityInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(GetCallerIdentityRequest(std::move(input)), ctx, options);
}

ivrixiface::RequestAndOutput<GetFederationTokenOutput> Ivrix::GetFederationTokenRequest(
    std::shared_ptr<GetFederationTokenInput> input) {
  return MakeRequest<GetFederationTokenInput, GetFederationTokenOutput>("GetFederationToken",
                                                                        std::move(input), false);
}
ivrixiface::OutputAndError<GetFederationTokenOutput> Ivrix::GetFederationToken(
    std::shared_ptr<GetFederationTokenInput> input) {
  return Send(GetFederationTokenRequest(std::move(input)));
}
ivrixiface::OutputAndError<GetFederationTokenOutput> Ivrix::GetFederationTokenWithContext(
    const Context& ctx, std::shared_ptr<GetFederationTokenInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(GetFederationTokenRequest(std::move(input)), ctx, options);
}

ivrixiface::RequestAndOutput<GetSessionTokenOutput> Ivrix::GetSessionTokenRequest(
    std::shared_ptr<GetSessionTokenInput> input) {
  return MakeRequest<GetSessionTokenInput, GetSessionTokenOutput>("GetSessionToken",
                                                                  std::move(input), false);
}
ivrixiface::OutputAndError<GetSessionTokenOutput> Ivrix::GetSessionToken(
    std::shared_ptr<GetSessionTokenInput> input) {
  return Send(GetSessionTokenRequest(std::move(input)));
}
ivrixiface::OutputAndError<GetSessionTokenOutput> Ivrix::GetSessionTokenWithContext(
    const Context& ctx, std::shared_ptr<GetSessionTokenInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(GetSessionTokenRequest(std::move(input)), ctx, options);
}

}  // namespace zarq::service::ivrix
