// SSOAPI: every method of the single sign-on portal client, so that callers
// (the single sign-on credential provider, tests) hold a client through an
// interface and can put a stand-in in its place.
//
// Thread-safety: implementations may be called from any thread (the portal
// client is).
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/sso/records.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::service::sso::ssoiface {

// What an XRequest method returns: the request, not yet sent, and the output
// record that Send fills.
template <class Out>
using RequestAndOutput = std::pair<std::shared_ptr<request::Request>, std::shared_ptr<Out>>;
// What X and XWithContext return: the output record (filled as far as
// decoding went, also on failure) and the error (null on success).
template <class Out>
using OutputAndError = std::pair<std::shared_ptr<Out>, zarq::base::Error>;
// A page function: one page and whether it is the last; returns whether to go on.
template <class Out>
using PageFn = std::function<bool(const std::shared_ptr<Out>& page, bool last_page)>;

class SSOAPI {
 public:
  virtual ~SSOAPI() = default;

  virtual OutputAndError<GetRoleCredentialsOutput> GetRoleCredentials(
      std::shared_ptr<GetRoleCredentialsInput> input) = 0;
  virtual RequestAndOutput<GetRoleCredentialsOutput> GetRoleCredentialsRequest(
      std::shared_ptr<GetRoleCredentialsInput> input) = 0;
  virtual OutputAndError<GetRoleCredentialsOutput> GetRoleCredentialsWithContext(
      const Context& ctx, std::shared_ptr<GetRoleCredentialsInput> input,
      const std::vector<request::Option>& options) = 0;

  virtual OutputAndError<ListAccountRolesOutput> ListAccountRoles(
      std::shared_ptr<ListAccountRolesInput> input) = 0;
  virtual zarq::base::Error ListAccountRolesPages(std::shared_ptr<ListAccountRolesInput> input,
                                                  const PageFn<ListAccountRolesOutput>& fn) = 0;
  virtual zarq::base::Error ListAccountRolesPagesWithContext(
      const Context& ctx, std::shared_ptr<ListAccountRolesInput> input,
      const PageFn<ListAccountRolesOutput>& fn, const std::vector<request::Option>& options) = 0;
  virtual RequestAndOutput<ListAccountRolesOutput> ListAccountRolesRequest(
      std::shared_ptr<ListAccountRolesInput> input) = 0;
  virtual OutputAndError<ListAccountRolesOutput> ListAccountRolesWithContext(
      const Context& ctx, std::shared_ptr<ListAccountRolesInput> input,
      const std::vector<request::Option>& options) = 0;

  virtual OutputAndError<ListAccountsOutput> ListAccounts(
      std::shared_ptr<ListAccountsInput> input) = 0;
  virtual zarq::base::Error ListAccountsPages(std::shared_ptr<ListAccountsInput> input,
                                              const PageFn<ListAccountsOutput>& fn) = 0;
  virtual zarq::base::Error ListAccountsPagesWithContext(
      const Context& ctx, std::shared_ptr<ListAccountsInput> input,
      const PageFn<ListAccountsOutput>& fn, const std::vector<request::Option>& options) = 0;
  virtual RequestAndOutput<ListAccountsOutput> ListAccountsRequest(
      std::shared_ptr<ListAccountsInput> input) = 0;
  virtual OutputAndError<ListAccountsOutput> ListAccountsWithContext(
      const Context& ctx, std::shared_ptr<ListAccountsInput> input,
      const std::vector<request::Option>& options) = 0;

  virtual OutputAndError<LogoutOutput> Logout(std::shared_ptr<LogoutInput> input) = 0;
  virtual RequestAndOutput<LogoutOutput> LogoutRequest(std::shared_ptr<LogoutInput> input) = 0;
  virtual OutputAndError<LogoutOutput> LogoutWithContext(
      const Context& ctx, std::shared_ptr<LogoutInput> input,
      const std::vector<request::Option>& options) = 0;
};

}  // namespace zarq::service::sso::ssoiface
