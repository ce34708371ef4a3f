#include "zarqsdk/zarq/signer/v4/v4.h"

#include <cxxabi.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <typeinfo>

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/encoding/percent.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/base/strings/strings.h"
#include "zarqsdk/private/protocol/escape/escape.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/crypto/digest.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/signer/v4/keycache.h"
#include "zarqsdk/zarq/signer/v4/rules.h"

namespace zarq::signer::v4 {
namespace {

using namespace std::string_view_literals;

// Header names as the header table stores them (canonical), so that the table
// is searched without canonicalising the key on every call. Built on first
// use.
struct HeaderNames {
  std::string authorization = "Authorization";
  std::string content_sha256 = "X-Qvo-Content-Sha256";
  std::string security_token = "X-Qvo-Security-Token";
  std::string date = "X-Qvo-Date";
  std::string host = "Host";
};
const HeaderNames& Names() {
  static const HeaderNames names;
  return names;
}

constexpr std::string_view kScopeTerminator = "zarq4_request";
constexpr std::string_view kMasked = "<masked>";
constexpr std::string_view kSignatureKey = "X-Qvo-Signature";
constexpr std::string_view kSecurityTokenKey = "X-Qvo-Security-Token";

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

// A query key whose value must not appear in debug text.
bool IsSecretQueryKey(std::string_view key) {
  return key == kSignatureKey || http::IsSecretHeader(http::CanonicalHeaderKey(key));
}

// Decodes a query component; a "%" that does not start a valid escape is
// kept as it stands, so that no text of the caller's URL is lost.
void AppendQueryUnescaped(std::string& out, std::string_view s) {
  zarq::base::encoding::AppendFormUnescaped(out, s);
}

// Appends `s` percent-encoded as a query component: unreserved bytes stay,
// a blank becomes `space`, every other byte "%XX".
void AppendQueryEscaped(std::string& out, std::string_view s, std::string_view space) {
  zarq::base::encoding::AppendPercentEscaped(out, s, zarq::base::encoding::kUnreserved, space);
}

// The query of the request being signed: decoded (key, value) pairs kept in
// byte order of their keys. The values of one key keep their order, which is
// byte order for values parsed from the URL and list order for the values a
// signing step sets. Pairs that leave the list stay behind its end with
// their texts' room, so that the signings of a thread stop allocating.
class QueryList {
 public:
  using Pair = std::pair<std::string, std::string>;
  using Iter = std::vector<Pair>::iterator;
  using ConstIter = std::vector<Pair>::const_iterator;

  // Parses a raw query. Every pair is kept: a ";" or a "%" that starts no
  // escape is text of the key or value, never a reason to drop the pair.
  void Parse(std::string_view raw) {
    clear();
    while (!raw.empty()) {
      size_t amp = raw.find('&');
      std::string_view part = raw.substr(0, amp);
      raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      Pair& p = Append();
      AppendQueryUnescaped(p.first, part.substr(0, eq));
      if (eq != std::string_view::npos) AppendQueryUnescaped(p.second, part.substr(eq + 1));
    }
    std::sort(begin(), end());
  }

  // The first value of `key`, or null.
  const std::string* First(std::string_view key) const {
    auto it = Lower(key);
    return it != end() && it->first == key ? &it->second : nullptr;
  }

  void Del(std::string_view key) { Replace(key, 0); }

  void Set(std::string_view key, std::string_view value) { SetEmpty(key).assign(value); }

  // Makes `key` have one empty value and returns it, to be written in place.
  std::string& SetEmpty(std::string_view key) {
    auto at = Replace(key, 1);
    at->first.assign(key);
    at->second.clear();
    return at->second;
  }

  void SetAll(std::string_view key, const std::vector<std::string>& values) {
    auto at = Replace(key, values.size());
    for (const auto& v : values) {
      at->first.assign(key);
      at->second.assign(v);
      ++at;
    }
  }

