// The JSON form of the fake's configuration and of fault rules. Unknown keys
// are refused, so that a misspelt setting does not go unnoticed.
#include <nlohmann/json.hpp>

#include <set>

#include "testing/fakezarq/internal.h"

namespace fakezarq {
namespace {

using nlohmann::json;

// Reads one JSON object field by field and keeps the first error. Check runs first and refuses
// non-objects and unknown keys, then a run of Get calls copies values out, and the caller looks at
// err once at the end. The where text opens each message, so it should tell which kind of object
// was being read. The json is held by reference and must outlive the Reader.
struct Reader {
  const json& j;
  std::string where;
  zarq::base::Error err;

  // A new setting has to be added to this list as well as read with Get, or documents that use it
  // are refused here. Keys are visited in sorted order, so with "zone" and "colour" both unknown
  // the error names "colour".
  bool Check(std::initializer_list<std::string_view> known) {
    if (!j.is_object()) {
      err = zarq::base::Errorf("%s: expected an object", where);
      return false;
    }
    for (const auto& [key, value] : j.items()) {
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        err = zarq::base::Errorf("%s: unknown key %q", where, key);
        return false;
      }
    }
    return true;
  }

  template <class T>
  void Get(std::string_view key, T& out) {
    // After one error the later calls do nothing, so the first failure is the one reported. An
    // absent key is no error: out keeps the value the caller put there, which is how defaults
    // work.
    if (err || !j.contains(key)) return;
    try {
      // The conversion throws before the assignment, so a value of the wrong type, null for a
      // string included, leaves out unchanged.
      out = j.at(key).get<T>();
    } catch (const json::exception&) {
      err = zarq::base::Errorf("%s: key %q has the wrong type", where, key);
    }
  }
};

// Matches the exact lower-case spelling. ReadConfig turns nullopt into an error that quotes the
// mode.
std::optional<MetadataConfig::Mode> ParseMode(std::string_view s) {
  using Mode = MetadataConfig::Mode;
  if (s == "tokens") return Mode::kTokens;
  if (s == "tokens_required") return Mode::kTokensRequired;
  if (s == "no_tokens") return Mode::kNoTokens;
  if (s == "fail") return Mode::kFail;
  return std::nullopt;
}

// Serves both a rule on its own (ParseFault) and the entries of a configuration's "faults". On
// failure f may be partly filled, so callers use it only when the returned error is null.
zarq::base::Error ReadFault(const json& j, Fault& f) {
  Reader r{j, "fault"};
  if (!r.Check({"service",
                "operation",
                "method",
                "path_prefix",
                "skip",
                "times",
                "kind",
                "delay_ms",
                "status",
                "code",
                "message",
                "region",
                "cut_after",
                "cut_with_reset",
                "empty_body",
                "body",
                "on_expect",
                "retry_after",
                "content_range_total",
                "after_events",
                "headers"})) {
    return r.err;
  }
  // Both are read as text and turned into enums further down. A rule that leaves out "kind" gets
  // FaultKind::kStatus.
  std::string service = "any", kind = "status";
  std::int64_t delay_ms = 0;
  r.Get("service", service);
  r.Get("kind", kind);
  r.Get("operation", f.operation);
  r.Get("method", f.method);
  r.Get("path_prefix", f.path_prefix);
  r.Get("skip", f.skip);
  r.Get("times", f.times);
  r.Get("delay_ms", delay_ms);
  r.Get("status", f.status);
  r.Get("code", f.code);
  r.Get("message", f.message);
  r.Get("region", f.region);
  r.Get("cut_after", f.cut_after);
  r.Get("cut_with_reset", f.cut_with_reset);
  r.Get("empty_body", f.empty_body);
  r.Get("body", f.body);
  r.Get("headers", f.headers);
  r.Get("on_expect", f.on_expect);
  r.Get("retry_after", f.retry_after);
  r.Get("content_range_total", f.content_range_total);
  r.Get("after_events", f.after_events);
  // One check covers the whole run of Get calls. It comes before the names are parsed, so a "kind"
  // of the wrong type is reported as such and not taken for the default.
  if (r.err) return r.err;
  auto s = ParseService(service);
  if (!s) return zarq::base::Errorf("fault: unknown service %q", service);
  auto k = ParseFaultKind(kind);
  if (!k) return zarq::base::Errorf("fault: unknown kind %q", kind);
  f.service = *s;
  f.kind = *k;
  f.delay = std::chrono::milliseconds(delay_ms);
  return nullptr;
}

// "sso": {"access_tokens": [{"token", "expires_in_seconds"}], "clients":
// [{"client_id", "client_secret"}], "refresh_tokens": [{"token", "client_id"}],
// "roles": [{"account_id", "role_name"}], "token_lifetime_seconds",
// "credentials_lifetime_seconds"}. A negative expires_in_seconds makes a token
// that has already expired.
zarq::base::Error ReadSso(const json& j, SsoConfig& sso) {
  Reader r{j, "sso"};
  if (!r.Check({"access_tokens", "clients", "refresh_tokens", "roles", "token_lifetime_seconds",
                "credentials_lifetime_seconds"})) {
    return r.err;
  }
  // Seeded with the present lifetimes, so that an absent key writes the same value back.
  std::int64_t token_lifetime = sso.token_lifetime.count();
  std::int64_t credentials_lifetime = sso.credentials_lifetime.count();
  r.Get("token_lifetime_seconds", token_lifetime);
  r.Get("credentials_lifetime_seconds", credentials_lifetime);
  if (r.err) return r.err;
  sso.token_lifetime = std::chrono::seconds(token_lifetime);
  sso.credentials_lifetime = std::chrono::seconds(credentials_lifetime);
  // value() throws on anything but an object, which Check has already ruled out. An absent list
  // becomes an empty array and the loop does nothing.
  for (const auto& item : j.value("access_tokens", json::array())) {
    Reader tr{item, "sso access token"};
    if (!tr.Check({"token", "expires_in_seconds"})) return tr.err;
    SsoConfig::AccessToken t;
    // Optional, so that an absent lifetime differs from 0: without the key t.expiration stays as
    // constructed, while 0 makes the token expire at the moment of parsing.
    std::optional<std::int64_t> expires_in;
    tr.Get("token", t.token);
    if (item.contains("expires_in_seconds")) {
      std::int64_t v = 0;
      tr.Get("expires_in_seconds", v);
      expires_in = v;
    }
    if (tr.err) return tr.err;
    // Counted from the time the configuration is parsed: 3600 gives an hour from now, -60 a minute
    // ago.
    if (expires_in)
      t.expiration = std::chrono::system_clock::now() + std::chrono::seconds(*expires_in);
    sso.access_tokens.push_back(std::move(t));
  }
  for (const auto& item : j.value("clients", json::array())) {
    Reader cr{item, "sso client"};
    if (!cr.Check({"client_id", "client_secret"})) return cr.err;
    SsoConfig::Client c;
    cr.Get("client_id", c.client_id);
    cr.Get("client_secret", c.client_secret);
    if (cr.err) return cr.err;
    sso.clients.push_back(std::move(c));
  }
  for (const auto& item : j.value("refresh_tokens", json::array())) {
    Reader tr{item, "sso refresh token"};
    if (!tr.Check({"token", "client_id"})) return tr.err;
    SsoConfig::RefreshToken t;
    tr.Get("token", t.token);
    tr.Get("client_id", t.client_id);
    if (tr.err) return tr.err;
    sso.refresh_tokens.push_back(std::move(t));
  }
  for (const auto& item : j.value("roles", json::array())) {
    Reader rr{item, "sso role"};
    if (!rr.Check({"account_id", "role_name"})) return rr.err;
    SsoConfig::Role role;
    rr.Get("account_id", role.account_id);
    rr.Get("role_name", role.role_name);
    if (rr.err) return rr.err;
    sso.roles.push_back(std::move(role));
  }
  return nullptr;
}

// Fills c in place over its defaults and stops at the first error, leaving what was read so far in
// c. Scalars come first, then the lists and the nested sections.
zarq::base::Error ReadConfig(const json& j, Config& c) {
  Reader r{j, "config"};
  if (!r.Check({"credentials", "account_id", "home_region", "buckets", "storage_dir",
                "min_part_size", "check_bucket_region", "max_clock_skew_seconds",
                "web_identity_tokens", "sso", "metadata", "container", "upgrade_manifest",
                "faults"})) {
    return r.err;
  }
  std::int64_t skew = c.max_clock_skew.count();
  r.Get("account_id", c.account_id);
  r.Get("home_region", c.home_region);
  r.Get("storage_dir", c.storage_dir);
  r.Get("min_part_size", c.min_part_size);
  r.Get("check_bucket_region", c.check_bucket_region);
  r.Get("max_clock_skew_seconds", skew);
  r.Get("web_identity_tokens", c.web_identity_tokens);
  if (r.err) return r.err;
  c.max_clock_skew = std::chrono::seconds(skew);

  for (const auto& item : j.value("credentials", json::array())) {
    Reader cr{item, "credential"};
    if (!cr.Check({"access_key_id", "secret_access_key", "session_token", "account_id", "urx",
                   "user_id"})) {
      return cr.err;
    }
    Credential cred;
    cr.Get("access_key_id", cred.access_key_id);
    cr.Get("secret_access_key", cred.secret_access_key);
    cr.Get("session_token", cred.session_token);
    cr.Get("account_id", cred.account_id);
    cr.Get("urx", cred.urx);
    cr.Get("user_id", cred.user_id);
    if (cr.err) return cr.err;
    // Checked after reading, so a missing key and an empty string are refused alike. The other
    // fields may be left out.
    if (cred.access_key_id.empty() || cred.secret_access_key.empty()) {
      return zarq::base::NewError("credential: access_key_id and secret_access_key are required");
    }
    c.credentials.push_back(std::move(cred));
  }
  for (const auto& item : j.value("buckets", json::array())) {
    BucketSpec b;
    // A bucket is either a bare name, "logs", or an object, {"name": "logs", "region":
    // "zi-voro-1"}. The bare form leaves the region at its default. Any other type, such as a
    // number, fails in Check.
    if (item.is_string()) {
      b.name = item.get<std::string>();
    } else {
      Reader br{item, "bucket"};
      if (!br.Check({"name", "region"})) return br.err;
      br.Get("name", b.name);
      br.Get("region", b.region);
      if (br.err) return br.err;
    }
    // Covers both forms: "" and {} are refused here.
    if (b.name.empty()) return zarq::base::NewError("bucket: a name is required");
    c.buckets.push_back(std::move(b));
  }
  if (j.contains("sso")) {
    if (auto err = ReadSso(j.at("sso"), c.sso)) return err;
  }
  if (j.contains("metadata")) {
    Reader mr{j.at("metadata"), "metadata"};
    if (!mr.Check({"mode", "refuse_status", "fail_status", "role_name", "region",
                   "availability_zone", "instance_id", "user_data", "role_list",
                   "max_token_ttl_seconds"})) {
      return mr.err;
    }
    MetadataConfig& m = c.metadata;
    // A "metadata" section without "mode" selects kTokens. Without the section, m.mode is not
    // touched at all.
    std::string mode = "tokens";
    mr.Get("mode", mode);
    mr.Get("refuse_status", m.refuse_status);
    mr.Get("fail_status", m.fail_status);
    mr.Get("role_name", m.role_name);
    mr.Get("region", m.region);
    mr.Get("availability_zone", m.availability_zone);
    mr.Get("instance_id", m.instance_id);
    mr.Get("user_data", m.user_data);
    mr.Get("max_token_ttl_seconds", m.max_token_ttl);
    // Assigned only when the key is present, so an explicit "" is stored while an absent key
    // leaves the field alone. A value of the wrong type is caught by the check of mr.err below.
    if (mr.j.contains("role_list")) {
      std::string list;
      mr.Get("role_list", list);
      m.role_list = std::move(list);
    }
    if (mr.err) return mr.err;
    auto parsed = ParseMode(mode);
    if (!parsed) return zarq::base::Errorf("metadata: unknown mode %q", mode);
    m.mode = *parsed;
  }
  if (j.contains("container")) {
    Reader cr{j.at("container"), "container"};
    if (!cr.Check({"path", "authorization_token"})) return cr.err;
    cr.Get("path", c.container.path);
    cr.Get("authorization_token", c.container.authorization_token);
    if (cr.err) return cr.err;
  }
  if (j.contains("upgrade_manifest")) {
    const json& m = j.at("upgrade_manifest");
    // A string is taken as it stands, without its quotes, so a test can supply text that is not
    // JSON. Any other value is serialized compactly: {"a": 1} becomes {"a":1}.
    c.upgrade_manifest = m.is_string() ? m.get<std::string>() : m.dump();
  }
  // Rules keep the order of the document. One bad rule fails the whole configuration.
  for (const auto& item : j.value("faults", json::array())) {
    Fault f;
    if (auto err = ReadFault(item, f)) return err;
    c.faults.push_back(std::move(f));
  }
  return nullptr;
}

}  // namespace

