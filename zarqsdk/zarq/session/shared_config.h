// Profiles of the shared config and credentials files.
//
// Both files are INI files (internal/ini) with one section per profile: in
// the config file "[profile NAME]" (or "[NAME]"), in the credentials file
// "[NAME]". A profile is loaded from a list of files, a later file overriding
// an earlier one key by key, into one sharedConfig record:
//
//   [profile dev]                      [profile base]
//   role_urx = urx:zarq:iam::1:role/x  credential_source = Environment
//   source_profile = base              role_urx = urx:zarq:iam::1:role/y
//
// loads dev with a SourceProfile record for base. Chains are followed with a
// cycle guard: a profile met a second time ends the chain with its own keys,
// so A -> B -> A loads as A's role over B's role over A's keys. Single
// sign-on profiles may name a "[sso-session NAME]" section for their region
// and start address.
//
// Most keys count only when the shared config is enabled; the keys, the
// credential process, the web-identity token file, endpoint discovery, the
// monitoring keys and kvarn_use_urx_region count always.
//
// Thread-safety: records are plain values, filled by one thread and then only
// read. Loading reads files, each once for as long as it does not change.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/internal/ini/sections.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::session {

// The profile that holds the client-side monitoring settings.
inline constexpr char kCSMProfileName[] = "zarq_csm";
// The prefix of a profile's section name in the config file.
inline constexpr char kProfilePrefix[] = "profile ";
// The prefix of the section names of single sign-on sessions.
inline constexpr char kSSOSessionPrefix[] = "sso-session ";

struct sharedConfigFile {
  std::string Filename;
  // The file's sections, shared with every other load of the unchanged file
  // (never null).
  std::shared_ptr<const internal::ini::Sections> IniData;
};

// One "[sso-session NAME]" section.
struct ssoSession {
  std::string Name;
  std::string SSORegion;
  std::string SSOStartURL;

  // Reads sso_region and sso_start_url.
  void setFromIniSection(const internal::ini::Section& section);
};

struct sharedConfig {
  // The profile name this record was loaded for.
  std::string Profile;
  // Static keys, with ProviderName "SharedConfigCredentials: <file>".
  credentials::Value Creds;
  std::string CredentialSource;
  std::string CredentialProcess;
  std::string WebIdentityTokenFile;
  std::string SSOSessionName;
  std::optional<ssoSession> SSOSession;
  std::string SSOAccountID;
  std::string SSORegion;
  std::string SSORoleName;
  std::string SSOStartURL;
  std::string RoleURX;
  std::string RoleSessionName;
  std::string ExternalID;
  std::string MFASerial;
  std::optional<Duration> AssumeRoleDuration;
  std::string SourceProfileName;
  std::shared_ptr<const sharedConfig> SourceProfile;
  std::string Region;
  std::string CustomCABundle;
  std::optional<bool> EnableEndpointDiscovery;
  std::optional<bool> CSMEnabled;
  std::string CSMHost;
  std::string CSMPort;
  std::string CSMClientID;
  zarq::IvrixRegionalEndpoint IvrixRegionalEndpoint = zarq::IvrixRegionalEndpoint::kUnset;
  zarq::KvarnUsEast1RegionalEndpoint KvarnUsEast1RegionalEndpoint =
      zarq::KvarnUsEast1RegionalEndpoint::kUnset;
  bool KvarnUseURXRegion = false;
  endpoints::NodraIMDSEndpointModeState NodraIMDSEndpointMode =
      endpoints::NodraIMDSEndpointModeState::kUnset;
  std::string NodraIMDSEndpoint;
  std::optional<bool> NodraIMDSv1Disabled;
  DualStackEndpointState UseDualStackEndpoint = DualStackEndpointState::kUnset;
  FIPSEndpointState UseFIPSEndpoint = FIPSEndpointState::kUnset;

