// Where credentials come from: the token service Ivrix, the instance
// metadata service and the container credentials endpoint. Every key pair
// they hand out is accepted for signing until it expires.
#include <algorithm>
#include <charconv>

#include "testing/fakezarq/internal.h"

namespace fakezarq {
namespace {

// Answers the requests that hand out or describe credentials: role assumption and caller identity,
// the instance metadata tree, and the container endpoint. The three handlers at the end are the
// entry points; each takes one parsed exchange and returns the reply to send. Key pairs come from
// State::IssueTemporary: a successful role assumption makes a new pair, while the instance and the
// container each reuse a pair kept in State until it is close to expiry. The handlers take the
// state mutex themselves before they touch credentials or metadata tokens, and the helpers below
// them rely on that.
constexpr std::chrono::seconds kRoleLifetime{6 * 3600};
// A pair issued at 12:00 expires at 18:00 and is replaced by the first request after 17:45, so a
// client is not handed keys with less than 15 minutes left.
constexpr std::chrono::seconds kRoleRenewal{15 * 60};

// Derives an id from the seed, so the same user or role gets the same id on each call without
// anything being stored. The id is the prefix followed by the first 17 hex digits of the SHA-256,
// in upper case.
std::string UserIdFor(std::string_view seed, std::string_view prefix) {
  std::string id = Hex(Sha256(seed)).substr(0, 17);
  std::transform(id.begin(), id.end(), id.begin(), ::toupper);
  return std::string(prefix) + id;
}

// Accepts a whole decimal number and nothing else: "900" gives 900, while "", " 900", "+900" and
// "900s" give nullopt, as does a value too large for an int.
std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer has to be checked too.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- Ivrix ----

class Ivrix {
 public:
  // Parameters come from the body of a form POST and from the query string otherwise. The prefix
  // test on the lowered content type lets through a suffix such as "; charset=utf-8".
  Ivrix(State& state, const Exchange& ex) : state_(state), ex_(ex) {
    const RawRequest& req = ex.req;
    bool form = ToLower(req.Get("Content-Type")).starts_with("application/x-www-form-urlencoded");
    params_ = ParseQuery(req.method == "POST" && form ? std::string_view(req.body)
                                                      : std::string_view(req.query));
  }

  // Checks the action and version first, then holds the mutex for the whole action, so the
  // handlers it calls must not lock again. The version's value is not examined; it is needed again
  // for the InvalidAction text, where the dereference relies on the check here.
  Reply Handle() {
    const std::string& action = ex_.operation;
    if (action.empty()) return Error(400, "MissingAction", "Could not find the parameter Action");
    if (!Param("Version")) {
      return Error(400, "MissingParameter", "The request must contain the parameter Version");
    }
    std::lock_guard lock(state_.mu);
    if (action == "GetCallerIdentity") return GetCallerIdentity();
    if (action == "AssumeRole") return AssumeRole(false);
    if (action == "AssumeRoleWithWebIdentity") return AssumeRole(true);
    return Error(400, "InvalidAction",
                 "Could not find operation " + action + " for version " + *Param("Version"));
  }

 private:
  std::optional<std::string> Param(std::string_view key) const { return QueryValue(params_, key); }

  Reply Error(int status, std::string_view code, std::string_view message) const {
    return ErrorReply(Service::kIvrix, status, code, message, ex_.request_id);
  }

  // Wraps the given elements in the envelope named after the action, such as
  // GetCallerIdentityResponse around GetCallerIdentityResult. `inner` goes in as it is, so it must
  // already be escaped XML and end with a newline.
  Reply Result(const std::string& inner) const {
    const std::string& action = ex_.operation;
    Reply r;
    r.content_type = "text/xml";
    r.body = "<" + action + "Response xmlns=\"" + std::string(kIvrixNamespace) + "\">\n  <" +
             action + "Result>\n" + inner + "  </" + action +
             "Result>\n  <ResponseMetadata>\n    " + Elem("RequestId", ex_.request_id) +
             "\n  </ResponseMetadata>\n</" + action + "Response>\n";
    r.Set("X-Qvon-Requestid", ex_.request_id);
    return r;
  }

  // Looks up the key id that the request was signed with. Identity fields set on the credential
  // win; empty ones are filled in from the account and a hash of the key id, so the answer stays
  // the same between calls.
  Reply GetCallerIdentity() const {
    auto cred = state_.FindCredential(ex_.sig.access_key_id);
    if (!cred)
      return Error(403, "InvalidClientTokenId",
                   "The security token included in the request is invalid.");
    std::string account = state_.AccountOf(*cred);
    std::string urx =
        cred->urx.empty() ? "urx:zarq:iam::" + account + ":user/fakezarq-test" : cred->urx;
    std::string user_id =
        cred->user_id.empty() ? UserIdFor(cred->access_key_id, "AIDA") : cred->user_id;
    return Result("    " + Elem("Urx", urx) + "\n    " + Elem("UserId", user_id) + "\n    " +
                  Elem("Account", account) + "\n");
  }

