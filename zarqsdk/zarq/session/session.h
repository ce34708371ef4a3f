// Sessions: the merged configuration and handler lists every service client
// is made from.
//
//   session::Options opts;
//   opts.Profile = "deploy";
//   opts.SharedConfigState = session::SharedConfigState::kEnable;
//   auto sess = session::NewSessionWithOptions(std::move(opts));
//   if (!sess) return sess.error();
//   (*sess)->Handlers.Send.PushFront(...);          // before sharing it
//   auto ivrix = service::ivrix::New(**sess);        // a Session is a ConfigProvider
//   auto eu = (*sess)->Copy({&eu_config});           // same credentials, another region
//
// Creation reads the SDK's environment variables and one profile of the
// shared config and credentials files (each file read once for as long as it
// does not change, however many sessions are made), and merges them under
// the caller's configuration: a field the caller set wins, then the environment, then the
// profile, then the built-in defaults. When the caller gave no credentials,
// one Credentials object is chosen from the sources of the environment and
// the profile; nothing is fetched until it is first asked for keys. A CA
// bundle and a client certificate (from the options, the environment or the
// profile) go into an HTTP client of the session's own; the process-wide
// default client is never changed.
//
// Thread-safety: creation runs on the caller's thread. A finished Session is
// only read (Copy and ClientConfig work on copies) and may serve any number
// of threads, provided handlers are added to its lists before it is shared.
// The credentials object is shared by every copy and client of a session.
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/request/handlers.h"

namespace zarq::credentials::ivrixcreds {
class WebIdentityRoleProvider;
}
namespace zarq::credentials::processcreds {
class ProcessProvider;
}

namespace zarq::session {

// Whether the shared config file (and the profile keys that need it) is used.
enum class SharedConfigState : int {
  kFromEnv = 0,  // as ZARQ_SDK_LOAD_CONFIG says
  kDisable = 1,
  kEnable = 2,
};

// Option functions handed to the credential providers a session makes.
struct CredentialsProviderOptions {
  std::function<void(credentials::ivrixcreds::WebIdentityRoleProvider&)>
      WebIdentityRoleProviderOptions;
  std::function<void(credentials::processcreds::ProcessProvider&)> ProcessProviderOptions;
};

// The multi-factor code for a role that needs one.
using TokenProviderFn = std::function<std::expected<std::string, zarq::base::Error>()>;

struct Options {
  // The caller's configuration; its set fields win over every other source.
  zarq::Config Config;
  // The profile to load; replaces the environment's profile name when set.
  std::string Profile;
  ::zarq::session::SharedConfigState SharedConfigState = SharedConfigState::kFromEnv;
  // Files to load in place of the default pair; present and empty: no file.
  std::optional<std::vector<std::string>> SharedConfigFiles;
  TokenProviderFn AssumeRoleTokenProvider;
  // Lifetime asked for assumed roles; zero: the profile's or the default.
  Duration AssumeRoleDuration{0};
  // PEM streams; when null, the files named by the environment (or, for the
  // CA bundle, the profile) are read.
  std::shared_ptr<Reader> CustomCABundle;
  std::shared_ptr<Reader> ClientTLSCert;
  std::shared_ptr<Reader> ClientTLSKey;
  // Lists to start from; when all are empty the default lists are used.
  request::Handlers Handlers;
  std::string NodraIMDSEndpoint;
  endpoints::NodraIMDSEndpointModeState NodraIMDSEndpointMode =
      endpoints::NodraIMDSEndpointModeState::kUnset;
  std::shared_ptr<::zarq::session::CredentialsProviderOptions> CredentialsProviderOptions;
};

class Session final : public client::ConfigProvider {
 public:
  Session(std::shared_ptr<zarq::Config> cfg, request::Handlers handlers, Options options = {})
      : Config(std::move(cfg)), Handlers(std::move(handlers)), options_(std::move(options)) {}

  // Never null after creation; Region and Credentials are always set.
  std::shared_ptr<zarq::Config> Config;
  // Callers may add to the lists before the session is shared.
  request::Handlers Handlers;

  // A new session: this configuration with each of `cfgs` merged in, a copy
  // of the handler lists, the same options. This session is not changed.
  std::shared_ptr<Session> Copy(const std::vector<const zarq::Config*>& cfgs) const;
  std::shared_ptr<Session> Copy(std::initializer_list<const zarq::Config*> cfgs = {}) const {
    return Copy(std::vector<const zarq::Config*>(cfgs));
  }

  // The configuration of a client of `service` (its endpoint-model id): a
  // private copy of the configuration and handler lists, the endpoint, the
  // signing region and name. Never fails: an endpoint that cannot be resolved
  // fails each request of the client in Validate instead (unless the request
  // was given an endpoint of its own).
  client::Config ClientConfig(const std::string& service,
                              const std::vector<const zarq::Config*>& cfgs) override;
  // The same without asking the endpoint resolver: only a configured
  // endpoint is filled in.
  client::Config ClientConfigNoResolveEndpoint(const std::vector<const zarq::Config*>& cfgs) const;

  // The options the session was made with.
  const Options& options() const { return options_; }

  // Puts the parameter-validation handler last in Validate, unless the
  // configuration turns validation off.
  void initHandlers();

 private:
  std::expected<endpoints::ResolvedEndpoint, zarq::base::Error> resolveEndpoint(
      const std::string& service, const std::string& region, const std::string& resolved_region,
      const zarq::Config& cfg) const;

  Options options_;
};

// A session from the configurations merged in order (later set fields win)
// and otherwise default options.
std::expected<std::shared_ptr<Session>, zarq::base::Error> NewSession(
    const std::vector<const zarq::Config*>& cfgs);
inline std::expected<std::shared_ptr<Session>, zarq::base::Error> NewSession(
    std::initializer_list<const zarq::Config*> cfgs = {}) {
  return NewSession(std::vector<const zarq::Config*>(cfgs));
}

// A session from the options, the environment and the shared files.
// Either a complete session or an error. The shared files are read under
// `ctx`: once it is done, creation stops with its error (a file of many
// sections is not read to its end for a caller that gave up).
std::expected<std::shared_ptr<Session>, zarq::base::Error> NewSessionWithOptions(
    const zarq::Context& ctx, Options opts);
// The same for a caller that cannot be cancelled.
std::expected<std::shared_ptr<Session>, zarq::base::Error> NewSessionWithOptions(Options opts);

// The session, or an end of the program (an exception that the command's
// error handler reports) when creation failed. For start-up code that cannot
// go on without one.
std::shared_ptr<Session> Must(std::expected<std::shared_ptr<Session>, zarq::base::Error> session);

// The normalized form of a FIPS pseudo-region ("fips-zi-voro-1",
// "zi-voro-1-fips"), which also turns on UseFIPSEndpoint in `cfg`; the empty
// text for any other region.
std::string normalizeRegion(zarq::Config& cfg);

}  // namespace zarq::session
