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

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
namespace zarq::shape {
struct RecordDesc;
}

namespace zarq::signer::v4 {

using TimePoint = std::chrono::system_clock::time_point;

// "ZARQ4-HMAC-SHA256"
inline constexpr char kAuthHeaderPrefix[] = "ZARQ4-HMAC-SHA256";
// The SHA-256 of no bytes, lower-case hex.
inline constexpr char kEmptyStringSHA256[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";

// The headers a signature covers besides the host, as the request's header
// table held them: lower-case names in byte order, each with its values in
// order (the values of table keys that differ only in letter case are one
// name's, in table order). A copy of its own; a small set is held inside the
// object, so returning one allocates nothing.
class SignedHeaders {
 public:
  // Not "= default": a value-initialised result would zero its inline room.
  SignedHeaders() {}
  SignedHeaders(const SignedHeaders& other) { *this = other; }
  SignedHeaders(SignedHeaders&& other) noexcept { *this = std::move(other); }
  SignedHeaders& operator=(const SignedHeaders& other);
  SignedHeaders& operator=(SignedHeaders&& other) noexcept;
  ~SignedHeaders() = default;

  bool empty() const { return names_ == 0; }
  // The number of names.
  size_t size() const { return names_; }
  // The first value of `name` (lower case), or "".
  std::string Get(std::string_view name) const;
  // The values of `name` (lower case), or none.
  std::vector<std::string> Values(std::string_view name) const;
  // Calls f(name, value) for every value, names in order.
  void ForEach(const std::function<void(std::string_view, std::string_view)>& f) const;
  // The same as a header table keyed by the lower-case names.
  http::Header ToHeader() const;

  bool operator==(const SignedHeaders& other) const {
    return names_ == other.names_ && Text() == other.Text();
  }

  // Building, in order: a name, then its values.
  void Clear() {
    size_ = 0;
    count_at_ = 0;
    names_ = 0;
  }
  void AddName(std::string_view name) {
    AppendLength(name.size());
    Append(name.data(), name.size());
    count_at_ = size_;
    AppendLength(0);
    ++names_;
  }
  void AddValue(std::string_view value) {
    uint32_t count = 0;
    std::memcpy(&count, data() + count_at_, sizeof count);
    ++count;
    std::memcpy(data() + count_at_, &count, sizeof count);
    AppendLength(value.size());
    Append(value.data(), value.size());
  }

 private:
  // Names and values, each as a 4-byte length and its bytes, a name's count
  // of values after it.
  static constexpr size_t kInline = 224;

  std::string_view Text() const { return {data(), size_}; }
  const char* data() const { return heap_ ? heap_.get() : inline_.data(); }
  char* data() { return heap_ ? heap_.get() : inline_.data(); }
  void Append(const void* bytes, size_t n) {
    if (size_ + n > capacity_) Grow(size_ + n);
    std::memcpy(data() + size_, bytes, n);
    size_ += n;
  }
  void AppendLength(size_t n) {
    const auto length = static_cast<uint32_t>(n);
    Append(&length, sizeof length);
  }
  // Room for at least `size` bytes, on the heap.
  void Grow(size_t size);
  // The values of `name` as a position and count, or a count of 0.
  std::pair<size_t, uint32_t> Find(std::string_view name) const;

  std::array<char, kInline> inline_;
  std::unique_ptr<char[]> heap_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
  size_t count_at_ = 0;  // where the last name's count of values is
  uint32_t names_ = 0;
};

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
  // The descriptor of the record the request was made from (null for
  // none): the debug text masks the header and query members it marks
  // sensitive, besides the fixed list of secret headers.
  const shape::RecordDesc* SensitiveRecord = nullptr;
  // The clock of a re-signing (a request that is already signed is signed
  // at this clock's time); the system clock when empty.
  std::function<TimePoint()> currentTimeFn;
  // The payload digest is "UNSIGNED-PAYLOAD" instead of a hash of the body.
  bool UnsignedPayload = false;

  // Header-signs `r` (no expiry). `body` is the payload to hash (null for
  // none); unless DisableRequestBodyOverwrite it also becomes r.Body. Returns
  // the signed header values (lower-case name to values, the host aside).
  std::expected<SignedHeaders, zarq::base::Error> Sign(http::Request& r,
                                                       std::shared_ptr<ReadSeeker> body,
                                                       const std::string& service,
                                                       const std::string& region,
                                                       TimePoint sign_time) const;

  // The whole algorithm: header form, or with `is_presign` the presign form
  // valid for `expire_time`.
  std::expected<SignedHeaders, zarq::base::Error> signWithBody(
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
