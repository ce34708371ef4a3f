// fakezarq: a fake of the Zarq cloud for tests and sandboxed end-to-end runs.
//
// One server speaks the protocols of the services the program reaches: the
// object store Kvarn (REST-XML, virtual-host and path style), the token
// service Ivrix (Query), the instance metadata service, the container
// credentials endpoint, the operations (telemetry) service and the upgrade
// site. Every signed request is verified with this library's own
// ZARQ4-HMAC-SHA256 verification against the credentials of its
// configuration (and the temporary ones it hands out itself). Faults can be
// injected per route, and every request is recorded for assertions.
//
// Use in a test:
//
//   auto fake = fakezarq::StartLocal(config);          // 127.0.0.1:<free port>
//   client_config.endpoint = (*fake)->Endpoint();      // "http://127.0.0.1:P"
//   ...
//   EXPECT_EQ((*fake)->Requests().size(), 1u);
//
// Thread-safety: all methods of Server may be called from any thread while it
// serves; requests are handled on the server's own threads. Creating a Server
// makes the process ignore SIGPIPE (a peer that closes early must not kill
// the test).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace fakezarq {

// The services the fake tells apart.
enum class Service {
  kAny,
  kKvarn,
  kIvrix,
  kMetadata,
  kContainer,
  kOperations,
  kUpgrade,
  kSso,   // the single sign-on portal (REST-JSON, bearer token)
  kOidc,  // the single sign-on OIDC service (REST-JSON)
};

std::string_view ServiceName(Service service);  // "kvarn", "ivrix", "sso", "oidc", ... ("any")
std::optional<Service> ParseService(std::string_view name);

// A key pair that signed requests may use. A non-empty session token must be
// sent along with it. Temporary credentials also expire.
struct Credential {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string account_id;  // empty: the configuration's account
  std::string urx;         // identity reported by GetCallerIdentity; empty: a test user
  std::string user_id;
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// What a fault does to a matching request.
enum class FaultKind {
  kDelay,              // wait `delay`, then answer normally
  kStatus,             // answer `status` with the service's error document
  kThrottle,           // the service's throttling answer (Kvarn: 503 SlowDown)
  kReset,              // reset the connection (TCP RST) instead of answering
  kCutBody,            // answer normally, but close after `cut_after` body bytes
  kErrorIn200,         // status 200 with an error document (or an empty body)
  kWrongRegion,        // 301 with "x-qvo-bucket-region: <region>"
  kContentRangeTotal,  // answer normally, with the total of Content-Range replaced
  kStreamError,        // an event-stream answer: `after_events` events, then an error message
  kStreamException,    // the same with an exception message (":exception-type" = `code`)
};

std::optional<FaultKind> ParseFaultKind(std::string_view name);

// A fault rule. The match fields that are empty (or kAny) match everything.
// Rules are tried in the order they were added; the first one that matches
// and still has firings left acts.
struct Fault {
  Service service = Service::kAny;
  std::string operation;    // "PutObject", "UploadPart", "GetCallerIdentity", "GetToken", ...
  std::string method;       // "GET", "PUT", ...
  std::string path_prefix;  // prefix of the raw path as received
  int skip = 0;             // matching requests let through before the first firing
  int times = 1;            // firings; -1 = every matching request from then on

