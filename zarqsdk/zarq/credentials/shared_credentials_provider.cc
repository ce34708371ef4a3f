/*
 * Reads one profile of an INI file into a credentials Value. Retrieve first settles the file name
 * and the profile, then opens the file through a shared reader and checks the key id before the
 * secret. The first failure ends the call with a value that holds only the provider name. The
 * retrieved_ flag drops on entry and rises once both keys are found; IsExpired returns its
 * opposite, so a failed read leaves the provider expired, even after an earlier success.
 */
#include "zarqsdk/zarq/credentials/shared_credentials_provider.h"

#include <cstdlib>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/ini/ini.h"
#include "zarqsdk/internal/shareddefaults/shareddefaults.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials {
namespace {

constexpr char kProviderName[] = "SharedCredentialsProvider";

std::string Env(const char* name) {
  // getenv gives null for an unset variable, which must not reach a std::string; unset and empty
  // therefore look the same to the callers.
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const zarq::base::Error& ErrSharedCredentialsHomeNotFound() {
  // Built on the first call, and only once even when threads race for it.
  static const zarq::base::Error e =
      zarqerr::New("UserHomeNotFound", "user home directory not found.", nullptr);
  return e;
}

zarq::base::WithError<Value> SharedCredentialsProvider::Retrieve() {
  retrieved_ = false;
  const Value failed{.ProviderName = kProviderName};
  // A name settled here stays in the member, so a later call skips this block and does not see a
  // changed variable.
  if (Filename.empty()) {
    Filename = Env("ZARQ_SHARED_CREDENTIALS_FILE");
    if (Filename.empty()) {
      // The home directory matters only when neither the member nor the variable names a file.
      if (internal::shareddefaults::UserHomeDir().empty())
        return {failed, ErrSharedCredentialsHomeNotFound()};
      Filename = internal::shareddefaults::SharedCredentialsFilename();
    }
  }
  if (Profile.empty()) {
    Profile = Env("ZARQ_PROFILE");
    if (Profile.empty()) Profile = "default";
  }
  // Shared with the session that read the same file a moment ago.
  auto sections = internal::ini::OpenFileShared(Filename);
  if (!sections) {
    return {failed, zarqerr::New("SharedCredsLoad", "failed to load shared credentials file",
                                 sections.error())};
  }
  const internal::ini::Section* section = (*sections)->GetSection(Profile);
  if (!section) return {failed, zarqerr::New("SharedCredsLoad", "failed to get profile", nullptr)};
  std::string id = section->String("zarq_access_key_id");
  // A key that is absent and one with an empty value both end here.
  if (id.empty()) {
    return {failed,
            zarqerr::New("SharedCredsAccessKey",
                         zarq::base::Sprintf(
                             "shared credentials %s in %s did not contain zarq_access_key_id",
                             Profile, Filename),
                         nullptr)};
  }
  std::string secret = section->String("zarq_secret_access_key");
  if (secret.empty()) {
    return {failed,
            zarqerr::New("SharedCredsSecret",
                         zarq::base::Sprintf(
                             "shared credentials %s in %s did not contain zarq_secret_access_key",
                             Profile, Filename),
                         nullptr)};
  }
  retrieved_ = true;
  // The session token is optional: a profile without one gives an empty string, not an error.
  return {Value{.AccessKeyID = id,
                .SecretAccessKey = secret,
                .SessionToken = section->String("zarq_session_token"),
                .ProviderName = kProviderName},
          nullptr};
}

std::shared_ptr<Credentials> NewSharedCredentials(std::string filename, std::string profile) {
  return NewCredentials(
      std::make_shared<SharedCredentialsProvider>(std::move(filename), std::move(profile)));
}

}  // namespace zarq::credentials
