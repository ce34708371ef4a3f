/*
 * Reads instance metadata over HTTP through the SDK's request pipeline. NewClient sets up the
 * handlers: one attaches a session token when a request is signed, others turn the response body
 * into text or an error. The read methods all end in Read, and the document methods decode JSON
 * from its text. The handlers of one client share a TokenProvider, which holds the token and the
 * switch that turns tokens off. The token request goes through the same client, with the handlers
 * that would get in its way removed or swapped.
 */
#include "zarqsdk/zarq/nodrametadata/nodrametadata.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "zarqsdk/base/chrono/saturate.h"
#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/sdkuri/path.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::nodrametadata {

using namespace std::chrono_literals;

namespace {

// The lifetime asked for, 6 hours. The expiry that is kept comes from the TTL in the answer, which
// may differ.
constexpr std::chrono::seconds kConfiguredTTL{21600};
constexpr std::chrono::seconds kTokenExpiryWindow{30};
constexpr std::chrono::milliseconds kRequestTimeout{1000};
constexpr int kDefaultRetries = 2;

struct MetadataOutput {
  std::string Content;
};

struct TokenOutput {
  std::string Token;
  std::chrono::seconds TTL{0};
};

struct Input {};

// Adds the HTTP status and request ID to the error, with status 0 when no response came.
// EnableOnUnauthorized recognises a 401 by this status.
zarq::base::Error Failure(const request::Request& r, std::string code, std::string message,
                          zarq::base::Error cause) {
  return zarqerr::NewRequestFailure(
      zarqerr::New(std::move(code), std::move(message), std::move(cause)),
      r.HTTPResponse ? r.HTTPResponse->StatusCode : 0, r.RequestID);
}

// The whole body, closed in every case.
zarq::base::WithError<std::string> ReadBody(request::Request& r) {
  // No response or no body reads as an empty text, not as a failure.
  if (!r.HTTPResponse || !r.HTTPResponse->Body) return {"", nullptr};
  auto body = r.HTTPResponse->Body;
  auto result = ReadAll(*body);
  // Only the read error counts; what Close returns is ignored.
  body->Close();
  return result;
}

void UnmarshalMetadata(request::Request& r) {
  auto [text, err] = ReadBody(r);
  if (err) {
    r.Error = Failure(r, "SerializationError", "unable to unmarshal Nodra metadata response", err);
    return;
  }
  // If the request's output is of another type, the text is dropped without an error.
  if (auto out = r.Data.As<MetadataOutput>()) out->Content = std::move(text);
}

// Takes the place of UnmarshalMetadata on the token request. The body is the token itself, while
// its lifetime comes from a response header and must be a whole number of seconds: "21600" gives 6
// hours, and an empty header fails the request.
void UnmarshalToken(request::Request& r) {
  auto [text, err] = ReadBody(r);
  if (err) {
    r.Error = Failure(r, "SerializationError", "unable to unmarshal Nodra metadata response", err);
    return;
  }
  auto out = r.Data.As<TokenOutput>();
  if (!out) return;
  out->Token = std::move(text);
  std::string ttl = r.HTTPResponse->Header.Get(kTokenTTLHeader);
  long long secs = 0;
  auto [end, ec] = std::from_chars(ttl.data(), ttl.data() + ttl.size(), secs);
  // from_chars stops at the first character that is not part of the number and reports success, so
  // only the test on `end` refuses "60s". A number too large for long long is caught through `ec`.
  if (ttl.empty() || ec != std::errc() || end != ttl.data() + ttl.size()) {
    r.Error =
        Failure(r, "ParamFormatInvalidError", "unable to parse Nodra token TTL response", nullptr);
    return;
  }
  out->TTL = std::chrono::seconds(secs);
}

// Puts the body of a failed response into the message, so the service's own explanation reaches
// the caller.
void UnmarshalError(request::Request& r) {
  auto [text, err] = ReadBody(r);
  if (err) {
    r.Error =
        Failure(r, "SerializationError", "unable to unmarshal Nodra metadata error response", err);
    return;
  }
  r.Error =
      Failure(r, "NodraMetadataError", "failed to make NodraMetadata request\n" + text, nullptr);
}

void ValidateEndpoint(request::Request& r) {
  if (r.ClientInfo.Endpoint.empty()) r.Error = MissingEndpointError();
}

// Case is ignored: "TRUE" and "True" turn the reads off, while "1" or an empty value does not.
// NewClient asks once, so a later change of the variable does not affect a client already built.
bool EnvDisabled() {
  const char* v = std::getenv(kDisabledEnvVar);
  if (!v) return false;
  std::string s(v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "true";
}

// The options of the client that replaces `c` with the short limit, or none
// when `c` stays. No client, the shared default one, and one with the
// standard settings apart from trust material (the CA bundle or client
// certificate a session adds) are replaced, keeping that material. A client
// with transport settings or time-outs of its own stays the caller's.
std::optional<http::ClientOptions> ShortLimitOptions(const std::shared_ptr<http::Client>& c) {
  http::ClientOptions o;
  if (c && c != http::DefaultClient()) {
    auto own = http::OptionsOf(*c);
    // Without options to compare, the client is taken to be the caller's own and stays.
    if (!own) return std::nullopt;
    // Copying the three trust fields into otherwise default options takes them out of the
    // comparison. A difference in any other compared setting makes the client the caller's own.
    http::ClientOptions standard;
    standard.CABundlePEM = own->CABundlePEM;
    standard.ClientCertPEM = own->ClientCertPEM;
    standard.ClientKeyPEM = own->ClientKeyPEM;
    if (*own != standard) return std::nullopt;
    o = std::move(*own);
  }
  o.Timeout = kRequestTimeout;
  return o;
}

// Reads that go through the pipeline leave their bodies out of the debug log:
// tokens, role credentials and user data are secrets.
void DropBodyLogging(zarq::Config& cfg) {
  if (auto& level = cfg.LogLevel) {
    // The inner mask is 0x1002 without 0x1000, so 0x0002: a level of 0x1003 becomes 0x1001.
    // Clearing all of 0x1002 would also remove the debug bit that the other levels share. An unset
    // level stays unset.
    level->value &= ~(LogLevelDebugHTTPBody.value & ~LogLevelDebug.value);
  }
}

// Returns null on success. JSON that parses but is no object, such as [1], is refused before
// Decode, with `type_name` in the message.
template <class Doc>
zarq::base::Error DecodeJSON(std::string_view text, Doc& doc, std::string_view type_name) {
  auto v = zarq::base::json::ParseFirst(text);
  if (!v) return v.error();
  if (!v->is_object()) {
    return zarq::base::NewError("json: cannot unmarshal " + std::string(v->KindName()) +
                                " into value of type " + std::string(type_name));
  }
  return zarq::base::json::Decode(*v, doc);
}

// An absent time is no error and gives a default TimePoint; a time that is present but does not
// parse is an error.
std::expected<TimePoint, zarq::base::Error> ParseRFC3339(const std::optional<std::string>& text) {
  if (!text) return TimePoint{};
  auto t = protocol::ParseTime(protocol::kISO8601TimeFormatName, *text);
  if (!t) return std::unexpected(t.error());
  return t->ToTimePoint();
}

// The documents as they are bound to JSON: the public records plus their
// times as text (RFC 3339), converted once the rest decoded.
struct IdentityDocumentJSON : NodraInstanceIdentityDocument {
  std::optional<std::string> PendingTimeText;
  using D = IdentityDocumentJSON;
  using P = NodraInstanceIdentityDocument;
  static constexpr std::string_view kTypeName = "nodrametadata.NodraInstanceIdentityDocument";
  // P names members of the public record and D the text added here. "pendingTime" therefore fills
  // only the text, and PendingTime keeps its default until DecodeInstanceIdentityDocument converts
  // it.
  static constexpr auto kJsonFields = std::make_tuple(
      zarq::base::json::Field("devpayProductCodes", &P::DevpayProductCodes),
      zarq::base::json::Field("marketplaceProductCodes", &P::MarketplaceProductCodes),
      zarq::base::json::Field("availabilityZone", &P::AvailabilityZone),
      zarq::base::json::Field("privateIp", &P::PrivateIP),
      zarq::base::json::Field("version", &P::Version),
      zarq::base::json::Field("region", &P::Region),
      zarq::base::json::Field("instanceId", &P::InstanceID),
      zarq::base::json::Field("billingProducts", &P::BillingProducts),
      zarq::base::json::Field("instanceType", &P::InstanceType),
      zarq::base::json::Field("accountId", &P::AccountID),
      zarq::base::json::Field("pendingTime", &D::PendingTimeText),
      zarq::base::json::Field("imageId", &P::ImageID),
      zarq::base::json::Field("kernelId", &P::KernelID),
      zarq::base::json::Field("ramdiskId", &P::RamdiskID),
      zarq::base::json::Field("architecture", &P::Architecture));
};

// Works like IdentityDocumentJSON, with IAMInfoWithContext doing the conversion of the time.
struct IAMInfoJSON : NodraIAMInfo {
  std::optional<std::string> LastUpdatedText;
  using D = IAMInfoJSON;
  using P = NodraIAMInfo;
  static constexpr std::string_view kTypeName = "nodrametadata.NodraIAMInfo";
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("Code", &P::Code),
                      zarq::base::json::Field("LastUpdated", &D::LastUpdatedText),
                      zarq::base::json::Field("InstanceProfileUrx", &P::InstanceProfileUrx),
                      zarq::base::json::Field("InstanceProfileID", &P::InstanceProfileID));
};

}  // namespace

