/*
 * Turns profile names into SDK sessions and answers questions about them, with one session and one
 * instance region cached for the whole process. CreateSess is the centre: it checks the cache,
 * builds options, picks instance or named mode and stores the result, and GetRegion, GetAccountId
 * and ValidateProfile start from it. The questions about the machine use plainSession instead,
 * which leaves the cached session alone, so CreateSess can ask for the region without calling
 * itself. CreateSess hands back SDK errors as they are, while the methods above it wrap them in
 * the application's error entries.
 */
#include "baxtrel/utils/zarqutils/zarqprofile/zarqprofile.h"

#include <re2/re2.h>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/version/version.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/service/ivrix/client.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/credentials/shared_credentials_provider.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/nodrametadata/nodrametadata.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/session/session.h"

namespace baxtrel::zarqutils::zarqprofile {

namespace session = zarq::session;
namespace ivrix = zarq::service::ivrix;
using zarq::nodrametadata::NodraIAMInfo;
using zarq::nodrametadata::NodraInstanceIdentityDocument;

namespace {

// The process-wide state every helper shares.
struct Cache {
  // Guards the fields below. It is not recursive, so code that holds it must not call BaseOptions,
  // which takes it too.
  std::mutex mu;
  // Read together with `profile`: "" is a valid name (instance mode), so a hit needs a non-null
  // session as well as an equal name.
  SessionPtr session;
  std::string profile;
  // Empty means not known yet, so a lookup that found nothing is tried again by the next caller.
  std::string instance_region;
  // Not part of what ResetCacheForTesting forgets; only SetBaseConfigForTesting changes it.
  std::optional<zarq::Config> base;
};

Cache& TheCache() {
  // A function-local static is made on first use, and the language makes that safe when several
  // threads arrive at once.
  static Cache c;
  return c;
}

// Options with the shared config file on, over the tests' base configuration.
session::Options BaseOptions() {
  session::Options o;
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  if (c.base) o.Config = c.base->Copy();
  o.SharedConfigState = session::SharedConfigState::kEnable;
  return o;
}

class mdSvcImpl final : public mdSvcHelper {
 public:
  explicit mdSvcImpl(std::shared_ptr<zarq::nodrametadata::NodraMetadata> c) : c_(std::move(c)) {}
  bool Available(const zarq::Context& ctx) override { return c_->AvailableWithContext(ctx); }
  std::expected<NodraIAMInfo, zarq::base::Error> IAMInfo(const zarq::Context& ctx) override {
    return c_->IAMInfoWithContext(ctx);
  }
  std::expected<NodraInstanceIdentityDocument, zarq::base::Error> GetInstanceIdentityDocument(
      const zarq::Context& ctx) override {
    return c_->GetInstanceIdentityDocumentWithContext(ctx);
  }

 private:
  std::shared_ptr<zarq::nodrametadata::NodraMetadata> c_;
};

class ivrixImpl final : public ivrixHelper {
 public:
  explicit ivrixImpl(std::shared_ptr<ivrix::Ivrix> c) : c_(std::move(c)) {}
  zarq::base::WithError<std::shared_ptr<ivrix::GetCallerIdentityOutput>> GetCallerIdentity(
      const zarq::Context& ctx, std::shared_ptr<ivrix::GetCallerIdentityInput> input) override {
    return c_->GetCallerIdentityWithContext(ctx, std::move(input), {});
  }

 private:
  std::shared_ptr<ivrix::Ivrix> c_;
};

// A user error of `entry` whose sub-error text is `text`, logged at ERROR.
zarq::base::Error UserError(const errors::ErrPtr& entry, const std::string& text) {
  // The text goes in as an argument and not as the format, so a "%" inside an SDK error is printed
  // as it stands.
  log::Errorf("%s", text);
  return entry->SetCustomSubUserError(zarq::base::NewError(text));
}

// Puts the product token in front of the User-Agent header, unless an
// earlier attempt of the same request already did.
void AddUserAgentPrefix(zarq::request::Request& r) {
  if (!r.HTTPRequest) return;
  const std::string prefix = UserAgentPrefix();
  std::string value = r.HTTPRequest->Header.Get("User-Agent");
  // The handler sits in the Send list, which runs again for a retry; the header then already
  // starts with the prefix and is left alone.
  if (value.starts_with(prefix)) return;
  r.HTTPRequest->Header.Set("User-Agent", prefix + value);
}

}  // namespace

// The trailing ", " separates the token from the SDK's own value: version 1.34 gives
// "ZARQbaxtrel:1.34, ".
std::string UserAgentPrefix() { return "ZARQbaxtrel:" + std::string(version::kCliVersion) + ", "; }

bool IsIvrixRegionalEndpointTimeout(const std::string& error_text) {
  // The host needs a region with at least one hyphen after "ivrix.", so
  // "ivrix.zi-voro-1.zarqapis.test" matches and the global "ivrix.zarqapis.test" does not. The
  // address part takes only digits and dots. PartialMatch finds the report anywhere in a longer
  // error text, and the static pattern is compiled once.
  static const re2::RE2 pattern(
      "Post \"https://ivrix\\.[A-Za-z0-9]+(-[A-Za-z0-9]+)+\\.zarqapis\\.test/\": dial [A-Za-z0-9]+ "
      "[0-9]+(\\.[0-9]+)+:[0-9]+: i/o timeout");
  return re2::RE2::PartialMatch(error_text, pattern);
}

void ResetCacheForTesting() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  // Callers that still hold the old session keep it alive through their own pointer; only the next
  // CreateSess is made to build a new one.
  c.session.reset();
  c.profile.clear();
  c.instance_region.clear();
}

