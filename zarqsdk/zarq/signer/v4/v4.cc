#include "zarqsdk/zarq/signer/v4/v4.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "zarqsdk/base/encoding/percent.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/base/strings/blocks.h"
#include "zarqsdk/private/protocol/escape/escape.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/crypto/digest.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/shape/shape.h"
#include "zarqsdk/zarq/signer/v4/detail/body.h"
#include "zarqsdk/zarq/signer/v4/detail/headers.h"
#include "zarqsdk/zarq/signer/v4/detail/query.h"
#include "zarqsdk/zarq/signer/v4/detail/timestamp.h"
#include "zarqsdk/zarq/signer/v4/detail/writer.h"
#include "zarqsdk/zarq/signer/v4/keycache.h"
#include "zarqsdk/zarq/signer/v4/rules.h"

namespace zarq::signer::v4 {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kScopeTerminator = "zarq4_request";

// The seven query keys of a presigned URL.
constexpr std::array<std::string_view, 7> kPresignKeys = {
    "X-Qvo-Algorithm", kSignatureKey,      kSecurityTokenKey,     "X-Qvo-Date",
    "X-Qvo-Expires",   "X-Qvo-Credential", "X-Qvo-SignedHeaders",
};

constexpr std::string_view kLogFormat =
    "DEBUG: Request Signature:\n---[ CANONICAL STRING  ]-----------------------------\n%s\n"
    "---[ STRING TO SIGN ]--------------------------------\n%s%s\n"
    "-----------------------------------------------------";
constexpr std::string_view kSignedURLFormat =
    "\n---[ SIGNED URL ]------------------------------------\n%s";

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// True when every byte of `s` is unreserved (a letter, a digit, "-", ".",
// "_" or "~") or "/", so that escaping a path leaves it as it is: sixteen
// bytes at a time (the compiler's vector types), the last sixteen again from
// the end; a text shorter than that byte by byte.
bool IsUnreservedOrSlash(std::string_view s) {
  if (s.size() < sizeof(zarq::base::strings::Block16)) {
    return std::all_of(s.begin(), s.end(), [](char c) {
      return c == '/' || zarq::base::encoding::kUnreserved[static_cast<unsigned char>(c)];
    });
  }
  return zarq::base::strings::EveryBlock16(s, [](zarq::base::strings::Block16 v) {
    const zarq::base::strings::Block16 lower = v | 0x20;
    return zarq::base::strings::AllLanesSet(((lower >= 'a') & (lower <= 'z')) |
                                            ((v >= '0') & (v <= '9')) | ((v >= '-') & (v <= '/')) |
                                            (v == '_') | (v == '~'));
  });
}

// True when the URL escaping of a path leaves every byte of it as it is.
bool PathNeedsNoEscaping(std::string_view path) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
      table[c] =
          (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    }
    return table;
  }();
  return std::all_of(path.begin(), path.end(),
                     [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
}

// The state of one signing. Contexts are reused by the signings of a thread
// (see CtxLease), so the texts keep their room from one request to the next;
// Reset wipes what a signing left.
struct SigningCtx {
  std::string_view ServiceName;
  std::string_view Region;
  http::Request* Request = nullptr;
  std::shared_ptr<ReadSeeker> Body;
  QueryList Query;
  TimePoint Time;
  Duration ExpireTime{0};
  // The headers signed besides the host, returned by the signing.
  SignedHeaders* Signed = nullptr;
  KnownHeaders Known;
  // Whether Query holds the request's query; a header signing of a query
  // that is canonical as it stands leaves it unparsed.
  bool queryParsed = false;
  bool DisableURIPathEscaping = false;
  // The keys of the signing: the credentials' own fixed keys, or those of
  // credValues, a copy taken with Credentials::GetInto.
  struct Keys {
    std::string_view AccessKeyID, SecretAccessKey, SessionToken;
  } creds;
  credentials::Value credValues;
  bool isPresign = false;
  bool unsignedPayload = false;

  std::string_view bodyDigest;  // a constant, or bodyHash
  std::string bodyHash;
  // The signed headers besides the host line and the signed header list.
  CanonicalHeaders headers;
  std::string canonicalString;
  // The credential scope ("20060102/region/service/zarq4_request"), a part
  // of stringToSign.
  std::string_view credentialString;
  std::string stringToSign;
  std::string uriScratch;
  Digest signature{};

  LongTime longTime{};
  std::string_view formattedTime() const { return {longTime.data(), longTime.size()}; }
  std::string_view formattedShortTime() const { return formattedTime().substr(0, 8); }

  ~SigningCtx() { WipeCredentials(); }

  // The texts keep their room for the next signing of this thread; the
  // secret and the session token are wiped first.
  void WipeCredentials() {
    creds = {};
    for (std::string* s : {&credValues.SecretAccessKey, &credValues.SessionToken}) {
      if (!s->empty()) crypto::Wipe(s->data(), s->size());
    }
    crypto::Wipe(signature.data(), signature.size());
    credValues.AccessKeyID.clear();
    credValues.SecretAccessKey.clear();
    credValues.SessionToken.clear();
    credValues.ProviderName.clear();
  }

  void Reset() {
    WipeCredentials();
    Request = nullptr;
    Body.reset();
    Query.clear();
    queryParsed = false;
    Signed = nullptr;
    Known = {};
    headers.Reset();
    bodyDigest = {};
    credentialString = {};
    for (std::string* s : {&bodyHash, &canonicalString, &stringToSign, &uriScratch}) {
      ClearKeepingRoom(*s);
    }
  }

  bool isRequestSigned() const {
    if (isPresign) {
      const std::string* sig = Query.First(kSignatureKey);
      if (sig && !sig->empty()) return true;
    }
    return !Known.Value(Known.authorization).empty();
  }

  void removePresign() {
    for (auto key : kPresignKeys) Query.Del(key);
  }

  void handlePresignRemoval() {
    if (!isPresign) return;
    removePresign();
    // A failure to get credentials must leave no stale signature behind.
    Request->URL.RawQuery.clear();
    Query.Encode(Request->URL.RawQuery, "+");
  }

  void assignQvoQueryValues() {
    if (isPresign) {
      Query.Set("X-Qvo-Algorithm", kAuthHeaderPrefix);
      if (!creds.SessionToken.empty()) {
        Query.Set(kSecurityTokenKey, creds.SessionToken);
      } else {
        Query.Del(kSecurityTokenKey);
      }
      return;
    }
    if (!creds.SessionToken.empty()) {
      Known.Set(Known.security_token, kSecurityTokenName, creds.SessionToken);
    }
  }

  void buildTime() {
    if (isPresign) {
      Query.Set("X-Qvo-Date", formattedTime());
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(ExpireTime).count();
      Query.Set("X-Qvo-Expires", std::to_string(secs));
    } else {
      Known.Set(Known.date, kDateName, formattedTime());
    }
  }

  // The string to sign up to the digest of the canonical request, which
  // buildStringToSign appends, with the credential scope inside it.
  void buildCredentialString() {
    const size_t scope_at = sizeof(kAuthHeaderPrefix) + formattedTime().size() + 1;
    AppendAllWithSpare(stringToSign, 2 * sizeof(Digest), std::string_view(kAuthHeaderPrefix), '\n',
                       formattedTime(), '\n', formattedShortTime(), '/', Region, '/', ServiceName,
                       '/', kScopeTerminator, '\n');
    credentialString =
        std::string_view(stringToSign).substr(scope_at, stringToSign.size() - scope_at - 1);
    if (isPresign) {
      Query.SetEmpty("X-Qvo-Credential")
          .append(creds.AccessKeyID)
          .append("/"sv)
          .append(credentialString);
    }
  }

  zarq::base::Error buildBodyDigest() {
    std::string_view existing = Known.Value(Known.content_sha256);
    if (!existing.empty()) {
      // The table's own text: the signing changes that entry no more.
      bodyDigest = existing;
      return nullptr;
    }
    bool include_header = unsignedPayload || IsOneOf(ServiceName, {"kvarn", "kvarn-object-fuvio",
                                                                   "frostel", "kvarn-lodras"});
    bool object_presign = isPresign && IsOneOf(ServiceName, {"kvarn", "kvarn-object-fuvio"});
    if (unsignedPayload || object_presign) {
      bodyDigest = kUnsignedPayload;
      include_header = !object_presign;
    } else if (!Body) {
      bodyDigest = kEmptyStringSHA256;
    } else {
      auto digest = HashBody(*Body);
      if (!digest) return digest.error();
      bodyHash.assign(HexText(*digest));
      bodyDigest = bodyHash;
    }
    if (include_header) Known.Set(Known.content_sha256, kContentSha256Name, bodyDigest);
    return nullptr;
  }

  // The host line's value: the host override, else the URL's host.
  const std::string& HostValue() const {
    return Request->Host.empty() ? Request->URL.Host : Request->Host;
  }

  // Collects the headers of the request that a signature covers (all but
  // the ignored ones, and the names of `hoisted`, null for none) with the
  // host line into headers and the signed result; a presign names them in
  // its query.
  void buildCanonicalHeaders(const rule* hoisted) {
    headers.Collect(Request->Header.map(), hoisted, *Signed);
    if (isPresign) Query.Set("X-Qvo-SignedHeaders", headers.List());
  }

  // The URL's path as the canonical URI takes it, before its own escaping;
  // `plain` tells that escaping leaves it as it is.
  std::string_view getURIPath(std::string& scratch, bool& plain) const {
    plain = false;
    const http::URL& u = Request->URL;
    if (!u.Opaque.empty()) {
      // "//host/a/b": the parts after the third.
      std::string_view rest = u.Opaque;
      for (int i = 0; i < 3 && !rest.empty(); ++i) {
        size_t slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      }
      scratch.assign("/").append(rest);
      return scratch;
    }
    // The escaped path is the path itself when escaping changes nothing.
    if (u.RawPath.empty()) {
      plain = IsUnreservedOrSlash(u.Path);
      if (plain || PathNeedsNoEscaping(u.Path)) {
        return u.Path.empty() ? std::string_view("/") : std::string_view(u.Path);
      }
    }
    scratch = u.EscapedPath();
    if (scratch.empty()) scratch = "/";
    return scratch;
  }

  // The canonical request into `out`; with `mask` the debug form, secret
  // values masked.
  void AppendCanonicalString(std::string& out, const DebugMask* mask) {
    bool plain_uri = false;
    std::string_view uri = getURIPath(uriScratch, plain_uri);
    std::string masked_query;
    if (mask) {
      ParseQuery();
      Query.Encode(masked_query, "%20", mask);
    }
    const std::string& query = mask ? masked_query : Request->URL.RawQuery;
    // The method and the path first when the path is to be escaped; the rest
    // (all of it for a path taken as it stands) written in place at once.
    const bool escape = !DisableURIPathEscaping && !plain_uri;
    if (escape) {
      AppendAll(out, Request->Method, '\n');
      protocol::escape::AppendEscapedPath(out, uri, false);
    }
    const size_t at = out.size();
    const size_t bound = (escape ? 0 : Request->Method.size() + 1 + uri.size()) + query.size() +
                         headers.Bound(HostValue(), mask != nullptr) + headers.List().size() +
                         bodyDigest.size() + 4;
    out.resize_and_overwrite(at + bound, [&](char* text, size_t) {
      char* put = text + at;
      if (!escape) {
        put = Put(put, Request->Method);
        *put++ = '\n';
        put = Put(put, uri);
      }
      *put++ = '\n';
      put = Put(put, query);
      *put++ = '\n';
      put = headers.Put(put, HostValue(), mask);
      *put++ = '\n';
      put = Put(put, headers.List());
      *put++ = '\n';
      put = Put(put, bodyDigest);
      return static_cast<size_t>(put - text);
    });
  }

  // "&X-Qvo-Signature=" and the signature in hex, appended to a presigned
  // URL's query.
  static constexpr size_t kSignatureParamSize = 2 + kSignatureKey.size() + 2 * sizeof(Digest);

  void buildCanonicalString() {
    if (queryParsed) {
      std::string& raw = Request->URL.RawQuery;
      raw.clear();
      Query.Encode(raw, "%20", nullptr, isPresign ? kSignatureParamSize : 0);
    }
    AppendCanonicalString(canonicalString, nullptr);
  }

  // Query holds the pairs of the request's query from here on.
  void ParseQuery() {
    if (queryParsed) return;
    Query.Parse(Request->URL.RawQuery);
    queryParsed = true;
  }

  // Its room was kept by buildCredentialString: credentialString stays put.
  void buildStringToSign() {
    const Digest hash = crypto::Sha256(canonicalString);
    AppendAll(stringToSign, HexOf{hash});
  }

  void buildSignature() {
    Digest key = SigningKeyCache::Shared().Get(creds.SecretAccessKey, formattedShortTime(), Region,
                                               ServiceName);
    signature = crypto::HmacSha256(crypto::AsText(key), stringToSign);
    crypto::Wipe(key.data(), key.size());
  }

  zarq::base::Error build(bool disable_header_hoisting) {
    buildTime();
    buildCredentialString();
    if (auto err = buildBodyDigest()) return err;

    if (isPresign && !disable_header_hoisting) {
      // Hoisted headers go into the query; they stay in the header table
      // (they are sent) but are not signed as headers.
      const rule& hoist = queryHoistingRule();
      for (const auto& [name, values] : Request->Header.map()) {
        if (hoist.IsValid(name)) Query.SetAll(name, values);
      }
      buildCanonicalHeaders(&hoist);
    } else {
      buildCanonicalHeaders(nullptr);
    }
    buildCanonicalString();
    buildStringToSign();
    buildSignature();

    if (isPresign) {
      AppendAll(Request->URL.RawQuery, "&X-Qvo-Signature="sv, HexOf{signature});
    } else {
      std::string& auth = Known.Slot(Known.authorization, kAuthorizationName);
      auth.clear();
      AppendAll(auth, std::string_view(kAuthHeaderPrefix), " Credential="sv, creds.AccessKeyID, '/',
                credentialString, ", SignedHeaders="sv, headers.List(), ", Signature="sv,
                HexOf{signature});
    }
    return nullptr;
  }

  // `sensitive`: the record whose sensitive members are masked too, or null.
  void logSigningInfo(Logger& logger, const shape::RecordDesc* sensitive) {
    const DebugMask mask{sensitive};
    std::string signed_url;
    if (isPresign) {
      http::URL u = Request->URL;
      u.RawQuery = MaskRawQuery(u.RawQuery, mask);
      signed_url = zarq::base::Sprintf(kSignedURLFormat, u.String());
    }
    std::string canonical;
    AppendCanonicalString(canonical, &mask);
    std::string text = zarq::base::Sprintf(kLogFormat, canonical, stringToSign, signed_url);
    logger.Log({text});
  }
};

// A signing context of this thread's pool for the length of one signing. A
// signing may start another on the same thread (credentials that are fetched
// with a signed request), which then takes a context of its own.
class CtxLease {
 public:
  CtxLease() {
    auto& free = Free();
    for (auto& kept : free) {
      if (kept) {
        ctx_ = std::move(kept);
        return;
      }
    }
    ctx_ = std::make_unique<SigningCtx>();
  }
  ~CtxLease() {
    ctx_->Reset();
    for (auto& kept : Free()) {
      if (!kept) {
        kept = std::move(ctx_);
        return;
      }
    }
  }
  CtxLease(const CtxLease&) = delete;
  CtxLease& operator=(const CtxLease&) = delete;

  SigningCtx& operator*() const { return *ctx_; }
  SigningCtx* operator->() const { return ctx_.get(); }

 private:
  static constexpr size_t kKept = 2;
  // The contexts of this thread not in use (empty slots are null).
  static std::array<std::unique_ptr<SigningCtx>, kKept>& Free() {
    thread_local std::array<std::unique_ptr<SigningCtx>, kKept> free;
    return free;
  }
  std::unique_ptr<SigningCtx> ctx_;
};

}  // namespace