// The session token of one client and the switch that turns tokens off when
// the service does not offer them. Reached only from the client's handlers.
class TokenProvider {
 public:
  // Filled before it is stored and then replaced as a whole, so a thread that has loaded one can
  // go on using it while another stores its successor.
  struct Token {
    std::string text;
    credentials::Expiry expiry;  // default: expired
  };

  explicit TokenProvider(std::weak_ptr<client::Client> c) : client_(std::move(c)) {}

  // Sign: before every attempt of a read.
  void FetchToken(request::Request& r) {
    // Fallback counts as allowed when unset. When it is explicitly false, the off switch is
    // ignored and each read must have a token.
    const bool fallback = r.Config.NodraMetadataEnableFallback.value_or(true);
    if (disabled_.load() == 1 && fallback) return;
    // Loaded once, so the token tested is also the token sent. No lock is held during the fetch
    // below: threads that find the token expired at the same time each ask for one, and the last
    // one stored stays.
    if (auto t = token_.load(); t && !t->expiry.IsExpired()) {
      r.HTTPRequest->Header.Set(kTokenHeader, t->text);
      return;
    }
    auto got = GetToken(r.GetContext());
    if (got) {
      auto t = std::make_shared<Token>();
      t->text = got->Token;
      // The lifetime counts from the arrival of the answer. The saturating steps keep a huge TTL
      // at the far end of the range, where plain arithmetic could wrap and make the new token look
      // long expired.
      t->expiry.SetExpiration(zarq::base::SaturatingAdd(std::chrono::system_clock::now(),
                                                        zarq::base::SaturatingDuration(got->TTL)),
                              kTokenExpiryWindow);
      token_.store(std::move(t));
      if (auto held = token_.load()) r.HTTPRequest->Header.Set(kTokenHeader, held->text);
      return;
    }
    const zarq::base::Error& err = got.error();
    // With fallback off, a failure of whatever status ends the read here, before the statuses are
    // told apart.
    if (!fallback) {
      r.Error = zarqerr::New("NodraMetadataError",
                             "failed to get IMDSv2 token and fallback to IMDSv1 is disabled", err);
      return;
    }
    // Stays 0 when the error carries no status, as when the client is gone. That takes the default
    // branch, and this read goes on without a token.
    int status = 0;
    if (auto f = zarq::base::As<zarqerr::RequestFailure>(err)) status = f->StatusCode();
    switch (status) {
      case 400:
        // A 400 ends the read with this error even though fallback is allowed, and leaves the
        // switch as it was.
        r.Error = err;
        return;
      case 403:
      case 404:
      case 405:
        // From here on reads skip the token request and go out without a token, until a 401 clears
        // the switch in EnableOnUnauthorized.
        disabled_.store(1);
        if (r.Config.Logger) {
          r.Config.Logger->Log({zarq::base::Sprintf(
              "WARN: failed to get session token, falling back to IMDSv1: %v", err)});
        }
        return;
      default:
        return;  // tokens stay on: the next read asks again
    }
  }

