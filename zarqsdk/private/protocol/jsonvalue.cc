/*
 * Turns a JSON value into text and back, with an optional base64 or quoted layer around the JSON.
 * Encoding sorts a copy of the value, writes it and then applies the layer; decoding removes the
 * layer and parses what remains, so both sides must use the same mode. Malformed text comes back
 * as an error, while an unknown mode ends the process.
 */
#include "zarqsdk/private/protocol/jsonvalue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/private/protocol/quote.h"

namespace zarq::protocol {
namespace {

// The value with the keys of every object in ascending byte order; one pass
// with a work list, whatever the depth.
JSONValue Sorted(JSONValue v) {
  // The pointers lead into `v` itself. They stay valid because an object is sorted before the
  // addresses of its members are taken, and is not reordered afterwards.
  std::vector<JSONValue*> pending{&v};
  while (!pending.empty()) {
    JSONValue* at = pending.back();
    pending.pop_back();
    if (at->is_object()) {
      auto& members = at->members();
      // The sort is stable, so members that share a key keep their relative order.
      std::stable_sort(members.begin(), members.end(),
                       [](const zarq::base::json::Member& a, const zarq::base::json::Member& b) {
                         return a.key < b.key;
                       });
      for (auto& m : members) pending.push_back(&m.value);
    } else if (at->is_array()) {
      for (auto& item : at->items()) pending.push_back(&item);
    }
  }
  return v;
}

[[noreturn]] void UnknownMode(const char* fn, EscapeMode mode) {
  std::fprintf(stderr, "%s called with unknown EscapeMode, %d\n", fn, static_cast<int>(mode));
  std::abort();
}

}  // namespace

std::expected<std::string, zarq::base::Error> EncodeJSONValue(const JSONValue& v, EscapeMode mode) {
  std::string text = zarq::base::json::Write(Sorted(v));
  switch (mode) {
    case EscapeMode::kEscapeNone:
      return text;
    case EscapeMode::kEscapeBase64:
      return zarq::base::encoding::Base64Encode(text);
    case EscapeMode::kEscapeQuoted:
      return Quote(text);
  }
  // Reached only when `mode` holds a number that is none of the enumerators, such as a 7 cast to
  // EscapeMode.
  UnknownMode("EncodeJSONValue", mode);
}

std::expected<JSONValue, zarq::base::Error> DecodeJSONValue(std::string_view text,
                                                            EscapeMode mode) {
  std::string json;
  switch (mode) {
    case EscapeMode::kEscapeNone:
      json = text;
      break;
    case EscapeMode::kEscapeBase64: {
      auto raw = zarq::base::encoding::Base64Decode(text);
      if (!raw) return std::unexpected(zarq::base::NewError("illegal base64 data"));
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
  return zarq::base::json::Parse(json);
}

}  // namespace zarq::protocol
