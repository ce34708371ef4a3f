// libFuzzer target of the request signer (built only by scripts/fuzz, with
// clang), checked against the fake cloud's own signature verifier, which
// shares no code with it.
//
// Each input is a way of signing (a byte of switches: presigned URL,
// unsigned payload, session token, a second signing as a retry does, no
// header hoisting, a Host override; a byte that picks the service, region
// and method) and a request in a form close to HTTP's: the path and query
// on the first line, the Host override on the next when switched on, then
// "name: value" lines up to an empty line, then the body. The
// signer may refuse the request; a request it signs must be one the
// transport sends as it stands, and the verifier must accept the request
// as it arrives: the request line, every header as the transport writes it
// (values trimmed, a Host line, the framing's Content-Length) and the body.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "testing/fakezarq/internal.h"
#include "testing/fakezarq/sigv4.h"
#include "zarqsdk/base/strings/strings.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/http/header.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/logger.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace {

namespace v4 = zarq::signer::v4;
namespace http = zarq::http;
using std::chrono::system_clock;

constexpr char kAccessKey[] = "AKIDFUZZSIGNER000001";
constexpr char kSecret[] = "fuzz/secret/key+with/slashes0000000000000";
constexpr char kToken[] = "session-token-of-the-fuzzer";

// Headers that the transport writes itself, or that the signer owns (also
// the parameters of a presigned URL, which a hoisted header would replace):
// a caller who sets them gets what it asked for, not a fault of the signer.
bool Reserved(const std::string& canonical) {
  for (const char* name :
       {"Host", "Content-Length", "Transfer-Encoding", "Trailer", "Authorization", "X-Qvo-Date",
        "X-Qvo-Security-Token", "X-Qvo-Content-Sha256", "X-Qvo-Algorithm", "X-Qvo-Credential",
        "X-Qvo-Expires", "X-Qvo-Signedheaders", "X-Qvo-Signature"}) {
    if (canonical == name) return true;
  }
  return false;
}

// The query parameters of a presigned URL, which the signer writes: a URL
// that already holds one is not the signer's to fix.
bool PresignParameter(const std::string& key) {
  for (const char* name : {"X-Qvo-Algorithm", "X-Qvo-Credential", "X-Qvo-Date", "X-Qvo-Expires",
                           "X-Qvo-SignedHeaders", "X-Qvo-Security-Token", "X-Qvo-Signature"}) {
    if (key == name) return true;
  }
  return false;
}

// Framing headers the transport drops from the table (it writes its own).
bool Framing(const std::string& canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

[[noreturn]] void Fail(const char* what, const fakezarq::SignatureCheck* check,
                       const std::string& sdk_log) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  if (check != nullptr) {
    std::fprintf(stderr, "verifier: %s: %s\n--- its canonical request:\n%s\n",
                 std::string(fakezarq::OutcomeName(check->outcome)).c_str(), check->message.c_str(),
                 check->canonical_request.c_str());
  }
  std::fprintf(stderr, "--- the signer's:\n%s\n", sdk_log.c_str());
  std::abort();
}

struct Signing {
  bool presign, unsigned_payload, token, resign, no_hoisting;
  std::string service, region;
};