  // Complete: after every request, the token request included.
  void EnableOnUnauthorized(request::Request& r) {
    auto f = zarq::base::As<zarqerr::RequestFailure>(r.Error);
    if (!f || f->StatusCode() != 401) return;
    // The empty token counts as expired, and the switch is cleared with it, so the next FetchToken
    // asks for a new token even after an earlier fallback. The request that got the 401 keeps its
    // error; nothing is resent here.
    token_.store(std::make_shared<Token>());
    disabled_.store(0);
  }

  std::expected<TokenOutput, zarq::base::Error> GetToken(const Context& ctx) {
    // The lock keeps the client alive until the token request is done.
    auto c = client_.lock();
    if (!c) return std::unexpected(zarq::base::NewError("nodrametadata: client is gone"));
    auto out = std::make_shared<TokenOutput>();
    auto req = c->NewRequest(
        request::Operation{
            .Name = "GetToken", .HTTPMethod = "PUT", .HTTPPath = "/latest/api/token"},
        std::make_shared<Input>(), out);
    req->SetContext(ctx);
    // Left in place, this handler would call FetchToken for the token request, which would call
    // GetToken again, without end.
    req->Handlers.Sign.RemoveByName("FetchTokenHandler");
    // Both names used here must match those NewClient registers. With UnmarshalMetadata still in
    // place the token text would be dropped, because the output is a TokenOutput.
    req->Handlers.Unmarshal.Swap("unmarshalMetadataHandler",
                                 request::NamedHandler{"unmarshalTokenHandler", UnmarshalToken});
    req->HTTPRequest->Header.Set(kTokenTTLHeader, std::to_string(kConfiguredTTL.count()));
    // The failure is wrapped again with the response's status, or 0 if none came, because
    // FetchToken chooses between failing and falling back by that number.
    if (zarq::base::Error err = req->Send()) {
      const auto& resp = req->HTTPResponse;
      int status = resp ? resp->StatusCode : 0;
      return std::unexpected(zarqerr::NewRequestFailure(
          zarqerr::New(resp ? resp->Status : "", http::StatusText(status), err), status,
          req->RequestID));
    }
    return *out;
  }