void SetBaseConfigForTesting(const zarq::Config* base) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  if (base) {
    // A copy is kept, so the caller's object may end right after the call, as the local one in
    // ScopedFakeCloud's constructor does.
    c.base = base->Copy();
  } else {
    c.base.reset();
  }
}

// ---------------------------------------------------------------------------
// The SDK calls

std::expected<SessionPtr, zarq::base::Error> zarqProfileImpl::NewSessionWithOptions(
    const zarq::Context& ctx, const session::Options& options) {
  return session::NewSessionWithOptions(ctx, options);
}

std::expected<zarq::credentials::Value, zarq::base::Error> zarqProfileImpl::GetCredentials(
    const zarq::Context& ctx, session::Session& s) {
  // Both pointers are checked because the call below goes through each of them.
  if (!s.Config || !s.Config->Credentials)
    return std::unexpected(zarq::base::NewError("session has no credentials"));
  auto [value, err] = s.Config->Credentials->GetWithContext(ctx);
  // The SDK gives a value and an error together; once there is an error the value is dropped.
  if (err) return std::unexpected(err);
  return value;
}

// ---------------------------------------------------------------------------
// The helper

profileHelper::profileHelper() : profileHelper(std::make_shared<zarqProfileImpl>()) {}
profileHelper::profileHelper(std::shared_ptr<zarqProfileHelper> zarq_profile)
    : zarqProfile(std::move(zarq_profile)) {}
profileHelper::~profileHelper() = default;

// Call it before the first metadata question: metadataClient makes its own client only while this
// field is null.
void profileHelper::SetMetadataClient(std::shared_ptr<mdSvcHelper> md) {
  std::lock_guard lock(mu_);
  mdSvc = std::move(md);
}

void profileHelper::SetIvrixClient(std::shared_ptr<ivrixHelper> c) {
  std::lock_guard lock(mu_);
  ivrixClient_ = std::move(c);
}

std::shared_ptr<mdSvcHelper> profileHelper::metadataClient(session::Session& s) {
  std::lock_guard lock(mu_);
  // The service belongs to the machine and not to a profile, so the client made from the first
  // session serves the later ones as well.
  if (!mdSvc) mdSvc = std::make_shared<mdSvcImpl>(zarq::nodrametadata::New(s));
  return mdSvc;
}

std::shared_ptr<ivrixHelper> profileHelper::ivrixClient(session::Session& s) {
  std::lock_guard lock(mu_);
  if (!ivrixClient_) ivrixClient_ = std::make_shared<ivrixImpl>(ivrix::New(s));
  return ivrixClient_;
}

// Made anew on each call and not stored. It sets neither a profile nor a region, which is what
// lets GetInstanceRegion run inside CreateSess before the region is known.
std::expected<SessionPtr, zarq::base::Error> profileHelper::plainSession(const zarq::Context& ctx) {
  return zarqProfile->NewSessionWithOptions(ctx, BaseOptions());
}