  // "k=v&k=w&...", keys and values escaped; a blank as `space`. With `mask`
  // secret values are masked. `spare` is room kept for what the caller
  // appends afterwards.
  void Encode(std::string& out, std::string_view space, bool mask = false, size_t spare = 0) const {
    size_t plain = 0;
    for (auto it = begin(); it != end(); ++it) plain += it->first.size() + it->second.size() + 2;
    out.reserve(out.size() + plain + plain / 4 + spare);
    for (auto it = begin(); it != end(); ++it) {
      if (it != begin()) out.push_back('&');
      AppendQueryEscaped(out, it->first, space);
      out.push_back('=');
      if (mask && IsSecretQueryKey(it->first)) {
        out.append(kMasked);
      } else {
        AppendQueryEscaped(out, it->second, space);
      }
    }
  }

  // Empties the list; the values are wiped (they may hold a security token).
  void clear() {
    for (auto it = begin(); it != end(); ++it) {
      OPENSSL_cleanse(it->second.data(), it->second.size());
      it->first.clear();
      it->second.clear();
    }
    size_ = 0;
  }

 private:
  Iter begin() { return pairs_.begin(); }
  Iter end() { return pairs_.begin() + static_cast<std::ptrdiff_t>(size_); }
  ConstIter begin() const { return pairs_.begin(); }
  ConstIter end() const { return pairs_.begin() + static_cast<std::ptrdiff_t>(size_); }

  ConstIter Lower(std::string_view key) const {
    return std::lower_bound(begin(), end(), key,
                            [](const Pair& p, std::string_view k) { return p.first < k; });
  }

  // A pair at the end of the list, empty, reusing a spare one when there is.
  Pair& Append() {
    if (size_ == pairs_.size()) pairs_.emplace_back();
    Pair& p = pairs_[size_++];
    p.first.clear();
    p.second.clear();
    return p;
  }

  // Makes the values of `key` exactly `n` pairs in its place and returns the
  // first of them (their texts are to be assigned).
  Iter Replace(std::string_view key, size_t n) {
    const size_t lo = static_cast<size_t>(Lower(key) - begin());
    size_t have = 0;
    while (lo + have < size_ && pairs_[lo + have].first == key) ++have;
    if (have > n) {
      // The extra pairs move behind the end.
      std::rotate(begin() + static_cast<std::ptrdiff_t>(lo + n),
                  begin() + static_cast<std::ptrdiff_t>(lo + have), end());
      size_ -= have - n;
    } else if (have < n) {
      const size_t add = n - have;
      for (size_t i = 0; i < add; ++i) Append();
      // The new pairs move from the end into place.
      std::rotate(begin() + static_cast<std::ptrdiff_t>(lo + have),
                  end() - static_cast<std::ptrdiff_t>(add), end());
    }
    return begin() + static_cast<std::ptrdiff_t>(lo);
  }

