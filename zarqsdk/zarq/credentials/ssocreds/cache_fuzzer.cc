// libFuzzer target of the single sign-on token cache file (built only by
// scripts/fuzz, with clang): reading a cache, writing it back as a refresh
// does, and its expiry.
//
// Beyond the sanitizers it checks what must hold for any cache file: a
// record read can be written, the written text reads back to a record that
// writes the same text; the expiry's text form reads back to the same
// instant (whole seconds) and offset; an expiry centuries ahead or back is
// on its side of today; an error never carries a token (the seeds and the
// dictionary use "sekrit" for one), though it may quote an expiry that does
// not parse.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/fuzzreplay/checks.h"
#include "zarqsdk/zarq/credentials/ssocreds/token_provider.h"

namespace {

using fuzzchecks::Check;

namespace ssocreds = zarq::credentials::ssocreds;

bool SameKnownFields(const ssocreds::cachedToken& a, const ssocreds::cachedToken& b) {
  if (a.AccessToken != b.AccessToken || a.RefreshToken != b.RefreshToken ||
      a.ClientID != b.ClientID || a.ClientSecret != b.ClientSecret ||
      a.ExpiresAt.has_value() != b.ExpiresAt.has_value()) {
    return false;
  }
  return !a.ExpiresAt || (a.ExpiresAt->seconds == b.ExpiresAt->seconds &&
                          a.ExpiresAt->offset_seconds == b.ExpiresAt->offset_seconds);
}

void CheckExpiry(const ssocreds::rfc3339& at) {
  const std::string text = at.Format();
  auto again = ssocreds::parseRFC3339(text);
  Check(again.has_value(), "a written expiry reads back");
  Check(again->seconds == at.seconds && again->offset_seconds == at.offset_seconds,
        "a written expiry reads back to the same instant and offset");
  const int year = fuzzchecks::LeadingYear(text);
  const auto now = std::chrono::system_clock::now();
  if (year >= 2300) Check(!at.Before(now) && at.Time() > now, "a far expiry is in the future");
  if (year <= 1900) Check(at.Before(now) && at.Time() < now, "an old expiry is past");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto token = ssocreds::cachedToken::UnmarshalJSON(text);
  if (!token) {
    const std::string why = token.error() ? token.error()->Error() : "";
    Check(!why.empty(), "a failure has a text");
    // A time that does not parse is quoted: the expiry is not a secret.
    const std::string expires = fuzzchecks::MemberText(zarq::base::json::Parse(text), "expiresAt");
    if (expires.find("sekrit") == std::string::npos) {
      Check(why.find("sekrit") == std::string::npos, "an error never carries a token");
    }
    return 0;
  }
  if (token->ExpiresAt) CheckExpiry(*token->ExpiresAt);
  auto written = token->MarshalJSON();
  Check(written.has_value(), "a record read can be written");
  auto reread = ssocreds::cachedToken::UnmarshalJSON(*written);
  Check(reread.has_value(), "a written record reads back");
  Check(SameKnownFields(*token, *reread), "a written record keeps its known fields");
  Check(reread->UnknownFields.size() == token->UnknownFields.size(),
        "a written record keeps its other keys");
  auto rewritten = reread->MarshalJSON();
  Check(rewritten.has_value() && *rewritten == *written, "writing again gives the same text");
  return 0;
}