std::expected<SessionPtr, zarq::base::Error> profileHelper::CreateSess(const zarq::Context& ctx,
                                                                       const std::string& name) {
  {
    Cache& c = TheCache();
    std::lock_guard lock(c.mu);
    // The lock ends with this block, before BaseOptions takes the same mutex and before anything
    // slow starts.
    if (c.session && c.profile == name) return c.session;
  }
  session::Options options = BaseOptions();
  auto conf = states::CurrentInitConf();
  // The settings' switch wins over a given name: the profile is then not read, yet the session is
  // still cached under that name.
  const bool instance_mode = name.empty() || (conf && conf->UseInstanceProfile);
  if (instance_mode) {
    log::Infof("Using instance profile");
    std::string region;
    {
      Cache& c = TheCache();
      std::lock_guard lock(c.mu);
      region = c.instance_region;
    }
    if (region.empty()) {
      // Asked outside the lock: it may reach the metadata service.
      region = GetInstanceRegion(ctx);
      // Cut short: the region is unknown, and no session is made without it.
      if (ctx.Done()) return std::unexpected(ctx.Err());
      Cache& c = TheCache();
      std::lock_guard lock(c.mu);
      // Two threads may both have looked the region up. The first non-empty answer is kept and
      // read back, so their sessions agree on it.
      if (c.instance_region.empty()) c.instance_region = region;
      region = c.instance_region;
    }
    // An unknown region is set as "" and does not stop the session; the SDK can then still take
    // one from the environment, such as ZARQ_REGION.
    options.Config.Region = region;
  } else {
    log::Infof("Using profile %s", name);
    // The provider and options.Profile get the same name, so the keys and the region are those of
    // one profile.
    options.Config.Credentials = zarq::credentials::NewCredentials(
        std::make_shared<zarq::credentials::SharedCredentialsProvider>("", name));
    options.Profile = name;
  }
  options.Config.IvrixRegionalEndpoint = zarq::IvrixRegionalEndpoint::kRegional;

  auto made = zarqProfile->NewSessionWithOptions(ctx, options);
  // Nothing has been stored at this point, so a failed attempt leaves the earlier cached session
  // in place.
  if (!made) return made;
  SessionPtr s = *made;
  // Added before the session goes into the cache, because other threads may send through it as
  // soon as it can be found there.
  s->Handlers.Send.PushFront(AddUserAgentPrefix);

  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  // Another thread may have made a session for the same name meanwhile: the
  // first one stored wins, so every caller holds the same session.
  if (c.session && c.profile == name) return c.session;
  // Replaces the session of any other name; asking for two names in turn makes a new session each
  // time.
  c.session = s;
  c.profile = name;
  return s;
}

zarq::base::Error profileHelper::ValidateProfile(const zarq::Context& ctx,
                                                 const std::string& name) {
  // GetRegion and GetAccountId below call CreateSess again with the same name and normally get
  // this session from the cache.
  auto s = CreateSess(ctx, name);
  if (!s)
    return UserError(errors::ZARQPreReqFailed(),
                     "failed to create session: " + zarq::base::ErrorText(s.error()));
  // Fetching the keys before the account lookup lets missing credentials be reported as such, and
  // not as a failed identity call.
  if (auto creds = zarqProfile->GetCredentials(ctx, **s); !creds) {
    return UserError(errors::ZARQPreReqFailed(),
                     "failed to get credentials: " + zarq::base::ErrorText(creds.error()));
  }
  // The error of GetRegion is already a user error, so its full text is nested: "failed to get
  // region: " is followed by that entry's message and then "session has undefined region".
  if (auto region = GetRegion(ctx, name); !region) {
    return UserError(errors::ZARQPreReqFailed(),
                     "failed to get region: " + zarq::base::ErrorText(region.error()));
  }
  if (auto account = GetAccountId(ctx, name); !account) {
    return UserError(errors::ZARQPreReqFailed(),
                     "failed to get account ID: " + zarq::base::ErrorText(account.error()));
  }
  // A null error means that the profile passed every step.
  return nullptr;
}

std::expected<std::string, zarq::base::Error> profileHelper::GetRegion(const zarq::Context& ctx,
                                                                       const std::string& name) {
  auto s = CreateSess(ctx, name);
  if (!s) {
    return std::unexpected(
        UserError(errors::ZARQRegionGetFailed(),
                  "failed to create session: " + zarq::base::ErrorText(s.error())));
  }
  // An unset region and an empty one are treated alike.
  std::string region = (*s)->Config->Region.value_or("");
  if (region.empty())
    return std::unexpected(
        UserError(errors::ZARQRegionGetFailed(), "session has undefined region"));
  return region;
}

