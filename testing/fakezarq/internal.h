// Internal pieces of the fake cloud: the raw request and reply forms, the
// shared state, the wire helpers and the service handlers. Not for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fakezarq/fakezarq.h"
#include "testing/fakezarq/sigv4.h"

namespace fakezarq {

using Clock = std::chrono::system_clock;

struct Header {
  std::string name;
  std::string value;
};

// A request as it arrived: the target split into raw path and raw query,
// headers in arrival order, the whole body.
struct RawRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<Header> headers;
  std::string body;
  bool tls = false;
  std::string peer;

  const std::string* Find(std::string_view name) const;
  std::string Get(std::string_view name) const;
  std::vector<std::string> All(std::string_view name) const;
  // The Host header without its port.
  std::string HostName() const;
};

// What a handler answers, and how it goes on the wire.
struct Reply {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  std::string content_type;
  bool reset = false;
  std::int64_t cut_after = -1;
  bool cut_with_reset = false;
  // Produces `body` after the store's lock is let go (a large ranged read).
  std::function<std::string()> body_fn;

  void Set(std::string name, std::string value);
  const std::string* Find(std::string_view name) const;
};

// ---- wire helpers (wire.cc) ----

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
std::string Trim(std::string_view s);

struct QueryParam {
  std::string key;
  std::string value;
};
// Splits a raw query at "&"; "+" is a blank and %XX a byte. `ok` becomes
// false for a malformed escape.
std::vector<QueryParam> ParseQuery(std::string_view raw, bool* ok = nullptr);
std::optional<std::string> QueryValue(const std::vector<QueryParam>& params, std::string_view key);
std::string PercentDecode(std::string_view s, bool plus_is_blank, bool* ok = nullptr);
// Keeps letters, digits, "-", "_", ".", "~" (and "/" when asked); every other
// byte becomes %XX with upper-case digits.
std::string UriEncode(std::string_view s, bool keep_slash);

