// The version-4 request signer ("ZARQ4-HMAC-SHA256") and presigner.
//
// A request is reduced to a canonical request (method, path, query, a chosen
// set of headers and a digest of the body), whose SHA-256 is signed together
// with the signing time and the credential scope (date/region/service/
// "zarq4_request") under a key derived from the secret access key. The
// signature travels either in headers (Authorization, X-Qvo-Date, maybe
// X-Qvo-Security-Token and X-Qvo-Content-Sha256) or, presigned, in the URL's
// query so that the URL alone authorises the request until it expires.
//
// Three ways in:
//   - the named handler SignRequestHandler ("v4.SignRequestHandler") that
//     service clients put on their Sign list; it runs before every attempt
//     and presigns when the request's ExpireTime is above zero;
//   - BuildNamedHandler, the same handler with signer options;
//   - Signer::Sign for a plain HTTP request built outside the pipeline.
//
// The body digest is one streaming pass over what remains of the body from
// its current position (exactly the remaining length when it is known); the
// position is restored afterwards and nothing is buffered. A failure to seek
// or to read the body fails the signing.
//
// With the signing debug level and a logger, the canonical request, the
// string to sign and a presigned URL are logged, with the values of secret
// headers and query keys (security tokens, signatures, customer keys)
// masked.
//
// Thread-safety: a Signer is read-only while it signs and may be shared by
// threads; the request being signed belongs to the calling thread (signing
// changes its headers, query and possibly its body).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/logger.h"
#include "zarqsdk/zarq/request/handlers.h"

namespace zarq::request {
class Request;
}

namespace zarq::signer::v4 {

using TimePoint = std::chrono::system_clock::time_point;

// "ZARQ4-HMAC-SHA256"
inline constexpr char kAuthHeaderPrefix[] = "ZARQ4-HMAC-SHA256";
// The SHA-256 of no bytes, lower-case hex.
inline constexpr char kEmptyStringSHA256[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";

class Signer {
 public:
  // Source of the access key id, secret access key and session token.
  std::shared_ptr<credentials::Credentials> Credentials;
  // With LogLevelDebugSigning (both bits of 0x1001) and a Logger, the
  // canonical request and the string to sign are logged.
  LogLevelType Debug = LogLevelOff;
  std::shared_ptr<zarq::Logger> Logger;
  // A presign keeps every header a signed header instead of moving X-Qvo-*
  // headers into the query.
  bool DisableHeaderHoisting = false;
  // The canonical URI is the request's escaped path, not escaped again (the
  // object store).
  bool DisableURIPathEscaping = false;
  // The signer never makes the body it hashed the HTTP request's body.
  bool DisableRequestBodyOverwrite = false;
  // The clock of a re-signing (a request that is already signed is signed
  // at this clock's time); the system clock when empty.
  std::function<TimePoint()> currentTimeFn;
  // The payload digest is "UNSIGNED-PAYLOAD" instead of a hash of the body.
  bool UnsignedPayload = false;

  // Header-signs `r` (no expiry). `body` is the payload to hash (null for
  // none); unless DisableRequestBodyOverwrite it also becomes r.Body. Returns
  // the signed header values (lower-case name to values, the host aside).
  std::expected<http::Header, zarq::base::Error> Sign(http::Request& r,
                                                      std::shared_ptr<ReadSeeker> body,
                                                      const std::string& service,
                                                      const std::string& region,
                                                      TimePoint sign_time) const;

  // The whole algorithm: header form, or with `is_presign` the presign form
  // valid for `expire_time`.
  std::expected<http::Header, zarq::base::Error> signWithBody(
      http::Request& r, std::shared_ptr<ReadSeeker> body, const std::string& service,
      const std::string& region, Duration expire_time, bool is_presign, TimePoint sign_time) const;
};

using SignerOption = std::function<void(Signer&)>;

// A signer over `credentials`, every other field at its zero value, then the
// options applied in order.
Signer NewSigner(std::shared_ptr<credentials::Credentials> credentials,
                 const std::vector<SignerOption>& options = {});

// Sets UnsignedPayload.
void WithUnsignedPayload(Signer& s);

// Signs an SDK request in place with the system clock; the outcome is the
// request's Error, SignedHeaderVals and LastSignedAt.
void SignSDKRequest(request::Request& req);

// Signs an SDK request with `cur_time_fn` as clock. Requests configured with
// the shared unsigned credentials are left alone. The options are applied
// after the settings taken from the request, so they can override them.
void SignSDKRequestWithCurrentTime(request::Request& req,
                                   const std::function<TimePoint()>& cur_time_fn,
                                   const std::vector<SignerOption>& options = {});

// A named handler that signs with the system clock and `options`.
request::NamedHandler BuildNamedHandler(std::string name, std::vector<SignerOption> options = {});

// "v4.SignRequestHandler", running SignSDKRequest.
extern const request::NamedHandler SignRequestHandler;

}  // namespace zarq::signer::v4