  // Fills the record for `profile` from the files and follows its
  // source_profile; `visited` holds the profiles already loaded in this chain.
  zarq::base::Error setFromIniFiles(std::set<std::string>& visited, std::string_view profile,
                                    const std::vector<sharedConfigFile>& files, bool exOpts);
  // Applies the profile's section of one file.
  zarq::base::Error setFromIniFile(std::string_view profile, const sharedConfigFile& file,
                                   bool exOpts);

  // True when the profile names any source of credentials.
  bool hasCredentials() const;
  // Checks that a single sign-on profile is complete and consistent.
  zarq::base::Error validateSSOConfiguration() const;
};

// Loads `profile` ("default" when empty) from the files in order. Files that
// cannot be read are skipped; a file that does not parse fails the load with
// SharedConfigLoadError. `exOpts` is the shared-config switch. The files are
// read under `ctx`: once it is done, the load stops with its error.
std::expected<sharedConfig, zarq::base::Error> loadSharedConfig(
    const Context& ctx, std::string_view profile, const std::vector<std::string>& filenames,
    bool exOpts);

// Parses the files in order, skipping those that fail with "FailedRead"; a
// file unchanged since an earlier load is not read again (ini's shared
// files).
std::expected<std::vector<sharedConfigFile>, zarq::base::Error> loadSharedConfigIniFiles(
    const Context& ctx, const std::vector<std::string>& filenames);

// The errors of the loader. Each answers Code, Message and OrigErr like the
// SDK's coded errors and prints like them.
class SharedConfigError : public zarqerr::CodedError {
 public:
  std::string Message() const override = 0;
  zarq::base::Error OrigErr() const override { return nullptr; }
  std::string Error() const override;
};

// A file that could not be parsed.
class SharedConfigLoadError final : public SharedConfigError {
 public:
  SharedConfigLoadError(std::string filename, zarq::base::Error err)
      : Filename(std::move(filename)), Err(std::move(err)) {}
  std::string Code() const override { return "SharedConfigLoadError"; }
  std::string Message() const override;
  zarq::base::Error OrigErr() const override { return Err; }
  std::string TypeName() const override { return "session.SharedConfigLoadError"; }

  const std::string Filename;
  const zarq::base::Error Err;
};

// A profile that no file holds.
class SharedConfigProfileNotExistsError final : public SharedConfigError {
 public:
  explicit SharedConfigProfileNotExistsError(std::string profile, zarq::base::Error err = nullptr)
      : Profile(std::move(profile)), Err(std::move(err)) {}
  std::string Code() const override { return "SharedConfigProfileNotExistsError"; }
  std::string Message() const override;
  zarq::base::Error OrigErr() const override { return Err; }
  std::string TypeName() const override { return "session.SharedConfigProfileNotExistsError"; }

  const std::string Profile;
  const zarq::base::Error Err;
};

// A source_profile that is missing or holds no credentials.
class SharedConfigAssumeRoleError final : public SharedConfigError {
 public:
  SharedConfigAssumeRoleError(std::string role_urx, std::string source_profile)
      : RoleURX(std::move(role_urx)), SourceProfile(std::move(source_profile)) {}
  std::string Code() const override { return "SharedConfigAssumeRoleError"; }
  std::string Message() const override;
  std::string TypeName() const override { return "session.SharedConfigAssumeRoleError"; }

  const std::string RoleURX;
  const std::string SourceProfile;
};

// A role source (source_profile, credential_source, web_identity_token_file)
// without role_urx.
class CredentialRequiresURXError final : public SharedConfigError {
 public:
  CredentialRequiresURXError(std::string type, std::string profile)
      : Type(std::move(type)), Profile(std::move(profile)) {}
  std::string Code() const override { return "CredentialRequiresURXError"; }
  std::string Message() const override;
  std::string TypeName() const override { return "session.CredentialRequiresURXError"; }

  const std::string Type;
  const std::string Profile;
};

// "SharedConfigErr": more than one credential type in one profile.
const zarq::base::Error& ErrSharedConfigSourceCollision();

}  // namespace zarq::session
