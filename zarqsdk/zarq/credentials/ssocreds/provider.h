// The single sign-on credential provider: role credentials of one role in
// one account, from the single sign-on portal (GetRoleCredentials), for the
// access token of a single sign-on login.
//
// The access token comes from TokenProvider when one is set (the cache file
// of an sso-session, refreshed when it has expired; token_provider.h), else
// from the legacy token file named after the start URL:
// <home>/.zarq/sso/cache/<SHA-1 of the start URL>.json, which is read on
// every retrieval and never refreshed.
//
// Entry points: NewCredentials (a portal client made from a configuration
// provider, typically a session whose region is the single sign-on region)
// and NewCredentialsWithClient. Options may set any field of the Provider;
// the session sets TokenProvider and CachedTokenFilepath for an sso-session.
//
// Thread-safety: the provider holds no lock; its credentials cache calls it
// one retrieval at a time. legacyCacheDirSource is replaced only by tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/sso/ssoiface/interface.h"
#include "zarqsdk/zarq/auth/bearer/token.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/credentials/ssocreds/token_provider.h"

namespace zarq::credentials::ssocreds {

inline constexpr char kProviderName[] = "SSOProvider";
inline constexpr char kErrCodeSSOProviderInvalidToken[] = "SSOProviderInvalidToken";
inline constexpr char kInvalidTokenMessage[] = "the SSO session has expired or is invalid";

// The folder of legacy token files: <home>/.zarq/sso/cache. Fails when no
// home folder is known; a token is never looked for relative to the working
// folder.
extern std::function<std::expected<std::string, zarq::base::Error>()> legacyCacheDirSource;

class Provider final : public ProviderWithContext, public Expirer {
 public:
  credentials::Expiry Expiry;
  std::shared_ptr<service::sso::ssoiface::SSOAPI> Client;
  std::string AccountID;
  std::string RoleName;
  std::string StartURL;
  // Path of the legacy token file; derived from StartURL at the first
  // retrieval when empty.
  std::string CachedTokenFilepath;
  // When set, the access token comes from it (StartURL and
  // CachedTokenFilepath are then not consulted).
  std::shared_ptr<auth::bearer::TokenProvider> TokenProvider;

  zarq::base::WithError<Value> RetrieveWithContext(const Context& ctx) override;
  bool IsExpired() override { return Expiry.IsExpired(); }
  std::chrono::system_clock::time_point ExpiresAt() const override { return Expiry.ExpiresAt(); }
};

using Option = std::function<void(Provider&)>;

// A credentials cache over a provider with a portal client made from
// `provider` (sso::New). Nothing is fetched or checked yet.
std::shared_ptr<Credentials> NewCredentials(client::ConfigProvider& provider,
                                            std::string account_id, std::string role_name,
                                            std::string start_url,
                                            const std::vector<Option>& options = {});

std::shared_ptr<Credentials> NewCredentialsWithClient(
    std::shared_ptr<service::sso::ssoiface::SSOAPI> client, std::string account_id,
    std::string role_name, std::string start_url, const std::vector<Option>& options = {});

// Internal steps, named for tests: the legacy file's path for a start URL,
// and the legacy token record.
std::expected<std::string, zarq::base::Error> getCachedFilePath(const std::string& start_url);

struct token {
  std::string AccessToken;  // "accessToken"
  rfc3339 ExpiresAt;        // "expiresAt"; the zero instant when missing
  std::string Region;       // "region"
  std::string StartURL;     // "startUrl"
  bool Expired() const;
};
std::expected<token, zarq::base::Error> loadTokenFile(const std::string& path);

}  // namespace zarq::credentials::ssocreds