std::string Sha256(std::string_view data);
std::string Md5(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Hex(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

std::string FormatIso8601(Clock::time_point t);   // 2006-01-02T15:04:05Z
std::string FormatHttpDate(Clock::time_point t);  // Mon, 02 Jan 2006 15:04:05 GMT
std::string FormatLongTime(Clock::time_point t);  // 20060102T150405Z
std::optional<Clock::time_point> ParseLongTime(std::string_view s);

std::string XmlEscape(std::string_view s);
// <name>escaped value</name>
std::string Elem(std::string_view name, std::string_view value);
// A JSON string literal, quotes included.
std::string JsonQuote(std::string_view s);
// A random text of `n` characters from `alphabet`.
std::string RandomText(std::size_t n, std::string_view alphabet);
inline constexpr std::string_view kUpperAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view ReasonPhrase(int status);

// A small XML tree, enough for the request bodies the services read.
struct XmlNode {
  std::string name;  // local name, namespace prefix removed
  std::string text;
  std::vector<XmlNode> children;
  const XmlNode* Child(std::string_view name) const;
};
std::optional<XmlNode> ParseXml(std::string_view text);

// ---- shared state ----

inline constexpr std::string_view kKvarnNamespace = "http://kvarn.zarqapis.test/doc/2006-03-01/";
inline constexpr std::string_view kIvrixNamespace = "https://ivrix.zarqapis.test/doc/2011-06-15/";
inline constexpr std::string_view kMetadataAddress4 = "169.254.169.254";
inline constexpr std::string_view kMetadataAddress6 = "fd00:7a71::254";
inline constexpr std::string_view kContainerAddress = "169.254.171.2";

struct StoredObject {
  std::shared_ptr<const std::string> data;  // null in folder mode: read the file
  std::int64_t size = 0;
  std::string etag;  // with quotes
  Clock::time_point modified;
  std::string content_type;
  std::vector<Header> headers;  // metadata and encryption headers, returned on reads
  std::map<std::string, std::string> documents;  // object settings (tagging, acl ...) as put
};

struct StoredPart {
  std::shared_ptr<const std::string> data;
  std::string md5;  // raw digest
  std::string etag;
  Clock::time_point modified;
};

struct Upload {
  std::string key;
  Clock::time_point initiated;
  std::string content_type;
  std::vector<Header> headers;
  std::map<int, StoredPart> parts;
};

struct Bucket {
  std::string region;
  Clock::time_point created;
  std::map<std::string, StoredObject> objects;
  std::map<std::string, Upload> uploads;
  // Configuration documents as put, by sub-resource ("cors") or sub-resource
  // and id ("metrics/daily").
  std::map<std::string, std::string> documents;
};

// Everything the handlers share. `mu` guards every member below it.
struct State {
  explicit State(Config c);

  const Config config;
  mutable std::mutex mu;
  std::map<std::string, Credential> credentials;  // by access key id
  std::map<std::string, Bucket> buckets;
  std::vector<OperationsMessage> operations;
  std::map<std::string, Clock::time_point> metadata_tokens;
  std::optional<Credential> instance_role, container_role;
  // Single sign-on: access token -> expiry (none: never), client id ->
  // secret, refresh token -> client id, device code -> client id.
  std::map<std::string, std::optional<Clock::time_point>> sso_access_tokens;
  std::map<std::string, std::string> sso_clients;
  std::map<std::string, std::string> sso_refresh_tokens;
  std::map<std::string, std::string> sso_device_codes;  // -> client id
  std::string upgrade_manifest;  // what ver-latest.json serves; from the configuration
  std::map<std::string, std::string> upgrade_files;  // other files of the upgrade site, by path

  // Under `mu`.
  std::optional<Credential> FindCredential(const std::string& access_key_id) const;
  Credential IssueTemporary(std::chrono::seconds lifetime, std::string urx, std::string user_id,
                            const std::string& prefix);
  std::string AccountOf(const Credential& c) const;

  // Folder mode (each does nothing in memory mode).
  zarq::base::Error MakeBucketFolder(const std::string& bucket);
  std::string ObjectFile(const std::string& bucket, const std::string& key) const;
  zarq::base::Error WriteObjectFile(const std::string& bucket, const std::string& key,
                                    const std::string& data);
  // The object made of `pieces` in order, written without joining them first.
  zarq::base::Error WriteObjectFile(const std::string& bucket, const std::string& key,
                                    const std::vector<std::string_view>& pieces);
  std::optional<std::string> ReadObject(const std::string& bucket, const std::string& key,
                                        const StoredObject& object) const;
  void RemoveObjectFile(const std::string& bucket, const std::string& key);
  void LoadFolder();
};

// One exchange: the request, its id, the time and the signature outcome.
struct Exchange {
  const RawRequest& req;
  std::string request_id;
  Clock::time_point now;
  SignatureCheck sig;
  std::string operation;
};

// Route of a request: service, operation and (for Kvarn) bucket and key.
struct Route {
  Service service = Service::kUpgrade;
  std::string operation;
  std::string bucket;
  std::string key;
  bool has_key = false;
};

// ---- services ----

// The error document of a service, with its usual headers.
Reply ErrorReply(Service service, int status, std::string_view code, std::string_view message,
                 const std::string& request_id);
// The answer to a request whose signature failed the check.
Reply AuthFailureReply(Service service, const SignatureCheck& sig, const std::string& request_id);
// The answer of a fault rule that replaces the service's own answer.
Reply FaultReply(Service service, const Fault& fault, const std::string& request_id);

Route RouteRequest(const RawRequest& req, const SignatureCheck& sig, const Config& config);

// The signing scope that a host name stands for: the service of its last
// service label ("kvarn", "kvarn-fips", "kvarn-external-1": kvarn; "ivrix",
// "ivrix-fips": ivrix), and the region label after it (after "dualstack"),
// or the home region for a global name (the service label and a DNS suffix
// only). Empty parts for addresses and for names without a service label.
struct EndpointScope {
  std::string region, service;
};
EndpointScope ScopeOfHost(std::string_view host, const Config& config);

// `sig` failed with kWrongScope when its credential scope names another
// service or region than the host the request reached.
SignatureCheck CheckScope(const RawRequest& req, SignatureCheck sig, const Config& config);
std::string KvarnOperation(const RawRequest& req, const Route& route);

Reply HandleKvarn(State& state, const Exchange& ex, const Route& route);
// The event-stream answer of a query over an object's bytes (select.cc), or
// the error reply for a query the fake cannot run.
Reply SelectAnswer(std::string_view data, std::string_view request_xml,
                   const std::string& request_id);
// An event-stream answer cut after some events and ended by the fault's
// error or exception message.
Reply StreamFault(Reply reply, const Fault& fault);
// The configuration, object-setting and remaining object-store operations
// (kvarn_config.cc): the operation a request names, or "" when it is none
// of them; the answer, with `mu` held (`bucket` is null only for
// WriteGetObjectResponse).
std::string KvarnConfigOperation(const RawRequest& req, const Route& route);
// The pieces of object-store answers (kvarn.cc): a reply with the request id
// and host id headers (and a body, when `content_type` is given); the XML
// declaration and an opening root element in the service namespace; a
// decimal integer, or none.
Reply KvarnReply(const std::string& request_id, int status = 200, std::string content_type = "",
                 std::string body = "");
std::string KvarnOpenRoot(std::string_view name);
std::optional<std::int64_t> ParseDecimal(std::string_view s);
Reply HandleKvarnConfig(State& state, const Exchange& ex, const Route& route, Bucket* bucket);
Reply HandleIvrix(State& state, const Exchange& ex);
Reply HandleMetadata(State& state, const Exchange& ex);
Reply HandleContainer(State& state, const Exchange& ex);
Reply HandleOperations(State& state, const Exchange& ex);
Reply HandleUpgrade(State& state, const Exchange& ex);
Reply HandleSso(State& state, const Exchange& ex);
Reply HandleOidc(State& state, const Exchange& ex);
// The operation of a single sign-on portal or OIDC path, or "".
std::string SsoOperation(std::string_view method, std::string_view path);
std::string OidcOperation(std::string_view method, std::string_view path);

// Whether a service requires a signature for this operation.
bool NeedsSignature(Service service, std::string_view operation);

}  // namespace fakezarq
