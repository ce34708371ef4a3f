// Writing records as JSON text.

#include <charconv>
#include <cmath>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/idempotency.h"
#include "zarqsdk/private/protocol/json/jsonutil/jsonutil.h"
#include "zarqsdk/private/protocol/json/jsonutil/names.h"
#include "zarqsdk/private/protocol/jsonvalue.h"
#include "zarqsdk/private/protocol/scalar.h"
#include "zarqsdk/private/protocol/timestamp.h"

namespace zarq::protocol::json::jsonutil {
namespace {

using shape::Kind;

// A JSON string: quote, backslash and the control bytes escaped, every
// other byte (DEL and non-ASCII included) as it is.
void WriteString(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Plain bytes are only passed over; they are copied in one piece at the next escape or at the
    // end. For a"b the quote at index 1 appends "a", writes the escape and moves run to 2, and the
    // final append adds "b".
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        zarq::base::encoding::AppendHexByte(out, c);
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// Not-a-number and the infinities as JSON strings, other floats as the
// shortest round-trip decimal without exponent.
void WriteFloat(std::string& out, double v) {
  // JSON has no number form for not-a-number or infinity, hence the quotes.
  if (std::isfinite(v)) {
    out += FormatFloat(v);
  } else {
    out += '"';
    out += FormatFloat(v);
    out += '"';
  }
}

// Writes a value by recursion into one shared buffer: Value picks the method by kind, and
// Structure, List and Map call Value again for their parts. Each container writes its own
// brackets, keys and commas. After an error the buffer holds a partial text, which BuildJSON does
// not return.
class Writer {
 public:
  std::string out;

  // The tags are those of the member that holds the value, and Scalar reads the time format from
  // them. List elements and map values are passed empty tags, so times inside them take the
  // default format.
  zarq::base::Error Value(shape::ConstValue v, const shape::Tags& tags) {
    if (!v.IsValid() || !v.IsSet()) {
      // A list element or map value that is unset: null keeps the text
      // valid JSON. Members that are unset never get here.
      if (v.IsValid() && v.kind() != Kind::kStream) out += "null";
      return nullptr;
    }
    switch (v.kind()) {
      case Kind::kRecord:
        return Structure(*shape::AsRecord(v));
      case Kind::kList:
        return List(v);
      case Kind::kMap:
        return Map(v);
      default:
        return Scalar(v, tags);
    }
  }

  zarq::base::Error Structure(const shape::Record& record) {
    const shape::RecordDesc& desc = record.Descriptor();
    const shape::Record* r = &record;
    // A record that names a payload member is written as that member's record alone; the outer
    // record's other members do not appear.
    if (const std::string_view payload = desc.payload(); !payload.empty()) {
      const shape::Member* m = desc.Find(payload);
      if (!m) return nullptr;
      const shape::ConstValue pv = shape::MemberValue(record, *m);
      if (!pv.IsSet()) {
        // An unset payload still gives an empty object if it is tagged as a structure, and no text
        // at all otherwise.
        if (m->tags.Get(shape::tag::kType) != "structure") return nullptr;
        out += "{}";
        return nullptr;
      }
      if (pv.kind() != Kind::kRecord) return Unsupported(pv);
      r = shape::AsRecord(pv);
    }
    out += '{';
    // A flag and not the member index decides on the comma, because skipped members would
    // otherwise leave a stray one.
    bool first = true;
    for (const shape::Member& m : r->Descriptor().members) {
      if (!m.IsExported() || m.tags.Get(shape::tag::kJSON) == "-" ||
          m.tags.IsSet(shape::tag::kLocation) || m.Has(shape::kIgnore)) {
        continue;
      }
      shape::ConstValue mv = shape::MemberValue(*r, m);
      std::optional<std::string> token;  // the member's stand-in, never stored
      if (CanSetIdempotencyToken(mv, m.tags)) {
        auto t = GetIdempotencyToken();
        if (!t) return t.error();
        token = std::move(*t);
        // The value now points at `token`, which is declared outside this block so that it lives
        // until Value has written it.
        mv = shape::ConstValue{&token, &shape::kStringType};
      }
      // This test must come after the token step, or an unset member that should get a token would
      // be dropped.
      if (!mv.IsSet()) continue;
      if (!first) out += ',';
      first = false;
      WriteString(out, m.wire_name);
      out += ':';
      if (zarq::base::Error err = Value(mv, m.tags)) return err;
    }
    out += '}';
    return nullptr;
  }

  zarq::base::Error List(shape::ConstValue v) {
    out += '[';
    const size_t n = shape::ListSize(v);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      // An unset element is written as null by Value, so the later elements keep their positions.
      if (zarq::base::Error err = Value(shape::ListElem(v, i), {})) return err;
    }
    out += ']';
    return nullptr;
  }

  zarq::base::Error Map(shape::ConstValue v) {
    out += '{';
    bool first = true;
    zarq::base::Error err;
    // Map slots are ordered maps: the keys come in ascending byte order.
    shape::ForEachEntry(v, [&](const std::string& key, void* value) {
      // The callback cannot stop the walk, so the first error is kept and the entries after it do
      // nothing.
      if (err) return;
      if (!first) out += ',';
      first = false;
      WriteString(out, key);
      out += ':';
      err = Value(shape::ConstValue{value, v.type->elem}, {});
    });
    if (err) return err;
    out += '}';
    return nullptr;
  }

  // Value calls this only for values that are set, and the dereferences below rely on that.
  zarq::base::Error Scalar(shape::ConstValue v, const shape::Tags& tags) {
    switch (v.kind()) {
      case Kind::kString:
        WriteString(out, *shape::AsString(v));
        return nullptr;
      case Kind::kBool:
        out += *shape::AsBool(v) ? "true" : "false";
        return nullptr;
      case Kind::kInt64: {
        // The longest 64-bit text, "-9223372036854775808", has 20 characters, so to_chars cannot
        // run out of room.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, *shape::AsInt64(v));
        out.append(buf, res.ptr);
        return nullptr;
      }
      case Kind::kFloat64:
        WriteFloat(out, *shape::AsFloat64(v));
        return nullptr;
      case Kind::kTime: {
        std::string_view format = tags.Get(shape::tag::kTimestampFormat);
        if (format.empty()) format = kUnixTimeFormatName;
        const std::string text = FormatTime(format, *shape::AsTime(v));
        // Unix time is a bare JSON number; other formats are texts and need quotes.
        if (format == kUnixTimeFormatName) {
          out += text;
        } else {
          out += '"';
          out += text;
          out += '"';
        }
        return nullptr;
      }
      case Kind::kBytes: {
        const auto& b = *shape::AsBytes(v);
        out += '"';
        // Base64 uses no character that JSON must escape, so it can go straight between the
        // quotes.
        zarq::base::encoding::Base64EncodeTo(
            out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        out += '"';
        return nullptr;
      }
      case Kind::kJSONValue: {
        // The document travels as a JSON string: {"a":1} becomes "{\"a\":1}". The encoder supplies
        // the outer quotes, so none are added here.
        auto text = EncodeJSONValue(*shape::AsJSONValue(v), EscapeMode::kEscapeQuoted);
        if (!text) return zarq::base::Errorf("unable to encode JSONValue, %v", text.error());
        out += *text;
        return nullptr;
      }
      default:
        return Unsupported(v);
    }
  }

  static zarq::base::Error Unsupported(shape::ConstValue v) {
    return zarq::base::Errorf("unsupported JSON value %v (%s)", ValueText(v), TypeName(*v.type));
  }
};

}  // namespace

std::expected<std::string, zarq::base::Error> BuildJSON(shape::ConstValue value) {
  // At the top level an unset value gives an empty text; Value would write null for it.
  if (!value.IsValid() || !value.IsSet()) return std::string();
  Writer w;
  if (zarq::base::Error err = w.Value(value, {})) return std::unexpected(err);
  return std::move(w.out);
}

std::expected<std::string, zarq::base::Error> BuildJSON(const shape::Record* value) {
  // A null record gives an empty text, whereas a record without a payload and with no member to
  // write gives "{}".
  if (!value) return std::string();
  Writer w;
  if (zarq::base::Error err = w.Structure(*value)) return std::unexpected(err);
  // w.out is a member, so a plain return would copy the text.
  return std::move(w.out);
}

}  // namespace zarq::protocol::json::jsonutil
