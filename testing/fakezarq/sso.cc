// The single sign-on portal and OIDC services. The portal trusts the bearer
// token of the header "x-qvo-sso_bearer_token" and hands out temporary keys
// that the fake then accepts for signing; OIDC registers clients, approves
// device authorizations at once and exchanges device codes and refresh
// tokens for access tokens. Both answer REST-JSON errors: the code in
// "X-Qvon-Errortype", the details in the JSON body.
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "testing/fakezarq/internal.h"
#include "zarqsdk/base/chrono/saturate.h"

namespace fakezarq {
namespace {

using nlohmann::json;

// Serves two handlers that meet in State: the access token that Oidc::CreateToken stores is what
// Portal::Handle looks up, and the keys that GetRoleCredentials issues land in state.credentials.
// The two path mappers at the end turn method and path into an operation name. A Portal or Oidc
// object is built for one request; its Handle() takes state.mu, checks the caller and runs one
// private method under that lock, so those methods rely on it being held. A name that Handle()
// does not recognise falls through to its last operation.
constexpr std::string_view kBearerHeader = "x-qvo-sso_bearer_token";
constexpr std::chrono::seconds kDeviceCodeLifetime{600};

Reply JsonReply(int status, const json& body, const std::string& request_id) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  // dump() throws on a string that is not valid UTF-8, so whatever goes into a body has to be
  // valid.
  r.body = body.dump();
  r.Set("X-Qvon-Requestid", request_id);
  return r;
}

// A REST-JSON error: the code in the header, the body's members as given.
Reply JsonError(int status, std::string_view code, const json& body,
                const std::string& request_id) {
  Reply r = JsonReply(status, body, request_id);
  r.Set("X-Qvon-Errortype", std::string(code));
  return r;
}

std::int64_t UnixMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<std::int64_t> ParseCount(std::string_view s) {
  std::int64_t v = 0;
  // from_chars accepts no leading space or plus sign and reports overflow in ec; comparing `end`
  // with the end of the text refuses trailing characters. So "12" gives 12, while "", " 12" and
  // "12x" give nullopt. "-3" gives -3, which is why callers check the range themselves.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- portal ----

class Portal {
 public:
  Portal(State& state, const Exchange& ex)
      : state_(state), ex_(ex), params_(ParseQuery(ex.req.query)) {}

  Reply Handle() {
    const std::string* token = ex_.req.Find(kBearerHeader);
    // Held until Handle returns, so the token check and the operation it admits see the same
    // state, and `it` is still valid when Logout erases it.
    std::lock_guard lock(state_.mu);
    if (token == nullptr || token->empty()) {
      return Error(401, "UnauthorizedException", "Session token not found or invalid");
    }
    auto it = state_.sso_access_tokens.find(*token);
    if (it == state_.sso_access_tokens.end()) {
      return Error(401, "UnauthorizedException", "Session token not found or invalid");
    }
    // An unset expiration means no time limit. The comparison is strict: a token that expires
    // exactly at ex_.now still passes.
    if (it->second && *it->second < ex_.now) {
      return Error(401, "UnauthorizedException", "Session token expired");
    }
    const std::string& op = ex_.operation;
    if (op == "Logout") {
      // Only this access token goes; refresh tokens and role credentials issued earlier stay in
      // the state.
      state_.sso_access_tokens.erase(it);
      return JsonReply(200, json::object(), ex_.request_id);
    }
    if (op == "GetRoleCredentials") return GetRoleCredentials();
    if (op == "ListAccounts") return ListAccounts();
    return ListAccountRoles();
  }

 private:
  std::optional<std::string> Param(std::string_view key) const { return QueryValue(params_, key); }

  Reply Error(int status, std::string_view code, std::string_view message) const {
    return JsonError(status, code, {{"message", message}}, ex_.request_id);
  }

  // An empty role list grants every account and role. As soon as one role is configured, the exact
  // pair of account and role name must be listed.
  bool Granted(const std::string& account, const std::string& role) const {
    const auto& roles = state_.config.sso.roles;
    return roles.empty() || std::any_of(roles.begin(), roles.end(), [&](const auto& r) {
             return r.account_id == account && r.role_name == role;
           });
  }

  Reply GetRoleCredentials() {
    std::string account = Param("account_id").value_or("");
    std::string role = Param("role_name").value_or("");
    // value_or("") makes a missing parameter and an empty one the same case.
    if (account.empty() || role.empty()) {
      return Error(400, "InvalidRequestException", "account_id and role_name are required");
    }
    if (!Granted(account, role)) {
      return Error(403, "ForbiddenException", "No access");
    }
    std::string urx = "urx:zarq:ivrix::" + account + ":assumed-role/" + role + "/sso-user";
    Credential c = state_.IssueTemporary(state_.config.sso.credentials_lifetime, urx,
                                         "AROASSO:" + role, "QSIA");
    // IssueTemporary has already stored its own copy under the fake's default account. Changing
    // `c` does not reach that copy, so the entry is written again; otherwise later requests signed
    // with this key would be looked up with the wrong account.
    c.account_id = account;
    state_.credentials[c.access_key_id] = c;
    // The expiration can be dereferenced because IssueTemporary sets it on each credential. It
    // goes out in milliseconds, though it was cut to whole seconds.
    return JsonReply(200,
                     {{"roleCredentials",
                       {{"accessKeyId", c.access_key_id},
                        {"secretAccessKey", c.secret_access_key},
                        {"sessionToken", c.session_token},
                        {"expiration", UnixMillis(*c.expiration)}}}},
                     ex_.request_id);
  }

  // One page of `items`: from the index in "next_token", at most
  // "max_result" entries (all when unset).
  Reply Page(const json& items, const char* list_key) const {
    // `max` starts as the item count and serves twice: as the upper bound for next_token and as
    // the page size when max_result is absent. next_token must therefore be handled first, before
    // max_result overwrites it.
    std::int64_t start = 0, max = static_cast<std::int64_t>(items.size());
    if (auto t = Param("next_token")) {
      auto v = ParseCount(*t);
      // An index equal to the item count is allowed and yields an empty page without a nextToken.
      if (!v || *v < 0 || *v > max) return Error(400, "InvalidRequestException", "bad next_token");
      start = *v;
    }
    if (auto m = Param("max_result")) {
      auto v = ParseCount(*m);
      if (!v || *v < 1) return Error(400, "InvalidRequestException", "bad max_result");
      max = *v;
    }
    json page = json::array();
    std::int64_t end = std::min<std::int64_t>(start + max, static_cast<std::int64_t>(items.size()));
    for (std::int64_t i = start; i < end; ++i) page.push_back(items[static_cast<size_t>(i)]);
    json body = {{list_key, page}};
    // The token is the index of the first entry not returned. With 5 items, next_token=2 and
    // max_result=2, `end` is 4, entries 2 and 3 go out and nextToken is "4"; the following call
    // stops at 5 and leaves nextToken out, which ends the listing.
    if (end < static_cast<std::int64_t>(items.size())) body["nextToken"] = std::to_string(end);
    return JsonReply(200, body, ex_.request_id);
  }

  Reply ListAccounts() {
    // The set merges roles that share an account and sorts the ids, so a page index means the same
    // entry on the next call as long as the roles stay the same.
    std::set<std::string> accounts;
    for (const auto& r : state_.config.sso.roles) accounts.insert(r.account_id);
    // With no roles configured, Granted allows any account, so the fake's own is offered as the
    // one to pick.
    if (accounts.empty()) accounts.insert(state_.config.account_id);
    json items = json::array();
    for (const auto& a : accounts) {
      items.push_back({{"accountId", a},
                       {"accountName", "account-" + a},
                       {"emailAddress", "owner-" + a + "@baxtrel.example.com"}});
    }
    return Page(items, "accountList");
  }

  Reply ListAccountRoles() {
    std::string account = Param("account_id").value_or("");
    if (account.empty()) return Error(400, "InvalidRequestException", "account_id is required");
    // An account without configured roles gets a 200 with an empty list, not an error.
    json items = json::array();
    for (const auto& r : state_.config.sso.roles) {
      if (r.account_id == account)
        items.push_back({{"accountId", account}, {"roleName", r.role_name}});
    }
    return Page(items, "roleList");
  }

  State& state_;
  const Exchange& ex_;
  std::vector<QueryParam> params_;
};

// ---- OIDC ----

class Oidc {
 public:
  Oidc(State& state, const Exchange& ex) : state_(state), ex_(ex) {}

  Reply Handle() {
    // With exceptions off, malformed text gives a discarded value, which is_object() refuses too,
    // so one test covers both broken JSON and JSON of another type. This runs before the lock
    // because it touches only this request.
    body_ = json::parse(ex_.req.body, nullptr, false);
    if (!body_.is_object()) {
      return Error(400, "InvalidRequestException", "invalid_request",
                   "the body is not a JSON object");
    }
    std::lock_guard lock(state_.mu);
    const std::string& op = ex_.operation;
    // Registration has to come before the client check, as it is what creates clients; the other
    // operations need a known id and its secret.
    if (op == "RegisterClient") return RegisterClient();
    if (!ClientOk()) {
      return Error(401, "InvalidClientException", "invalid_client", "Invalid client provided");
    }
    if (op == "StartDeviceAuthorization") return StartDeviceAuthorization();
    return CreateToken();
  }

 private:
  std::string Member(const char* key) const {
    // A missing member and one that is not a string both read as "", so callers only have to test
    // for empty.
    auto it = body_.find(key);
    return it != body_.end() && it->is_string() ? it->get<std::string>() : "";
  }

  Reply Error(int status, std::string_view code, std::string_view error,
              std::string_view description) const {
    return JsonError(status, code, {{"error", error}, {"error_description", description}},
                     ex_.request_id);
  }

  bool ClientOk() const {
    auto it = state_.sso_clients.find(Member("clientId"));
    return it != state_.sso_clients.end() && it->second == Member("clientSecret");
  }

  Reply RegisterClient() {
    if (Member("clientName").empty() || Member("clientType").empty()) {
      return Error(400, "InvalidRequestException", "invalid_request",
                   "clientName and clientType are required");
    }
    std::string id = RandomText(22, kAlnum), secret = RandomText(64, kAlnum);
    // The state keeps just the secret; the issue and expiry times (90 days, 7776000 seconds) are
    // only reported to the client.
    state_.sso_clients[id] = secret;
    auto issued = std::chrono::duration_cast<std::chrono::seconds>(ex_.now.time_since_epoch());
    return JsonReply(200,
                     {{"clientId", id},
                      {"clientSecret", secret},
                      {"clientIdIssuedAt", issued.count()},
                      {"clientSecretExpiresAt", issued.count() + 90 * 24 * 3600}},
                     ex_.request_id);
  }

  Reply StartDeviceAuthorization() {
    if (Member("startUrl").empty()) {
      return Error(400, "InvalidRequestException", "invalid_request", "startUrl is required");
    }
    std::string code = RandomText(32, kAlnum);
    // The code is bound to the client that asked, so that CreateToken can refuse it to another
    // one. The user code is not stored, since no approval step has to look it up.
    state_.sso_device_codes[code] = Member("clientId");
    std::string user_code = RandomText(4, kUpperAlnum) + "-" + RandomText(4, kUpperAlnum);
    return JsonReply(200,
                     {{"deviceCode", code},
                      {"userCode", user_code},
                      {"verificationUri", "https://device.sso.baxtrel.example.com/"},
                      {"verificationUriComplete",
                       "https://device.sso.baxtrel.example.com/?user_code=" + user_code},
                      {"expiresIn", kDeviceCodeLifetime.count()},
                      {"interval", 1}},
                     ex_.request_id);
  }

  Reply CreateToken() {
    const std::string grant = Member("grantType");
    const std::string client = Member("clientId");
    if (grant == "refresh_token") {
      auto it = state_.sso_refresh_tokens.find(Member("refreshToken"));
      // An unknown token and one that belongs to another client get the same answer, and neither
      // is erased, so the rightful client can still use its token.
      if (it == state_.sso_refresh_tokens.end() || it->second != client) {
        return Error(400, "InvalidGrantException", "invalid_grant",
                     "Invalid refresh token provided");
      }
      // A refresh token works once: it is erased here and a new one is issued below, so repeating
      // the same request gives invalid_grant.
      state_.sso_refresh_tokens.erase(it);
    } else if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
      auto it = state_.sso_device_codes.find(Member("deviceCode"));
      if (it == state_.sso_device_codes.end() || it->second != client) {
        return Error(400, "InvalidGrantException", "invalid_grant", "Invalid device code provided");
      }
      // The device code is spent as well; from here on the client renews with the refresh token.
      state_.sso_device_codes.erase(it);
    } else {
      return Error(400, "UnsupportedGrantTypeException", "unsupported_grant_type",
                   "Unsupported grant type: " + grant);
    }
    std::string access = "zsso-" + RandomText(48, kAlnum);
    std::string refresh = "zssr-" + RandomText(48, kAlnum);
    const auto lifetime = state_.config.sso.token_lifetime;
    // The lifetime counts from ex_.now, the same field that Portal::Handle compares expirations
    // with. It comes from the configuration, and a plain sum could overflow for a very large
    // value.
    state_.sso_access_tokens[access] =
        zarq::base::SaturatingAdd(ex_.now, zarq::base::SaturatingDuration(lifetime));
    state_.sso_refresh_tokens[refresh] = client;
    return JsonReply(200,
                     {{"accessToken", access},
                      {"refreshToken", refresh},
                      {"tokenType", "Bearer"},
                      {"expiresIn", lifetime.count()}},
                     ex_.request_id);
  }

  State& state_;
  const Exchange& ex_;
  // Filled by Handle() before anything else runs; Member() and, through it, ClientOk() read from
  // it.
  json body_;
};

}  // namespace

// Matches are exact, so a trailing slash or another method gives "". The caller must treat that as
// no operation: Portal::Handle would answer it as ListAccountRoles once the token passes.
std::string SsoOperation(std::string_view method, std::string_view path) {
  if (method == "GET" && path == "/federation/credentials") return "GetRoleCredentials";
  if (method == "GET" && path == "/assignment/roles") return "ListAccountRoles";
  if (method == "GET" && path == "/assignment/accounts") return "ListAccounts";
  if (method == "POST" && path == "/logout") return "Logout";
  return "";
}

// The same holds here: an empty name passed on to Oidc::Handle would run CreateToken.
std::string OidcOperation(std::string_view method, std::string_view path) {
  if (method != "POST") return "";
  if (path == "/token") return "CreateToken";
  if (path == "/client/register") return "RegisterClient";
  if (path == "/device_authorization") return "StartDeviceAuthorization";
  return "";
}

Reply HandleSso(State& state, const Exchange& ex) { return Portal(state, ex).Handle(); }
Reply HandleOidc(State& state, const Exchange& ex) { return Oidc(state, ex).Handle(); }

}  // namespace fakezarq