  std::vector<Pair> pairs_;
  size_t size_ = 0;
};

// Masks the values of secret keys in an encoded query ("k=v&...").
std::string MaskRawQuery(std::string_view raw) {
  std::string out;
  while (true) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && IsSecretQueryKey(part.substr(0, eq))) {
      out.append(part.substr(0, eq + 1)).append(kMasked);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    raw.remove_prefix(amp + 1);
  }
  return out;
}

// The first value of a header stored under its canonical name, or "".
std::string_view HeaderValue(const http::Header& h, const std::string& canonical) {
  auto it = h.map().find(canonical);
  if (it == h.map().end() || it->second.empty()) return {};
  return it->second.front();
}

// The one value of a header, to be written in place (its old text is
// overwritten, reusing its room).
std::string& HeaderSlot(http::Header& h, const std::string& canonical) {
  auto& values = h.map()[canonical];
  values.resize(1);
  return values.front();
}

void SetHeader(http::Header& h, const std::string& canonical, std::string_view value) {
  HeaderSlot(h, canonical).assign(value);
}

// Strips the spaces at both ends of out[from..] and folds every run of spaces
// inside it to one (only the space character counts), in place.
void StripExcessSpaces(std::string& out, size_t from) {
  if (out.find(' ', from) == std::string::npos) return;
  size_t read = from;
  size_t end = out.size();
  while (read < end && out[read] == ' ') ++read;
  while (end > read && out[end - 1] == ' ') --end;
  size_t write = from;
  bool after_space = false;
  for (; read < end; ++read) {
    char c = out[read];
    if (c == ' ' && after_space) continue;
    after_space = c == ' ';
    out[write++] = c;
  }
  out.resize(write);
}

void AppendLowerASCII(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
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

using LongTime = std::array<char, 16>;

// "20060102T150405Z" (UTC).
LongTime FormatLongTime(TimePoint t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - day)};
  LongTime out;
  auto put = [&](size_t at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) {
      out[at + i] = static_cast<char>('0' + value % 10);
    }
  };
  put(0, static_cast<int>(ymd.year()), 4);
  put(4, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
  put(6, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
  out[8] = 'T';
  put(9, static_cast<int>(hms.hours().count()), 2);
  put(11, static_cast<int>(hms.minutes().count()), 2);
  put(13, static_cast<int>(hms.seconds().count()), 2);
  out[15] = 'Z';
  return out;
}

// The demangled name of the dynamic type of `r`.
std::string TypeNameOf(const Reader& r) {
  const char* mangled = typeid(r).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

// Whether the body can be rewound after hashing. A request's per-attempt view
// seeks exactly when the payload behind it does.
bool BodySeekable(const ReadSeeker& body) {
  if (auto view = dynamic_cast<const request::OffsetReader*>(&body)) {
    return IsReaderSeekable(view->Buffer());
  }
  return IsReaderSeekable(&body);
}

const Reader& PayloadOf(const ReadSeeker& body) {
  if (auto view = dynamic_cast<const request::OffsetReader*>(&body); view && view->Buffer()) {
    return *view->Buffer();
  }
  return body;
}

using HexDigest = std::array<char, 64>;

HexDigest ToHex(const Digest& d) {
  HexDigest out;
  zarq::base::encoding::PutHex(out.data(), d);
  return out;
}

std::string_view HexText(const HexDigest& h) { return {h.data(), h.size()}; }

// Hashes what remains of `body` from its current position in one pass
// (exactly the remaining length when it is known) and seeks back.
std::expected<HexDigest, zarq::base::Error> HashBody(ReadSeeker& body) {
  auto start = body.Seek(0, Whence::kCurrent);
  if (!start) return std::unexpected(start.error());
  auto remaining = SeekerLen(&body);
  if (!remaining) return std::unexpected(remaining.error());
  HexDigest empty;
  std::copy_n(kEmptyStringSHA256, empty.size(), empty.begin());
  if (*remaining == 0) return empty;
  crypto::Digest hash(crypto::Algorithm::kSHA256);
  zarq::base::Error read_err;
  std::array<char, 32 * 1024> buf;
  int64_t left = *remaining;  // < 0: read to the end
  constexpr int kMaxIdleReads = 100;
  int idle = 0;
  while (left != 0) {
    size_t want = buf.size();
    if (left > 0 && static_cast<uint64_t>(left) < want) want = static_cast<size_t>(left);
    auto [n, err] = body.Read(std::span<char>(buf.data(), want));
    hash.Update(std::string_view(buf.data(), n));
    if (left > 0) left -= static_cast<int64_t>(n);
    if (err) {
      if (!IsEOF(err)) {
        read_err = err;
      } else if (left > 0) {
        // The body ended before its own length: the digest would not match
        // what the length promises.
        read_err = ErrUnexpectedEOF();
      }
      break;
    }
    // A reader that keeps returning nothing would loop for ever.
    idle = n == 0 ? idle + 1 : 0;
    if (idle >= kMaxIdleReads) {
      read_err = ErrNoProgress();
      break;
    }
  }
  if (auto back = body.Seek(*start, Whence::kStart); !back) return std::unexpected(back.error());
  if (read_err) return std::unexpected(read_err);
  Digest sum;
  hash.SumInto(sum);
  return ToHex(sum);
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
  http::Header SignedHeaderVals;
  bool DisableURIPathEscaping = false;
  credentials::Value credValues;
  bool isPresign = false;
  bool unsignedPayload = false;

  std::string_view bodyDigest;  // a constant, or bodyHash
  std::string bodyHash;
  std::string signedHeaders;
  std::string canonicalString;
  std::string credentialString;
  std::string stringToSign;
  std::string uriScratch;
  std::string lowerScratch;
  Digest signature{};

  LongTime longTime{};
  std::string_view formattedTime() const { return {longTime.data(), longTime.size()}; }
  std::string_view formattedShortTime() const { return formattedTime().substr(0, 8); }
  // The signed header names in order with their values (null for host); the
  // names point into SignedHeaderVals.
  std::vector<std::pair<std::string_view, const std::vector<std::string>*>> headerNames;

  ~SigningCtx() { WipeCredentials(); }

  // The texts keep their room for the next signing of this thread; the
  // secret and the session token are wiped first.
  void WipeCredentials() {
    for (std::string* s : {&credValues.SecretAccessKey, &credValues.SessionToken}) {
      OPENSSL_cleanse(s->data(), s->size());
    }
    OPENSSL_cleanse(signature.data(), signature.size());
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
    SignedHeaderVals = {};
    headerNames.clear();
    bodyDigest = {};
    // Texts keep their room unless a large request made them large.
    for (std::string* s : {&bodyHash, &signedHeaders, &canonicalString, &credentialString,
                           &stringToSign, &uriScratch}) {
      if (s->capacity() > 16 * 1024) {
        std::string().swap(*s);
      } else {
        s->clear();
      }
    }
  }

  bool isRequestSigned() const {
    if (isPresign) {
      const std::string* sig = Query.First(kSignatureKey);
      if (sig && !sig->empty()) return true;
    }
    return !HeaderValue(Request->Header, Names().authorization).empty();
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
      if (!credValues.SessionToken.empty()) {
        Query.Set(kSecurityTokenKey, credValues.SessionToken);
      } else {
        Query.Del(kSecurityTokenKey);
      }
      return;
    }
    if (!credValues.SessionToken.empty()) {
      SetHeader(Request->Header, Names().security_token, credValues.SessionToken);
    }
  }

  void buildTime() {
    if (isPresign) {
      Query.Set("X-Qvo-Date", formattedTime());
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(ExpireTime).count();
      Query.Set("X-Qvo-Expires", std::to_string(secs));
    } else {
      SetHeader(Request->Header, Names().date, formattedTime());
    }
  }

  void buildCredentialString() {
    credentialString.append(formattedShortTime())
        .append("/"sv)
        .append(Region)
        .append("/"sv)
        .append(ServiceName)
        .append("/"sv)
        .append(kScopeTerminator);
    if (isPresign) {
      Query.SetEmpty("X-Qvo-Credential")
          .append(credValues.AccessKeyID)
          .append("/"sv)
          .append(credentialString);
    }
  }

  zarq::base::Error buildBodyDigest() {
    std::string_view existing = HeaderValue(Request->Header, Names().content_sha256);
    if (!existing.empty()) {
      bodyHash.assign(existing);
      bodyDigest = bodyHash;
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
      if (!BodySeekable(*Body)) {
        return zarq::base::Errorf(
            "cannot use unseekable request body %s, for signed request with body",
            TypeNameOf(PayloadOf(*Body)));
      }
      auto digest = HashBody(*Body);
      if (!digest) return digest.error();
      bodyHash.assign(HexText(*digest));
      bodyDigest = bodyHash;
    }
    if (include_header) SetHeader(Request->Header, Names().content_sha256, bodyDigest);
    return nullptr;
  }

  // The host line's value: the host override, else the URL's host.
  const std::string& HostValue() const {
    return Request->Host.empty() ? Request->URL.Host : Request->Host;
  }

  // Collects the headers of the request for which `r` is valid (and which
  // `skip` does not drop) into SignedHeaderVals, and builds the signed header
  // list.
  template <class Skip>
  void buildCanonicalHeaders(const rule& r, const Skip& skip) {
    const auto& all = Request->Header.map();
    headerNames.clear();
    headerNames.reserve(all.size() + 1);
    headerNames.emplace_back("host", nullptr);
    auto& vals = SignedHeaderVals.map();
    std::string& lower = lowerScratch;
    for (const auto& kv : all) {
      // The transport writes its own Host line; a Host entry of the table is
      // never sent.
      if (kv.first == Names().host || skip(kv.first) || !r.IsValid(kv.first)) continue;
      lower.clear();
      AppendLowerASCII(lower, kv.first);
      auto [it, fresh] = vals.try_emplace(lower);
      if (!fresh) {
        it->second.insert(it->second.end(), kv.second.begin(), kv.second.end());
        continue;
      }
      it->second = kv.second;
      headerNames.emplace_back(it->first, &it->second);
    }
    std::sort(headerNames.begin(), headerNames.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    for (const auto& [name, values] : headerNames) {
      if (!signedHeaders.empty()) signedHeaders.push_back(';');
      signedHeaders.append(name);
    }
    if (isPresign) Query.Set("X-Qvo-SignedHeaders", signedHeaders);
  }

  // One line per signed header, each followed by a line feed.
  void AppendCanonicalHeaders(std::string& out, bool mask) const {
    for (const auto& [name, values] : headerNames) {
      size_t line = out.size();
      out.append(name).push_back(':');
      if (!values) {
        out.append(HostValue());
      } else if (mask && http::IsSecretHeader(http::CanonicalHeaderKey(name))) {
        out.append(kMasked);
      } else {
        for (size_t i = 0; i < values->size(); ++i) {
          if (i) out.push_back(',');
          out.append(zarq::base::strings::TrimSpace((*values)[i]));
        }
      }
      StripExcessSpaces(out, line);
      out.push_back('\n');
    }
  }

  // The URL's path as the canonical URI takes it, before its own escaping.
  std::string_view getURIPath(std::string& scratch) const {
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
    if (u.RawPath.empty() && PathNeedsNoEscaping(u.Path)) {
      return u.Path.empty() ? std::string_view("/") : std::string_view(u.Path);
    }
    scratch = u.EscapedPath();
    if (scratch.empty()) scratch = "/";
    return scratch;
  }

  // The canonical request into `out`; with `mask` the debug form, secret
  // values masked.
  void AppendCanonicalString(std::string& out, bool mask) {
    std::string_view uri = getURIPath(uriScratch);
    std::string masked_query;
    if (mask) Query.Encode(masked_query, "%20", true);
    const std::string& query = mask ? masked_query : Request->URL.RawQuery;
    out.reserve(Request->Method.size() + 2 * uri.size() + query.size() + 64 * headerNames.size() +
                signedHeaders.size() + bodyDigest.size() + 8);
    out.append(Request->Method).push_back('\n');
    if (DisableURIPathEscaping) {
      out.append(uri);
    } else {
      protocol::escape::AppendEscapedPath(out, uri, false);
    }
    out.push_back('\n');
    out.append(query).push_back('\n');
    AppendCanonicalHeaders(out, mask);
    out.push_back('\n');
    out.append(signedHeaders).push_back('\n');
    out.append(bodyDigest);
  }

  // "&X-Qvo-Signature=" and the signature in hex, appended to a presigned
  // URL's query.
  static constexpr size_t kSignatureParamSize = 2 + kSignatureKey.size() + 2 * sizeof(Digest);

  void buildCanonicalString() {
    std::string& raw = Request->URL.RawQuery;
    raw.clear();
    Query.Encode(raw, "%20", false, isPresign ? kSignatureParamSize : 0);
    AppendCanonicalString(canonicalString, false);
  }

  void buildStringToSign() {
    stringToSign.append(std::string_view(kAuthHeaderPrefix)).push_back('\n');
    stringToSign.append(formattedTime()).push_back('\n');
    stringToSign.append(credentialString).push_back('\n');
    zarq::base::encoding::AppendHex(stringToSign, crypto::Sha256(canonicalString));
  }

  void buildSignature() {
    Digest key = SigningKeyCache::Shared().Get(credValues.SecretAccessKey, formattedShortTime(),
                                               Region, ServiceName);
    signature = crypto::HmacSha256(crypto::AsText(key), stringToSign);
    OPENSSL_cleanse(key.data(), key.size());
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
      buildCanonicalHeaders(ignoredHeaderRule(),
                            [&](const std::string& name) { return hoist.IsValid(name); });
    } else {
      buildCanonicalHeaders(ignoredHeaderRule(), [](const std::string&) { return false; });
    }
    buildCanonicalString();
    buildStringToSign();
    buildSignature();

    if (isPresign) {
      Request->URL.RawQuery.append("&X-Qvo-Signature="sv);
      zarq::base::encoding::AppendHex(Request->URL.RawQuery, signature);
    } else {
      std::string& auth = HeaderSlot(Request->Header, Names().authorization);
      auth.clear();
      auth.reserve(sizeof(kAuthHeaderPrefix) + 40 + credValues.AccessKeyID.size() +
                   credentialString.size() + signedHeaders.size() + 2 * signature.size());
      auth.append(std::string_view(kAuthHeaderPrefix))
          .append(" Credential="sv)
          .append(credValues.AccessKeyID)
          .append("/"sv)
          .append(credentialString)
          .append(", SignedHeaders="sv)
          .append(signedHeaders)
          .append(", Signature="sv);
      zarq::base::encoding::AppendHex(auth, signature);
    }
    return nullptr;
  }

  void logSigningInfo(Logger& logger) {
    std::string signed_url;
    if (isPresign) {
      http::URL u = Request->URL;
      u.RawQuery = MaskRawQuery(u.RawQuery);
      signed_url = zarq::base::Sprintf(kSignedURLFormat, u.String());
    }
    std::string canonical;
    AppendCanonicalString(canonical, true);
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
    if (free.empty()) {
      ctx_ = std::make_unique<SigningCtx>();
    } else {
      ctx_ = std::move(free.back());
      free.pop_back();
    }
  }
  ~CtxLease() {
    ctx_->Reset();
    auto& free = Free();
    if (free.size() < kKept) free.push_back(std::move(ctx_));
  }
  CtxLease(const CtxLease&) = delete;
  CtxLease& operator=(const CtxLease&) = delete;

  SigningCtx& operator*() const { return *ctx_; }
  SigningCtx* operator->() const { return ctx_.get(); }

 private:
  static constexpr size_t kKept = 2;
  static std::vector<std::unique_ptr<SigningCtx>>& Free() {
    thread_local std::vector<std::unique_ptr<SigningCtx>> free;
    return free;
  }
  std::unique_ptr<SigningCtx> ctx_;
};

}  // namespace

