// Which service a request is for, and the error forms of each service.
#include <algorithm>

#include "testing/fakezarq/internal.h"

namespace fakezarq {
namespace {

using Outcome = SignatureCheck::Outcome;

// Empty labels are kept: "a..b" gives three, and an empty host gives one empty label. The result
// thus has at least one element, which BucketFromHost relies on when it reads the first and last.
std::vector<std::string> Labels(std::string_view host) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    out.emplace_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// The dash keeps longer words out: "kvarn-lodra" is a service label, "kvarnish" is not.
bool IsKvarnLabel(std::string_view label) {
  return label == "kvarn" || label.starts_with("kvarn-");
}

// Compares whole labels, so "myivrix.test" does not count as having the label "ivrix".
bool HasLabel(std::string_view host, std::string_view label) {
  auto labels = Labels(host);
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

bool IsNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The bucket named by a virtual-host style host, or "" for path style. An
// access point's host begins with "<name>-<account id>" (the fake's
// account); the access point <name> serves the bucket <name>, and the labels
// after it up to the service label (the on-premises id) are dropped.
std::string BucketFromHost(std::string_view host, std::string_view account_id) {
  auto labels = Labels(host);
  // Joins the first n labels with dots, so a bucket name may hold dots itself: "my.bkt.kvarn.test"
  // with n = 2 gives "my.bkt". If the first label ends in the account ID, its front part is the
  // answer and n plays no role: for account 111122223333, "ap-111122223333" gives "ap".
  auto join = [&](size_t n) {
    const std::string suffix = "-" + std::string(account_id);
    // The label must be longer than the suffix. Otherwise an empty name would come back, which
    // callers take for path style.
    if (!account_id.empty() && labels[0].size() > suffix.size() && labels[0].ends_with(suffix)) {
      return labels[0].substr(0, labels[0].size() - suffix.size());
    }
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "." : "") + labels[i];
    return out;
  };
  // Starts at the second label, since a service label in first place has no bucket before it:
  // "kvarn.zi-voro-1.zarqapis.test" is path style.
  for (size_t i = 1; i < labels.size(); ++i) {
    if (IsKvarnLabel(labels[i])) return join(i);
  }
  if (labels.size() > 1 && labels.back() == "localhost") return join(labels.size() - 1);
  // A bare address has just four labels and stays path style, while "bkt.127.0.0.1" has five and
  // names "bkt".
  if (labels.size() > 4 && std::all_of(labels.end() - 4, labels.end(), IsNumber)) {
    return join(labels.size() - 4);
  }
  return "";
}

// Access points of the object-transform service and of the on-premises
// extension are signed for their own service; every other "kvarn" host for
// the object store itself.
constexpr std::string_view kObjectFuvio = "kvarn-object-fuvio";
constexpr std::string_view kLodra = "kvarn-lodra";

std::string KvarnScopeService(std::string_view label) {
  if (label == kObjectFuvio || label == kLodra) return std::string(label);
  return "kvarn";
}

// For the plain object store a credential may carry any service name that begins with "kvarn"
// except the two special ones, which must match exactly and on their own hosts. Other services
// match by prefix.
bool ScopedToService(std::string_view signed_for, std::string_view want) {
  if (want == "kvarn")
    return signed_for.starts_with("kvarn") && signed_for != kObjectFuvio && signed_for != kLodra;
  if (want == kObjectFuvio || want == kLodra) return signed_for == want;
  return signed_for.starts_with(want);
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Looks at the end of the path alone, in either spelling. RouteRequest also uses the empty result
// as its test that a path is not for this service.
std::string OperationsOperation(std::string_view path) {
  if (EndsWith(path, "/PutMetricData") || EndsWith(path, "/put-metric-data"))
    return "PutMetricData";
  if (EndsWith(path, "/PutLogData") || EndsWith(path, "/put-log-data")) return "PutLogData";
  return "";
}

std::string IvrixAction(const RawRequest& req) {
  // Media types ignore case, and the prefix test lets a charset parameter follow.
  bool form = ToLower(req.Get("Content-Type")).starts_with("application/x-www-form-urlencoded");
  // A form POST carries its parameters in the body; with any other request they are read from the
  // query. A missing Action gives "", so the caller sees an unnamed operation.
  auto params = ParseQuery(req.method == "POST" && form ? std::string_view(req.body) : req.query);
  return QueryValue(params, "Action").value_or("");
}

// A path that fits no test counts as plain metadata. That includes paths outside /latest, which
// can arrive here because the address alone selects this service.
std::string MetadataOperation(const RawRequest& req) {
  if (req.path == "/latest/api/token") return "GetToken";
  if (req.path.starts_with("/latest/dynamic")) return "GetDynamicData";
  if (req.path.starts_with("/latest/user-data")) return "GetUserData";
  return "GetMetadata";
}

// The cases are the codes that differ from the reason phrase. For other statuses the phrase is
// used without its spaces, so "Bad Request" becomes "BadRequest", and a status without a phrase
// gives its number, such as "Error599".
std::string DefaultCode(int status) {
  switch (status) {
    case 403:
      return "AccessDenied";
    case 404:
      return "NotFound";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    default:
      break;
  }
  std::string code(ReasonPhrase(status));
  std::erase(code, ' ');
  return code.empty() ? "Error" + std::to_string(status) : code;
}

std::string DefaultMessage(int status) {
  switch (status) {
    case 403:
      return "Access Denied";
    case 500:
      return "We encountered an internal error. Please try again.";
    case 503:
      return "Please reduce your request rate.";
    default:
      break;
  }
  std::string_view phrase = ReasonPhrase(status);
  return phrase.empty() ? "status " + std::to_string(status) : std::string(phrase);
}

bool IsIvrixLabel(std::string_view label) {
  return label == "ivrix" || label.starts_with("ivrix-");
}

// "zi-voro-1", "us-gov-west-1": letters, dash-separated, then a number.
bool IsRegionLabel(std::string_view label) {
  // The part before the last dash needs a dash of its own: "zi-voro-1" splits into "zi-voro" and
  // "1" and passes, while "zi-1" fails. That dash test comes first for a reason: it also rejects
  // empty words, as in "-1", before front() and back() are called.
  size_t last = label.rfind('-');
  if (last == std::string_view::npos || !IsNumber(label.substr(last + 1))) return false;
  std::string_view words = label.substr(0, last);
  return words.find('-') != std::string_view::npos && words.front() != '-' && words.back() != '-' &&
         words.find("--") == std::string_view::npos &&
         std::all_of(words.begin(), words.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

}  // namespace

// Reads from the host which service and region a credential must be scoped to. An empty field sets
// no demand, so a bare address or an unrelated host accepts every scope.
EndpointScope ScopeOfHost(std::string_view host, const Config& config) {
  auto labels = Labels(host);
  size_t i = labels.size();
  EndpointScope scope;
  // The search runs from the right, so a bucket whose name looks like a service label is passed
  // over: in "kvarn-logs.kvarn.zi-voro-1.zarqapis.test" the second label is found. After a break,
  // i is the index of the service label.
  while (i-- > 0) {
    if (IsKvarnLabel(labels[i])) {
      scope.service = KvarnScopeService(labels[i]);
      break;
    }
    if (IsIvrixLabel(labels[i])) {
      scope.service = "ivrix";
      break;
    }
  }
  // If nothing was found, i has wrapped around below zero, so this return must come before i is
  // used as an index.
  if (scope.service.empty()) return scope;
  // The accelerated endpoint serves every region.
  if (labels[i] == "kvarn-accelerate") return scope;
  // The region follows the service label, with "dualstack" possibly in between. In
  // "kvarn.dualstack.eu-west-1.zarqapis.test" next moves from 1 to 2 and finds "eu-west-1". It
  // cannot pass the number of labels, so the subtraction below does not underflow.
  size_t next = i + 1;
  if (next < labels.size() && labels[next] == "dualstack") ++next;
  if (next < labels.size() && IsRegionLabel(labels[next])) {
    scope.region = labels[next];
  } else if (labels.size() - next >= 2) {
    // "kvarn.zarqapis.test" leaves two labels after the service and means the home region.
    // "kvarn.localhost" leaves one, so its region stays open.
    scope.region = config.home_region;  // a global name: service and DNS suffix
  }
  return scope;
}

// Works on its own copy of the check and returns it, replacing the outcome and message if the
// scope does not fit the host. The service is tested first, so a credential wrong in both is told
// about the service. On a host without a service label the check comes back unchanged.
SignatureCheck CheckScope(const RawRequest& req, SignatureCheck sig, const Config& config) {
  EndpointScope want = ScopeOfHost(req.HostName(), config);
  if (!want.service.empty() && !ScopedToService(sig.service, want.service)) {
    sig.outcome = Outcome::kWrongScope;
    sig.message = "Credential should be scoped to correct service: '" + want.service + "'.";
  } else if (!want.region.empty() && sig.region != want.region) {
    sig.outcome = Outcome::kWrongScope;
    sig.message = "The authorization header is malformed; the region '" + sig.region +
                  "' is wrong; expecting '" + want.region + "'";
  }
  return sig;
}

// The operation counts for one service alone, but it has to be known first, so routing comes
// before this question. Two of that service's operations are open to callers that hold no keys.
bool NeedsSignature(Service service, std::string_view operation) {
  switch (service) {
    case Service::kKvarn:
    case Service::kOperations:
      return true;
    case Service::kIvrix:
      return operation != "AssumeRoleWithWebIdentity" && operation != "AssumeRoleWithSAML";
    default:
      return false;
  }
}

// Works in two stages: the first settles the service, the second reads the operation from the
// request by that service's rules. An empty operation means that none was recognised. The path is
// still percent-encoded here, so an escaped slash does not count as a separator.
Route RouteRequest(const RawRequest& req, const SignatureCheck& sig, const Config& config) {
  Route route;
  const std::string host = req.HostName();
  const std::string& path = req.path;
  // The configured container path may contain a query of its own, so it is compared with the path
  // both with and without the query.
  const std::string target = req.query.empty() ? path : path + "?" + req.query;

  // One service in several branches: the order of the tests decides.
  // NOLINTBEGIN(bugprone-branch-clone)
  if (host == kMetadataAddress4 || host == kMetadataAddress6) {
    route.service = Service::kMetadata;
  } else if (host == kContainerAddress) {
    route.service = Service::kContainer;
  } else if (!sig.service.empty()) {
    // A signed service name outranks the path tests below, so an object in a bucket called
    // "latest" still reaches the object store. The fixed addresses above outrank even the
    // signature.
    if (sig.service.starts_with("kvarn")) {
      route.service = Service::kKvarn;
    } else if (sig.service == "ivrix") {
      route.service = Service::kIvrix;
    } else if (sig.service == "dravonel" || sig.service == "skarvel-api") {
      route.service = Service::kOperations;
    } else {
      // A name that fits no service still needs a route, so the host decides, with the object
      // store as the default.
      route.service = HasLabel(host, "ivrix") ? Service::kIvrix : Service::kKvarn;
    }
  } else if (path == "/latest" || path.starts_with("/latest/")) {
    // The slash is required, so "/latestfile" is not taken for metadata.
    route.service = Service::kMetadata;
  } else if (!config.container.path.empty() &&
             (target == config.container.path || path == config.container.path)) {
    route.service = Service::kContainer;
  } else if (!sig.is_signed() && !SsoOperation(req.method, path).empty() &&
             (HasLabel(host, "portal") || !HasLabel(host, "oidc"))) {
    // A host with the label "portal" or "oidc" settles which of the two sign-in services is meant.
    // A host with neither, such as a bare address, is judged by path and method, and this branch
    // is asked first. Signed requests skip both.
    route.service = Service::kSso;
  } else if (!sig.is_signed() && !OidcOperation(req.method, path).empty() &&
             (HasLabel(host, "oidc") || !HasLabel(host, "portal"))) {
    route.service = Service::kOidc;
  } else if (!BucketFromHost(host, config.account_id).empty() ||
             std::ranges::any_of(Labels(host), IsKvarnLabel)) {
    // The first test finds a bucket in the host; the second finds a service label without a
    // bucket, so the path names it.
    route.service = Service::kKvarn;
  } else if (HasLabel(host, "ivrix") ||
             (req.method == "POST" &&
              ToLower(req.Get("Content-Type")).starts_with("application/x-www-form-urlencoded"))) {
    route.service = Service::kIvrix;
  } else if (!OperationsOperation(path).empty() && req.method == "POST") {
    route.service = Service::kOperations;
  } else if (sig.is_signed() || (req.method != "GET" && req.method != "HEAD")) {
    // The upgrade site only serves reads; anything else is for the object store.
    route.service = Service::kKvarn;
  } else {
    route.service = Service::kUpgrade;
  }
  // NOLINTEND(bugprone-branch-clone)

  switch (route.service) {
    case Service::kKvarn: {
      route.bucket = BucketFromHost(host, config.account_id);
      // Drops the leading slash. An empty path has none, and taking a substring from position 1 of
      // it would throw.
      std::string_view rest = std::string_view(path).substr(path.empty() ? 0 : 1);
      // In path style the first segment is the bucket. "/bkt/a/../b//c%3Fd" gives the bucket "bkt"
      // and the key "a/../b//c?d". The split comes before the decoding, so an escaped slash cannot
      // move the border between the two.
      if (route.bucket.empty()) {
        size_t slash = rest.find('/');
        route.bucket = PercentDecode(rest.substr(0, slash), false);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      }
      route.key = PercentDecode(rest, false);
      // "/bkt" and "/bkt/" both leave the key empty and so address the bucket itself.
      route.has_key = !route.key.empty();
      // KvarnOperation reads the bucket and has_key from the route, so they have to be set by now.
      route.operation = KvarnOperation(req, route);
      break;
    }
    case Service::kIvrix:
      route.operation = IvrixAction(req);
      break;
    case Service::kMetadata:
      route.operation = MetadataOperation(req);
      break;
    case Service::kContainer:
      route.operation = "GetCredentials";
      break;
    case Service::kOperations:
      route.operation = OperationsOperation(path);
      break;
    // Just the last element is searched for a dot: "/a/b.zip" is a file, while "/a.b/c" is a
    // probe. The manifest is tested first because its name has a dot too.
    case Service::kUpgrade:
      // A path whose last element names a file fetches that file.
      route.operation = EndsWith(path, "/ver-latest.json") ? "GetManifest"
                        : path.substr(path.rfind('/') + 1).find('.') != std::string::npos
                            ? "GetFile"
                            : "Probe";
      break;
    case Service::kSso:
      route.operation = SsoOperation(req.method, path);
      break;
    case Service::kOidc:
      route.operation = OidcOperation(req.method, path);
      break;
    case Service::kAny:
      break;
  }
  return route;
}

// Names the operation from the method, the query and what the route addresses. An empty name means
// that the combination is not supported.
std::string KvarnOperation(const RawRequest& req, const Route& route) {
  auto params = ParseQuery(req.query);
  // Asks whether a parameter is there at all, since markers such as "uploads" come without a
  // value.
  auto has = [&](std::string_view key) { return QueryValue(params, key).has_value(); };
  const std::string& m = req.method;
  bool copy = req.Find("x-qvo-copy-source") != nullptr;
  // Configuration requests are asked about first, since the tests below would otherwise claim them
  // by method alone.
  if (std::string op = KvarnConfigOperation(req, route); !op.empty()) return op;
  if (route.bucket.empty()) return m == "GET" ? "ListBuckets" : "";
  if (!route.has_key) {
    // A PUT with a query is no plain creation. Left unnamed, a request for an unsupported setting
    // cannot create a bucket by accident, and the DELETE below is guarded in the same way.
    if (m == "PUT") return req.query.empty() ? "CreateBucket" : "";
    if (m == "HEAD") return "HeadBucket";
    if (m == "DELETE") return req.query.empty() ? "DeleteBucket" : "";
    if (m == "GET") {
      if (has("location")) return "GetBucketLocation";
      if (has("uploads")) return "ListMultipartUploads";
      if (has("versions")) return "ListObjectVersions";
      // Just the value 2 selects the newer listing. Any other value, or none, gives the older one.
      if (QueryValue(params, "list-type") == "2") return "ListObjectsV2";
      return "ListObjects";
    }
    return "";
  }
  if (m == "PUT") {
    // A part needs both parameters; with one of them missing the PUT stores a whole object.
    if (has("partNumber") && has("uploadId")) return copy ? "UploadPartCopy" : "UploadPart";
    return copy ? "CopyObject" : "PutObject";
  }
  if (m == "GET") return has("uploadId") ? "ListParts" : "GetObject";
  if (m == "HEAD") return "HeadObject";
  if (m == "DELETE") return has("uploadId") ? "AbortMultipartUpload" : "DeleteObject";
  if (m == "POST") {
    if (has("select")) return "SelectObjectContent";
    // "uploads" starts an upload and "uploadId" ends one. These are separate names, so neither
    // test matches the other's request.
    if (has("uploads")) return "CreateMultipartUpload";
    if (has("uploadId")) return "CompleteMultipartUpload";
  }
  return "";
}

// Builds an error in the form that clients of the service parse. Code and message are escaped for
// the format, but the request ID is inserted as it is and so must be free of markup. With a status
// of 200 the body still describes an error, which FaultReply uses.
Reply ErrorReply(Service service, int status, std::string_view code, std::string_view message,
                 const std::string& request_id) {
  Reply r;
  r.status = status;
  switch (service) {
    case Service::kKvarn:
    case Service::kAny:
      r.content_type = "application/xml";
      r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + XmlEscape(code) +
               "</Code><Message>" + XmlEscape(message) + "</Message><RequestId>" + request_id +
               "</RequestId><HostId>" + Base64Encode(Sha256(request_id)) + "</HostId></Error>";
      // The headers repeat the two IDs of the body, so they can be read from an answer to HEAD as
      // well. The second is derived from the first, so the same request ID gives the same pair.
      r.Set("X-Qvo-Request-Id", request_id);
      r.Set("X-Qvo-Id-2", Base64Encode(Sha256(request_id)));
      break;
    case Service::kIvrix:
      r.content_type = "text/xml";
      // The Type element says whose fault it is: the server's from status 500 up, otherwise the
      // caller's.
      r.body = "<ErrorResponse xmlns=\"" + std::string(kIvrixNamespace) +
               "\">\n  <Error>\n    <Type>" + (status >= 500 ? "Receiver" : "Sender") +
               "</Type>\n    <Code>" + XmlEscape(code) + "</Code>\n    <Message>" +
               XmlEscape(message) + "</Message>\n  </Error>\n  <RequestId>" + request_id +
               "</RequestId>\n</ErrorResponse>\n";
      r.Set("X-Qvon-Requestid", request_id);
      break;
    case Service::kSso:
    case Service::kOidc:
    case Service::kOperations:
      r.content_type = "application/json";
      r.body = "{\"__type\":" + JsonQuote(code) + ",\"message\":" + JsonQuote(message) + "}";
      r.Set("X-Qvon-Requestid", request_id);
      // The code stands in a header as well as in the body, so a client may read it from either
      // place.
      r.Set("X-Qvon-Errortype", std::string(code));
      break;
    case Service::kContainer:
      r.content_type = "application/json";
      r.body = "{\"code\":" + JsonQuote(code) + ",\"message\":" + JsonQuote(message) + "}";
      break;
    case Service::kMetadata:
    case Service::kUpgrade:
      r.content_type = "text/plain";
      // Plain text has no field for the code, so it is dropped and just the message is sent.
      r.body = std::string(message);
      break;
  }
  return r;
}

// Turns the outcome of a signature check into the status and code that the service uses for it. In
// the nested choices the first form is for the object store, the second for the "ivrix" service
// and the last for the remaining ones. A missing signature, for example, gives 403, 400 and 403 in
// that order, each with its own code.
Reply AuthFailureReply(Service service, const SignatureCheck& sig, const std::string& request_id) {
  struct Form {
    int status;
    const char* code;
  };
  const bool kvarn = service == Service::kKvarn;
  const bool ivrix = service == Service::kIvrix;
  Form f{403, "AccessDenied"};
  switch (sig.outcome) {
    case Outcome::kUnsigned:
      f = kvarn   ? Form{403, "AccessDenied"}
          : ivrix ? Form{400, "MissingAuthenticationToken"}
                  : Form{403, "MissingAuthenticationTokenException"};
      break;
    case Outcome::kMalformed:
      // The object store names the place where the credential stood: in the query of a presigned
      // URL or in the header. A wrong scope below follows the same rule.
      f = kvarn   ? Form{400, sig.presigned ? "AuthorizationQueryParametersError"
                                            : "AuthorizationHeaderMalformed"}
          : ivrix ? Form{400, "IncompleteSignature"}
                  : Form{403, "IncompleteSignatureException"};
      break;
    case Outcome::kUnknownKey:
      f = kvarn   ? Form{403, "InvalidAccessKeyId"}
          : ivrix ? Form{403, "InvalidClientTokenId"}
                  : Form{403, "UnrecognizedClientException"};
      break;
    case Outcome::kMismatch:
      f = kvarn || ivrix ? Form{403, "SignatureDoesNotMatch"}
                         : Form{403, "InvalidSignatureException"};
      break;
    case Outcome::kExpired:
    case Outcome::kNotYetValid:
      f = Form{403, "AccessDenied"};
      break;
    case Outcome::kSkewed:
      // A clock that is too far off has a code of its own in the object store; elsewhere it looks
      // like a wrong signature.
      f = kvarn ? Form{403, "RequestTimeTooSkewed"} : Form{403, "SignatureDoesNotMatch"};
      break;
    case Outcome::kBadToken:
      f = kvarn ? Form{400, "InvalidToken"} : Form{403, "InvalidClientTokenId"};
      break;
    case Outcome::kExpiredToken:
      f = Form{400, "ExpiredToken"};
      break;
    case Outcome::kPayloadMismatch:
      f = Form{400, "XQvoContentSHA256Mismatch"};
      break;
    case Outcome::kBadPayloadHash:
      f = Form{400, "InvalidArgument"};
      break;
    case Outcome::kWrongScope:
      f = kvarn   ? Form{400, sig.presigned ? "AuthorizationQueryParametersError"
                                            : "AuthorizationHeaderMalformed"}
          : ivrix ? Form{403, "SignatureDoesNotMatch"}
                  : Form{403, "InvalidSignatureException"};
      break;
    case Outcome::kValid:
      break;
  }
  std::string message = sig.message;
  // The detail from the check goes first, such as the expected region that CheckScope writes. The
  // general text is used just when there is none.
  if (message.empty()) {
    message = kvarn ? "Access Denied" : "Request is missing Authentication Token";
  }
  return ErrorReply(service, f.status, f.code, message, request_id);
}

// An empty string or a zero status in the fault means that the usual value for its kind and
// service is filled in, so a fault can be set up with little more than its kind.
Reply FaultReply(Service service, const Fault& fault, const std::string& request_id) {
  // Returns a copy, because the fallback is often a temporary that ends with the calling
  // statement.
  auto pick = [](const std::string& given, const std::string& fallback) {
    return given.empty() ? fallback : given;
  };
  switch (fault.kind) {
    case FaultKind::kStatus: {
      // A fault without a status becomes 500, and the defaults then follow the status:
      // "InternalError" with its usual message.
      int status = fault.status ? fault.status : 500;
      return ErrorReply(service, status, pick(fault.code, DefaultCode(status)),
                        pick(fault.message, DefaultMessage(status)), request_id);
    }
    case FaultKind::kThrottle: {
      // Each service reports throttling in its own way: 503 with "SlowDown", 400 with
      // "Throttling", or 429 with one of two codes. A status or code given in the fault wins, each
      // independently of the other.
      int status = fault.status;
      std::string code = fault.code;
      if (service == Service::kKvarn) {
        status = status ? status : 503;
        code = pick(code, "SlowDown");
      } else if (service == Service::kIvrix) {
        status = status ? status : 400;
        code = pick(code, "Throttling");
      } else {
        status = status ? status : 429;
        code = pick(code,
                    service == Service::kOperations ? "LimitExceededException" : "TooManyRequests");
      }
      Reply r = ErrorReply(service, status, code, pick(fault.message, "Rate exceeded"), request_id);
      if (!fault.retry_after.empty()) r.Set("Retry-After", fault.retry_after);
      return r;
    }
    case FaultKind::kErrorIn200: {
      // The status says success while the body holds an error, so a client that looks at the
      // status alone misses it.
      Reply r = ErrorReply(service, 200, pick(fault.code, "InternalError"),
                           pick(fault.message, DefaultMessage(500)), request_id);
      // An empty body outranks a given one. A given body replaces the error document whole and is
      // sent as plain text, so the code and message set above are then no longer in it.
      if (fault.empty_body) {
        r.body.clear();
        r.content_type.clear();
      } else if (!fault.body.empty()) {
        r.body = fault.body;
        r.content_type = "text/plain";
      }
      for (const auto& [name, value] : fault.headers) r.Set(name, value);
      return r;
    }
    case FaultKind::kWrongRegion: {
      Reply r = ErrorReply(service, 301, pick(fault.code, "PermanentRedirect"),
                           pick(fault.message,
                                "The bucket you are attempting to access must be addressed "
                                "using the specified endpoint. Please send all future requests "
                                "to this endpoint."),
                           request_id);
      // As in a real redirect to another region, the right region is named in this header, and no
      // Location is set.
      r.Set("x-qvo-bucket-region", pick(fault.region, "eu-west-1"));
      return r;
    }
    case FaultKind::kReset: {
      Reply r;
      // The flag is all that matters in this reply; no status, code or body is filled in.
      r.reset = true;
      return r;
    }
    default:
      // Kinds without a case above have no error form, so they give an untouched reply.
      return Reply{};
  }
}

}  // namespace fakezarq
