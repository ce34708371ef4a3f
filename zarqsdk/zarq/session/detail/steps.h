// The steps of session creation, shared by the files of the package and its
// tests. Not for use outside the package.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/session/env_config.h"
#include "zarqsdk/zarq/session/session.h"
#include "zarqsdk/zarq/session/shared_config.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::session {

using CredentialsResult =
    std::expected<std::shared_ptr<credentials::Credentials>, zarq::base::Error>;

// ---- credentials (credentials.cc, credentials_roles.cc) ----

// Chooses the credentials of a session; nothing is fetched.
CredentialsResult resolveCredentials(const std::shared_ptr<zarq::Config>& cfg, const envConfig& env,
                                     const sharedConfig& shared, const request::Handlers& handlers,
                                     const Options& opts);

// The credentials named by a profile's credential_source.
CredentialsResult resolveCredsFromSource(const zarq::Config& cfg, const envConfig& env,
                                         const sharedConfig& shared,
                                         const request::Handlers& handlers);

// Assumes the profile's role with the credentials of `cfg`.
CredentialsResult credsFromAssumeRole(const zarq::Config& cfg, const request::Handlers& handlers,
                                      const sharedConfig& shared, const Options& opts);

// Credentials of a role assumed with a web-identity token read from a file.
CredentialsResult assumeWebIdentity(const std::shared_ptr<zarq::Config>& cfg,
                                    const request::Handlers& handlers,
                                    const std::string& token_file, const std::string& role_urx,
                                    const std::string& session_name, const Options& opts);

// Credentials of the single sign-on portal for a profile's account and role.
CredentialsResult resolveSSOCredentials(const zarq::Config& cfg, const sharedConfig& shared,
                                        const request::Handlers& handlers);

// A provider that only reports its error, and counts as expired.
class credProviderError final : public credentials::Provider {
 public:
  explicit credProviderError(zarq::base::Error err) : Err(std::move(err)) {}
  zarq::base::WithError<credentials::Value> Retrieve() override { return {{}, Err}; }
  bool IsExpired() override { return true; }
  const zarq::base::Error Err;
};

// "AssumeRoleTokenProviderNotSetError": a role needs a multi-factor code and
// the options have no AssumeRoleTokenProvider.
class AssumeRoleTokenProviderNotSetError final : public zarqerr::CodedError {
 public:
  std::string Code() const override { return "AssumeRoleTokenProviderNotSetError"; }
  std::string Message() const override {
    return "assume role with MFA enabled, but AssumeRoleTokenProvider session option not set.";
  }
  zarq::base::Error OrigErr() const override { return nullptr; }
  std::string Error() const override {
    return zarqerr::SprintError(Code(), Message(), "", nullptr);
  }
  std::string TypeName() const override { return "session.AssumeRoleTokenProviderNotSetError"; }
};

// The shared error values of credential resolution.
const zarq::base::Error& ErrWebIdentityRoleNotSet();          // "WebIdentityErr"
const zarq::base::Error& ErrWebIdentityTokenFileNotSet();     // "WebIdentityErr"
const zarq::base::Error& ErrContainerCredentialsURINotSet();  // "SharedConfigErr"
const zarq::base::Error& ErrInvalidCredentialSource();        // "SharedConfigErr"

// ---- TLS material (tls.cc) ----

// Opens the CA bundle and client certificate files that the options do not
// already hold as streams, and installs them into a new HTTP client of the
// configuration.
zarq::base::Error setTLSOptions(Options& opts, zarq::Config& cfg, const envConfig& env,
                                const sharedConfig& shared);

// ---- client-side monitoring (csm.cc) ----

struct csmConfig {
  bool Enabled = false;
  std::string Host;
  std::string Port;
  std::string ClientID;
};

// The monitoring settings: the environment's switch when set, else the
// "zarq_csm" profile of the files, read under `ctx`.
std::expected<csmConfig, zarq::base::Error> loadCSMConfig(const Context& ctx, const envConfig& env,
                                                          const std::vector<std::string>& files);

// Logs "Enabling CSM", starts the process-wide monitoring reporter for the
// settings' client id and collector address (an error of the start fails the
// session), and lets it add its handlers to `handlers`.
zarq::base::Error enableCSM(request::Handlers& handlers, const csmConfig& cfg,
                            const std::shared_ptr<Logger>& logger);

}  // namespace zarq::session