std::expected<std::string, zarq::base::Error> profileHelper::GetAccountId(const zarq::Context& ctx,
                                                                          const std::string& name) {
  auto s = CreateSess(ctx, name);
  if (!s) {
    return std::unexpected(
        UserError(errors::ZARQSessionCreationFailed(),
                  "failed to create session: " + zarq::base::ErrorText(s.error())));
  }
  auto [out, err] =
      ivrixClient(**s)->GetCallerIdentity(ctx, std::make_shared<ivrix::GetCallerIdentityInput>());
  if (err) {
    const std::string cause = zarq::base::ErrorText(err);
    const std::string text = "failed to get caller identity: " + cause;
    log::Errorf("%s", text);
    // A connect time-out at the regional endpoint gets its own entry, with the bare cause as
    // sub-error; the other failures keep the "failed to get caller identity: " text.
    if (IsIvrixRegionalEndpointTimeout(cause)) {
      return std::unexpected(errors::ZARQIvrixRegionalEndpointFailure()->SetCustomSubUserError(
          zarq::base::NewError(cause)));
    }
    return std::unexpected(
        errors::ZARQAccountGetFailed()->SetCustomSubUserError(zarq::base::NewError(text)));
  }
  // Covers a null record, a missing account and an empty one. The dereference in the last line
  // relies on this check.
  if (!out || out->Account.value_or("").empty()) {
    return std::unexpected(
        UserError(errors::ZARQAccountGetFailed(),
                  "failed to get caller identity: the answer carries no account id"));
  }
  return *out->Account;
}

// Builds the same options as the named mode of CreateSess but does not look at the settings'
// switch. Failures are logged at DEBUG, since "not configured" is an ordinary answer here.
bool profileHelper::IsProfileConfigured(const zarq::Context& ctx, const std::string& name) {
  session::Options options = BaseOptions();
  options.Config.Credentials = zarq::credentials::NewCredentials(
      std::make_shared<zarq::credentials::SharedCredentialsProvider>("", name));
  options.Profile = name;
  auto s = zarqProfile->NewSessionWithOptions(ctx, options);
  if (!s) {
    log::Debugf("Could not initialize session to determine configured profile %v: %v", name,
                s.error());
    return false;
  }
  if (auto creds = zarqProfile->GetCredentials(ctx, **s); !creds) {
    log::Debugf("Could not get credentials for configured profile %v: %v", name, creds.error());
    return false;
  }
  log::Debugf("Determined that the profile %v is configured", name);
  return true;
}

bool profileHelper::IsInstanceProfileConfigured(const zarq::Context& ctx) {
  // Loaded settings decide alone, and no request is sent; the machine is asked only while there
  // are none.
  if (auto conf = states::CurrentInitConf()) return conf->UseInstanceProfile;
  return !GetInstanceProfileAttachedToInstance(ctx).empty();
}

// Each step that fails gives "", so a caller cannot tell a machine without a profile from a
// metadata service that did not answer.
std::string profileHelper::GetInstanceProfileAttachedToInstance(const zarq::Context& ctx) {
  auto s = plainSession(ctx);
  if (!s) return "";
  auto md = metadataClient(**s);
  if (!md->Available(ctx)) return "";
  auto info = md->IAMInfo(ctx);
  if (!info || info->InstanceProfileUrx.empty()) return "";
  // A profile is reported only when keys can be fetched as well; its name alone is not enough.
  if (auto creds = zarqProfile->GetCredentials(ctx, **s); !creds) {
    log::Errorf("Could not get creds for instance profile %v: %v", info->InstanceProfileUrx,
                creds.error());
    return "";
  }
  return info->InstanceProfileUrx;
}

std::string profileHelper::GetInstanceRegion(const zarq::Context& ctx) {
  // A region from the settings is returned before any session is made, so no request is sent for
  // it.
  if (auto conf = states::CurrentInitConf(); conf && !conf->ProfileRegion.empty()) {
    log::Infof("instance profile region: %s", conf->ProfileRegion);
    return conf->ProfileRegion;
  }
  auto s = plainSession(ctx);
  if (!s) {
    log::Errorf("Could not initialize session to get instance region: %v", s.error());
    return "";
  }
  auto md = metadataClient(**s);
  if (!md->Available(ctx)) {
    // Stopped while it was asked: the service was not found missing.
    if (ctx.Done()) return "";
    log::Errorf("Instance metadata is not available to get region");
    return "";
  }
  auto doc = md->GetInstanceIdentityDocument(ctx);
  if (!doc) {
    log::Errorf("Could not get Instance Identity document: %v", doc.error());
    return "";
  }
  return doc->Region;
}

zarq::base::Error profileHelper::ValidateRegionWithInstanceProfile(const std::string& region) {
  const zarq::endpoints::EnumPartitions& model = zarq::endpoints::DefaultResolver();
  for (const zarq::endpoints::Partition& p : model.Partitions()) {
    // Compares the exact id, case included, and needs neither a session nor a request: "ZI-VORO-1"
    // is refused although "zi-voro-1" is known.
    if (p.Regions().contains(region)) return nullptr;
  }
  return UserError(errors::ZARQPreReqFailed(), "invalid region: " + region);
}

}  // namespace baxtrel::zarqutils::zarqprofile
