// The role, web-identity and single sign-on branches of credential resolution.
#include "zarqsdk/zarq/session/credentials_roles.h"

#include <mutex>
#include <vector>

#include "zarqsdk/service/ivrix/client.h"
#include "zarqsdk/service/ssooidc/client.h"
#include "zarqsdk/zarq/credentials/ivrixcreds/assume_role_provider.h"
#include "zarqsdk/zarq/credentials/ivrixcreds/web_identity_provider.h"
#include "zarqsdk/zarq/credentials/ssocreds/provider.h"
#include "zarqsdk/zarq/credentials/ssocreds/token_provider.h"
#include "zarqsdk/zarq/session/detail/steps.h"

namespace zarq::session {
namespace {

// The providers of the identity packages: the assume-role and web-identity
// providers over an Ivrix client, the single sign-on provider over a portal
// client, and for an sso-session its bearer-token provider over an OIDC
// client. Each client takes its configuration from the session it is given.
class IdentityProviders final : public RoleCredentialProviders {
 public:
  CredentialsOrError AssumeRole(Session& session, const AssumeRoleParams& params) override {
    // The option holds its own copy of `params`, so it does not depend on the caller's object
    // staying alive. Only optional fields that are set are written, which leaves the provider's
    // defaults for the others in place.
    return credentials::ivrixcreds::NewCredentials(
        session, params.RoleURX, {[params](credentials::ivrixcreds::AssumeRoleProvider& p) {
          p.RoleSessionName = params.RoleSessionName;
          if (params.Duration) p.Duration = *params.Duration;
          if (params.ExternalID) p.ExternalID = params.ExternalID;
          // The code source travels with the serial number: a TokenProvider given without a serial
          // number is not passed on.
          if (params.SerialNumber) {
            p.SerialNumber = params.SerialNumber;
            p.TokenProvider = params.TokenProvider;
          }
        }});
  }

  CredentialsOrError WebIdentity(Session& session, const WebIdentityParams& params) override {
    std::vector<credentials::ivrixcreds::WebIdentityOption> options;
    // An unset function is left out of the list, so the provider is not handed an empty one to
    // call.
    if (params.ProviderOptions) options.push_back(params.ProviderOptions);
    return credentials::NewCredentials(
        credentials::ivrixcreds::NewWebIdentityRoleProviderWithOptions(
            service::ivrix::New(session), params.RoleURX, params.RoleSessionName,
            std::make_shared<credentials::ivrixcreds::FetchTokenPath>(params.TokenFile), options));
  }

  std::expected<std::string, zarq::base::Error> CachedTokenFilepath(
      const std::string& key) override {
    return credentials::ssocreds::StandardCachedTokenFilepath(key);
  }

