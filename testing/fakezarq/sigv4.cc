/*
 * Reads the signature off a request, in either form, and decides whether it holds. ParseInto
 * gathers the raw pieces into Parts and the scope into a SignatureCheck, where kValid so far means
 * only "readable". VerifySignature goes on from there: it rebuilds the canonical request through
 * CanonicalQuery, CanonicalUri and CanonicalHeaderValue, derives the key and compares signatures,
 * then judges time, token and body. The order of these checks decides which outcome a request with
 * several faults gets. There is no shared state; the SignatureCheck is handed along by value and
 * returned at the first failure.
 */
#include "testing/fakezarq/sigv4.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "testing/fakezarq/internal.h"

namespace fakezarq {
namespace {

using Outcome = SignatureCheck::Outcome;

constexpr std::string_view kAlgorithm = "ZARQ4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// Equals 604800 seconds, the figure spelled out in the X-Qvo-Expires message of VerifySignature;
// change both together.
constexpr std::chrono::seconds kMaxPresignExpiry{7 * 24 * 3600};

// Takes the check by value and hands it back, so whatever was filled in before the failure (scope,
// canonical request) still reaches the caller.
SignatureCheck Fail(SignatureCheck sig, Outcome outcome, std::string message) {
  sig.outcome = outcome;
  sig.message = std::move(message);
  return sig;
}

// Header values are trimmed of Unicode white space, not only ASCII blanks.
bool IsWhiteSpace(char32_t c) {
  // These are code points, not bytes: U+0085 and U+00A0 match only after DecodeUtf8 has read their
  // two-byte forms.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence, or U+FFFD (also for an
// overlong form, a surrogate or a value beyond U+10FFFF: "\xC0\xA0" is no
// blank).
char32_t DecodeUtf8(std::string_view seq) {
  // The sequence must not be empty. The cast keeps bytes from 0x80 up positive where char is
  // signed, which the shifts below depend on.
  const auto b0 = static_cast<unsigned char>(seq[0]);
  size_t len = b0 < 0x80           ? 1
               : (b0 >> 5) == 0x6  ? 2
               : (b0 >> 4) == 0xE  ? 3
               : (b0 >> 3) == 0x1E ? 4
                                   : 0;
  // The lead byte must account for the whole piece, so both a truncated sequence and one with
  // bytes left over give U+FFFD.
  if (len == 0 || len != seq.size()) return 0xFFFD;
  if (len == 1) return b0;
  // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E3 80
  // 80 that leaves 3, and two shifts by six make it 0x3000, the ideographic space.
  char32_t c = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(seq[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  // Smallest code point that needs each length, indexed by length. C0 A0 decodes to 0x20, below
  // the 0x80 of length 2, so it is refused as overlong.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kLeast[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0xFFFD;
  return c;
}

// A rough length that never fails: a stray continuation byte counts as 1 and F8 or above as 4.
// DecodeUtf8 then rejects such pieces, which ends the trimming.
size_t SequenceLength(unsigned char b0) {
  return b0 < 0xC0 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
}

std::string TrimWhiteSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = std::min(SequenceLength(static_cast<unsigned char>(s[0])), s.size());
    if (!IsWhiteSpace(DecodeUtf8(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes to find the lead byte. For "x\xA0" it lands
    // on 'x', whose length 1 does not fit the two-byte piece, so the stray byte is kept.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!IsWhiteSpace(DecodeUtf8(s.substr(start)))) break;
    s.remove_suffix(s.size() - start);
  }
  return std::string(s);
}

// Keeps empty fields and returns at least one element, even for an empty string: "a//b" gives "a",
// "", "b". ParseCredential relies on this when it counts parts.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// "AKID/20240102/region/service/zarq4_request"
bool ParseCredential(std::string_view text, SignatureCheck& sig) {
  auto parts = Split(text, '/');
  if (parts.size() != 5 || parts[4] != "zarq4_request" || parts[0].empty() ||
      parts[1].size() != 8 || parts[2].empty() || parts[3].empty()) {
    return false;
  }
  // Written only after every check has passed, so a refused credential leaves the scope fields
  // empty. Of the date only the length is checked here; VerifySignature compares it with the
  // request date.
  sig.access_key_id = parts[0];
  sig.date = parts[1];
  sig.region = parts[2];
  sig.service = parts[3];
  return true;
}

// The pieces as sent, where an empty string stands for both missing and empty.
struct Parts {
  std::string credential, signed_headers, signature, date, expires, token;
};

bool IsLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Removes blanks at both ends and folds runs of blanks into one (tabs stay).
std::string StripExcessSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Compares with the last character written, not the last one read, so a run of any length
    // shrinks to one blank: "n:a   b" becomes "n:a b".
    if (s[i] == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(s[i]);
  }
  return out;
}

SignatureCheck ParseInto(const RawRequest& req, Parts& parts) {
  SignatureCheck sig;
  const std::string* auth = req.Find("Authorization");
  // A malformed query is refused here only in the presigned form. With an Authorization header it
  // passes this function and is caught when VerifySignature builds the canonical query.
  bool ok = true;
  auto query = ParseQuery(req.query, &ok);
  auto q = [&](std::string_view key) { return QueryValue(query, key); };

  // A non-empty Authorization header wins over presigned parameters; an empty one still lets them
  // be tried.
  if (auth != nullptr && !auth->empty()) {
    std::string_view text = *auth;
    // The size test must precede the index. Requiring a blank after the name also refuses a longer
    // algorithm name that merely starts the same way.
    if (!text.starts_with(kAlgorithm) || text.size() == kAlgorithm.size() ||
        text[kAlgorithm.size()] != ' ') {
      return Fail(sig, Outcome::kMalformed, "Unsupported Authorization Type");
    }
    sig.outcome = Outcome::kValid;  // signed; refined by the caller
    // Fields may come in any order, with or without blanks after the comma. Unknown keys are
    // ignored, and of a repeated key the last value counts.
    for (const auto& field : Split(text.substr(kAlgorithm.size() + 1), ',')) {
      std::string f = Trim(field);
      size_t eq = f.find('=');
      if (eq == std::string::npos) continue;
      std::string key = f.substr(0, eq), value = f.substr(eq + 1);
      if (key == "Credential") parts.credential = value;
      if (key == "SignedHeaders") parts.signed_headers = value;
      if (key == "Signature") parts.signature = value;
    }
    if (parts.credential.empty() || parts.signed_headers.empty() || parts.signature.empty()) {
      return Fail(sig, Outcome::kMalformed,
                  "Authorization header requires Credential, SignedHeaders and Signature");
    }
    // A missing date is not refused here, unlike in the query form; VerifySignature has its own
    // message for it.
    parts.date = req.Get("X-Qvo-Date");
    parts.token = req.Get("X-Qvo-Security-Token");
  } else if (q("X-Qvo-Algorithm") || q("X-Qvo-Signature") || q("X-Qvo-Credential")) {
    // Any one of the three parameters marks the request as presigned, so a half-complete URL ends
    // up malformed rather than unsigned.
    sig.presigned = true;
    sig.outcome = Outcome::kValid;
    if (!ok) return Fail(sig, Outcome::kMalformed, "malformed query string");
    if (q("X-Qvo-Algorithm").value_or("") != kAlgorithm) {
      return Fail(sig, Outcome::kMalformed, "X-Qvo-Algorithm only supports \"ZARQ4-HMAC-SHA256\"");
    }
    parts.credential = q("X-Qvo-Credential").value_or("");
    parts.signed_headers = q("X-Qvo-SignedHeaders").value_or("");
    parts.signature = q("X-Qvo-Signature").value_or("");
    parts.date = q("X-Qvo-Date").value_or("");
    parts.expires = q("X-Qvo-Expires").value_or("");
    parts.token = q("X-Qvo-Security-Token").value_or("");
    if (parts.credential.empty() || parts.signed_headers.empty() || parts.signature.empty() ||
        parts.date.empty() || parts.expires.empty()) {
      return Fail(sig, Outcome::kMalformed,
                  "Query-string authentication requires the X-Qvo-Algorithm, X-Qvo-Credential, "
                  "X-Qvo-Signature, X-Qvo-Date, X-Qvo-SignedHeaders, and X-Qvo-Expires "
                  "parameters.");
    }
  } else if (auth != nullptr) {
    return Fail(sig, Outcome::kMalformed, "empty Authorization header");
  } else {
    return sig;  // unsigned
  }
  if (!ParseCredential(parts.credential, sig)) {
    return Fail(sig, Outcome::kMalformed, "malformed credential scope: " + parts.credential);
  }
  return sig;
}

}  // namespace

// The switch has no default, which lets the compiler warn when an Outcome is added without a name.
// The tests compare these strings with the request log.
std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kUnsigned:
      return "unsigned";
    case Outcome::kValid:
      return "valid";
    case Outcome::kMalformed:
      return "malformed";
    case Outcome::kUnknownKey:
      return "unknown-key";
    case Outcome::kMismatch:
      return "mismatch";
    case Outcome::kExpired:
      return "expired";
    case Outcome::kNotYetValid:
      return "not-yet-valid";
    case Outcome::kSkewed:
      return "skewed";
    case Outcome::kBadToken:
      return "bad-token";
    case Outcome::kExpiredToken:
      return "expired-token";
    case Outcome::kPayloadMismatch:
      return "payload-mismatch";
    case Outcome::kBadPayloadHash:
      return "bad-payload-hash";
    case Outcome::kWrongScope:
      return "wrong-scope";
  }
  return "?";
}

std::string CanonicalQuery(std::string_view raw_query, bool drop_signature, bool* ok) {
  // Keys in byte order; the values of one key in the order the URL holds
  // them, never sorted: a signer sends the values of a hoisted header in the
  // header's order and signs them so.
  std::map<std::string, std::vector<std::string>> by_key;
  for (auto& p : ParseQuery(raw_query, ok)) {
    // A signature cannot cover itself. The comparison uses the decoded key.
    if (drop_signature && p.key == "X-Qvo-Signature") continue;
    by_key[std::move(p.key)].push_back(std::move(p.value));
  }
  std::string out;
  for (const auto& [key, values] : by_key) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      // Encoding the decoded text again gives one spelling for equal queries: "%7e" becomes "~",
      // "+" becomes "%20", and a bare "uploads" becomes "uploads=".
      out += UriEncode(key, false);
      out += '=';
      out += UriEncode(value, false);
    }
  }
  return out;
}

