#include "zarqsdk/service/sso/client.h"

#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/zarq/shape/make.h"

namespace zarq::service::sso {
namespace {

using restjsonclient::Send;
using restjsonclient::SendWithContext;

// The paginator of the two listing operations.
std::shared_ptr<request::Paginator> ListingPaginator() {
  static const auto p = std::make_shared<request::Paginator>(request::Paginator{
      .InputTokens = {"nextToken"}, .OutputTokens = {"nextToken"}, .LimitToken = "maxResults"});
  return p;
}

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

std::shared_ptr<SSO> New(client::ConfigProvider& provider,
                         const std::vector<const zarq::Config*>& cfgs) {
  static constexpr restjsonclient::Identity kIdentity{kEndpointsID, kServiceName, kServiceID,
                                                      kAPIVersion, kDefaultSigningName};
  return std::make_shared<SSO>(restjsonclient::New(provider, cfgs, kIdentity, exceptionFromCode()));
}

template <class In, class Out>
ssoiface::RequestAndOutput<Out> SSO::MakeRequest(const char* name, const char* method,
                                                 const char* path, bool paged,
                                                 std::shared_ptr<In> input) {
  request::Operation op{.Name = name, .HTTPMethod = method, .HTTPPath = path};
  if (paged) op.Paginator = ListingPaginator();
  return UnsignedRequest<In, Out>(std::move(op), std::move(input));
}

// One request per page, made just before the page is fetched from a shallow
// copy of the caller's input; the next page's token comes from the page
// before. The loop ends after the last page, on the first failure, or when
// the page function says stop.
template <class In, class Out>
zarq::base::Error SSO::Pages(const Context& ctx, const std::shared_ptr<In>& input,
                             const ssoiface::PageFn<Out>& fn,
                             const std::vector<request::Option>& options,
                             ssoiface::RequestAndOutput<Out> (SSO::*make)(std::shared_ptr<In>)) {
  std::optional<std::string> next;
  for (bool first = true;; first = false) {
    auto ro = (this->*make)(input ? shape::CopyRecord(*input) : nullptr);
    ro.first->SetContext(ctx);
    ro.first->ApplyOptions(options);
    if (!first) {
      if (auto in = ro.first->Params.template As<In>()) in->NextToken = next;
    }
    if (zarq::base::Error err = ro.first->Send()) return err;
    next = ro.second->NextToken;
    const bool more = next.has_value() && !next->empty();
    if (!fn(ro.second, !more) || !more) return nullptr;
  }
}

ssoiface::RequestAndOutput<GetRoleCredentialsOutput> SSO::GetRoleCredentialsRequest(
    std::shared_ptr<GetRoleCredentialsInput> input) {
  return MakeRequest<GetRoleCredentialsInput, GetRoleCredentialsOutput>(
      "GetRoleCredentials", "GET", "/federation/credentials", false, std::move(input));
}
ssoiface::OutputAndError<GetRoleCredentialsOutput> SSO::GetRoleCredentials(
    std::shared_ptr<GetRoleCredentialsInput> input) {
  return Send(GetRoleCredentialsRequest(std::move(input)));
}
ssoiface::OutputAndError<GetRoleCredentialsOutput> SSO::GetRoleCredentialsWithContext(
    const Context& ctx, std::shared_ptr<GetRoleCredentialsInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(GetRoleCredentialsRequest(std::move(input)), ctx, options);
}

ssoiface::RequestAndOutput<ListAccountRolesOutput> SSO::ListAccountRolesRequest(
    std::shared_ptr<ListAccountRolesInput> input) {
  return MakeRequest<ListAccountRolesInput, ListAccountRolesOutput>(
      "ListAccountRoles", "GET", "/assignment/roles", true, std::move(input));
}
ssoiface::OutputAndError<ListAccountRolesOutput> SSO::ListAccountRoles(
    std::shared_ptr<ListAccountRolesInput> input) {
  return Send(ListAccountRolesRequest(std::move(input)));
}
ssoiface::OutputAndError<ListAccountRolesOutput> SSO::ListAccountRolesWithContext(
    const Context& ctx, std::shared_ptr<ListAccountRolesInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(ListAccountRolesRequest(std::move(input)), ctx, options);
}
zarq::base::Error SSO::ListAccountRolesPages(std::shared_ptr<ListAccountRolesInput> input,
                                             const ssoiface::PageFn<ListAccountRolesOutput>& fn) {
  return ListAccountRolesPagesWithContext(Background(), std::move(input), fn, {});
}
zarq::base::Error SSO::ListAccountRolesPagesWithContext(
    const Context& ctx, std::shared_ptr<ListAccountRolesInput> input,
    const ssoiface::PageFn<ListAccountRolesOutput>& fn,
    const std::vector<request::Option>& options) {
  return Pages(ctx, input, fn, options, &SSO::ListAccountRolesRequest);
}

ssoiface::RequestAndOutput<ListAccountsOutput> SSO::ListAccountsRequest(
    std::shared_ptr<ListAccountsInput> input) {
  return MakeRequest<ListAccountsInput, ListAccountsOutput>(
      "ListAccounts", "GET", "/assignment/accounts", true, std::move(input));
}
ssoiface::OutputAndError<ListAccountsOutput> SSO::ListAccounts(
    std::shared_ptr<ListAccountsInput> input) {
  return Send(ListAccountsRequest(std::move(input)));
}
ssoiface::OutputAndError<ListAccountsOutput> SSO::ListAccountsWithContext(
    const Context& ctx, std::shared_ptr<ListAccountsInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(ListAccountsRequest(std::move(input)), ctx, options);
}
zarq::base::Error SSO::ListAccountsPages(std::shared_ptr<ListAccountsInput> input,
                                         const ssoiface::PageFn<ListAccountsOutput>& fn) {
  return ListAccountsPagesWithContext(Background(), std::move(input), fn, {});
}
zarq::base::Error SSO::ListAccountsPagesWithContext(const Context& ctx,
                                                    std::shared_ptr<ListAccountsInput> input,
                                                    const ssoiface::PageFn<ListAccountsOutput>& fn,
                                                    const std::vector<request::Option>& options) {
  return Pages(ctx, input, fn, options, &SSO::ListAccountsRequest);
}

ssoiface::RequestAndOutput<LogoutOutput> SSO::LogoutRequest(std::shared_ptr<LogoutInput> input) {
  auto ro =
      MakeRequest<LogoutInput, LogoutOutput>("Logout", "POST", "/logout", false, std::move(input));
  // The reply's body is read to its end and dropped, not decoded.
  ro.first->Handlers.Unmarshal.Swap(protocol::restjson::UnmarshalHandler.Name,
                                    protocol::UnmarshalDiscardBodyHandler);
  return ro;
}
ssoiface::OutputAndError<LogoutOutput> SSO::Logout(std::shared_ptr<LogoutInput> input) {
  return Send(LogoutRequest(std::move(input)));
}
ssoiface::OutputAndError<LogoutOutput> SSO::LogoutWithContext(
    const Context& ctx, std::shared_ptr<LogoutInput> input,
    const std::vector<request::Option>& options) {
  return SendWithContext(LogoutRequest(std::move(input)), ctx, options);
}

}  // namespace zarq::service::sso