std::expected<http::Header, zarq::base::Error> Signer::Sign(http::Request& r,
                                                            std::shared_ptr<ReadSeeker> body,
                                                            const std::string& service,
                                                            const std::string& region,
                                                            TimePoint sign_time) const {
  return signWithBody(r, std::move(body), service, region, Duration::zero(), false, sign_time);
}

std::expected<http::Header, zarq::base::Error> Signer::signWithBody(
    http::Request& r, std::shared_ptr<ReadSeeker> body, const std::string& service,
    const std::string& region, Duration expire_time, bool is_presign, TimePoint sign_time) const {
  CtxLease lease;
  SigningCtx& ctx = *lease;
  ctx.ServiceName = service;
  ctx.Region = region;
  ctx.Request = &r;
  ctx.Body = body;
  ctx.Query.Parse(r.URL.RawQuery);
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
    return std::unexpected(zarq::base::NewError("no credentials to sign the request with"));
  }
  // A header the transport would refuse can never carry a signature that
  // verifies: refused here, with the transport's words.
  if (zarq::base::Error bad = http::CheckHeader(r.Header)) return std::unexpected(bad);
  if (auto err = Credentials->GetInto(r.Ctx, ctx.credValues)) return std::unexpected(err);
  ctx.longTime = FormatLongTime(ctx.Time);

  request::SanitizeHostForHeader(r);
  ctx.assignQvoQueryValues();
  if (auto e = ctx.build(DisableHeaderHoisting)) return std::unexpected(e);

  if (!DisableRequestBodyOverwrite && !ctx.isPresign) {
    if (!body) {
      r.Body = nullptr;
    } else if (dynamic_cast<Closer*>(body.get())) {
      r.Body = body;
    } else {
      r.Body = std::make_shared<NopCloser>(body);
    }
  }

  if (Debug.Matches(LogLevelDebugSigning) && Logger) ctx.logSigningInfo(*Logger);
  return std::move(ctx.SignedHeaderVals);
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
  req.SignedHeaderVals = std::move(*signed_headers);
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