// Signs `r` as `how` says; the signer's debug text goes to `log`.
zarq::base::Error Sign(http::Request& r, const std::string& body, const Signing& how,
                       system_clock::time_point t, std::string* log) {
  v4::Signer s = v4::NewSigner(
      zarq::credentials::NewStaticCredentials(kAccessKey, kSecret, how.token ? kToken : ""));
  s.UnsignedPayload = how.unsigned_payload;
  s.DisableHeaderHoisting = how.no_hoisting;
  // As the pipeline's signing handler sets it for the object store.
  s.DisableURIPathEscaping = how.service == "kvarn";
  s.currentTimeFn = [t] { return t + std::chrono::seconds(30); };
  if (log != nullptr) {
    s.Debug = zarq::LogLevelDebugSigning;
    s.Logger = std::make_shared<zarq::LoggerFunc>(
        [log](std::span<const zarq::base::strfmt::Arg> v) { *log += zarq::JoinLogValues(v); });
  }
  auto reader = body.empty() ? nullptr : std::make_shared<zarq::BytesReader>(body);
  for (int round = 0; round < (how.resign ? 2 : 1); ++round) {
    auto vals =
        s.signWithBody(r, reader, how.service, how.region,
                       how.presign ? std::chrono::minutes(15) : zarq::Duration(0), how.presign, t);
    if (!vals) return vals.error();
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  const uint8_t flags = data[0], pick = data[1];
  const char* const services[] = {"kvarn", "ivrix", "sso", "monitoring"};
  const char* const methods[] = {"GET", "PUT", "POST", "HEAD", "DELETE", "PATCH"};
  Signing how{.presign = (flags & 1) != 0,
              .unsigned_payload = (flags & 2) != 0,
              .token = (flags & 4) != 0,
              .resign = (flags & 8) != 0,
              .no_hoisting = (flags & 16) != 0,
              .service = services[pick & 3],
              .region = (pick & 4) != 0 ? "eu-west-1" : "zi-voro-1"};
  const bool host_override = (flags & 32) != 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto line = [&text] {
    const size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    return std::string(l);
  };

  http::Request r;
  r.Method = methods[(pick >> 3) % 6];
  std::string target = line();
  if (target.empty() || (target[0] != '/' && target[0] != '?')) target.insert(0, "/");
  auto url = http::URL::Parse("https://bkt.kvarn.zi-voro-1.zarqapis.test" + target);
  if (!url) return -1;
  r.URL = *url;
  const http::Values query = r.URL.Query();
  for (const auto& [key, values] : query.map()) {
    if (PresignParameter(key)) return -1;
  }
  if (host_override) r.Host = line();
  for (std::string h = line(); !h.empty(); h = line()) {
    const size_t colon = h.find(':');
    std::string name = h.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
    if (name.empty() || Reserved(http::CanonicalHeaderKey(name))) continue;
    r.Header.Add(name, std::move(value));
  }
  const std::string body(text);
  r.ContentLength = static_cast<int64_t>(body.size());

  const system_clock::time_point now =
      system_clock::time_point(std::chrono::seconds(1797465600));  // 2026-12-16T00:00:00Z
  http::Request original = r;
  if (Sign(r, body, how, now, nullptr)) return 0;  // refused: nothing is sent

  // The request as the transport writes it and the fake reads it.
  fakezarq::RawRequest raw;
  raw.method = r.Method;
  const std::string request_uri = r.URL.RequestURI();
  const size_t q = request_uri.find('?');
  raw.path = request_uri.substr(0, q);
  if (q != std::string::npos) raw.query = request_uri.substr(q + 1);
  const std::string host = r.Host.empty() ? r.URL.Host : r.Host;
  std::string log;
  auto explain = [&] {
    http::Request again = original;
    (void)Sign(again, body, how, now, &log);
    return log;
  };
  if (!http::ValidHeaderFieldValue(host)) {
    Fail("a signed request's Host line is one line", nullptr, explain());
  }
  raw.headers.push_back({"Host", host});
  for (const auto& [key, values] : r.Header.map()) {
    if (Framing(http::CanonicalHeaderKey(key))) continue;
    if (!http::ValidHeaderFieldName(key)) {
      Fail("a signed request has only header names the transport sends", nullptr, explain());
    }
    for (const std::string& v : values) {
      if (!http::ValidHeaderFieldValue(v)) {
        Fail("a signed request has only header values the transport sends", nullptr, explain());
      }
      raw.headers.push_back({key, std::string(zarq::base::strings::TrimSpace(v))});
    }
  }
  if (!body.empty() || r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
    raw.headers.push_back({"Content-Length", std::to_string(body.size())});
  }
  raw.body = body;

  const fakezarq::Credential cred{.access_key_id = kAccessKey,
                                  .secret_access_key = kSecret,
                                  .session_token = how.token ? kToken : ""};
  const fakezarq::SignatureCheck check = fakezarq::VerifySignature(
      raw,
      [&](const std::string& id) -> std::optional<fakezarq::Credential> {
        if (id == kAccessKey) return cred;
        return std::nullopt;
      },
      now, std::chrono::minutes(15));
  if (!check.ok()) Fail("the verifier accepts what the signer signed", &check, explain());
  return 0;
}
