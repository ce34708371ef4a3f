/*
 * Builds the OIDC client from the shared REST-JSON client and ties the service's error codes to
 * their record types. New passes the code table and the service identity to restjsonclient::New,
 * then wraps the client it gets back in an SSOOIDC.
 */
#include "zarqsdk/service/ssooidc/client.h"

#include "zarqsdk/service/restjsonclient/restjsonclient.h"

namespace zarq::service::ssooidc {

const std::map<std::string, protocol::restjson::ErrorConstructor>& exceptionFromCode() {
  using protocol::restjson::TypedErrorOf;
  // A function-local static is built on the first call, once even if threads race for it, and the
  // returned reference stays good afterwards. Each key must equal the template argument of its
  // record, since Code() reports that argument. A code with no entry still reaches the caller as a
  // RequestFailure, but not as a record that As can find by type.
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

// Every operation is unsigned (the operations' edits in the model); nothing
// else is the service's own.
SSOOIDC::SSOOIDC(std::shared_ptr<client::Client> c) : ClientBase(std::move(c), {}) {}

std::shared_ptr<SSOOIDC> New(client::ConfigProvider& provider,
                             const std::vector<const zarq::Config*>& cfgs) {
  return std::make_shared<SSOOIDC>(
      restjsonclient::New(provider, cfgs, kIdentity, exceptionFromCode()));
}

}  // namespace zarq::service::ssooidc