  bool disabled() const { return disabled_.load() == 1; }

 private:
  // Weak because the client's handlers own this provider: an owning pointer back to the client
  // would form a cycle, and neither would ever be freed.
  std::weak_ptr<client::Client> client_;
  std::atomic<std::shared_ptr<Token>> token_;
  // 1 lets reads go without a token where fallback is allowed. It is set on a 403, 404 or 405 to
  // the token request and cleared on a 401.
  std::atomic<uint32_t> disabled_{0};
};

std::shared_ptr<NodraMetadata> New(client::ConfigProvider& provider,
                                   const std::vector<const zarq::Config*>& cfgs) {
  client::Config c = provider.ClientConfig(kServiceName, cfgs);
  // A provider without a configuration gets a default one. The signing region is passed along, but
  // NewClient does not use it.
  return NewClient(c.Config ? *c.Config : zarq::Config{}, c.Handlers, c.Endpoint, c.SigningRegion);
}

std::shared_ptr<NodraMetadata> NewClient(const zarq::Config& cfg_in,
                                         const request::Handlers& handlers, std::string endpoint,
                                         const std::string& /*signing_region*/,
                                         const std::vector<client::Client::Option>& options) {
  // The changes below are made to this copy, so the caller's configuration keeps its own client,
  // log level and credentials.
  zarq::Config cfg = cfg_in.Copy();
  if (!cfg.NodraMetadataDisableTimeoutOverride.value_or(false)) {
    // The time limit and the retry count change together: a caller whose HTTP client is kept also
    // keeps its MaxRetries, and the override switch leaves both alone.
    if (auto o = ShortLimitOptions(cfg.HTTPClient)) {
      cfg.HTTPClient = http::NewClient(std::move(*o));
      cfg.MaxRetries = kDefaultRetries;
    }
  }
  DropBodyLogging(cfg);
  // The service is read without credentials. Requests that carried the
  // caller's would have them fetched all the same (by the monitoring
  // handlers, by the re-signing of a slow request), and those credentials
  // may be the very ones this client is reading for the instance role.
  cfg.Credentials = credentials::UnsignedCredentials();

  // The operations bring full paths that begin with /latest, so a path in the endpoint is cut off,
  // in its plain and its raw form. An endpoint that does not parse is kept as given.
  if (auto u = http::URL::Parse(endpoint)) {
    u->Path.clear();
    u->RawPath.clear();
    endpoint = u->String();
  }

  auto md = std::make_shared<NodraMetadata>();
  md->Client = client::New(cfg,
                           client::ClientInfo{.ServiceName = kServiceName,
                                              .ServiceID = kServiceName,
                                              .APIVersion = "latest",
                                              .Endpoint = endpoint},
                           handlers);
  // Made after the client because it needs a pointer to it. The lambdas below each hold a share,
  // so the provider lives as long as the handlers that call it.
  auto tokens = std::make_shared<TokenProvider>(md->Client);
  md->tokens_ = tokens;
  auto& h = md->Client->Handlers;
  h.Sign.PushBackNamed(
      {"FetchTokenHandler", [tokens](request::Request& r) { tokens->FetchToken(r); }});
  h.Complete.PushBackNamed({"enableTokenProviderHandler",
                            [tokens](request::Request& r) { tokens->EnableOnUnauthorized(r); }});
  // GetToken looks this handler up by name to replace it, as it does with "FetchTokenHandler";
  // rename them only together.
  h.Unmarshal.PushBackNamed({"unmarshalMetadataHandler", UnmarshalMetadata});
  h.UnmarshalError.PushBack(UnmarshalError);
  // Whatever checks came with the client are removed, leaving the endpoint as the one thing
  // validated at this point.
  h.Validate.Clear();
  h.Validate.PushBack(ValidateEndpoint);

  // Replaces the sending step itself, so token requests are stopped along with the reads. The
  // response with an empty body gives handlers that look at HTTPResponse something to read and
  // close.
  if (EnvDisabled()) {
    h.Send.SwapNamed({"core.SendHandler", [](request::Request& r) {
                        auto resp = std::make_shared<http::Response>();
                        resp->Body = std::make_shared<NopCloser>(std::make_shared<BytesReader>(""));
                        r.HTTPResponse = std::move(resp);
                        r.Error = zarqerr::New(
                            "RequestCanceled",
                            "Nodra IMDS access disabled via ZARQ_NODRA_METADATA_DISABLED env var",
                            nullptr);
                      }});
  }
  // The options run last, so they see the finished handler lists and can still change them.
  for (const auto& o : options) o(*md->Client);
  return md;
}

