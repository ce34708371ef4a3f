#include "zarqsdk/private/protocol/jsonvalue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/encoding/base64.h"
#include "zarqsdk/private/protocol/quote.h"

namespace zarq::protocol {
namespace {

JSONValue Sorted(const JSONValue& v) {
  JSONValue out = v;
  if (out.is_object()) {
    std::stable_sort(
        out.members().begin(), out.members().end(),
        [](const base::json::Member& a, const base::json::Member& b) { return a.key < b.key; });
    for (auto& m : out.members()) m.value = Sorted(m.value);
  } else if (out.is_array()) {
    for (auto& item : out.items()) item = Sorted(item);
  }
  return out;
}

[[noreturn]] void UnknownMode(const char* fn, EscapeMode mode) {
  std::fprintf(stderr, "%s called with unknown EscapeMode, %d\n", fn, static_cast<int>(mode));
  std::abort();
}

}  // namespace

std::expected<std::string, base::Error> EncodeJSONValue(const JSONValue& v, EscapeMode mode) {
  const std::string text = base::json::Write(Sorted(v));
  switch (mode) {
    case EscapeMode::kEscapeNone:
      return text;
    case EscapeMode::kEscapeBase64:
      return base::encoding::Base64Encode(text);
    case EscapeMode::kEscapeQuoted:
      return Quote(text);
  }
  UnknownMode("EncodeJSONValue", mode);
}

std::expected<JSONValue, base::Error> DecodeJSONValue(std::string_view text, EscapeMode mode) {
  std::string json;
  switch (mode) {
    case EscapeMode::kEscapeNone:
      json = text;
      break;
    case EscapeMode::kEscapeBase64: {
      auto raw = base::encoding::Base64Decode(text);
      if (!raw) return std::unexpected(base::NewError("illegal base64 data"));
      json = std::move(*raw);
      break;
    }
    case EscapeMode::kEscapeQuoted: {
      auto raw = Unquote(text);
      if (!raw) return std::unexpected(raw.error());
      json = std::move(*raw);
      break;
    }
    default:
      UnknownMode("DecodeJSONValue", mode);
  }
  return base::json::Parse(json);
}

}  // namespace zarq::protocol
