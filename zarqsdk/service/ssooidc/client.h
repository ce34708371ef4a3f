// The client of the Zarq single sign-on OIDC service: RegisterClient,
// StartDeviceAuthorization and CreateToken (which exchanges an authorization
// code, a device code or a refresh token for tokens).
//
// It speaks REST-JSON: every request is a POST whose JSON body holds the set
// members of the input; none is signed (each carries UnsignedCredentials).
// Service errors come back as the exception records of exceptions.h.
//
// For each operation X the client offers XRequest (the request and its
// output record, not yet sent), X (send) and XWithContext (send under a
// context, after applying request options).
//
// Thread-safety: a client is not changed after New and may serve any number
// of threads at once; each call works on its own copies of the client's
// configuration and handler lists.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/restjsonclient/restjsonclient.h"
#include "zarqsdk/service/ssooidc/exceptions.h"
#include "zarqsdk/service/ssooidc/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/context.h"

namespace zarq::service::ssooidc {

inline constexpr char kEndpointsID[] = "oidc";
inline constexpr char kServiceName[] = "SSO OIDC";
inline constexpr char kServiceID[] = "SSO OIDC";
inline constexpr char kAPIVersion[] = "2019-06-10";
inline constexpr char kDefaultSigningName[] = "zarqssooidc";

using restjsonclient::OutputAndError;
using restjsonclient::RequestAndOutput;

class SSOOIDC final : public restjsonclient::ClientBase {
 public:
  explicit SSOOIDC(std::shared_ptr<client::Client> c) : ClientBase(std::move(c)) {}

  RequestAndOutput<CreateTokenOutput> CreateTokenRequest(std::shared_ptr<CreateTokenInput> input);
  OutputAndError<CreateTokenOutput> CreateToken(std::shared_ptr<CreateTokenInput> input);
  OutputAndError<CreateTokenOutput> CreateTokenWithContext(
      const Context& ctx, std::shared_ptr<CreateTokenInput> input,
      const std::vector<request::Option>& options = {});

  RequestAndOutput<RegisterClientOutput> RegisterClientRequest(
      std::shared_ptr<RegisterClientInput> input);
  OutputAndError<RegisterClientOutput> RegisterClient(std::shared_ptr<RegisterClientInput> input);
  OutputAndError<RegisterClientOutput> RegisterClientWithContext(
      const Context& ctx, std::shared_ptr<RegisterClientInput> input,
      const std::vector<request::Option>& options = {});

  RequestAndOutput<StartDeviceAuthorizationOutput> StartDeviceAuthorizationRequest(
      std::shared_ptr<StartDeviceAuthorizationInput> input);
  OutputAndError<StartDeviceAuthorizationOutput> StartDeviceAuthorization(
      std::shared_ptr<StartDeviceAuthorizationInput> input);
  OutputAndError<StartDeviceAuthorizationOutput> StartDeviceAuthorizationWithContext(
      const Context& ctx, std::shared_ptr<StartDeviceAuthorizationInput> input,
      const std::vector<request::Option>& options = {});

 private:
  template <class In, class Out>
  RequestAndOutput<Out> MakeRequest(const char* name, const char* path, std::shared_ptr<In> input);
};

// A client for "oidc" from the provider's client configuration, with the
// extra configuration values merged over it in order. Never fails.
std::shared_ptr<SSOOIDC> New(client::ConfigProvider& provider,
                             const std::vector<const zarq::Config*>& cfgs = {});

}  // namespace zarq::service::ssooidc