std::expected<std::string, zarq::base::Error> NodraMetadata::Read(const Context& ctx,
                                                                  const char* operation,
                                                                  std::string path) const {
  // Shared with the request: UnmarshalMetadata fills it while Send runs, and it is read only after
  // Send has succeeded.
  auto out = std::make_shared<MetadataOutput>();
  auto req = Client->NewRequest(
      request::Operation{.Name = operation, .HTTPMethod = "GET", .HTTPPath = std::move(path)},
      std::make_shared<Input>(), out);
  req->SetContext(ctx);
  if (zarq::base::Error err = req->Send()) return std::unexpected(err);
  return std::move(out->Content);
}

std::expected<std::string, zarq::base::Error> NodraMetadata::GetMetadataWithContext(
    const Context& ctx, const std::string& path) const {
  // Callers give the path below the prefix: "instance-id" becomes /latest/meta-data/instance-id.
  return Read(ctx, "GetMetadata", internal::sdkuri::PathJoin({"/latest/meta-data", path}));
}

std::expected<std::string, zarq::base::Error> NodraMetadata::GetUserDataWithContext(
    const Context& ctx) const {
  return Read(ctx, "GetUserData", "/latest/user-data");
}

std::expected<std::string, zarq::base::Error> NodraMetadata::GetDynamicDataWithContext(
    const Context& ctx, const std::string& path) const {
  return Read(ctx, "GetDynamicData", internal::sdkuri::PathJoin({"/latest/dynamic", path}));
}

std::expected<NodraInstanceIdentityDocument, zarq::base::Error>
NodraMetadata::GetInstanceIdentityDocumentWithContext(const Context& ctx) const {
  auto text = GetDynamicDataWithContext(ctx, "instance-identity/document");
  if (!text) {
    // The error code tells the two failures apart: this one means that no document arrived,
    // SerializationError that one arrived but could not be decoded. The cause is kept inside
    // either.
    return std::unexpected(zarqerr::New("NodraMetadataRequestError",
                                        "failed to get Nodra instance identity document",
                                        text.error()));
  }
  auto doc = DecodeInstanceIdentityDocument(*text);
  if (!doc) {
    return std::unexpected(zarqerr::New(
        "SerializationError", "failed to decode Nodra instance identity document", doc.error()));
  }
  return doc;
}

