// The cloud profile helper: the one way of the application to an SDK
// Session.
//
// A profile name of the settings becomes a session, either for a named
// profile of the shared credentials file or, when the name is empty or the
// settings ask for it, for the machine's instance role. Every request sent
// through such a session carries the tool's product token at the front of
// its User-Agent header (once per request, also when it is retried). The
// helper also answers the questions the commands ask before they use the
// cloud: is a profile usable (session, credentials, region, account id),
// which region and account it has, whether an instance profile is attached
// to the machine and where the machine runs, and whether a region is known
// to the endpoint model.
//
//   zarqprofile::profileHelper helper;
//   if (zarq::base::Error err = helper.ValidateProfile(ctx, conf.ZARQProfile)) return err;
//   auto sess = helper.CreateSess(ctx, conf.ZARQProfile);
//
// Every operation that may reach a service (the instance metadata service for
// the region, the role and its keys, the credentials, the token service) or
// read the shared config and credentials files (a session) takes the
// caller's context as its first argument, and each of its SDK calls is the
// context form: a cancelled run ends them at once, a large file's read
// included. There is no form
// without a context; the callers give the run's (or one made from it).
//
// One session is kept per process (the last profile name asked for); every
// helper of the process shares it, and the instance region once it is known.
//
// Thread-safety: a helper may be used from several threads at once (the
// support-bundle upload threads share one). The process-wide cache has a
// lock of its own; when two threads make a session for the same name at
// once, the first one stored is the one both get. Each helper makes its
// metadata and Ivrix clients once under its own lock; no lock is held
// while a request is sent.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace zarq {
struct Config;
}
namespace zarq::credentials {
struct Value;
}
namespace zarq::nodrametadata {
struct NodraIAMInfo;
struct NodraInstanceIdentityDocument;
}  // namespace zarq::nodrametadata
namespace zarq::service::ivrix {
class GetCallerIdentityInput;
class GetCallerIdentityOutput;
}  // namespace zarq::service::ivrix
namespace zarq::session {
struct Options;
class Session;
}  // namespace zarq::session

namespace baxtrel::zarqutils::zarqprofile {

using SessionPtr = std::shared_ptr<zarq::session::Session>;

// The SDK calls the helper makes: sessions and their credentials.
class zarqProfileHelper {
 public:
  virtual ~zarqProfileHelper() = default;
  // A session whose shared files are read under `ctx`.
  virtual std::expected<SessionPtr, zarq::base::Error> NewSessionWithOptions(
      const zarq::Context& ctx, const zarq::session::Options& options) = 0;
  // The keys of the session's credentials, fetched under `ctx`.
  virtual std::expected<zarq::credentials::Value, zarq::base::Error> GetCredentials(
      const zarq::Context& ctx, zarq::session::Session& session) = 0;
};

// Straight to the SDK.
class zarqProfileImpl final : public zarqProfileHelper {
 public:
  std::expected<SessionPtr, zarq::base::Error> NewSessionWithOptions(
      const zarq::Context& ctx, const zarq::session::Options& options) override;
  std::expected<zarq::credentials::Value, zarq::base::Error> GetCredentials(
      const zarq::Context& ctx, zarq::session::Session& session) override;
};

// The instance metadata service as the helper uses it.
class mdSvcHelper {
 public:
  virtual ~mdSvcHelper() = default;
  virtual bool Available(const zarq::Context& ctx) = 0;
  virtual std::expected<zarq::nodrametadata::NodraIAMInfo, zarq::base::Error> IAMInfo(
      const zarq::Context& ctx) = 0;
  virtual std::expected<zarq::nodrametadata::NodraInstanceIdentityDocument, zarq::base::Error>
  GetInstanceIdentityDocument(const zarq::Context& ctx) = 0;
};

// The token service as the helper uses it.
class ivrixHelper {
 public:
  virtual ~ivrixHelper() = default;
  // The Ivrix client's GetCallerIdentity under `ctx`: the output record with
  // the error.
  virtual zarq::base::WithError<std::shared_ptr<zarq::service::ivrix::GetCallerIdentityOutput>>
  GetCallerIdentity(const zarq::Context& ctx,
                    std::shared_ptr<zarq::service::ivrix::GetCallerIdentityInput> input) = 0;
};

// The narrow view of the metrics and the support-bundle upload.
class instanceProfileValidator {
 public:
  virtual ~instanceProfileValidator() = default;
  virtual bool IsInstanceProfileConfigured(const zarq::Context& ctx) = 0;
  virtual zarq::base::Error ValidateProfile(const zarq::Context& ctx, const std::string& name) = 0;
};

class profileHelper final : public instanceProfileValidator {
 public:
  // A helper over the SDK itself.
  profileHelper();
  explicit profileHelper(std::shared_ptr<zarqProfileHelper> zarq_profile);
  ~profileHelper() override;