std::expected<SignedHeaders, zarq::base::Error> Signer::Sign(http::Request& r,
                                                             std::shared_ptr<ReadSeeker> body,
                                                             const std::string& service,
                                                             const std::string& region,
                                                             TimePoint sign_time) const {
  return signWithBody(r, std::move(body), service, region, Duration::zero(), false, sign_time);
}

std::expected<SignedHeaders, zarq::base::Error> Signer::signWithBody(
    http::Request& r, std::shared_ptr<ReadSeeker> body, const std::string& service,
    const std::string& region, Duration expire_time, bool is_presign, TimePoint sign_time) const {
  // Filled in place and returned as it stands (every return returns it).
  std::expected<SignedHeaders, zarq::base::Error> out;
  auto fail = [&out](zarq::base::Error err) { out = std::unexpected(std::move(err)); };
  CtxLease lease;
  SigningCtx& ctx = *lease;
  ctx.ServiceName = service;
  ctx.Region = region;
  ctx.Request = &r;
  ctx.Signed = &*out;
  ctx.Body = body;
  ctx.Known.Find(r.Header.map(), !is_presign);
  // A header signing leaves a query that is canonical already as it stands.
  if (is_presign || !QueryIsCanonical(r.URL.RawQuery)) ctx.ParseQuery();
  ctx.Time = sign_time;
  ctx.ExpireTime = expire_time;
  ctx.DisableURIPathEscaping = DisableURIPathEscaping;
  ctx.isPresign = is_presign;
  ctx.unsignedPayload = UnsignedPayload;

  if (ctx.isRequestSigned()) {
    ctx.Time = currentTimeFn ? currentTimeFn() : std::chrono::system_clock::now();
    ctx.handlePresignRemoval();
  }

  if (!Credentials) {
    fail(zarq::base::NewError("no credentials to sign the request with"));
    return out;
  }
  // A header the transport would refuse can never carry a signature that
  // verifies: refused here, with the transport's words.
  if (!ctx.Known.sendable) {
    if (zarq::base::Error bad = http::CheckHeader(r.Header)) {
      fail(std::move(bad));
      return out;
    }
  }
  if (zarq::base::Error bad = http::CheckHost(r.Host.empty() ? r.URL.Host : r.Host)) {
    fail(std::move(bad));
    return out;
  }
  if (const auto fixed = Credentials->Fixed()) {
    ctx.creds = {fixed->AccessKeyID, fixed->SecretAccessKey, {}};
  } else if (auto err = Credentials->GetInto(r.Ctx, ctx.credValues)) {
    fail(std::move(err));
    return out;
  } else {
    const credentials::Value& v = ctx.credValues;
    ctx.creds = {v.AccessKeyID, v.SecretAccessKey, v.SessionToken};
  }
  ctx.longTime = FormatLongTime(ctx.Time);

  request::SanitizeHostForHeader(r);
  ctx.assignQvoQueryValues();
  if (auto err = ctx.build(DisableHeaderHoisting)) {
    fail(std::move(err));
    return out;
  }

  if (!DisableRequestBodyOverwrite && !ctx.isPresign) {
    if (!body) {
      r.Body = nullptr;
    } else if (dynamic_cast<Closer*>(body.get())) {
      r.Body = body;
    } else {
      r.Body = std::make_shared<NopCloser>(body);
    }
  }

  if (Debug.Matches(LogLevelDebugSigning) && Logger) ctx.logSigningInfo(*Logger, SensitiveRecord);
  return out;
}

