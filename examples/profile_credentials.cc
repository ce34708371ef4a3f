// Makes a session from a named profile of the shared config and credentials
// files, and asks the token service Ivrix whose credentials they are.
//
//   profile_credentials [--endpoint URL] [PROFILE]
//
// PROFILE defaults to ZARQ_PROFILE, else "default". The config file
// (~/.zarq/config, or the file ZARQ_CONFIG_FILE names) holds each profile's
// settings in a section "profile NAME"; the credentials file
// (~/.zarq/credentials, or ZARQ_SHARED_CREDENTIALS_FILE) holds its keys in a
// section "NAME". Where both set a key, the credentials file wins:
//
//   # ~/.zarq/config                    # ~/.zarq/credentials
//   [profile deploy]                    [deploy]
//   region = zi-voro-1                  zarq_access_key_id = ...
//                                       zarq_secret_access_key = ...
//   [profile deployer]
//   region = zi-voro-1
//   role_urx = urx:zarq:iam::123456789012:role/deployer
//   source_profile = deploy
//
// The profile "deployer" has no keys of its own: the session assumes its
// role with the keys of "deploy", and asks for new temporary keys when
// those expire. Only the keys come from the source profile: each profile
// names its own region (or ZARQ_REGION gives one). Keys in the environment
// (ZARQ_ACCESS_KEY_ID, ...) are not used when PROFILE is given. --endpoint
// sends every request to URL (a local server).
#include <cstdio>
#include <string>
#include <utility>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/ivrix/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/session/session.h"

namespace ivrix = zarq::service::ivrix;

namespace {

int Fail(const std::string& what, const zarq::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), zarq::base::ErrorText(err).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint;
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--endpoint" && i + 1 < argc) {
      endpoint = argv[++i];
    } else if (profile.empty() && !arg.starts_with("-")) {
      profile = arg;
    } else {
      std::fprintf(stderr, "usage: profile_credentials [--endpoint URL] [PROFILE]\n");
      return 2;
    }
  }

  zarq::session::Options options;
  options.Profile = profile;
  // Read the config file as well as the credentials file: regions, roles
  // and the other settings of a profile live there.
  options.SharedConfigState = zarq::session::SharedConfigState::kEnable;
  if (!endpoint.empty()) options.Config.WithEndpoint(endpoint);
  auto session = zarq::session::NewSessionWithOptions(std::move(options));
  if (!session) return Fail("session", session.error());

  // Making the session reads the files but fetches no keys: the first
  // request does. Asking for them here reports a profile that gives none
  // (or a role that cannot be assumed) before any work starts. The value
  // holds the secret: print where it came from, never the keys.
  auto creds = (*session)->Config->Credentials->Get();
  if (creds.err) return Fail("credentials", creds.err);
  std::printf("region %s\n", (*session)->Config->Region.value_or("").c_str());
  std::printf("credentials from %s\n", creds.value.ProviderName.c_str());

  // Any client made from the session signs with these credentials.
  auto client = ivrix::New(**session);
  auto [identity, err] = client->GetCallerIdentity(nullptr);
  if (err) return Fail("who am I", err);
  std::printf("account %s\n", identity->Account.value_or("").c_str());
  std::printf("urx %s\n", identity->Urx.value_or("").c_str());
  return 0;
}
