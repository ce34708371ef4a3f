// Free-form JSON documents in records (the member kind `JSONValue`, a JSON
// object) and the three ways they travel as text.
//
// Thread-safety: reentrant.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/json.h"

namespace zarq::protocol {

using JSONValue = zarq::base::json::Value;

enum class EscapeMode {
  kEscapeNone = 0,    // the JSON text itself
  kEscapeBase64 = 1,  // the standard base64 of the JSON text, with padding
  kEscapeQuoted = 2,  // the JSON text as a quoted text (quote.h)
};

// The JSON text of the value with object keys in ascending byte order and
// "<", ">", "&" escaped, then escaped by `mode`.
std::expected<std::string, zarq::base::Error> EncodeJSONValue(const JSONValue& v, EscapeMode mode);
// Undoes `mode` and reads one JSON value.
std::expected<JSONValue, zarq::base::Error> DecodeJSONValue(std::string_view text, EscapeMode mode);

}  // namespace zarq::protocol
