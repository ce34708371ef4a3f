// Verification of ZARQ4-HMAC-SHA256 signatures, in header form and in
// presigned-URL form. The canonical request is rebuilt from the request as
// received (method, raw path, raw query, the headers that the request names
// as signed, the payload digest) and signed again with the secret that the
// access key id names; the result is compared with the signature sent.
//
// This is the fake's own code: it shares nothing with the SDK's signer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fakezarq/fakezarq.h"

namespace fakezarq {

struct RawRequest;

struct SignatureCheck {
  enum class Outcome {
    kUnsigned,  // neither an Authorization header nor a presigned query
    kValid,
    kMalformed,        // the signature parts cannot be read
    kUnknownKey,       // no credential with that access key id
    kMismatch,         // the signature differs
    kExpired,          // presigned URL past its expiry
    kNotYetValid,      // presigned URL dated in the future
    kSkewed,           // header form dated too far from now
    kBadToken,         // session token missing, extra or wrong
    kExpiredToken,     // temporary credential past its expiration
    kPayloadMismatch,  // X-Qvo-Content-Sha256 is not the digest of the body
    kBadPayloadHash,   // X-Qvo-Content-Sha256 is neither a digest nor UNSIGNED-PAYLOAD
    kWrongScope,       // the scope names another region or service than the host reached
  };
  Outcome outcome = Outcome::kUnsigned;
  bool presigned = false;
  // From the credential scope.
  std::string access_key_id, date, region, service;
  std::string message;  // what went wrong, for the error document
  // As the fake computed them.
  std::string canonical_request, string_to_sign;

  bool ok() const { return outcome == Outcome::kValid; }
  bool is_signed() const { return outcome != Outcome::kUnsigned; }
};

std::string_view OutcomeName(SignatureCheck::Outcome outcome);

using CredentialLookup = std::function<std::optional<Credential>(const std::string&)>;

// Reads the signature parts (scope, form) without checking anything else:
// the outcome is kUnsigned, kMalformed, or kValid for "readable".
SignatureCheck ParseSignature(const RawRequest& req);

// The whole check.
SignatureCheck VerifySignature(const RawRequest& req, const CredentialLookup& lookup,
                               std::chrono::system_clock::time_point now,
                               std::chrono::seconds max_skew);

// Parts of the canonical request, exposed for tests.
std::string CanonicalQuery(std::string_view raw_query, bool drop_signature, bool* ok);
std::string CanonicalUri(std::string_view raw_path, std::string_view service);
std::string CanonicalHeaderValue(const std::vector<std::string>& values);

}  // namespace fakezarq