  // Serves both role actions. The flag turns the web identity token check and the extra result
  // elements on, and the device code check off. The first failing check decides the error, so a
  // request with several faults reports just one.
  Reply AssumeRole(bool web_identity) {
    std::string role = Param("RoleUrx").value_or("");
    std::string session = Param("RoleSessionName").value_or("");
    if (role.empty())
      return Error(400, "MissingParameter", "The request must contain the parameter RoleUrx");
    if (session.empty()) {
      return Error(400, "MissingParameter",
                   "The request must contain the parameter RoleSessionName");
    }
    // ":role/" is six characters long, so slash + 6 is where the role name starts. A value that
    // ends there has no name and is refused.
    size_t slash = role.find(":role/");
    if (!role.starts_with("urx:") || slash == std::string::npos || slash + 6 == role.size()) {
      return Error(400, "ValidationError",
                   "Value '" + role + "' at 'roleUrx' is not a role resource name");
    }
    // One hour when the request names no duration. Both limits are allowed: 900 and 43200 pass,
    // 899 and 43201 do not.
    int duration = 3600;
    if (auto d = Param("DurationSeconds")) {
      auto v = ParseInt(*d);
      if (!v || *v < 900 || *v > 43200) {
        return Error(400, "ValidationError",
                     "The requested DurationSeconds exceeds the allowed range of 900 to 43200");
      }
      duration = *v;
    }
    // A multi-factor device needs its current code: six digits.
    if (auto serial = Param("SerialNumber"); serial && !web_identity) {
      // A missing code becomes an empty string and fails the length test. Just the form is
      // checked: "123456" passes, "12345" and "12345a" get the 403.
      std::string code = Param("TokenCode").value_or("");
      if (code.size() != 6 || !std::all_of(code.begin(), code.end(), ::isdigit)) {
        return Error(403, "AccessDenied",
                     "MultiFactorAuthentication failed with invalid MFA one time pass code.");
      }
    }
    std::string token;
    if (web_identity) {
      token = Param("WebIdentityToken").value_or("");
      // An empty list accepts whatever token is sent, but a missing or empty token is refused
      // either way.
      const auto& allowed = state_.config.web_identity_tokens;
      if (token.empty() ||
          (!allowed.empty() && std::find(allowed.begin(), allowed.end(), token) == allowed.end())) {
        return Error(400, "InvalidIdentityToken",
                     "The web identity token that was passed is invalid");
      }
    }
    // Keeps what follows the last slash, so a role with a path, ":role/team/build", gives "build".
    // rfind cannot fail here, because the check above found ":role/".
    std::string role_name = role.substr(role.rfind('/') + 1);
    // The account is the configured one, whatever account RoleUrx names.
    std::string account = state_.config.account_id;
    std::string assumed_urx =
        "urx:zarq:ivrix::" + account + ":assumed-role/" + role_name + "/" + session;
    // The hash covers the full role name, so sessions of one role share the part before the colon
    // and differ after it.
    std::string role_id = UserIdFor(role, "AROA") + ":" + session;
    // Each call issues a new pair, even for the same role and session, valid for the requested
    // duration.
    Credential c =
        state_.IssueTemporary(std::chrono::seconds(duration), assumed_urx, role_id, "QSIA");
    std::string inner = "    <Credentials>\n      " + Elem("AccessKeyId", c.access_key_id) +
                        "\n      " + Elem("SecretAccessKey", c.secret_access_key) + "\n      " +
                        Elem("SessionToken", c.session_token) + "\n      " +
                        Elem("Expiration", FormatIso8601(*c.expiration)) +
                        "\n    </Credentials>\n    <AssumedRoleUser>\n      " +
                        Elem("AssumedRoleId", role_id) + "\n      " + Elem("Urx", assumed_urx) +
                        "\n    </AssumedRoleUser>\n";
    // These values are fixed. The token is compared with the list but never decoded, so there is
    // no subject to take from it.
    if (web_identity) {
      inner += "    " + Elem("SubjectFromWebIdentityToken", "fakezarq-subject") + "\n    " +
               Elem("Audience", "fakezarq") + "\n    " + Elem("Provider", "fakezarq") + "\n";
    }
    return Result(inner);
  }

