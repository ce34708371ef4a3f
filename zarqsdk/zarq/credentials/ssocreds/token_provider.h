// The single sign-on token cache and its bearer-token provider.
//
// A single sign-on login leaves its tokens in a cache file under the user's
// home folder (".zarq/sso/cache/<SHA-1 of the sso-session name>.json"), one
// JSON object:
//
//   {"accessToken": "...", "expiresAt": "2026-12-15T12:00:00Z",
//    "refreshToken": "...", "clientId": "...", "clientSecret": "...", ...}
//
// SSOTokenProvider reads the file on every call and hands out its access
// token. Once the token has expired (the clock strictly past "expiresAt") it
// refreshes it with the OIDC CreateToken call ("refresh_token" grant) and
// writes the record back: the new access token, refresh token and expiry,
// every other key with its value as read (numbers keep their text), all keys
// in ascending byte order, compact, one line feed at the end. The file is
// replaced through a temporary file in the same folder that is created
// exclusively, written, synced and renamed over it, so a reader never sees
// a partial cache; on any failure the old file stays and the temporary file
// is removed. The new file gets the old file's owner permissions (never more
// than 0600).
//
// Errors are plain texts that carry their cause's text ("refresh cached SSO
// token failed, unable to refresh SSO token, ..."). Tokens and client
// secrets never appear in an error or a log line.
//
// Thread-safety: a provider holds no state besides its fixed options and may
// be called from any thread; it neither locks the file nor notices a change
// made by another program between its read and its rewrite. The package's
// clockSource and homeDirSource are replaced only by tests, before use.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/service/ssooidc/records.h"
#include "zarqsdk/zarq/auth/bearer/token.h"

namespace zarq::credentials::ssocreds {

// The current time (the system clock); shared with the credential provider.
extern std::function<std::chrono::system_clock::time_point()> clockSource;
// The user's home folder, "" when none is found.
extern std::function<std::string()> homeDirSource;

// A time with the UTC offset it was written in. Seconds count from
// 1970-01-01T00:00:00Z and reach back to year 1 (the zero instant).
struct rfc3339 {
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;  // east of UTC

  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // The instant as a system-clock time, clamped to the clock's range.
  std::chrono::system_clock::time_point Time() const;
  // `t` in the machine's local offset.
  static rfc3339 Local(std::chrono::system_clock::time_point t);
  // "2006-01-02T15:04:05Z" or with "+hh:mm"/"-hh:mm", whole seconds.
  std::string Format() const;
  // True when this instant lies strictly before `t`.
  bool Before(std::chrono::system_clock::time_point t) const;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)".
std::expected<rfc3339, zarq::base::Error> parseRFC3339(std::string_view text);

struct tokenKnownFields {
  std::string AccessToken;           // "accessToken"
  std::optional<rfc3339> ExpiresAt;  // "expiresAt"
  std::string RefreshToken;          // "refreshToken"
  std::string ClientID;              // "clientId"
  std::string ClientSecret;          // "clientSecret"
};

struct cachedToken : tokenKnownFields {
  // Every other top-level key with its value as read (never a known key).
  std::map<std::string, zarq::base::json::Value> UnknownFields;

  std::expected<std::string, zarq::base::Error> MarshalJSON() const;
  static std::expected<cachedToken, zarq::base::Error> UnmarshalJSON(std::string_view text);
};

// The one operation of the OIDC client that the provider uses.
class CreateTokenAPIClient {
 public:
  virtual ~CreateTokenAPIClient() = default;
  virtual zarq::base::WithError<std::shared_ptr<service::ssooidc::CreateTokenOutput>> CreateToken(
      std::shared_ptr<service::ssooidc::CreateTokenInput> input) = 0;
};

// Adapts an OIDC client (or anything with the same CreateToken).
template <class C>
class CreateTokenClientOf final : public CreateTokenAPIClient {
 public:
  explicit CreateTokenClientOf(std::shared_ptr<C> c) : c_(std::move(c)) {}
  zarq::base::WithError<std::shared_ptr<service::ssooidc::CreateTokenOutput>> CreateToken(
      std::shared_ptr<service::ssooidc::CreateTokenInput> input) override {
    return c_->CreateToken(std::move(input));
  }

 private:
  std::shared_ptr<C> c_;
};

struct SSOTokenProviderOptions {
  std::shared_ptr<CreateTokenAPIClient> Client;
  std::string CachedTokenFilepath;
};

class SSOTokenProvider final : public auth::bearer::TokenProvider {
 public:
  explicit SSOTokenProvider(SSOTokenProviderOptions options) : options_(std::move(options)) {}

  // The cached access token, refreshed first when it has expired. The
  // context is not observed.
  std::expected<auth::bearer::Token, zarq::base::Error> RetrieveBearerToken(
      const Context& ctx) override;

  const SSOTokenProviderOptions& options() const { return options_; }

 private:
  std::expected<cachedToken, zarq::base::Error> refreshToken(cachedToken token) const;

  SSOTokenProviderOptions options_;
};

// A provider over `client` and the cache file `cached_token_filepath`, after
// the option functions ran over its options in order. Nothing is checked or
// read yet.
std::shared_ptr<SSOTokenProvider> NewSSOTokenProvider(
    std::shared_ptr<CreateTokenAPIClient> client, std::string cached_token_filepath,
    const std::vector<std::function<void(SSOTokenProviderOptions&)>>& options = {});

// <home>/.zarq/sso/cache/<40 hex digits of SHA-1(key)>.json, or the error
// "unable to get USER's home directory for cached token".
std::expected<std::string, zarq::base::Error> StandardCachedTokenFilepath(std::string_view key);

// Internal steps, named for tests.
std::expected<cachedToken, zarq::base::Error> loadCachedToken(const std::string& path);
zarq::base::Error storeCachedToken(const std::string& path, const cachedToken& token,
                                   unsigned mode);
// The 40 lower-case hex digits of SHA-1(bytes).
std::string Sha1Hex(std::string_view bytes);

}  // namespace zarq::credentials::ssocreds