Signer NewSigner(std::shared_ptr<credentials::Credentials> credentials,
                 const std::vector<SignerOption>& options) {
  Signer s;
  s.Credentials = std::move(credentials);
  for (const auto& o : options) o(s);
  return s;
}

void WithUnsignedPayload(Signer& s) { s.UnsignedPayload = true; }

void SignSDKRequest(request::Request& req) {
  SignSDKRequestWithCurrentTime(req, [] { return std::chrono::system_clock::now(); });
}

void SignSDKRequestWithCurrentTime(request::Request& req,
                                   const std::function<TimePoint()>& cur_time_fn,
                                   const std::vector<SignerOption>& options) {
  if (req.Config.Credentials == credentials::UnsignedCredentials()) return;

  std::string region = req.ClientInfo.SigningRegion;
  if (region.empty()) region = req.Config.Region.value_or("");
  const std::string& name =
      !req.ClientInfo.SigningName.empty() ? req.ClientInfo.SigningName : req.ClientInfo.ServiceName;

  Signer v4;
  v4.Credentials = req.Config.Credentials;
  v4.Debug = req.Config.LogLevel.value_or(LogLevelOff);
  v4.Logger = req.Config.Logger;
  v4.DisableHeaderHoisting = req.NotHoist;
  v4.currentTimeFn = cur_time_fn;
  // The object store's path is signed as it is sent, not escaped again.
  v4.DisableURIPathEscaping = name == "kvarn";
  v4.DisableRequestBodyOverwrite = true;
  if (const shape::Record* in = req.Params.record()) v4.SensitiveRecord = &in->Descriptor();
  for (const auto& o : options) o(v4);

  TimePoint signing_time = cur_time_fn();
  auto signed_headers =
      v4.signWithBody(*req.HTTPRequest, req.GetBody(), name, region, req.ExpireTime,
                      req.ExpireTime > Duration::zero(), signing_time);
  if (!signed_headers) {
    req.Error = signed_headers.error();
    req.SignedHeaderVals = {};
    return;
  }
  req.SignedHeaderVals = signed_headers->ToHeader();
  req.LastSignedAt = signing_time;
}

request::NamedHandler BuildNamedHandler(std::string name, std::vector<SignerOption> options) {
  return {std::move(name), [options = std::move(options)](request::Request& req) {
            SignSDKRequestWithCurrentTime(
                req, [] { return std::chrono::system_clock::now(); }, options);
          }};
}

const request::NamedHandler SignRequestHandler{"v4.SignRequestHandler", SignSDKRequest};

}  // namespace zarq::signer::v4
