// The JSON body codec of the JSON protocols: records to JSON text and back,
// walking the record descriptors by their field tags.
//
// Writing (BuildJSON) goes into one growing buffer, member by member in
// declaration order, without an intermediate document:
//   - a record is an object of its body members: members that travel in the
//     path, query or headers (`location`), members tagged `json:"-"` or
//     `ignore`, and unset members are left out; empty lists and maps are
//     written; the key is `locationName`, else the member name. A record whose
//     marker names a `payload` member is written as that member alone;
//   - a list is an array, a map an object with its keys in byte order;
//   - texts are JSON strings with only quote, backslash and control bytes
//     escaped ("/", "<", ">", "&" and UTF-8 pass unchanged);
//   - floats are the shortest round-trip decimal without exponent, or the
//     strings "NaN", "Infinity", "-Infinity";
//   - times are Unix seconds as a bare number unless `timestampFormat` asks
//     for "iso8601" or "rfc822" (a quoted text); byte lists are quoted
//     base64; JSON documents (`JSONValue`) the quoted text of their JSON;
//   - an unset idempotency-token member is written with a fresh token.
// List elements and map values carry no tags, so they use the defaults (a
// time in a list is a bare number). An unset element is written as null.
//
// Reading (UnmarshalJSON) decodes the whole document into a generic tree
// first (number texts kept unconverted; a repeated key keeps its last value;
// text after the first value is not read) and walks it once into the
// record: members by their key (`locationName`, else the member name), keys
// that no member claims ignored, null leaving a member as it is. JSON
// numbers read into integers are truncated toward zero, into times as
// seconds since 1970 truncated to milliseconds (in UTC); JSON strings into
// times follow `timestampFormat`, else ISO 8601. The case-insensitive
// variant also finds a member's key written in another letter case when the
// exact key is missing. An empty body leaves the record unchanged.
//
// Errors: writing stops at the first value it cannot write; reading stops at
// the first value that does not fit its member (members read before it keep
// their values). The texts are those of the protocol ("JSON value is not a
// list (...)", "unsupported value: ... (...)", ...).
//
// Thread-safety: reentrant; a record must not change while it is written or
// read.
#pragma once

#include <expected>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::protocol::json::jsonutil {

// The JSON text of a record (normally an input record); empty text for none.
std::expected<std::string, zarq::base::Error> BuildJSON(const shape::Record* value);
// The JSON text of any value view; empty text for an unset value.
std::expected<std::string, zarq::base::Error> BuildJSON(shape::ConstValue value);

// Decodes one JSON document from `body` into `target`.
zarq::base::Error UnmarshalJSON(shape::Record& target, Reader& body);
// The same with keys matched without regard to case when the exact key of a
// member is missing.
zarq::base::Error UnmarshalJSONCaseInsensitive(shape::Record& target, Reader& body);

// The same over a document already in memory (the whole text is one body).
zarq::base::Error UnmarshalJSONText(shape::Record& target, std::string_view text,
                                    bool case_insensitive = false);

namespace internal {
// The document of an error body: its first JSON value and every byte read.
struct ErrorDocument {
  bool empty = false;  // the body held no value (the value is null)
  zarq::base::json::Value value;
  std::string bytes;
};
// Reads `body` to its end and parses its first JSON value. A read or syntax
// failure is the UnmarshalError `failure_message` with the failure as its
// cause and the bytes read.
std::expected<ErrorDocument, zarq::base::Error> ReadErrorDocument(Reader& body,
                                                                  std::string_view failure_message);
// The same for bytes already read.
std::expected<ErrorDocument, zarq::base::Error> ParseErrorDocument(
    std::string bytes, std::string_view failure_message);
// The UnmarshalError `message` with `cause` and `bytes`.
zarq::base::Error NewUnmarshalError(zarq::base::Error cause, std::string_view message,
                                    std::string bytes);
}  // namespace internal

// Decodes one JSON document from `body` into a plain record bound with
// `kJsonFields` (base/json/binding.h: keys matched exactly, else without
// regard to case; other keys ignored). Failures are zarqerr::UnmarshalError
// values with the code "UnmarshalError" holding the bytes read: "error
// message missing" for an empty body, "failed decoding error message" for
// any other failure, with that failure as the cause.
template <class T>
zarq::base::Error UnmarshalJSONError(T& target, Reader& body) {
  auto doc = internal::ReadErrorDocument(body, "failed decoding error message");
  if (!doc) return doc.error();
  if (doc->empty) return internal::NewUnmarshalError(nullptr, "error message missing", "");
  if (zarq::base::Error err = zarq::base::json::Decode(doc->value, target)) {
    return internal::NewUnmarshalError(std::move(err), "failed decoding error message",
                                       std::move(doc->bytes));
  }
  return nullptr;
}

}  // namespace zarq::protocol::json::jsonutil
