// libFuzzer target of the manifest template filler (built only by
// scripts/fuzz, with clang): parsing and filling a template with named
// sub-templates over a fixed record.
//
// The input is the template, then up to three sub-templates named "a", "b"
// and "c", each after a NUL byte. Beyond the sanitizers (which also catch
// a parser or filler that grows the stack with its input) it checks that a
// failure has an error with a text and that filling is deterministic.
//
// Inputs that ask for unbounded work are skipped: the language has loops
// and calls, so a few bytes can ask for more output than any run could
// write. A template may loop at most twice, over counts of at most three
// digits, and may not both loop and call; each text calls at most once.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "baxtrel/utils/manifestutil/template.h"
#include "testing/fuzzreplay/checks.h"

namespace {

using fuzzchecks::Check;

namespace manifestutil = baxtrel::manifestutil;
using manifestutil::Value;

size_t Count(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

bool LongNumber(std::string_view text) {
  size_t run = 0;
  for (char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 3) return true;
  }
  return false;
}

bool Bounded(const std::vector<std::string_view>& texts) {
  size_t loops = 0, calls = 0;
  for (std::string_view t : texts) {
    if (LongNumber(t)) return false;
    const size_t own_calls = Count(t, "template") + Count(t, "include");
    if (own_calls > 1) return false;
    calls += own_calls;
    loops += Count(t, "range");
  }
  return loops <= 2 && (loops == 0 || calls == 0);
}

const Value& Data() {
  static const Value data = Value::Record(
      "manifestTemplatePrams",
      {{"VER", Value::String("1.34")},
       {"Name", Value::String("baxtrel")},
       {"Count", Value::Int(3)},
       {"On", Value::Bool(true)},
       {"Empty", Value::String("")},
       {"Nil", Value()},
       {"Items", Value::List({Value::String("x"), Value::Int(-2), Value::Bool(false),
                              Value::Record("item", {{"K", Value::String("k")}})})},
       {"Inner", Value::Record("inner", {{"A", Value::Int(1)}, {"B", Value::List({})}})}});
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> texts;
  size_t start = 0;
  while (texts.size() < 4) {
    const size_t nul = bytes.find('\0', start);
    texts.push_back(bytes.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (!Bounded(texts)) return -1;
  std::map<std::string, std::string> subs;
  const char* const names[] = {"a", "b", "c"};
  for (size_t i = 1; i < texts.size(); ++i) subs[names[i - 1]] = std::string(texts[i]);

  auto first = manifestutil::FillTemplate(texts[0], Data(), subs);
  auto second = manifestutil::FillTemplate(texts[0], Data(), subs);
  if (!first) {
    Check(first.error() != nullptr && !first.error()->Error().empty(), "a failure has a text");
    Check(!second && second.error()->Error() == first.error()->Error(),
          "filling fails the same way twice");
    return 0;
  }
  Check(second.has_value() && *second == *first, "filling gives the same text twice");
  return 0;
}
