// libFuzzer target of the INI reader (built only by scripts/fuzz, with clang).
//
// Feeds arbitrary bytes to Parse and reads every value in every way. Beyond
// the sanitizers it checks what must hold for any input: a failure is a
// ParseError, and every stored text is valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarqsdk/internal/ini/ini.h"

namespace {

using zarq::internal::ini::DecodeUTF8;
using zarq::internal::ini::ParseError;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Valid UTF-8 survives decoding and encoding unchanged; an invalid byte
// would come back as U+FFFD.
bool IsValidUTF8(std::string_view text) {
  std::string again;
  zarq::internal::ini::AppendUTF8(again, DecodeUTF8(text));
  return again == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto sections = zarq::internal::ini::Parse(bytes);
  if (!sections) {
    Check(zarq::base::As<ParseError>(sections.error()) != nullptr, "failure is a ParseError");
    Check(!sections.error()->Error().empty(), "error has a text");
    return 0;
  }
  for (const std::string& name : sections->List()) {
    Check(IsValidUTF8(name), "section name is UTF-8");
    const auto* section = sections->GetSection(name);
    Check(section != nullptr, "listed section exists");
    for (const auto& [key, value] : section->values()) {
      Check(IsValidUTF8(key) && IsValidUTF8(value.Raw()), "key and value are UTF-8");
      Check(section->Has(key), "stored key is found");
      (void)value.StringValue();
      (void)value.BoolValue();
      (void)value.IntValue();
      (void)value.FloatValue();
      (void)value.String();
    }
  }
  return 0;
}