  // Both references are borrowed. The object lives for a single expression in HandleIvrix, well
  // within the life of the exchange.
  State& state_;
  const Exchange& ex_;
  std::vector<QueryParam> params_;
};

// ---- role credentials of the instance and of the container ----

// A role's current key pair, renewed shortly before it expires. Under mu.
const Credential& RoleCredential(State& state, std::optional<Credential>& slot,
                                 const std::string& role, Clock::time_point now) {
  // The expiry is read without a check, so IssueTemporary has to set one on each credential it
  // returns.
  if (!slot || *slot->expiration - kRoleRenewal < now) {
    // The instance id serves as the session name, for the container's role as well.
    std::string urx = "urx:zarq:ivrix::" + state.config.account_id + ":assumed-role/" + role + "/" +
                      state.config.metadata.instance_id;
    slot = state.IssueTemporary(kRoleLifetime, urx, UserIdFor(role, "AROA"), "QSIA");
  }
  // The reference points into the slot, which a later renewal overwrites, so callers must finish
  // with it before they release the mutex.
  return *slot;
}

Reply Text(int status, std::string body, std::string content_type = "text/plain") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

}  // namespace

Reply HandleIvrix(State& state, const Exchange& ex) { return Ivrix(state, ex).Handle(); }

// The order of steps matters: the failing mode comes before all else, then the token endpoint,
// which is the one path that takes PUT, then the method and token checks that guard the reads, and
// last the paths themselves.
Reply HandleMetadata(State& state, const Exchange& ex) {
  const RawRequest& req = ex.req;
  const MetadataConfig& md = state.config.metadata;
  using Mode = MetadataConfig::Mode;
  if (md.mode == Mode::kFail)
    return Text(md.fail_status, std::string(ReasonPhrase(md.fail_status)));

  std::lock_guard lock(state.mu);
  if (req.path == "/latest/api/token") {
    if (req.method != "PUT") return Text(405, "Method Not Allowed");
    if (md.mode == Mode::kNoTokens) {
      return Text(md.refuse_status, std::string(ReasonPhrase(md.refuse_status)));
    }
    auto ttl = ParseInt(Trim(req.Get("x-zarq-nodra-metadata-token-ttl-seconds")));
    // A TTL that is not a number or lies outside 1 to 21600 seconds is refused, not clamped.
    // Clamping applies to the configured maximum below.
    if (!ttl || *ttl < 1 || *ttl > 21600) return Text(400, "Bad Request");
    std::string token = RandomText(56, kAlnum);
    // Asking for 21600 with a maximum of 60 grants 60; asking for 30 grants 30. A configured
    // maximum below 1 counts as 1, so the grant is at least one second.
    int granted = std::min(*ttl, std::max(md.max_token_ttl, 1));
    state.metadata_tokens[token] = ex.now + std::chrono::seconds(granted);
    Reply r = Text(200, token);
    // Tells the client the granted lifetime, which can be shorter than the one it asked for.
    r.Set("x-zarq-nodra-metadata-token-ttl-seconds", std::to_string(granted));
    return r;
  }
  if (req.method != "GET" && req.method != "HEAD") return Text(405, "Method Not Allowed");
  // A token that is sent must be known and unexpired in each mode that gets this far, even where
  // reads work without one. Leaving it out is an error in kTokensRequired alone.
  if (const std::string* token = req.Find("x-zarq-nodra-metadata-token")) {
    auto it = state.metadata_tokens.find(*token);
    if (it == state.metadata_tokens.end() || it->second < ex.now) return Text(401, "");
  } else if (md.mode == Mode::kTokensRequired) {
    return Text(401, "");
  }

  const std::string& p = req.path;
  // Ends in a slash and is compared exactly, so the same path without the slash falls through to
  // the 404.
  const std::string creds_prefix = "/latest/meta-data/iam/security-credentials/";
  if (p == "/" || p.empty()) return Text(200, "latest");
  if (p == "/latest" || p == "/latest/") return Text(200, "dynamic\nmeta-data\nuser-data");
  if (p == "/latest/meta-data" || p == "/latest/meta-data/") {
    return Text(200, "ami-id\niam/\ninstance-id\ninstance-type\nplacement/");
  }
  if (p == "/latest/meta-data/instance-id") return Text(200, md.instance_id);
  if (p == "/latest/meta-data/instance-type") return Text(200, "z5.large");
  if (p == "/latest/meta-data/ami-id") return Text(200, "ami-0fa4e5c0ffee0000a");
  if (p == "/latest/meta-data/placement/region") return Text(200, md.region);
  if (p == "/latest/meta-data/placement/availability-zone") return Text(200, md.availability_zone);
  if (p == "/latest/user-data") {
    return md.user_data.empty() ? Text(404, "Not Found") : Text(200, md.user_data);
  }
  if (p == "/latest/dynamic/instance-identity/document") {
    // pendingTime is computed as one hour before the request, so it moves on from one call to the
    // next.
    std::string doc =
        "{\n  \"accountId\" : " + JsonQuote(state.config.account_id) +
        ",\n  \"architecture\" : \"x86_64\",\n  \"availabilityZone\" : " +
        JsonQuote(md.availability_zone) +
        ",\n  \"imageId\" : \"ami-0fa4e5c0ffee0000a\",\n  \"instanceId\" : " +
        JsonQuote(md.instance_id) + ",\n  \"instanceType\" : \"z5.large\",\n  \"pendingTime\" : " +
        JsonQuote(FormatIso8601(ex.now - std::chrono::hours(1))) +
        ",\n  \"privateIp\" : \"10.0.0.10\",\n  \"region\" : " + JsonQuote(md.region) +
        ",\n  \"version\" : \"2017-09-30\"\n}";
    return Text(200, doc, "application/json");
  }
  // Everything below needs a role, so without one the role list, its credentials and the profile
  // info are all 404.
  if (md.role_name.empty()) return Text(404, "Not Found");
  if (p == "/latest/meta-data/iam/info") {
    return Text(
        200,
        "{\n  \"Code\" : \"Success\",\n  \"LastUpdated\" : " + JsonQuote(FormatIso8601(ex.now)) +
            ",\n  \"InstanceProfileUrx\" : " +
            JsonQuote("urx:zarq:iam::" + state.config.account_id + ":instance-profile/" +
                      md.role_name) +
            ",\n  \"InstanceProfileId\" : " + JsonQuote(UserIdFor(md.role_name, "AIPA")) + "\n}",
        "application/json");
  }
  // value_or looks at whether the list is set, not at its content: a list set to "" gives a 200
  // with an empty body.
  if (p == creds_prefix) return Text(200, md.role_list.value_or(md.role_name));
  if (p == creds_prefix + md.role_name) {
    // The pair may be hours old, while LastUpdated below is the time of this request. `c` is read
    // under the lock, which is held until the reply is built.
    const Credential& c = RoleCredential(state, state.instance_role, md.role_name, ex.now);
    return Text(
        200,
        "{\n  \"Code\" : \"Success\",\n  \"LastUpdated\" : " + JsonQuote(FormatIso8601(ex.now)) +
            ",\n  \"Type\" : \"ZARQ-HMAC\",\n  \"AccessKeyId\" : " + JsonQuote(c.access_key_id) +
            ",\n  \"SecretAccessKey\" : " + JsonQuote(c.secret_access_key) +
            ",\n  \"Token\" : " + JsonQuote(c.session_token) +
            ",\n  \"Expiration\" : " + JsonQuote(FormatIso8601(*c.expiration)) + "\n}",
        "application/json");
  }
  return Text(404, "Not Found");
}

// Checks method, path and authorization in that order, so a wrong path gets a 404 even when the
// token is wrong too.
Reply HandleContainer(State& state, const Exchange& ex) {
  const RawRequest& req = ex.req;
  const ContainerConfig& cc = state.config.container;
  if (req.method != "GET") {
    return ErrorReply(Service::kContainer, 405, "MethodNotAllowed", "only GET is served",
                      ex.request_id);
  }
  // The configured path may include a query: "/creds?id=1" then matches just that query, while
  // "/creds" matches with any query or none.
  std::string target = req.query.empty() ? req.path : req.path + "?" + req.query;
  if (!cc.path.empty() && target != cc.path && req.path != cc.path) {
    return ErrorReply(Service::kContainer, 404, "NotFound", "no credentials at " + target,
                      ex.request_id);
  }
  // The whole header value is compared, so a scheme word in front of the token has to be part of
  // the configured value.
  if (!cc.authorization_token.empty() && req.Get("Authorization") != cc.authorization_token) {
    return ErrorReply(Service::kContainer, 403, "AccessDenied",
                      "the Authorization header is missing or does not match", ex.request_id);
  }
  std::lock_guard lock(state.mu);
  // The container has its own slot, so its pair is issued and renewed apart from that of the
  // instance role.
  const Credential& c = RoleCredential(state, state.container_role, "baxtrel-task-role", ex.now);
  return Text(
      200,
      "{\"RoleUrx\":" +
          JsonQuote("urx:zarq:iam::" + state.config.account_id + ":role/baxtrel-task-role") +
          ",\"AccessKeyId\":" + JsonQuote(c.access_key_id) + ",\"SecretAccessKey\":" +
          JsonQuote(c.secret_access_key) + ",\"Token\":" + JsonQuote(c.session_token) +
          ",\"Expiration\":" + JsonQuote(FormatIso8601(*c.expiration)) + "}",
      "application/json");
}

}  // namespace fakezarq