  // The cached session when it was made for exactly `name`; else a new
  // session (instance-profile mode for an empty name or when the settings
  // say so, else the named profile of the shared files) with the User-Agent
  // handler at the front of its Send list, which then replaces the cached
  // one. The SDK's errors are returned unchanged. The instance region is
  // looked up under `ctx`; once it is done no session is made and the answer
  // is its error.
  std::expected<SessionPtr, zarq::base::Error> CreateSess(const zarq::Context& ctx,
                                                          const std::string& name);
  // Session, credentials, region and account id, in this order; the first
  // failure gives ZARQPreReqFailed. Everything is asked under `ctx`: once it
  // is done the check fails with its error.
  zarq::base::Error ValidateProfile(const zarq::Context& ctx, const std::string& name) override;
  // The session's configured region; ZARQRegionGetFailed when there is no
  // session or no region.
  std::expected<std::string, zarq::base::Error> GetRegion(const zarq::Context& ctx,
                                                          const std::string& name);
  // The account id the token service reports for the session's caller.
  std::expected<std::string, zarq::base::Error> GetAccountId(const zarq::Context& ctx,
                                                             const std::string& name);
  // Whether the shared files give `name` usable credentials (the cached
  // session is neither used nor changed).
  bool IsProfileConfigured(const zarq::Context& ctx, const std::string& name);
  // The settings' useInstanceProfile once settings are loaded; before that,
  // whether an instance profile is attached.
  bool IsInstanceProfileConfigured(const zarq::Context& ctx) override;
  // The resource name of the instance profile attached to this machine
  // whose credentials can be had; "" when none.
  std::string GetInstanceProfileAttachedToInstance(const zarq::Context& ctx);
  // The settings' profileRegion when set, else the region of the instance
  // identity document; "" when unknown (also once `ctx` is done).
  std::string GetInstanceRegion(const zarq::Context& ctx);
  // ZARQPreReqFailed unless `region` is the id of a region of some
  // partition of the endpoint model.
  zarq::base::Error ValidateRegionWithInstanceProfile(const std::string& region);

  // Collaborators made on first use; tests may put their own in first.
  void SetMetadataClient(std::shared_ptr<mdSvcHelper> md);
  void SetIvrixClient(std::shared_ptr<ivrixHelper> ivrix);

 private:
  std::shared_ptr<mdSvcHelper> metadataClient(zarq::session::Session& session);
  std::shared_ptr<ivrixHelper> ivrixClient(zarq::session::Session& session);
  // A session over the plain defaults (only the shared config file on).
  std::expected<SessionPtr, zarq::base::Error> plainSession(const zarq::Context& ctx);

  std::shared_ptr<zarqProfileHelper> zarqProfile;
  std::mutex mu_;
  std::shared_ptr<mdSvcHelper> mdSvc;
  std::shared_ptr<ivrixHelper> ivrixClient_;
};

// "ZARQbaxtrel:<tool version>, ": what the handler puts in front of the
// User-Agent header.
std::string UserAgentPrefix();

// Whether an identity failure's text reports a POST to the regional
// token-service endpoint that timed out while connecting.
bool IsIvrixRegionalEndpointTimeout(const std::string& error_text);

// The process-wide state, for tests: forgets the cached session and the
// instance region.
void ResetCacheForTesting();

// A configuration that every session the helpers make starts from, for
// tests that reach the fake cloud (an HTTP client that connects every host
// to loopback, plain HTTP); production leaves it empty.
void SetBaseConfigForTesting(const zarq::Config* base);

}  // namespace baxtrel::zarqutils::zarqprofile
