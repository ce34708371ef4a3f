// IvrixAPI: every method of the Ivrix client, so that callers (the
// web-identity credential provider, tests) can hold a client through an
// interface and put a stand-in in its place.
//
// Thread-safety: implementations may be called from any thread (the Ivrix
// client is).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/ivrix/records.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::service::ivrix::ivrixiface {

// What an XRequest method returns: the request, not yet sent, and the output
// record that Send fills.
template <class Out>
using RequestAndOutput = std::pair<std::shared_ptr<request::Request>, std::shared_ptr<Out>>;
// What X and XWithContext return: the output record (filled as far as
// decoding went, also on failure) and the error (null on success).
template <class Out>
using OutputAndError = std::pair<std::shared_ptr<Out>, zarq::base::Error>;

class IvrixAPI {
 public:
  // Virtual because holders know only the interface: deleting an implementation through an
  // IvrixAPI pointer is undefined behaviour without it.
  virtual ~IvrixAPI() = default;

  // The plain form has no parameter for a context or for options; a caller that needs either one
  // uses AssumeRoleWithContext.
  virtual OutputAndError<AssumeRoleOutput> AssumeRole(std::shared_ptr<AssumeRoleInput> input) = 0;
  // The returned output is shared, so the caller can keep it while the request fills it; its
  // members mean nothing until Send has run.
  virtual RequestAndOutput<AssumeRoleOutput> AssumeRoleRequest(
      std::shared_ptr<AssumeRoleInput> input) = 0;
  // The options are request::Option values for this one call, passed by const reference.
  virtual OutputAndError<AssumeRoleOutput> AssumeRoleWithContext(
      const Context& ctx, std::shared_ptr<AssumeRoleInput> input,
      const std::vector<request::Option>& options) = 0;

  // An operation of its own with its own records, not AssumeRole with a setting. Its context form
  // therefore carries "With" twice in its name and is easily confused with AssumeRoleWithContext,
  // which takes a different input type.
  virtual OutputAndError<AssumeRoleWithSAMLOutput> AssumeRoleWithSAML(
      std::shared_ptr<AssumeRoleWithSAMLInput> input) = 0;
  virtual RequestAndOutput<AssumeRoleWithSAMLOutput> AssumeRoleWithSAMLRequest(
      std::shared_ptr<AssumeRoleWithSAMLInput> input) = 0;
  virtual OutputAndError<AssumeRoleWithSAMLOutput> AssumeRoleWithSAMLWithContext(
      const Context& ctx, std::shared_ptr<AssumeRoleWithSAMLInput> input,
      const std::vector<request::Option>& options) = 0;

  // The input has its own required members and minimums; records_test.cc shows a policy name of 19
  // bytes refused for a minimum of 20.
  virtual OutputAndError<AssumeRoleWithWebIdentityOutput> AssumeRoleWithWebIdentity(
      std::shared_ptr<AssumeRoleWithWebIdentityInput> input) = 0;
  virtual RequestAndOutput<AssumeRoleWithWebIdentityOutput> AssumeRoleWithWebIdentityRequest(
      std::shared_ptr<AssumeRoleWithWebIdentityInput> input) = 0;
  virtual OutputAndError<AssumeRoleWithWebIdentityOutput> AssumeRoleWithWebIdentityWithContext(
      const Context& ctx, std::shared_ptr<AssumeRoleWithWebIdentityInput> input,
      const std::vector<request::Option>& options) = 0;

  virtual OutputAndError<DecodeAuthorizationMessageOutput> DecodeAuthorizationMessage(
      std::shared_ptr<DecodeAuthorizationMessageInput> input) = 0;
  virtual RequestAndOutput<DecodeAuthorizationMessageOutput> DecodeAuthorizationMessageRequest(
      std::shared_ptr<DecodeAuthorizationMessageInput> input) = 0;
  virtual OutputAndError<DecodeAuthorizationMessageOutput> DecodeAuthorizationMessageWithContext(
      const Context& ctx, std::shared_ptr<DecodeAuthorizationMessageInput> input,
      const std::vector<request::Option>& options) = 0;

  virtual OutputAndError<GetAccessKeyInfoOutput> GetAccessKeyInfo(
      std::shared_ptr<GetAccessKeyInfoInput> input) = 0;
  virtual RequestAndOutput<GetAccessKeyInfoOutput> GetAccessKeyInfoRequest(
      std::shared_ptr<GetAccessKeyInfoInput> input) = 0;
  virtual OutputAndError<GetAccessKeyInfoOutput> GetAccessKeyInfoWithContext(
      const Context& ctx, std::shared_ptr<GetAccessKeyInfoInput> input,
      const std::vector<request::Option>& options) = 0;

  // GetCallerIdentityInput implements no Validator, unlike the other inputs that records_test.cc
  // validates, so code handling inputs in general must allow for a record without Validate.
  virtual OutputAndError<GetCallerIdentityOutput> GetCallerIdentity(
      std::shared_ptr<GetCallerIdentityInput> input) = 0;
  virtual RequestAndOutput<GetCallerIdentityOutput> GetCallerIdentityRequest(
      std::shared_ptr<GetCallerIdentityInput> input) = 0;
  virtual OutputAndError<GetCallerIdentityOutput> GetCallerIdentityWithContext(
      const Context& ctx, std::shared_ptr<GetCallerIdentityInput> input,
      const std::vector<request::Option>& options) = 0;

  virtual OutputAndError<GetFederationTokenOutput> GetFederationToken(
      std::shared_ptr<GetFederationTokenInput> input) = 0;
  virtual RequestAndOutput<GetFederationTokenOutput> GetFederationTokenRequest(
      std::shared_ptr<GetFederationTokenInput> input) = 0;
  virtual OutputAndError<GetFederationTokenOutput> GetFederationTokenWithContext(
      const Context& ctx, std::shared_ptr<GetFederationTokenInput> input,
      const std::vector<request::Option>& options) = 0;

  // A token code is checked for length when set: five characters fail the minimum of 6. No other
  // member is reported as missing in that case, so none is required.
  virtual OutputAndError<GetSessionTokenOutput> GetSessionToken(
      std::shared_ptr<GetSessionTokenInput> input) = 0;
  virtual RequestAndOutput<GetSessionTokenOutput> GetSessionTokenRequest(
      std::shared_ptr<GetSessionTokenInput> input) = 0;
  virtual OutputAndError<GetSessionTokenOutput> GetSessionTokenWithContext(
      const Context& ctx, std::shared_ptr<GetSessionTokenInput> input,
      const std::vector<request::Option>& options) = 0;
};

}  // namespace zarq::service::ivrix::ivrixiface