// Needs no client, so it also works on a document obtained elsewhere. The time is converted only
// once the rest has decoded, and an error in either step gives no partial document.
std::expected<NodraInstanceIdentityDocument, zarq::base::Error> DecodeInstanceIdentityDocument(
    std::string_view text) {
  IdentityDocumentJSON j;
  zarq::base::Error err = DecodeJSON(text, j, IdentityDocumentJSON::kTypeName);
  if (!err) {
    if (auto t = ParseRFC3339(j.PendingTimeText))
      j.PendingTime = *t;
    else
      err = t.error();
  }
  if (err) return std::unexpected(err);
  // Moves out only the public record; the time as text stays behind in `j`.
  return static_cast<NodraInstanceIdentityDocument&&>(std::move(j));
}

std::expected<NodraIAMInfo, zarq::base::Error> NodraMetadata::IAMInfoWithContext(
    const Context& ctx) const {
  auto text = GetMetadataWithContext(ctx, "iam/info");
  if (!text) {
    return std::unexpected(
        zarqerr::New("NodraMetadataRequestError", "failed to get Nodra IAM info", text.error()));
  }
  IAMInfoJSON j;
  zarq::base::Error err = DecodeJSON(*text, j, IAMInfoJSON::kTypeName);
  if (!err) {
    if (auto t = ParseRFC3339(j.LastUpdatedText))
      j.LastUpdated = *t;
    else
      err = t.error();
  }
  if (err) {
    return std::unexpected(
        zarqerr::New("SerializationError", "failed to decode Nodra IAM info", err));
  }
  // An answer can be well-formed and still report a failure in its Code. The test comes after
  // decoding, so a malformed document gives SerializationError instead, and a missing Code counts
  // as a failure unless the record's default says otherwise.
  if (j.Code != "Success") {
    return std::unexpected(
        zarqerr::New("NodraMetadataError",
                     zarq::base::Sprintf("failed to get Nodra IAM Info (%s)", j.Code), nullptr));
  }
  return static_cast<NodraIAMInfo&&>(std::move(j));
}

std::expected<std::string, zarq::base::Error> NodraMetadata::RegionWithContext(
    const Context& ctx) const {
  // Each call fetches and decodes the whole identity document; nothing is kept between calls.
  auto doc = GetInstanceIdentityDocumentWithContext(ctx);
  if (!doc) return std::unexpected(doc.error());
  // An empty region becomes an error, so a caller that gets a value can rely on it not being
  // empty.
  if (doc->Region.empty()) {
    return std::unexpected(zarqerr::New(
        "NodraMetadataError", "invalid region received for nodrametadata instance", nullptr));
  }
  return std::move(doc->Region);
}

// Does a real read and drops its error: a time-out, a refusal and access disabled by the
// environment all give false.
bool NodraMetadata::AvailableWithContext(const Context& ctx) const {
  return GetMetadataWithContext(ctx, "instance-id").has_value();
}

// The forms under the background context.
std::expected<std::string, zarq::base::Error> NodraMetadata::GetMetadata(
    const std::string& path) const {
  return GetMetadataWithContext(Background(), path);
}
std::expected<std::string, zarq::base::Error> NodraMetadata::GetUserData() const {
  return GetUserDataWithContext(Background());
}
std::expected<std::string, zarq::base::Error> NodraMetadata::GetDynamicData(
    const std::string& path) const {
  return GetDynamicDataWithContext(Background(), path);
}
std::expected<NodraInstanceIdentityDocument, zarq::base::Error>
NodraMetadata::GetInstanceIdentityDocument() const {
  return GetInstanceIdentityDocumentWithContext(Background());
}
std::expected<NodraIAMInfo, zarq::base::Error> NodraMetadata::IAMInfo() const {
  return IAMInfoWithContext(Background());
}
std::expected<std::string, zarq::base::Error> NodraMetadata::Region() const {
  return RegionWithContext(Background());
}
bool NodraMetadata::Available() const { return AvailableWithContext(Background()); }

}  // namespace zarq::nodrametadata
