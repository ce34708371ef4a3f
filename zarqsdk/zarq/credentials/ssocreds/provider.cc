/*
 * Turns a single sign-on access token into role credentials with one call to the portal. The token
 * comes from a token provider or from a file that is read, decoded field by field and checked for
 * expiry before the portal is asked. Failures of that file share one error code and carry a cause
 * when reading or decoding went wrong. Clock and home folder come through replaceable functions,
 * looked up at call time. A successful answer also sets the expiry that IsExpired reports.
 */
#include "zarqsdk/zarq/credentials/ssocreds/provider.h"

#include <filesystem>

#include "zarqsdk/base/chrono/saturate.h"
#include "zarqsdk/internal/sdkio/readfile.h"
#include "zarqsdk/service/sso/client.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials::ssocreds {
namespace {

// Equal without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

zarq::base::Error InvalidToken(zarq::base::Error cause) {
  return zarqerr::New(kErrCodeSSOProviderInvalidToken, kInvalidTokenMessage, std::move(cause));
}

// Fills one field of the legacy record from a key that names it (without
// regard to case); other keys are ignored.
zarq::base::Error DecodeLegacyField(const zarq::base::json::Member& m, token& t) {
  std::string* text = EqualFold(m.key, "accessToken") ? &t.AccessToken
                      : EqualFold(m.key, "region")    ? &t.Region
                      : EqualFold(m.key, "startUrl")  ? &t.StartURL
                                                      : nullptr;
  const bool expires = EqualFold(m.key, "expiresAt");
  if (text == nullptr && !expires) return nullptr;
  // Null empties a text field, so a null access token is refused later as an empty one. A null
  // expiry is not caught here and fails the string check below.
  if (m.value.is_null() && text != nullptr) {
    text->clear();
    return nullptr;
  }
  if (!m.value.is_string()) {
    return zarq::base::Errorf("cannot read a JSON %s into the field %q",
                              std::string(m.value.KindName()), m.key);
  }
  if (text != nullptr) {
    *text = m.value.text();
    return nullptr;
  }
  auto parsed = parseRFC3339(m.value.text());
  if (!parsed) return parsed.error();
  t.ExpiresAt = *parsed;
  return nullptr;
}

}  // namespace

std::function<std::expected<std::string, zarq::base::Error>()> legacyCacheDirSource =
    []() -> std::expected<std::string, zarq::base::Error> {
  // The hook is read when the function runs, not when it is defined, so a replaced home folder
  // takes effect and the initialization order of the two globals does not matter.
  const std::string home = homeDirSource ? homeDirSource() : "";
  if (home.empty()) {
    return std::unexpected(
        zarq::base::NewError("unable to get USER's home directory for cached token"));
  }
  return (std::filesystem::path(home) / ".zarq" / "sso" / "cache").lexically_normal().string();
};

// The comparison is strict: a token that expires at 12:00:00 still counts as valid when the clock
// reads exactly 12:00:00.
bool token::Expired() const { return ExpiresAt.Before(clockSource()); }

// The URL is hashed byte for byte, so another letter case or a trailing slash names a different
// file.
std::expected<std::string, zarq::base::Error> getCachedFilePath(const std::string& start_url) {
  auto dir = legacyCacheDirSource();
  if (!dir) return std::unexpected(dir.error());
  return (std::filesystem::path(*dir) / (Sha1Hex(start_url) + ".json")).lexically_normal().string();
}

std::expected<token, zarq::base::Error> loadTokenFile(const std::string& path) {
  auto bytes = internal::sdkio::ReadFile(path);
  if (!bytes) return std::unexpected(InvalidToken(bytes.error()));
  auto doc = zarq::base::json::Parse(*bytes);
  if (!doc) return std::unexpected(InvalidToken(doc.error()));
  if (!doc->is_object() && !doc->is_null()) {
    return std::unexpected(InvalidToken(zarq::base::Errorf(
        "cannot read a JSON %s as a token object", std::string(doc->KindName()))));
  }
  token t;
  for (const auto& m : doc->members()) {
    if (zarq::base::Error err = DecodeLegacyField(m, t)) return std::unexpected(InvalidToken(err));
  }
  // A record without "expiresAt" keeps the zero instant and so counts as expired. Nothing failed
  // to read or decode at this point, hence the error without a cause.
  if (t.AccessToken.empty() || t.Expired()) return std::unexpected(InvalidToken(nullptr));
  return t;
}

zarq::base::WithError<Value> Provider::RetrieveWithContext(const Context& ctx) {
  std::string access_token;
  if (TokenProvider) {
    auto tok = TokenProvider->RetrieveBearerToken(ctx);
    if (!tok) return {Value{}, tok.error()};
    access_token = std::move(tok->Value);
  } else {
    // The derived path is kept in the field, so later retrievals read the same file even if the
    // folder source changes. A failed derivation leaves it empty and the next retrieval tries
    // again.
    if (CachedTokenFilepath.empty()) {
      auto path = getCachedFilePath(StartURL);
      if (!path) return {Value{}, path.error()};
      CachedTokenFilepath = std::move(*path);
    }
    auto t = loadTokenFile(CachedTokenFilepath);
    if (!t) return {Value{}, t.error()};
    access_token = std::move(t->AccessToken);
  }

  auto input = std::make_shared<service::sso::GetRoleCredentialsInput>();
  input->SetAccessToken(access_token).SetAccountId(AccountID).SetRoleName(RoleName);
  auto [out, err] = Client->GetRoleCredentialsWithContext(ctx, std::move(input), {});
  if (err) return {Value{}, err};
  if (!out || !out->RoleCredentials) {
    return {Value{}, zarqerr::New("SSOProviderInvalidResponse",
                                  "the SSO portal answered without role credentials", nullptr)};
  }
  const auto& rc = *out->RoleCredentials;
  // The portal counts milliseconds since 1970: 1797339600123 is 1797339600 s and 123 ms. A year
  // such as 9999 does not fit the clock and is held at its end instead of wrapping into the past.
  // A missing value becomes 1970.
  const auto expiration = zarq::base::SysTime(
      zarq::base::SaturatingDuration(std::chrono::milliseconds(rc.Expiration.value_or(0))));
  Expiry.SetExpiration(expiration, std::chrono::nanoseconds(0));
  return {Value{.AccessKeyID = rc.AccessKeyId.value_or(""),
                .SecretAccessKey = rc.SecretAccessKey.value_or(""),
                .SessionToken = rc.SessionToken.value_or(""),
                .ProviderName = kProviderName},
          nullptr};
}

std::shared_ptr<Credentials> NewCredentials(client::ConfigProvider& provider,
                                            std::string account_id, std::string role_name,
                                            std::string start_url,
                                            const std::vector<Option>& options) {
  return NewCredentialsWithClient(service::sso::New(provider), std::move(account_id),
                                  std::move(role_name), std::move(start_url), options);
}

std::shared_ptr<Credentials> NewCredentialsWithClient(
    std::shared_ptr<service::sso::ssoiface::SSOAPI> client, std::string account_id,
    std::string role_name, std::string start_url, const std::vector<Option>& options) {
  auto p = std::make_shared<Provider>();
  p->Client = std::move(client);
  p->AccountID = std::move(account_id);
  p->RoleName = std::move(role_name);
  p->StartURL = std::move(start_url);
  // Options run after the arguments are stored, so they can replace any of them, the client
  // included.
  for (const auto& fn : options) fn(*p);
  return credentials::NewCredentials(std::move(p));
}

}  // namespace zarq::credentials::ssocreds