// Looks the name up by exact match. A kind that is not in the table cannot be named in JSON, so a
// new FaultKind needs a row here.
std::optional<FaultKind> ParseFaultKind(std::string_view name) {
  static const std::pair<std::string_view, FaultKind> kKinds[] = {
      {"delay", FaultKind::kDelay},
      {"status", FaultKind::kStatus},
      {"throttle", FaultKind::kThrottle},
      {"reset", FaultKind::kReset},
      {"cut_body", FaultKind::kCutBody},
      {"error_in_200", FaultKind::kErrorIn200},
      {"wrong_region", FaultKind::kWrongRegion},
      {"content_range_total", FaultKind::kContentRangeTotal},
      {"stream_error", FaultKind::kStreamError},
      {"stream_exception", FaultKind::kStreamException},
  };
  for (const auto& [n, k] : kKinds) {
    if (n == name) return k;
  }
  return std::nullopt;
}

std::expected<Config, zarq::base::Error> ParseConfig(std::string_view text) {
  // With false as the last argument, malformed text gives a discarded value instead of an
  // exception, which the next line turns into an error. Empty text ends there too.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(zarq::base::NewError("config: not a JSON document"));
  Config c;
  // c is local, so a half-read configuration never reaches the caller. "{}" gives the defaults,
  // while "[]" is valid JSON but fails as not an object.
  if (auto err = ReadConfig(j, c)) return std::unexpected(err);
  return c;
}

// Takes a single rule object, not a list, and applies the same checks as an entry of "faults", so
// a rule is accepted or refused alike either way.
std::expected<Fault, zarq::base::Error> ParseFault(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(zarq::base::NewError("fault: not a JSON document"));
  Fault f;
  if (auto err = ReadFault(j, f)) return std::unexpected(err);
  return f;
}

}  // namespace fakezarq
