// Temporary credentials of a role for a web-identity token, from the
// security-token service Ivrix (AssumeRoleWithWebIdentity, sent unsigned).
//
// The token is fetched anew on every retrieval (FetchTokenPath reads the
// whole file, line end included), so a token file replaced between
// retrievals is picked up. An answer "InvalidIdentityToken" is retried like
// a transient failure. Without a session name each retrieval sends a fresh
// nanosecond time stamp.
//
// Entry point: NewWebIdentityRoleProviderWithOptions (the caller wraps the
// provider in a credentials cache).
//
// Thread-safety: no lock of its own; the credentials cache calls a provider
// one retrieval at a time.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/ivrix/ivrixiface/interface.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/credentials/credentials.h"

namespace zarq::credentials::ivrixcreds {

inline constexpr char kWebIdentityProviderName[] = "WebIdentityCredentials";
inline constexpr char kErrCodeWebIdentity[] = "WebIdentityErr";

class TokenFetcher {
 public:
  virtual ~TokenFetcher() = default;
  virtual std::expected<std::string, zarq::base::Error> FetchToken(const Context& ctx) = 0;
};

// A token file: its whole content, read on every fetch (regular files of at
// most 16 MiB).
class FetchTokenPath final : public TokenFetcher {
 public:
  explicit FetchTokenPath(std::string path) : path_(std::move(path)) {}
  std::expected<std::string, zarq::base::Error> FetchToken(const Context& ctx) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class WebIdentityRoleProvider final : public ProviderWithContext, public Expirer {
 public:
  WebIdentityRoleProvider(std::shared_ptr<service::ivrix::ivrixiface::IvrixAPI> client,
                          std::string role_urx, std::string role_session_name,
                          std::shared_ptr<TokenFetcher> token_fetcher)
      : client_(std::move(client)),
        tokenFetcher_(std::move(token_fetcher)),
        roleURX_(std::move(role_urx)),
        roleSessionName_(std::move(role_session_name)) {}

  credentials::Expiry Expiry;
  std::shared_ptr<std::vector<std::shared_ptr<service::ivrix::PolicyDescriptorType>>> PolicyUrxs;
  // 0: no DurationSeconds is sent.
  std::chrono::nanoseconds Duration{0};
  std::chrono::nanoseconds ExpiryWindow{0};

  zarq::base::WithError<Value> RetrieveWithContext(const Context& ctx) override;
  bool IsExpired() override { return Expiry.IsExpired(); }
  std::chrono::system_clock::time_point ExpiresAt() const override { return Expiry.ExpiresAt(); }

 private:
  std::shared_ptr<service::ivrix::ivrixiface::IvrixAPI> client_;
  std::shared_ptr<TokenFetcher> tokenFetcher_;
  std::string roleURX_;
  std::string roleSessionName_;
};

using WebIdentityOption = std::function<void(WebIdentityRoleProvider&)>;

std::shared_ptr<WebIdentityRoleProvider> NewWebIdentityRoleProviderWithOptions(
    std::shared_ptr<service::ivrix::ivrixiface::IvrixAPI> client, std::string role_urx,
    std::string session_name, std::shared_ptr<TokenFetcher> fetcher,
    const std::vector<WebIdentityOption>& options = {});

}  // namespace zarq::credentials::ivrixcreds
