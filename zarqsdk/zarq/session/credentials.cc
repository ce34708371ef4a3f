// Credential resolution of a session: which source, in which order.
#include <cstdlib>
#include <vector>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/credentials/processcreds/provider.h"
#include "zarqsdk/zarq/defaults/remote_creds.h"
#include "zarqsdk/zarq/session/detail/steps.h"

namespace zarq::session {
namespace {

// Wraps keys already in hand: the StaticProvider gets the value itself, so this branch reads no
// file and asks no service.
std::shared_ptr<credentials::Credentials> Static(const credentials::Value& v) {
  return credentials::NewCredentials(std::make_shared<credentials::StaticProvider>(v));
}

// Gives the remote provider its own copy of the configuration, so it does not share the object the
// session goes on using.
std::shared_ptr<credentials::Credentials> Remote(const zarq::Config& cfg,
                                                 const request::Handlers& handlers) {
  return credentials::NewCredentials(defaults::RemoteCredProvider(cfg.Copy(), handlers));
}

// The credentials of one profile record without its own role and without
// its source profile: keys, a credential source, a web-identity token, single
// sign-on, a credential process, or else the fallback chain. `final` is set
// when nothing may be assumed on top of the result.
CredentialsResult BaseCredentials(const std::shared_ptr<zarq::Config>& cfg, const envConfig& env,
                                  const sharedConfig& shared, const request::Handlers& handlers,
                                  const Options& opts, bool& final) {
  // Cleared first because only the web-identity branch sets it. The tests below run in order of
  // precedence and the first match wins: a record with both keys and a credential source yields
  // the keys, and its CredentialSource is never looked at.
  final = false;
  if (shared.Creds.HasKeys()) return Static(shared.Creds);
  if (!shared.CredentialSource.empty()) {
    return resolveCredsFromSource(*cfg, env, shared, handlers);
  }
  if (!shared.WebIdentityTokenFile.empty()) {
    // assumeWebIdentity is handed this record's RoleURX, so the role is already part of the
    // result. Without the flag, resolveCredsFromProfile would assume the same role a second time
    // on top of itself.
    final = true;
    return assumeWebIdentity(cfg, handlers, shared.WebIdentityTokenFile, shared.RoleURX,
                             shared.RoleSessionName, opts);
  }
  // Any one of the five fields selects single sign-on. A partly filled record therefore goes to
  // the validation in resolveSSOCredentials instead of dropping silently to the process or
  // fallback branch.
  if (!shared.SSOSessionName.empty() || !shared.SSORegion.empty() || !shared.SSOAccountID.empty() ||
      !shared.SSOStartURL.empty() || !shared.SSORoleName.empty()) {
    return resolveSSOCredentials(*cfg, shared, handlers);
  }
  if (!shared.CredentialProcess.empty()) {
    std::vector<credentials::processcreds::Option> options;
    if (opts.CredentialsProviderOptions &&
        opts.CredentialsProviderOptions->ProcessProviderOptions) {
      options.push_back(opts.CredentialsProviderOptions->ProcessProviderOptions);
    }
    return credentials::processcreds::NewCredentials(shared.CredentialProcess, options);
  }
  // The first two entries can only fail; they put the environment and the profile into the chain
  // as errors. The remote provider, last in order, is the one entry that can supply credentials.
  std::vector<std::shared_ptr<credentials::Provider>> chain{
      std::make_shared<credProviderError>(zarqerr::New(
          "EnvAccessKeyNotFound", "failed to find credentials in the environment.", nullptr)),
      std::make_shared<credProviderError>(
          zarqerr::New("SharedCredsLoad",
                       zarq::base::Sprintf("failed to load profile, %s.", env.Profile), nullptr)),
      defaults::RemoteCredProvider(cfg->Copy(), handlers),
  };
  return credentials::NewCredentials(std::make_shared<credentials::ChainProvider>(
      std::move(chain), cfg->CredentialsChainVerboseErrors.value_or(false)));
}

// A profile's credentials: the base credentials of the end of its
// source_profile chain, then the role of each record of the chain from that
// end back to the profile itself. (The loader's cycle guard keeps the chain
// finite; walking it here keeps the stack flat however long it is.)
CredentialsResult resolveCredsFromProfile(const std::shared_ptr<zarq::Config>& cfg,
                                          const envConfig& env, const sharedConfig& shared,
                                          const request::Handlers& handlers, const Options& opts) {
  // Holds plain pointers into records owned by `shared` through SourceProfile, so `shared` must
  // stay unchanged during the walk. For A with source B with source C the vector is {A, B, C}: the
  // base comes from C, then the roles are assumed in the order C, B, A.
  std::vector<const sharedConfig*> chain{&shared};
  while (chain.back()->SourceProfile) chain.push_back(chain.back()->SourceProfile.get());

  bool final = false;
  CredentialsResult creds = BaseCredentials(cfg, env, *chain.back(), handlers, opts, final);
  if (!creds) return creds;
  // The index is unsigned, so it is tested before it is decremented: three records visit 2, 1, 0
  // and the loop ends without using a wrapped index.
  for (size_t i = chain.size(); i-- > 0;) {
    // Skips just the end record, whose role the web identity has already taken. Records nearer the
    // profile still assume their roles with that result as their source.
    if (i == chain.size() - 1 && final) continue;  // nothing on top of a web identity
    const sharedConfig& record = *chain[i];
    // A record without a role passes the credentials from below on unchanged.
    if (record.RoleURX.empty()) continue;
    // Each hop works on a fresh copy, so the source credentials of one role never end up in the
    // session's own configuration or in another hop's.
    zarq::Config with_source = cfg->Copy();
    with_source.Credentials = *creds;
    creds = credsFromAssumeRole(with_source, handlers, record, opts);
    if (!creds) return creds;
  }
  return creds;
}

}  // namespace

const zarq::base::Error& ErrWebIdentityRoleNotSet() {
  // A function-local static is built once, at first use, even with several threads, and the
  // returned reference stays valid afterwards. It also avoids depending on the initialization
  // order of other source files.
  static const zarq::base::Error e = zarqerr::New("WebIdentityErr", "role URX is not set", nullptr);
  return e;
}

const zarq::base::Error& ErrWebIdentityTokenFileNotSet() {
  static const zarq::base::Error e =
      zarqerr::New("WebIdentityErr", "token file path is not set", nullptr);
  return e;
}

const zarq::base::Error& ErrContainerCredentialsURINotSet() {
  static const zarq::base::Error e =
      zarqerr::New("SharedConfigErr",
                   "PlovoContainer was specified as the credential_source, but "
                   "'ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI' was not set",
                   nullptr);
  return e;
}

const zarq::base::Error& ErrInvalidCredentialSource() {
  static const zarq::base::Error e = zarqerr::New(
      "SharedConfigErr",
      "credential source values must be PlovoContainer, NodraInstanceMetadata, or Environment",
      nullptr);
  return e;
}

CredentialsResult resolveCredentials(const std::shared_ptr<zarq::Config>& cfg, const envConfig& env,
                                     const sharedConfig& shared, const request::Handlers& handlers,
                                     const Options& opts) {
  // A profile named in the options beats keys and web identity from the environment. Without one,
  // a complete environment key pair wins, then the environment's token file, then the profile.
  // With both keys and a token file in the environment, the keys are used.
  if (!opts.Profile.empty()) return resolveCredsFromProfile(cfg, env, shared, handlers, opts);
  if (env.Creds.HasKeys()) return Static(env.Creds);
  // The token file path alone decides. If the role is empty, assumeWebIdentity returns its error
  // and the profile is not tried.
  if (!env.WebIdentityTokenFilePath.empty()) {
    return assumeWebIdentity(cfg, handlers, env.WebIdentityTokenFilePath, env.RoleURX,
                             env.RoleSessionName, opts);
  }
  return resolveCredsFromProfile(cfg, env, shared, handlers, opts);
}

CredentialsResult resolveCredsFromSource(const zarq::Config& cfg, const envConfig& env,
                                         const sharedConfig& shared,
                                         const request::Handlers& handlers) {
  const std::string& source = shared.CredentialSource;
  // Names are compared exactly, case included: "environment" matches none of them and ends in
  // ErrInvalidCredentialSource.
  if (source == "Environment") return Static(env.Creds);
  if (source == "PlovoContainer") {
    const char* rel = std::getenv("ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI");
    // An empty variable counts as unset. Testing it here makes the mistake show up while the
    // session is created, under an error that names the variable.
    if (rel == nullptr || *rel == '\0') return std::unexpected(ErrContainerCredentialsURINotSet());
    return Remote(cfg, handlers);
  }
  if (source == "NodraInstanceMetadata") return Remote(cfg, handlers);
  return std::unexpected(ErrInvalidCredentialSource());
}

}  // namespace zarq::session
