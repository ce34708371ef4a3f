// The client of the Zarq single sign-on portal.
//
// The portal hands out the credentials of one role in one account for the
// access token of a single sign-on login (GetRoleCredentials), lists the
// accounts of the token and its roles in an account (paged), and ends the
// token's portal session (Logout). It speaks REST-JSON: no request is signed
// (each carries UnsignedCredentials), the access token travels in the header
// "x-qvo-sso_bearer_token", every other input member is a query parameter,
// and answers are JSON. Service errors come back as the exception records of
// exceptions.h.
//
// For each operation X the client offers XRequest (the request and its
// output record, not yet sent), X (send) and XWithContext (send under a
// context, after applying request options); the paged operations add
// XPages and XPagesWithContext.
//
// Thread-safety: a client is not changed after New and may serve any number
// of threads at once; each call works on its own copies of the client's
// configuration and handler lists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zarqsdk/service/restjsonclient/restjsonclient.h"
#include "zarqsdk/service/sso/exceptions.h"
#include "zarqsdk/service/sso/records.h"
#include "zarqsdk/service/sso/ssoiface/interface.h"
#include "zarqsdk/zarq/client/client.h"

namespace zarq::service::sso {

inline constexpr char kEndpointsID[] = "portal.sso";
inline constexpr char kServiceName[] = "SSO";
inline constexpr char kServiceID[] = "SSO";
inline constexpr char kAPIVersion[] = "2019-06-10";
inline constexpr char kDefaultSigningName[] = "zarqssoportal";

class SSO final : public ssoiface::SSOAPI, public restjsonclient::ClientBase {
 public:
  explicit SSO(std::shared_ptr<client::Client> c) : ClientBase(std::move(c)) {}

  ssoiface::OutputAndError<GetRoleCredentialsOutput> GetRoleCredentials(
      std::shared_ptr<GetRoleCredentialsInput> input) override;
  ssoiface::RequestAndOutput<GetRoleCredentialsOutput> GetRoleCredentialsRequest(
      std::shared_ptr<GetRoleCredentialsInput> input) override;
  ssoiface::OutputAndError<GetRoleCredentialsOutput> GetRoleCredentialsWithContext(
      const Context& ctx, std::shared_ptr<GetRoleCredentialsInput> input,
      const std::vector<request::Option>& options) override;

  ssoiface::OutputAndError<ListAccountRolesOutput> ListAccountRoles(
      std::shared_ptr<ListAccountRolesInput> input) override;
  zarq::base::Error ListAccountRolesPages(
      std::shared_ptr<ListAccountRolesInput> input,
      const ssoiface::PageFn<ListAccountRolesOutput>& fn) override;
  zarq::base::Error ListAccountRolesPagesWithContext(
      const Context& ctx, std::shared_ptr<ListAccountRolesInput> input,
      const ssoiface::PageFn<ListAccountRolesOutput>& fn,
      const std::vector<request::Option>& options) override;
  ssoiface::RequestAndOutput<ListAccountRolesOutput> ListAccountRolesRequest(
      std::shared_ptr<ListAccountRolesInput> input) override;
  ssoiface::OutputAndError<ListAccountRolesOutput> ListAccountRolesWithContext(
      const Context& ctx, std::shared_ptr<ListAccountRolesInput> input,
      const std::vector<request::Option>& options) override;

  ssoiface::OutputAndError<ListAccountsOutput> ListAccounts(
      std::shared_ptr<ListAccountsInput> input) override;
  zarq::base::Error ListAccountsPages(std::shared_ptr<ListAccountsInput> input,
                                      const ssoiface::PageFn<ListAccountsOutput>& fn) override;
  zarq::base::Error ListAccountsPagesWithContext(
      const Context& ctx, std::shared_ptr<ListAccountsInput> input,
      const ssoiface::PageFn<ListAccountsOutput>& fn,
      const std::vector<request::Option>& options) override;
  ssoiface::RequestAndOutput<ListAccountsOutput> ListAccountsRequest(
      std::shared_ptr<ListAccountsInput> input) override;
  ssoiface::OutputAndError<ListAccountsOutput> ListAccountsWithContext(
      const Context& ctx, std::shared_ptr<ListAccountsInput> input,
      const std::vector<request::Option>& options) override;

  ssoiface::OutputAndError<LogoutOutput> Logout(std::shared_ptr<LogoutInput> input) override;
  ssoiface::RequestAndOutput<LogoutOutput> LogoutRequest(
      std::shared_ptr<LogoutInput> input) override;
  ssoiface::OutputAndError<LogoutOutput> LogoutWithContext(
      const Context& ctx, std::shared_ptr<LogoutInput> input,
      const std::vector<request::Option>& options) override;

 private:
  template <class In, class Out>
  ssoiface::RequestAndOutput<Out> MakeRequest(const char* name, const char* method,
                                              const char* path, bool paged,
                                              std::shared_ptr<In> input);
  template <class In, class Out>
  zarq::base::Error Pages(const Context& ctx, const std::shared_ptr<In>& input,
                          const ssoiface::PageFn<Out>& fn,
                          const std::vector<request::Option>& options,
                          ssoiface::RequestAndOutput<Out> (SSO::*make)(std::shared_ptr<In>));
};

// A client for "portal.sso" from the provider's client configuration, with
// the extra configuration values merged over it in order. Never fails: an
// endpoint that cannot be resolved is the error of the first request.
std::shared_ptr<SSO> New(client::ConfigProvider& provider,
                         const std::vector<const zarq::Config*>& cfgs = {});

}  // namespace zarq::service::sso
