/*
 * Turns a list of INI files and a profile name into one sharedConfig record. loadSharedConfig
 * parses the files first and hands the parsed list to setFromIniFiles, which applies
 * setFromIniFile per file, checks the merged result and calls itself for source_profile, so a
 * chain becomes linked records. The set of visited profile names is shared by the whole chain and
 * is what stops a cycle. Completeness of single sign-on settings is not part of loading;
 * validateSSOConfiguration checks it separately.
 */
#include "zarqsdk/zarq/session/shared_config.h"

#include <cstdint>

#include "zarqsdk/base/chrono/saturate.h"
#include "zarqsdk/internal/ini/ini.h"

namespace zarq::session {

namespace ini = internal::ini;

namespace {

inline constexpr char kSharedConfigProviderPrefix[] = "SharedConfigCredentials: ";

// A present key overwrites the field, also with an empty value.
void ReadText(const ini::Section& s, std::string_view key, std::string& out) {
  if (s.Has(key)) out = s.String(key);
}

// The second half of Bool's result is ignored, so a present key sets the optional whatever its
// text is.
void ReadBool(const ini::Section& s, std::string_view key, std::optional<bool>& out) {
  if (s.Has(key)) out = s.Bool(key).first;
}

// Whole seconds as a duration, saturated where nanoseconds cannot hold them.
Duration Seconds(int64_t n) { return zarq::base::SaturatingDuration(std::chrono::seconds(n)); }

zarq::base::Error KeyError(std::string_view key, const sharedConfigFile& file,
                           const zarq::base::Error& err) {
  return zarq::base::Errorf("failed to load %s from shared config, %s, %v", key, file.Filename,
                            err);
}

// Unlike ReadText, an empty value counts as absent: it neither fails nor resets what an earlier
// file set. Text that parse rejects is reported through KeyError and leaves out unchanged.
template <class State, class Parse>
zarq::base::Error ReadRegionalEndpoint(const ini::Section& s, std::string_view key,
                                       const sharedConfigFile& file, Parse parse, State& out) {
  const std::string text = s.String(key);
  if (text.empty()) return nullptr;
  auto state = parse(text);
  if (!state) return KeyError(key, file, state.error());
  out = *state;
  return nullptr;
}

std::string TrimBlanks(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  // Text of blanks alone gives an empty string; without this return, substr would get npos and
  // throw.
  if (begin == std::string_view::npos) return {};
  // With " a b " begin is 1 and the last non-blank is at 3, so 3 + 1 - 1 = 3 characters are kept:
  // "a b".
  return std::string(text.substr(begin, text.find_last_not_of(kSpace) + 1 - begin));
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

zarq::base::Error MissingSSOConfiguration(const std::string& profile,
                                          const std::vector<std::string>& missing) {
  return zarq::base::Errorf(
      "profile %q is configured to use SSO but is missing required configuration: %s", profile,
      Join(missing, ", "));
}

}  // namespace

std::string SharedConfigError::Error() const {
  return zarqerr::SprintError(Code(), Message(), "", OrigErr());
}

std::string SharedConfigLoadError::Message() const {
  return zarq::base::Sprintf("failed to load config file, %s", Filename);
}

std::string SharedConfigProfileNotExistsError::Message() const {
  return zarq::base::Sprintf("failed to get profile, %s", Profile);
}

std::string SharedConfigAssumeRoleError::Message() const {
  return zarq::base::Sprintf(
      "failed to load assume role for %s, source profile %s has no shared credentials", RoleURX,
      SourceProfile);
}

std::string CredentialRequiresURXError::Message() const {
  return zarq::base::Sprintf("credential type %s requires role_urx, profile %s", Type, Profile);
}

// The error is built on the first call and the same object is returned from then on, so a load's
// error can be compared with it.
const zarq::base::Error& ErrSharedConfigSourceCollision() {
  static const zarq::base::Error err = zarqerr::New(
      "SharedConfigErr",
      "only one credential type may be specified per profile: source profile, credential source, "
      "credential process, web identity token",
      nullptr);
  return err;
}

void ssoSession::setFromIniSection(const ini::Section& section) {
  ReadText(section, "sso_region", SSORegion);
  ReadText(section, "sso_start_url", SSOStartURL);
}

// The result keeps the order of filenames, which later decides which value wins, but it may be
// shorter because unreadable files are left out; match entries by Filename, not by index.
std::expected<std::vector<sharedConfigFile>, zarq::base::Error> loadSharedConfigIniFiles(
    const Context& ctx, const std::vector<std::string>& filenames) {
  const ini::StopCheck stop = [&ctx] { return ctx.Err(); };
  std::vector<sharedConfigFile> files;
  files.reserve(filenames.size());
  for (const std::string& name : filenames) {
    if (zarq::base::Error err = ctx.Err()) return std::unexpected(err);
    auto sections = ini::OpenFileShared(name, stop);
    if (!sections) {
      // Cut short: the caller gave up, the file is not at fault.
      if (zarq::base::Error err = ctx.Err()) return std::unexpected(err);
      if (zarqerr::CodeOf(sections.error()) == "FailedRead") continue;  // missing or unreadable
      return std::unexpected(std::make_shared<SharedConfigLoadError>(name, sections.error()));
    }
    files.push_back(sharedConfigFile{.Filename = name, .IniData = std::move(*sections)});
  }
  return files;
}

std::expected<sharedConfig, zarq::base::Error> loadSharedConfig(
    const Context& ctx, std::string_view profile, const std::vector<std::string>& filenames,
    bool exOpts) {
  if (profile.empty()) profile = "default";
  auto files = loadSharedConfigIniFiles(ctx, filenames);
  if (!files) return std::unexpected(files.error());
  sharedConfig cfg;
  std::set<std::string> visited;
  if (zarq::base::Error err = cfg.setFromIniFiles(visited, profile, *files, exOpts)) {
    return std::unexpected(err);
  }
  return cfg;
}

// Works in a fixed order: merge the files, check the merged role and credential keys, load the
// source profile, then look up the sign-on session. Fields are merged over what the record already
// holds, so start with a fresh one; after an error it may be partly filled.
zarq::base::Error sharedConfig::setFromIniFiles(std::set<std::string>& visited,
                                                std::string_view profile,
                                                const std::vector<sharedConfigFile>& files,
                                                bool exOpts) {
  Profile = std::string(profile);

  // Later files override earlier ones key by key.
  zarq::base::Error not_exists;
  // A profile may sit in one file and be absent from another, so the not-found error is kept back
  // and counts only if no file held the profile.
  bool found = false;
  for (const sharedConfigFile& file : files) {
    zarq::base::Error err = setFromIniFile(profile, file, exOpts);
    if (!err) {
      found = true;
    } else if (std::dynamic_pointer_cast<const SharedConfigProfileNotExistsError>(err)) {
      not_exists = err;
    } else {
      return err;
    }
  }
  if (!found && not_exists) return not_exists;
  // Without files nothing was looked up, so the record keeps just its Profile name and no missing
  // profile is reported.
  if (files.empty()) return nullptr;

  // Cycle guard: a profile met again ends the chain with its own keys.
  if (visited.contains(Profile)) {
    // Clearing SourceProfileName is what ends the recursion, since the code below then starts no
    // further load. The static keys stay, because the previous record in the chain needs them.
    RoleURX.clear();
    ExternalID.clear();
    MFASerial.clear();
    RoleSessionName.clear();
    SourceProfileName.clear();
  } else {
    // The order decides which key the error names when several are set without role_urx. The check
    // runs before the collision check, so such a profile gets the role_urx error.
    // credential_process is not listed and so works without a role.
    const std::pair<const char*, const std::string*> role_sources[] = {
        {"source_profile", &SourceProfileName},
        {"credential_source", &CredentialSource},
        {"web_identity_token_file", &WebIdentityTokenFile},
    };
    for (const auto& [key, value] : role_sources) {
      if (value->empty()) continue;
      if (RoleURX.empty()) return std::make_shared<CredentialRequiresURXError>(key, Profile);
      break;
    }
  }
  // Inserted after the contains check, or a first visit would look like a repeat, and before the
  // recursion, or a cycle would never be noticed.
  visited.insert(Profile);

  // Each test adds 0 or 1: source_profile with credential_process gives 2 and is refused. Static
  // keys and sign-on settings are not counted, so keys beside credential_process are accepted.
  const int credential_types = !SourceProfileName.empty() + !CredentialSource.empty() +
                               !CredentialProcess.empty() + !WebIdentityTokenFile.empty();
  if (credential_types > 1) return ErrSharedConfigSourceCollision();

  if (!SourceProfileName.empty()) {
    // The role's keys come from the source profile alone.
    CredentialSource.clear();
    CredentialProcess.clear();
    WebIdentityTokenFile.clear();
    // Static keys beside a source_profile are dropped here; they survive when a cycle reaches the
    // profile again, as SourceProfileName is empty then.
    Creds = credentials::Value{};
    SSOAccountID.clear();
    SSORegion.clear();
    SSORoleName.clear();
    SSOStartURL.clear();

    auto source = std::make_shared<sharedConfig>();
    // The same visited set goes down the chain. For A -> B -> A it holds {A} when B is loaded and
    // {A, B} when A is met again.
    zarq::base::Error err = source->setFromIniFiles(visited, SourceProfileName, files, exOpts);
    // Only the direct source can arrive as a not-found error: a missing profile further down was
    // already turned into SharedConfigAssumeRoleError by the inner call and passes through the
    // next return unchanged.
    if (std::dynamic_pointer_cast<const SharedConfigProfileNotExistsError>(err)) {
      return std::make_shared<SharedConfigAssumeRoleError>(RoleURX, SourceProfileName);
    }
    if (err) return err;
    // This also covers a repeated profile at the end of a cycle, which needs credentials of its
    // own.
    if (!source->hasCredentials()) {
      return std::make_shared<SharedConfigAssumeRoleError>(RoleURX, SourceProfileName);
    }
    SourceProfile = std::move(source);
  }

  if (!SSOSessionName.empty()) {
    const std::string section_name = kSSOSessionPrefix + TrimBlanks(SSOSessionName);
    for (const sharedConfigFile& file : files) {
      if (const ini::Section* section = file.IniData->GetSection(section_name)) {
        ssoSession session;
        session.setFromIniSection(*section);
        session.Name = SSOSessionName;
        SSOSession = std::move(session);
        // The first file with the section supplies the whole session; unlike profile keys,
        // sessions are not merged across files.
        break;
      }
    }
    if (!SSOSession)
      return zarq::base::Errorf("failed to find SSO session section, %v", SSOSessionName);
  }
  return nullptr;
}

zarq::base::Error sharedConfig::setFromIniFile(std::string_view profile,
                                               const sharedConfigFile& file, bool exOpts) {
  const ini::Section* section = file.IniData->GetSection(profile);
  // The prefixed name is tried only if the bare one is absent, so in a file holding both [dev] and
  // [profile dev] the second is not read.
  if (section == nullptr) section = file.IniData->GetSection(kProfilePrefix + std::string(profile));
  if (section == nullptr) {
    return std::make_shared<SharedConfigProfileNotExistsError>(std::string(profile));
  }
  const ini::Section& s = *section;

  if (exOpts) {
    ReadText(s, "role_urx", RoleURX);
    ReadText(s, "external_id", ExternalID);
    ReadText(s, "mfa_serial", MFASerial);
    ReadText(s, "role_session_name", RoleSessionName);
    ReadText(s, "source_profile", SourceProfileName);
    ReadText(s, "credential_source", CredentialSource);
    ReadText(s, "region", Region);
    ReadText(s, "ca_bundle", CustomCABundle);
    if (s.Has("duration_seconds")) {
      const auto [seconds, ok] = s.Int("duration_seconds");
      // Text that is not an integer sets the duration to zero instead of failing, so the field
      // still counts as present.
      AssumeRoleDuration = Seconds(ok ? seconds : 0);
    }
    if (auto err =
            ReadRegionalEndpoint(s, "ivrix_regional_endpoints", file,
                                 endpoints::GetIvrixRegionalEndpoint, IvrixRegionalEndpoint)) {
      return err;
    }
    if (auto err = ReadRegionalEndpoint(s, "kvarn_us_east_1_regional_endpoint", file,
                                        endpoints::GetKvarnUsEast1RegionalEndpoint,
                                        KvarnUsEast1RegionalEndpoint)) {
      return err;
    }
    ReadText(s, "sso_session", SSOSessionName);
    ReadText(s, "sso_account_id", SSOAccountID);
    ReadText(s, "sso_region", SSORegion);
    ReadText(s, "sso_role_name", SSORoleName);
    ReadText(s, "sso_start_url", SSOStartURL);
    if (constexpr std::string_view key = "nodra_metadata_service_endpoint_mode"; s.Has(key)) {
      if (auto err = endpoints::SetFromString(NodraIMDSEndpointMode, s.String(key))) {
        return KeyError(key, file, err);
      }
    }
    ReadText(s, "nodra_metadata_service_endpoint", NodraIMDSEndpoint);
    ReadBool(s, "nodra_metadata_v1_disabled", NodraIMDSv1Disabled);
    if (s.Has("use_dualstack_endpoint")) {
      UseDualStackEndpoint = s.Bool("use_dualstack_endpoint").first
                                 ? DualStackEndpointState::kEnabled
                                 : DualStackEndpointState::kDisabled;
    }
    if (s.Has("use_fips_endpoint")) {
      UseFIPSEndpoint = s.Bool("use_fips_endpoint").first ? FIPSEndpointState::kEnabled
                                                          : FIPSEndpointState::kDisabled;
    }
  }

  ReadText(s, "credential_process", CredentialProcess);
  ReadText(s, "web_identity_token_file", WebIdentityTokenFile);
  const std::string id = s.String("zarq_access_key_id");
  const std::string secret = s.String("zarq_secret_access_key");
  // The pair is taken as a whole from one file: an id in one file and a secret in another give no
  // keys. A later complete pair replaces the earlier one together with its token and provider
  // name, so a token is never combined with another file's keys.
  if (!id.empty() && !secret.empty()) {
    Creds = credentials::Value{.AccessKeyID = id,
                               .SecretAccessKey = secret,
                               .SessionToken = s.String("zarq_session_token"),
                               .ProviderName = kSharedConfigProviderPrefix + file.Filename};
  }
  ReadBool(s, "endpoint_discovery_enabled", EnableEndpointDiscovery);
  ReadBool(s, "csm_enabled", CSMEnabled);
  ReadText(s, "csm_host", CSMHost);
  ReadText(s, "csm_port", CSMPort);
  ReadText(s, "csm_client_id", CSMClientID);
  if (s.Has("kvarn_use_urx_region")) KvarnUseURXRegion = s.Bool("kvarn_use_urx_region").first;
  return nullptr;
}

// One sign-on item is enough, complete or not, while RoleURX alone does not count. setFromIniFiles
// uses the answer to accept a source profile.
bool sharedConfig::hasCredentials() const {
  return !SourceProfileName.empty() || !CredentialSource.empty() || !CredentialProcess.empty() ||
         !WebIdentityTokenFile.empty() || !SSOSessionName.empty() || !SSORegion.empty() ||
         !SSOAccountID.empty() || !SSOStartURL.empty() || !SSORoleName.empty() || Creds.HasKeys();
}

zarq::base::Error sharedConfig::validateSSOConfiguration() const {
  std::vector<std::string> missing;
  if (!SSOSessionName.empty()) {
    // Token-provider form: region and start address come from the session.
    if (!SSOSession) {
      missing.push_back(kSSOSessionPrefix);
    } else {
      if (SSOSession->SSORegion.empty()) missing.push_back("sso_region");
      if (SSOSession->SSOStartURL.empty()) missing.push_back("sso_start_url");
    }
    // Must come before the comparisons below: with no SSOSession the list is not empty, so this
    // return keeps them from dereferencing an empty optional.
    if (!missing.empty()) return MissingSSOConfiguration(Profile, missing);
    if (!SSORegion.empty() && SSORegion != SSOSession->SSORegion) {
      return zarq::base::Errorf("%s in profile %q must match %s in %s", "sso_region", Profile,
                                "sso_region", kSSOSessionPrefix);
    }
    if (!SSOStartURL.empty() && SSOStartURL != SSOSession->SSOStartURL) {
      return zarq::base::Errorf("%s in profile %q must match %s in %s", "sso_start_url", Profile,
                                "sso_start_url", kSSOSessionPrefix);
    }
    return nullptr;
  }
  if (SSORegion.empty() && SSOAccountID.empty() && SSOStartURL.empty() && SSORoleName.empty()) {
    return nullptr;
  }
  // Legacy form: every item in the profile itself.
  if (SSORegion.empty()) missing.push_back("sso_region");
  // The order of these checks is the order of names in the message: with just account id and role
  // name set, it ends in "sso_region, sso_start_url".
  if (SSOStartURL.empty()) missing.push_back("sso_start_url");
  if (SSOAccountID.empty()) missing.push_back("sso_account_id");
  if (SSORoleName.empty()) missing.push_back("sso_role_name");
  if (!missing.empty()) return MissingSSOConfiguration(Profile, missing);
  return nullptr;
}

}  // namespace zarq::session
