// libFuzzer target of the reading of the instance identity document (built
// only by scripts/fuzz, with clang).
//
// Beyond the sanitizers it checks what must hold for any document: a
// failure has an error with a text, and a launch time written centuries
// ahead or back stays on its side of today instead of wrapping around.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/fuzzreplay/checks.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/zarq/nodrametadata/nodrametadata.h"

namespace {

using fuzzchecks::Check;

// The year the document's "pendingTime" text starts with, or 0.
int PendingYear(std::string_view text) {
  return fuzzchecks::LeadingYear(fuzzchecks::MemberText(
      zarq::base::json::ParseFirst(text), "pendingTime", fuzzchecks::Keys::kIgnoringCase));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = zarq::nodrametadata::DecodeInstanceIdentityDocument(text);
  if (!doc) {
    Check(doc.error() != nullptr && !doc.error()->Error().empty(), "a failure has a text");
    return 0;
  }
  const int year = PendingYear(text);
  const auto now = std::chrono::system_clock::now();
  if (year >= 2300) Check(doc->PendingTime > now, "a far launch time stays in the future");
  if (year != 0 && year <= 1900) Check(doc->PendingTime < now, "an old launch time stays past");
  return 0;
}
