/*
 * Reads instance-role credentials in two dependent requests: the first line of the role list names
 * the document that the second request fetches. The document is decoded and its time checked
 * before its Code is looked at, and only a "Success" document reaches the expiry and the returned
 * value. Every failure returns a value that carries just the provider name, together with a coded
 * error, and leaves Expiry untouched.
 */
#include "zarqsdk/zarq/credentials/nodrarolecreds/provider.h"

#include <optional>
#include <string_view>
#include <vector>

#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/sdkuri/path.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials::nodrarolecreds {
namespace {

constexpr const char* kRolesPath = "iam/security-credentials/";
constexpr size_t kMaxLine = 64 * 1024;

struct RoleCredentials {
  // Optional, so that a document without an expiration can be told from one whose text does not
  // parse.
  std::optional<std::string> Expiration;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Token;
  std::string Code;
  std::string Message;
  using D = RoleCredentials;
  static constexpr std::string_view kTypeName = "nodrarolecreds.roleCredentials";
  static constexpr auto kJsonFields = std::make_tuple(
      zarq::base::json::Field("Expiration", &D::Expiration),
      zarq::base::json::Field("AccessKeyID", &D::AccessKeyID),
      zarq::base::json::Field("SecretAccessKey", &D::SecretAccessKey),
      zarq::base::json::Field("Token", &D::Token), zarq::base::json::Field("Code", &D::Code),
      zarq::base::json::Field("Message", &D::Message));
};

// The lines of `text`: "\n" ends a line and a "\r" before it is dropped; the
// last line needs no end. A line longer than 64 KiB is an error.
std::expected<std::vector<std::string>, zarq::base::Error> Lines(std::string_view text) {
  std::vector<std::string> out;
  // "a\r\nb" gives "a" and "b", "a\n" gives only "a", and empty text gives no lines at all, which
  // the caller reports as an empty role list.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Measured before the "\r" is dropped: 65536 bytes pass, 65537 fail. One such line refuses the
    // whole text, even when the lines before it were fine.
    if (line.size() > kMaxLine) return std::unexpected(zarq::base::NewError("token too long"));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // An unterminated last line keeps its "\r", since only a full "\r\n" counts as a line end.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

zarq::base::Error DecodeDocument(const std::string& text, RoleCredentials& doc) {
  auto v = zarq::base::json::ParseFirst(text);
  if (!v) return v.error();
  if (!v->is_object()) {
    return zarq::base::NewError("json: cannot unmarshal " + std::string(v->KindName()) +
                                " into value of type " + std::string(RoleCredentials::kTypeName));
  }
  if (zarq::base::Error err = zarq::base::json::Decode(*v, doc)) return err;
  // The parsed time is thrown away here. The check makes a bad time a decoding error and lets
  // RetrieveWithContext parse the same text again without testing the result.
  if (doc.Expiration) {
    auto t = protocol::ParseTime(protocol::kISO8601TimeFormatName, *doc.Expiration);
    if (!t) return t.error();
  }
  return nullptr;
}

}  // namespace

zarq::base::WithError<Value> NodraRoleProvider::RetrieveWithContext(const Context& ctx) {
  const Value failed{.ProviderName = kProviderName};
  auto list = Client->GetMetadataWithContext(ctx, kRolesPath);
  if (!list) {
    return {failed,
            zarqerr::New("NodraRoleRequestError", "no Nodra instance role found", list.error())};
  }
  auto roles = Lines(*list);
  if (!roles) {
    return {failed, zarqerr::New("SerializationError",
                                 "failed to read Nodra instance role from metadata service",
                                 roles.error())};
  }
  if (roles->empty())
    return {failed, zarqerr::New("EmptyNodraRoleList", "empty Nodra Role list", nullptr)};
  const std::string& role = roles->front();

  auto text = Client->GetMetadataWithContext(ctx, internal::sdkuri::PathJoin({kRolesPath, role}));
  if (!text) {
    return {failed, zarqerr::New("NodraRoleRequestError",
                                 zarq::base::Sprintf(
                                     "failed to get %s Nodra instance role credentials", role),
                                 text.error())};
  }
  RoleCredentials doc;
  if (zarq::base::Error err = DecodeDocument(*text, doc)) {
    return {failed, zarqerr::New("SerializationError",
                                 zarq::base::Sprintf(
                                     "failed to decode %s Nodra instance role credentials", role),
                                 err)};
  }
  // The service's own code and message become the error. A document without a Code leaves it empty
  // and is refused too.
  if (doc.Code != "Success") return {failed, zarqerr::New(doc.Code, doc.Message, nullptr)};

  std::chrono::system_clock::time_point expiration{};
  // Dereferencing the result directly relies on DecodeDocument having accepted this very text in
  // the same format. Without an expiration the time point stays at the clock's epoch.
  if (doc.Expiration) {
    expiration =
        protocol::ParseTime(protocol::kISO8601TimeFormatName, *doc.Expiration)->ToTimePoint();
  }
  Expiry.SetExpiration(expiration, ExpiryWindow);
  return {Value{.AccessKeyID = std::move(doc.AccessKeyID),
                .SecretAccessKey = std::move(doc.SecretAccessKey),
                .SessionToken = std::move(doc.Token),
                .ProviderName = kProviderName},
          nullptr};
}

}  // namespace zarq::credentials::nodrarolecreds