  FaultKind kind = FaultKind::kStatus;
  std::chrono::milliseconds delay{0};  // waited before anything is written (every kind)
  int status = 0;                      // kStatus; 0 = 500
  std::string code;                    // error document code; empty = derived from the status
  std::string message;                 // error document message; empty = derived
  std::string region;                  // kWrongRegion; empty = "eu-west-1"
  std::int64_t cut_after = -1;         // kCutBody: body bytes sent; -1 = half
  bool cut_with_reset = false;         // kCutBody: end with a reset instead of a close
  bool empty_body = false;             // kErrorIn200: an empty 200 instead of a document
  std::string body;                    // kErrorIn200: this body (as text/plain) instead;
                                       // kStream*: these bytes in place of the failure message
  bool on_expect = false;              // kStatus/kThrottle: answer in place of "100 Continue"
  std::string retry_after;             // kThrottle: the "Retry-After" value sent; empty: none
  std::string content_range_total;     // kContentRangeTotal: the text after the "/"
  int after_events = -1;               // kStream*: events sent before the failure; -1 = half
  // kErrorIn200, kDelay: headers added to the answer, in this order (a name
  // the answer has already gets this value instead).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Instance metadata behaviour.
struct MetadataConfig {
  enum class Mode {
    kTokens,          // token PUT works; reads with or without a token
    kTokensRequired,  // reads without a token get 401
    kNoTokens,        // the token PUT is refused with `refuse_status`; reads work
    kFail,            // every request gets `fail_status`
  };
  Mode mode = Mode::kTokens;
  int refuse_status = 403;
  int fail_status = 500;
  std::string role_name = "baxtrel-instance-role";  // empty: the instance has no role
  // The body of the role list; unset: role_name. Credentials are served for
  // role_name only.
  std::optional<std::string> role_list;
  int max_token_ttl = 21600;  // seconds granted at most (the TTL asked for when less)
  std::string region = "zi-voro-1";
  std::string availability_zone = "zi-voro-1a";
  std::string instance_id = "i-0fa4e5c0ffee00001";
  std::string user_data;  // empty: 404
};

struct ContainerConfig {
  std::string path;                 // empty: any path (on the container credentials host)
  std::string authorization_token;  // empty: no Authorization check
};

// The single sign-on portal and OIDC services. The portal accepts the access
// tokens listed here and those that CreateToken hands out, each until it
// expires; it grants every listed role (any account and role when the list is
// empty) with temporary credentials that signed requests may then use. OIDC
// knows the listed clients and refresh tokens and those it registers or
// issues itself; a device authorization is approved at once.
struct SsoConfig {
  struct AccessToken {
    std::string token;
    std::optional<std::chrono::system_clock::time_point> expiration;  // none: never expires
  };
  struct Client {
    std::string client_id;
    std::string client_secret;
  };
  struct RefreshToken {
    std::string token;
    std::string client_id;  // the client it was issued to
  };
  struct Role {
    std::string account_id;
    std::string role_name;
  };
  std::vector<AccessToken> access_tokens;
  std::vector<Client> clients;
  std::vector<RefreshToken> refresh_tokens;
  std::vector<Role> roles;
  std::chrono::seconds token_lifetime{3600};        // of access tokens CreateToken issues
  std::chrono::seconds credentials_lifetime{3600};  // of GetRoleCredentials' keys
};

struct BucketSpec {
  std::string name;
  std::string region;  // empty: the home region
};

struct Config {
  std::vector<Credential> credentials;  // long-term keys accepted for signing
  std::string account_id = "123456789012";
  std::string home_region = "zi-voro-1";  // region of buckets without a location constraint
  std::vector<BucketSpec> buckets;        // created at start
  std::string storage_dir;                // objects as files there; empty: in memory
  std::int64_t min_part_size = 5 * 1024 * 1024;
  bool check_bucket_region = true;  // a request signed for another region gets a 301
  std::chrono::seconds max_clock_skew{900};
  std::vector<std::string> web_identity_tokens;  // empty: any token is accepted
  SsoConfig sso;
  MetadataConfig metadata;
  ContainerConfig container;
  std::string upgrade_manifest;  // ver-latest.json; empty: a manifest naming version 1.34
  std::vector<Fault> faults;
};

// Parses the JSON form of a configuration (see docs/testing.md).
std::expected<Config, zarq::base::Error> ParseConfig(std::string_view json);
std::expected<Fault, zarq::base::Error> ParseFault(std::string_view json);

// One request as it arrived, with what the fake made of it.
struct RecordedRequest {
  std::string method;
  std::string host;   // the Host header
  std::string path;   // raw path
  std::string query;  // raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // kept up to 1 MiB
  std::size_t body_size = 0;
  Service service = Service::kAny;
  std::string operation;
  std::string signature;  // "unsigned", "valid", or the failure ("mismatch", ...)
  std::string access_key_id;
  int status = 0;  // 0 when the connection was reset
  std::string request_id;
  std::string connection;  // peer address and port
  std::chrono::steady_clock::time_point started, finished;

  // First value of a header (name compared without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A body that the operations service received.
struct OperationsMessage {
  std::string operation;  // "PutMetricData" or "PutLogData"
  std::string path;
  std::string signing_name;  // "dravonel" or "skarvel-api"
  std::string region;
  std::string body;
};

struct ObjectInfo {
  std::string key;
  std::int64_t size = 0;
  std::string etag;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // stored metadata headers
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving on host:port ("[::]" or "::" for all IPv6 and IPv4
  // addresses); port 0 picks a free one. Returns the bound port.
  std::expected<int, zarq::base::Error> ListenHttp(const std::string& host, int port);
  std::expected<int, zarq::base::Error> ListenHttps(const std::string& host, int port,
                                                    const std::string& cert_file,
                                                    const std::string& key_file);
  // The control interface (JSON over plain HTTP; see docs/testing.md).
  std::expected<int, zarq::base::Error> ListenControl(const std::string& host, int port);
  // Stops every listener; requests in flight are finished first.
  void Stop();

  // "http://127.0.0.1:<port>" (or https) of the first listener.
  std::string Endpoint() const;

  void AddFault(Fault fault);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Largest number of requests of one operation that were in flight at once.
  int PeakConcurrency(std::string_view operation) const;
  // Requests of one operation that arrived, answered or not yet: Requests()
  // lists a request once it is answered, which a delay fault holds back.
  int Arrived(std::string_view operation) const;

  std::vector<OperationsMessage> OperationsMessages() const;
  // Replaces what the upgrade site serves as ver-latest.json ("" for its
  // default manifest, which names version 1.34).
  void SetUpgradeManifest(std::string manifest);
  // Serves `content` at `path` on the upgrade site (operation "GetFile").
  void SetUpgradeFile(std::string path, std::string content);

  void AddCredential(Credential credential);
  // Single sign-on: an accepted access token, a registered OIDC client, a
  // refresh token issued to a client.
  void AddSsoAccessToken(const SsoConfig::AccessToken& token);
  void AddSsoClient(const SsoConfig::Client& client);
  void AddSsoRefreshToken(const SsoConfig::RefreshToken& token);
  void CreateBucket(const std::string& name, const std::string& region = "");
  zarq::base::Error PutObject(const std::string& bucket, const std::string& key, std::string data);
  std::optional<std::string> GetObject(const std::string& bucket, const std::string& key) const;
  std::vector<ObjectInfo> ListObjects(const std::string& bucket) const;
  // Number of multipart uploads started but neither completed nor aborted.
  int OpenUploads(const std::string& bucket) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A server on an ephemeral 127.0.0.1 port, plain HTTP. When the configuration
// has no credentials, the pair of TestCredential() is added.
std::expected<std::unique_ptr<Server>, zarq::base::Error> StartLocal(Config config = {});

// The key pair StartLocal adds by default.
Credential TestCredential();

}  // namespace fakezarq
