// libFuzzer target of the URL code (built only by scripts/fuzz, with clang):
// parsing, the text form, escaping, query parsing and reference resolution.
//
// The input is a URL, a line feed, and a second text that serves as a
// reference to resolve against the first and as a query. Beyond the
// sanitizers it checks what must hold for any input:
//   - the text form of a parsed URL parses again, to the same text;
//   - the escaped path is a valid escaping of the path;
//   - unescaping undoes escaping, in every context that allows any byte;
//   - an encoded query reads back to the same values, without an error;
//   - a resolved reference prints a text that parses again.
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/fuzzreplay/checks.h"
#include "zarqsdk/zarq/http/url.h"

namespace {

using fuzzchecks::Check;

namespace http = zarq::http;

// The text form is stable: printing what the printed text parses to gives
// the same text again.
void CheckRoundTrip(const http::URL& u) {
  const std::string text = u.String();
  auto again = http::URL::Parse(text);
  Check(again.has_value(), "the text form of a parsed URL parses");
  Check(again->String() == text, "the text form parses back to itself");
  auto path = http::Unescape(u.EscapedPath(), http::Encoding::kPath);
  Check(path.has_value() && *path == u.Path, "the escaped path unescapes to the path");
  (void)u.Hostname();
  (void)u.Port();
  (void)u.RequestURI();
  (void)u.Query();
}

void CheckEscaping(std::string_view s) {
  for (http::Encoding mode :
       {http::Encoding::kPath, http::Encoding::kPathSegment, http::Encoding::kUserPassword,
        http::Encoding::kQueryComponent, http::Encoding::kFragment}) {
    auto back = http::Unescape(http::Escape(s, mode), mode);
    Check(back.has_value() && *back == s, "unescaping undoes escaping");
  }
  auto query = http::QueryUnescape(http::QueryEscape(s));
  Check(query.has_value() && *query == s, "query unescaping undoes query escaping");
  auto segment = http::PathUnescape(http::PathEscape(s));
  Check(segment.has_value() && *segment == s, "path unescaping undoes path escaping");
}

void CheckQuery(std::string_view s) {
  auto [values, err] = http::ParseQuery(s);
  const std::string encoded = values.Encode();
  auto [again, err2] = http::ParseQuery(encoded);
  Check(err2 == nullptr, "an encoded query parses without an error");
  Check(again.map() == values.map(), "an encoded query reads back to its values");
  Check(again.Encode() == encoded, "an encoded query encodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t nl = bytes.find('\n');
  const std::string_view first = bytes.substr(0, nl);
  const std::string_view second =
      nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);

  auto base = http::URL::Parse(first);
  if (base) {
    CheckRoundTrip(*base);
    http::URL copy = *base;
    if (!copy.SetPath(second)) CheckRoundTrip(copy);
  } else {
    Check(base.error() != nullptr && !base.error()->Error().empty(), "a failure has a text");
  }
  auto ref = http::URL::Parse(second);
  if (ref) {
    CheckRoundTrip(*ref);
    if (base) {
      const http::URL resolved = base->ResolveReference(*ref);
      Check(http::URL::Parse(resolved.String()).has_value(), "a resolved reference parses");
    }
  }
  CheckEscaping(first);
  CheckQuery(second);
  return 0;
}
