// libFuzzer target of the reading of a credential process's output (built
// only by scripts/fuzz, with clang).
//
// Beyond the sanitizers it checks what must hold for any output: read
// credentials have both keys and the provider's name; an error never
// carries a secret of the output (the seeds and the dictionary use "sekrit"
// for them), though it may quote an expiry that does not parse; an expiry
// written centuries ahead or back stays on its side of today instead of
// wrapping around.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/fuzzreplay/checks.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/zarq/credentials/processcreds/provider.h"

namespace {

using fuzzchecks::Check;

namespace processcreds = zarq::credentials::processcreds;

// The output's "Expiration" text, or "", read as the provider reads it: as
// it stands or, when that is no JSON, with its escaped quotes unescaped.
std::string Expiration(std::string_view output) {
  auto doc = zarq::base::json::Parse(output);
  if (doc) return fuzzchecks::MemberText(doc, "Expiration", fuzzchecks::Keys::kIgnoringCase);
  std::string plain;
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] != '\\' || i + 1 == output.size() || output[i + 1] != '"') {
      plain.push_back(output[i]);
    }
  }
  return fuzzchecks::MemberText(zarq::base::json::Parse(plain), "Expiration",
                                fuzzchecks::Keys::kIgnoringCase);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  auto parsed = processcreds::ParseOutput(output);
  if (!parsed) {
    Check(parsed.error() != nullptr, "a failure has an error");
    const std::string text = zarq::base::ErrorText(parsed.error());
    Check(!text.empty(), "a failure has a text");
    // A time that does not parse is quoted: the expiry is not a secret.
    if (Expiration(output).find("sekrit") == std::string::npos) {
      Check(text.find("sekrit") == std::string::npos, "an error never quotes a secret");
    }
    return 0;
  }
  const zarq::credentials::Value& v = parsed->Credentials;
  Check(!v.AccessKeyID.empty() && !v.SecretAccessKey.empty(), "read credentials have both keys");
  Check(v.ProviderName == processcreds::kProviderName, "read credentials name their provider");
  if (parsed->Expiration) {
    const int year = fuzzchecks::LeadingYear(Expiration(output));
    const auto now = std::chrono::system_clock::now();
    if (year >= 2300) Check(*parsed->Expiration > now, "a far expiry stays in the future");
    if (year != 0 && year <= 1900) Check(*parsed->Expiration < now, "an old expiry stays past");
  }
  return 0;
}