  CredentialsOrError SingleSignOn(Session& session, const SingleSignOnParams& params) override {
    std::vector<credentials::ssocreds::Option> options;
    // With a token source, an OIDC client is made and wrapped in a bearer-token provider, which
    // the option below puts into the portal provider. Without one, the option list stays empty and
    // the legacy form is used.
    if (const auto& source = params.TokenSource) {
      // OIDCConfig is applied over the plain session, which is how the client gets the region of
      // the sso-session section.
      auto oidc = service::ssooidc::New(*source->OIDCSession, {&source->OIDCConfig});
      std::shared_ptr<auth::bearer::TokenProvider> tokens =
          credentials::ssocreds::NewSSOTokenProvider(
              std::make_shared<
                  credentials::ssocreds::CreateTokenClientOf<service::ssooidc::SSOOIDC>>(
                  std::move(oidc)),
              source->CachedTokenFilepath);
      options.push_back(
          [tokens, path = source->CachedTokenFilepath](credentials::ssocreds::Provider& p) {
            p.TokenProvider = tokens;
            p.CachedTokenFilepath = path;
          });
    }
    return credentials::ssocreds::NewCredentials(session, params.AccountID, params.RoleName,
                                                 params.StartURL, options);
  }
};

// Guards the pointer inside Installed(), so that function may be called only with this lock held.
// Calls on the implementation itself run outside the lock.
std::mutex providers_mu;
std::shared_ptr<RoleCredentialProviders>& Installed() {
  static std::shared_ptr<RoleCredentialProviders> p = std::make_shared<IdentityProviders>();
  return p;
}

// A temporary session over `cfg` and a copy of the lists, for one client.
std::shared_ptr<Session> TempSession(std::shared_ptr<zarq::Config> cfg,
                                     const request::Handlers& handlers) {
  // The handler lists are copied but the configuration is shared. A caller that needs different
  // settings must pass in its own copy, as credsFromAssumeRole and resolveSSOCredentials do.
  return std::make_shared<Session>(std::move(cfg), handlers.Copy());
}

}  // namespace

std::shared_ptr<RoleCredentialProviders> roleCredentialProviders() {
  std::lock_guard lock(providers_mu);
  // Returns a copy of the shared pointer, so the caller's implementation stays alive even if
  // another is installed while it is in use.
  return Installed();
}

std::shared_ptr<RoleCredentialProviders> SetRoleCredentialProviders(
    std::shared_ptr<RoleCredentialProviders> providers) {
  // The built-in replacement is made before the lock is taken, which keeps the locked part to a
  // pointer swap. After the swap `providers` holds the previous implementation, ready to be
  // returned.
  if (!providers) providers = std::make_shared<IdentityProviders>();
  std::lock_guard lock(providers_mu);
  std::swap(Installed(), providers);
  return providers;
}

CredentialsResult credsFromAssumeRole(const zarq::Config& cfg, const request::Handlers& handlers,
                                      const sharedConfig& shared, const Options& opts) {
  // Tested before anything is built, so a role that needs a code fails at session creation and not
  // at the first fetch.
  if (!shared.MFASerial.empty() && !opts.AssumeRoleTokenProvider) {
    return std::unexpected(std::make_shared<AssumeRoleTokenProviderNotSetError>());
  }
  AssumeRoleParams params;
  params.RoleURX = shared.RoleURX;
  params.RoleSessionName = shared.RoleSessionName;
  // A non-zero duration in the options wins as it stands. A profile's duration counts only above
  // 15 whole minutes, and the cast drops the remainder: 15 min 59 s becomes 15 and is ignored,
  // while 16 min is passed on. Otherwise Duration stays unset and the provider's default applies.
  if (opts.AssumeRoleDuration != Duration::zero()) {
    params.Duration = opts.AssumeRoleDuration;
  } else if (shared.AssumeRoleDuration &&
             std::chrono::duration_cast<std::chrono::minutes>(*shared.AssumeRoleDuration).count() >
                 15) {
    params.Duration = *shared.AssumeRoleDuration;
  }
  if (!shared.ExternalID.empty()) params.ExternalID = shared.ExternalID;
  if (!shared.MFASerial.empty()) {
    params.SerialNumber = shared.MFASerial;
    params.TokenProvider = opts.AssumeRoleTokenProvider;
  }
  // `cfg` already carries the source credentials that resolveCredsFromProfile put into it, so the
  // client made from this session calls with those.
  auto session = TempSession(std::make_shared<zarq::Config>(cfg), handlers);
  return roleCredentialProviders()->AssumeRole(*session, params);
}

CredentialsResult assumeWebIdentity(const std::shared_ptr<zarq::Config>& cfg,
                                    const request::Handlers& handlers,
                                    const std::string& token_file, const std::string& role_urx,
                                    const std::string& session_name, const Options& opts) {
  // The file is tested before the role, so when both are empty the token file error is the one
  // returned.
  if (token_file.empty()) return std::unexpected(ErrWebIdentityTokenFileNotSet());
  if (role_urx.empty()) return std::unexpected(ErrWebIdentityRoleNotSet());
  WebIdentityParams params{.TokenFile = token_file,
                           .RoleURX = role_urx,
                           .RoleSessionName = session_name,
                           .ProviderOptions = {}};
  if (opts.CredentialsProviderOptions) {
    params.ProviderOptions = opts.CredentialsProviderOptions->WebIdentityRoleProviderOptions;
  }
  // The configuration goes in uncopied, since nothing here changes it.
  auto session = TempSession(cfg, handlers);
  return roleCredentialProviders()->WebIdentity(*session, params);
}

CredentialsResult resolveSSOCredentials(const zarq::Config& cfg, const sharedConfig& shared,
                                        const request::Handlers& handlers) {
  // Validation comes first, so an incomplete profile fails before any session or client is made.
  if (zarq::base::Error err = shared.validateSSOConfiguration()) return std::unexpected(err);
  // A copy is needed because Region is overwritten below with the single sign-on region, which may
  // differ from the session's own.
  auto copy = std::make_shared<zarq::Config>(cfg.Copy());
  SingleSignOnParams params{.AccountID = shared.SSOAccountID,
                            .RoleName = shared.SSORoleName,
                            .StartURL = shared.SSOStartURL,
                            .TokenSource = std::nullopt};
  // Fetched once, so the token path and the credentials come from the same implementation even if
  // another is installed in between.
  auto providers = roleCredentialProviders();
  if (shared.SSOSession) {
    copy->Region = shared.SSOSession->SSORegion;
    auto path = providers->CachedTokenFilepath(shared.SSOSession->Name);
    if (!path) return std::unexpected(path.error());
    // The OIDC session starts from an empty configuration with unsigned credentials rather than
    // from `cfg`, whose credentials are still being resolved.
    zarq::Config plain;
    plain.Credentials = credentials::UnsignedCredentials();
    auto oidc_session = NewSession({&plain});
    if (!oidc_session) return std::unexpected(oidc_session.error());
    // OIDCConfig is a copy of the configuration, so Region has to be set before this point to
    // reach the OIDC client.
    params.TokenSource = SSOTokenSource{.OIDCSession = std::move(*oidc_session),
                                        .OIDCConfig = *copy,
                                        .CachedTokenFilepath = std::move(*path)};
  } else {
    copy->Region = shared.SSORegion;
  }
  auto session = TempSession(copy, handlers);
  return providers->SingleSignOn(*session, params);
}

}  // namespace zarq::session
