// The role, web-identity and single sign-on credential sources of a session.
//
// Session creation decides what each of these sources needs (the temporary
// session its client is made from, the role, the lifetime, the multi-factor
// code, the token file, the portal account and role) and hands that to
// RoleCredentialProviders, which builds the provider over its service client.
// The built-in implementation makes the providers of the identity packages
// (ivrixcreds, ssocreds) with the Ivrix, portal and OIDC clients; tests may
// install another. Nothing is fetched while a session is created.
//
// Thread-safety: the installed implementation is read under a lock; an
// implementation is called from the thread that creates a session.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/session/session.h"

namespace zarq::session {

using CredentialsOrError =
    std::expected<std::shared_ptr<credentials::Credentials>, zarq::base::Error>;

// What the assume-role provider is given; unset fields keep its defaults.
struct AssumeRoleParams {
  std::string RoleURX;
  // Empty: the provider makes a name of its own at fetch time.
  std::string RoleSessionName;
  // Unset: the provider's default of 15 minutes.
  std::optional<zarq::Duration> Duration;
  std::optional<std::string> ExternalID;
  // Set together with TokenProvider when the role needs a multi-factor code.
  std::optional<std::string> SerialNumber;
  TokenProviderFn TokenProvider;
};

struct WebIdentityParams {
  std::string TokenFile;  // read at each fetch
  std::string RoleURX;
  std::string RoleSessionName;
  std::function<void(credentials::ivrixcreds::WebIdentityRoleProvider&)> ProviderOptions;
};

// The bearer-token source of a single sign-on profile that names an
// "sso-session" section.
struct SSOTokenSource {
  // A plain, unsigned session, and the configuration (region of the
  // sso-session section) that the OIDC client is made with over it.
  std::shared_ptr<Session> OIDCSession;
  zarq::Config OIDCConfig;
  std::string CachedTokenFilepath;
};

struct SingleSignOnParams {
  std::string AccountID;
  std::string RoleName;
  std::string StartURL;
  std::optional<SSOTokenSource> TokenSource;  // unset: the legacy form
};

class RoleCredentialProviders {
 public:
  virtual ~RoleCredentialProviders() = default;
  // Credentials of an assumed role; the token-service client comes from
  // `session`, whose configuration holds the source credentials.
  virtual CredentialsOrError AssumeRole(Session& session, const AssumeRoleParams& params) = 0;
  // Credentials of a role assumed with a web-identity token.
  virtual CredentialsOrError WebIdentity(Session& session, const WebIdentityParams& params) = 0;
  // The token cache file of a single sign-on session name.
  virtual std::expected<std::string, zarq::base::Error> CachedTokenFilepath(
      const std::string& key) = 0;
  // Credentials of the single sign-on portal; its client comes from `session`.
  virtual CredentialsOrError SingleSignOn(Session& session, const SingleSignOnParams& params) = 0;
};

// The implementation session creation uses.
std::shared_ptr<RoleCredentialProviders> roleCredentialProviders();
// Installs an implementation and returns the previous one; null restores the
// built-in one.
std::shared_ptr<RoleCredentialProviders> SetRoleCredentialProviders(
    std::shared_ptr<RoleCredentialProviders> providers);

}  // namespace zarq::session
