// Reading back the JSON form of decoded messages (fixtures and dumps).
#include <charconv>
#include <cstring>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/eventstream/eventstream.h"

namespace zarq::protocol::eventstream {
namespace {

namespace json = zarq::base::json;

// A JSON number taken as its decimal text, read as a signed 64-bit integer.
std::expected<int64_t, zarq::base::Error> Int64Of(const json::Value& v) {
  const std::string& t = v.text();
  int64_t out = 0;
  if (v.is_number()) {
    // Success needs both no error code and the whole text consumed: for "1.5" from_chars reads 1
    // without an error and stops at the dot, so only the end check refuses it. "1e3" fails the
    // same way.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec == std::errc() && end == t.data() + t.size()) return out;
    // A partly read number such as "1.5" has no error code of its own and so falls to "invalid
    // syntax"; 9223372036854775808, one above the int64 maximum, gives "value out of range".
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return std::unexpected(
        zarq::base::Errorf("failed to get int64 json number, %v",
                           zarq::base::Sprintf("strconv.ParseInt: parsing %q: %s", t, why)));
  }
  return std::unexpected(
      zarq::base::Errorf("failed to get int64 json number, %v",
                         zarq::base::Sprintf("json: %s is not a number", v.KindName())));
}

// What a failure names: a header by its name, or a field of the message.
std::string HeaderLabel(const std::string& name) { return zarq::base::Sprintf("header %q", name); }

// The label arrives ready to print, quoted by HeaderLabel for a header and bare for "payload" or
// "header name", hence %s and not %q.
zarq::base::Error WrongKind(const std::string& label, std::string_view want, const json::Value& v) {
  return zarq::base::Errorf("%s: %s value expected, got %s", label, want, v.KindName());
}

std::expected<std::string, zarq::base::Error> Base64Of(const std::string& label,
                                                       const json::Value& v) {
  if (!v.is_string()) return std::unexpected(WrongKind(label, "base64 string", v));
  auto bytes = zarq::base::encoding::Base64Decode(v.text());
  if (!bytes) return std::unexpected(zarq::base::Errorf("%s: illegal base64 data", label));
  return std::move(*bytes);
}

// A null `v` means the entry has no "value" key. HeadersOf has already held `code` to 0..255,
// which keeps the cast to uint8_t in the default branch exact.
std::expected<ValuePtr, zarq::base::Error> HeaderValue(const std::string& name, int64_t code,
                                                       const json::Value* v) {
  static const json::Value kNull;
  const json::Value& value = v ? *v : kNull;
  switch (code) {
    case 0:
      return BoolValue(true);
    case 1:
      return BoolValue(false);
    case 2:
    case 3:
    case 4:
    case 5:
    case 8: {
      // Checked ahead of Int64Of because that function's own error doesn't say which header was at
      // fault.
      if (!value.is_number()) return std::unexpected(WrongKind(HeaderLabel(name), "number", value));
      auto n = Int64Of(value);
      if (!n) return std::unexpected(n.error());
      // Cut to the type's width, as a fixed-size field would hold it.
      switch (code) {
        case 2:
          // 200 becomes -56 here, and 300 becomes 44.
          return Int8Value(static_cast<int8_t>(*n));
        case 3:
          return Int16Value(static_cast<int16_t>(*n));
        case 4:
          return Int32Value(static_cast<int32_t>(*n));
        case 5:
          return Int64Value(*n);
        default:
          return TimestampValue(Timestamp(std::chrono::milliseconds(*n)));
      }
    }
    case 6:
    case 7:
    case 9: {
      auto bytes = Base64Of(HeaderLabel(name), value);
      if (!bytes) return std::unexpected(bytes.error());
      if (code == 6) return BytesValue(std::move(*bytes));
      if (code == 7) return StringValue(std::move(*bytes));
      // Zeroed first, since a short value fills only the front: 4 decoded bytes set id[0] to id[3]
      // and the other 12 stay zero. The min keeps a longer value from writing past the array.
      UUID id{};
      std::memcpy(id.data(), bytes->data(), std::min(bytes->size(), id.size()));
      return UUIDValue(id);
    }
    default:
      return std::unexpected(zarq::base::Errorf(
          "unknown type, %s, %s", ValueTypeName(static_cast<uint8_t>(code)), value.KindName()));
  }
}

// Stops at the first bad entry and drops the headers gathered so far. A null list counts as no
// headers, so that test must precede the array test.
std::expected<Headers, zarq::base::Error> HeadersOf(const json::Value& list) {
  Headers out;
  if (list.is_null()) return out;
  if (!list.is_array()) {
    return std::unexpected(zarq::base::Errorf("headers: array expected, got %s", list.KindName()));
  }
  for (const json::Value& h : list.items()) {
    if (!h.is_object()) {
      return std::unexpected(zarq::base::Errorf("header: object expected, got %s", h.KindName()));
    }
    std::string name;
    if (const json::Value* n = h.Find("name")) {
      if (!n->is_string()) return std::unexpected(WrongKind("header name", "string", *n));
      name = n->text();
    }
    // An entry without a "type" keeps code 0 and so becomes a true boolean; an explicit null type
    // is an error from Int64Of.
    int64_t code = 0;
    if (const json::Value* t = h.Find("type")) {
      auto c = Int64Of(*t);
      if (!c) return std::unexpected(c.error());
      code = *c;
    }
    // Tested on the full 64-bit number: further on, 256 would be cut to 0 and the error would name
    // the wrong type.
    if (code < 0 || code > 255) {
      return std::unexpected(zarq::base::Errorf(
          "unknown type, %s, %s", zarq::base::Sprintf("unknown value type %d", code), "number"));
    }
    auto v = HeaderValue(name, code, h.Find("value"));
    if (!v) return std::unexpected(v.error());
    // Set keeps the first position of a repeated name: a=1, b=2, a=3 gives a=3, b=2.
    out.Set(name, std::move(*v));
  }
  return out;
}

// A null error means success, which includes a missing key; `out` then keeps its value. An
// explicit null is refused, unlike for "payload".
template <typename T>
zarq::base::Error NumberField(const json::Value& doc, const char* key, T& out) {
  const json::Value* v = doc.Find(key);
  if (!v) return nullptr;
  auto n = Int64Of(*v);
  if (!n) return n.error();
  out = static_cast<T>(*n);
  return nullptr;
}

}  // namespace

// Built from the decoded `headers`, not from `raw.headers`. An empty payload is left absent, as
// Message expects. Inside this member the plain name Message means the function, hence the
// qualified type.
Message DecodedMessage::Message() const {
  eventstream::Message m;
  m.headers = headers.Clone();
  if (!raw.payload.empty()) m.payload = raw.payload;
  return m;
}

// The text must be the array itself or null, not an object holding it.
std::expected<Headers, zarq::base::Error> UnmarshalDecodedHeaders(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return HeadersOf(*doc);
}

std::expected<DecodedMessage, zarq::base::Error> UnmarshalDecodedMessage(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) {
    return std::unexpected(
        zarq::base::Errorf("decoded message: object expected, got %s", doc->KindName()));
  }
  DecodedMessage out;
  // The pointers lead into `out`, so each number lands directly in its field. The braced list
  // needs one element type, which holds while all four fields are uint32_t. Lengths and checksums
  // are taken as written, not computed from the contents.
  for (auto [key, field] :
       {std::pair{"total_length", &out.raw.length},
        std::pair{"headers_length", &out.raw.headers_len},
        std::pair{"prelude_crc", &out.raw.prelude_crc}, std::pair{"message_crc", &out.raw.crc}}) {
    if (auto err = NumberField(*doc, key, *field)) return std::unexpected(err);
  }
  if (const json::Value* p = doc->Find("payload"); p && !p->is_null()) {
    auto bytes = Base64Of("payload", *p);
    if (!bytes) return std::unexpected(bytes.error());
    out.raw.payload = std::move(*bytes);
  }
  static const json::Value kNull;
  const json::Value* h = doc->Find("headers");
  auto headers = HeadersOf(h ? *h : kNull);
  if (!headers) return std::unexpected(headers.error());
  // Only the decoded list is set; `raw.headers`, the wire bytes, stays empty.
  out.headers = std::move(*headers);
  return out;
}

}  // namespace zarq::protocol::eventstream