std::string CanonicalUri(std::string_view raw_path, std::string_view service) {
  std::string path = raw_path.empty() ? std::string("/") : std::string(raw_path);
  // The object store signs its path as sent; every other service escapes the
  // escaped path once more.
  if (service.starts_with("kvarn")) return path;
  return UriEncode(path, true);
}

// Trims each value before joining and leaves inner runs of blanks alone. No values give an empty
// string, so a signed but absent header still adds a "name:" line.
std::string CanonicalHeaderValue(const std::vector<std::string>& values) {
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += ',';
    joined += TrimWhiteSpace(values[i]);
  }
  return joined;
}

SignatureCheck ParseSignature(const RawRequest& req) {
  Parts parts;
  return ParseInto(req, parts);
}

// Never yields kWrongScope: region and service are taken as the request claims them and serve to
// derive the key, not to be compared with the host.
SignatureCheck VerifySignature(const RawRequest& req, const CredentialLookup& lookup,
                               std::chrono::system_clock::time_point now,
                               std::chrono::seconds max_skew) {
  Parts parts;
  SignatureCheck sig = ParseInto(req, parts);
  if (sig.outcome != Outcome::kValid) return sig;

  auto when = ParseLongTime(parts.date);
  if (!when) {
    return Fail(sig, Outcome::kMalformed,
                parts.date.empty() ? "missing X-Qvo-Date" : "invalid X-Qvo-Date: " + parts.date);
  }
  if (parts.date.substr(0, 8) != sig.date) {
    return Fail(sig, Outcome::kMalformed,
                "credential scope date " + sig.date + " does not match X-Qvo-Date " + parts.date);
  }
  std::int64_t expires = 0;
  if (sig.presigned) {
    auto [end, ec] =
        std::from_chars(parts.expires.data(), parts.expires.data() + parts.expires.size(), expires);
    // Requiring the parse to reach the end refuses "60s"; an overflowing number sets ec.
    if (ec != std::errc() || end != parts.expires.data() + parts.expires.size() || expires < 0 ||
        std::chrono::seconds(expires) > kMaxPresignExpiry) {
      return Fail(sig, Outcome::kMalformed,
                  "X-Qvo-Expires must be a number of seconds from 0 to 604800");
    }
  }

  std::optional<Credential> cred = lookup(sig.access_key_id);
  if (!cred) {
    return Fail(sig, Outcome::kUnknownKey,
                "The access key ID you provided does not exist in our records.");
  }

  bool query_ok = true;
  std::string canonical_query = CanonicalQuery(req.query, sig.presigned, &query_ok);
  if (!query_ok) return Fail(sig, Outcome::kMalformed, "malformed query string");

  std::string canonical_headers;
  bool has_host = false;
  // Names are taken in the order sent, without sorting, and the same list goes verbatim into the
  // canonical request.
  for (const auto& name : Split(parts.signed_headers, ';')) {
    if (name == "host") has_host = true;
    canonical_headers += StripExcessSpaces(name + ":" + CanonicalHeaderValue(req.All(name)));
    canonical_headers += '\n';
  }
  if (!has_host) return Fail(sig, Outcome::kMalformed, "SignedHeaders must include host");

  // A digest header is signed as sent, so a changed body passes the signature and fails only at
  // the end. Without the header the real body is hashed here, and a changed body shows up as
  // kMismatch.
  std::string digest = req.Get("X-Qvo-Content-Sha256");
  if (digest.empty()) {
    if (sig.presigned && (sig.service == "kvarn" || sig.service == "kvarn-object-fuvio")) {
      digest = kUnsignedPayload;
    } else {
      digest = Hex(Sha256(req.body));
    }
  }

  // Each header line already ends in a newline, so the one added after them makes the blank line
  // before the signed names.
  sig.canonical_request = req.method + "\n" + CanonicalUri(req.path, sig.service) + "\n" +
                          canonical_query + "\n" + canonical_headers + "\n" + parts.signed_headers +
                          "\n" + digest;
  std::string scope = sig.date + "/" + sig.region + "/" + sig.service + "/zarq4_request";
  sig.string_to_sign = std::string(kAlgorithm) + "\n" + parts.date + "\n" + scope + "\n" +
                       Hex(Sha256(sig.canonical_request));
  // Each step keys the next, so the order date, region, service, terminator is fixed.
  std::string key = HmacSha256("ZARQ4" + cred->secret_access_key, sig.date);
  key = HmacSha256(key, sig.region);
  key = HmacSha256(key, sig.service);
  key = HmacSha256(key, "zarq4_request");
  std::string expected = Hex(HmacSha256(key, sig.string_to_sign));
  if (expected != parts.signature) {
    return Fail(sig, Outcome::kMismatch,
                "The request signature we calculated does not match the signature you provided. "
                "Check your key and signing method.");
  }

  // Date and expiry are judged after the signature, which covers both. A URL dated 12:00:00 with
  // 300 seconds still works at 12:05:00 exactly. The skew allowance applies only to dates ahead of
  // now; in header form it applies both ways.
  if (sig.presigned) {
    if (now > *when + std::chrono::seconds(expires)) {
      return Fail(sig, Outcome::kExpired, "Request has expired");
    }
    if (*when > now + max_skew) return Fail(sig, Outcome::kNotYetValid, "Request is not valid yet");
  } else if (*when > now + max_skew || *when + max_skew < now) {
    return Fail(sig, Outcome::kSkewed,
                "The difference between the request time and the current time is too large.");
  }

  // Must be equal both ways: a missing token fails, and so does one sent for a key that has none.
  if (parts.token != cred->session_token) {
    return Fail(sig, Outcome::kBadToken,
                cred->session_token.empty()
                    ? "The provided token is not expected for this key."
                    : "The provided token is malformed or otherwise invalid.");
  }
  if (cred->expiration && *cred->expiration < now) {
    return Fail(sig, Outcome::kExpiredToken, "The provided token has expired.");
  }

  if (digest != kUnsignedPayload) {
    if (!IsLowerHex64(digest)) {
      return Fail(sig, Outcome::kBadPayloadHash,
                  "X-Qvo-Content-Sha256 must be UNSIGNED-PAYLOAD or a valid sha256 value.");
    }
    if (digest != Hex(Sha256(req.body))) {
      return Fail(sig, Outcome::kPayloadMismatch,
                  "The provided 'x-qvo-content-sha256' header does not match what was computed.");
    }
  }
  return sig;
}

}  // namespace fakezarq
