/*
 * Converts scalar members to and from their wire texts, and prints types and values for error
 * messages. FormatScalar and ParseScalar choose by the slot's kind and hand floats, flags,
 * integers and times to the single-purpose functions, or to the timestamp code together with the
 * caller's format name. The parse functions return an error that quotes the whole text they were
 * given, and a slot is written only after its text has been read. TypeName and ValueText serve
 * messages and are not meant for the wire.
 */
#include "zarqsdk/private/protocol/scalar.h"

#include <strings.h>
#include <charconv>

#include <cmath>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/zarq/zarqutil/prettify.h"

namespace zarq::protocol {
namespace {

// Quotes the text as the caller passed it, sign included, so ParseBool("x") reports:
// strconv.ParseBool: parsing "x": invalid syntax.
zarq::base::Error SyntaxError(std::string_view fn, std::string_view text) {
  return zarq::base::NewError(std::string("strconv.") + std::string(fn) + ": parsing " +
                              zarq::base::strfmt::Quote(text) + ": invalid syntax");
}

// For a text that is a well-formed number but does not fit the type; callers rule out bad syntax
// first.
zarq::base::Error RangeError(std::string_view fn, std::string_view text) {
  return zarq::base::NewError(std::string("strconv.") + std::string(fn) + ": parsing " +
                              zarq::base::strfmt::Quote(text) + ": value out of range");
}

// ASCII case-insensitive equality.
bool SameWord(std::string_view a, std::string_view b) {
  // The sizes are compared first because the views need not end in a null character, and
  // strncasecmp must not run past either of them.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string FormatFloat(double v) {
  // These come first because to_chars would spell such values "nan" and "inf", which are not the
  // wire's words.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Shortest round trip in fixed notation; the largest double needs 309
  // digits before the point.
  char buf[400];
  // Without a precision, to_chars gives the shortest text that reads back the same: 1e21 becomes a
  // 1 with 21 zeros and 1e-7 becomes 0.0000001. Very small values need the most room, about 330
  // characters with sign and leading zeros, so the buffer suffices and the result's error code is
  // not looked at.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Compares against the listed spellings exactly, so "tRUE" and " true" fail.
std::expected<bool, zarq::base::Error> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::unexpected(SyntaxError("ParseBool", text));
}

// Takes the sign off by hand and reads the rest as an unsigned magnitude, which has room for the
// magnitude of INT64_MIN, one more than INT64_MAX.
std::expected<int64_t, zarq::base::Error> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A digit must follow the sign directly, which refuses "", "-", "--1" and "+-1".
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') {
    return std::unexpected(SyntaxError("ParseInt", text));
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Checked before the range: from_chars passes over the digits even when they overflow, so an
  // overlong number with a letter after it is a syntax error. "1.0" and "0x10" stop early and fail
  // here too.
  if (end != digits.data() + digits.size()) return std::unexpected(SyntaxError("ParseInt", text));
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // A magnitude that fits 64 unsigned bits may still be too large for the signed type. The limit
  // is 9223372036854775807, or one more after a minus sign.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (neg ? 1 : 0)) {
    return std::unexpected(RangeError("ParseInt", text));
  }
  // The magnitude 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is returned by
  // name.
  if (neg) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

std::expected<double, zarq::base::Error> ParseFloat(std::string_view text) {
  if (SameWord(text, "NaN")) return std::nan("");
  if (SameWord(text, "Infinity")) return HUGE_VAL;
  if (SameWord(text, "-Infinity")) return -HUGE_VAL;
  std::string_view body = text;
  // from_chars accepts a leading minus but no plus, so the plus is removed here. The minus check
  // then keeps "+-1" from being read as -1.
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body[0] == '-') return std::unexpected(SyntaxError("ParseFloat", text));
  }
  double v = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Trailing text is a syntax error even if the number before it overflows; "1e999" is consumed
  // whole and so reaches the range check below.
  if (ec == std::errc::invalid_argument || end != body.data() + body.size()) {
    return std::unexpected(SyntaxError("ParseFloat", text));
  }
  if (ec == std::errc::result_out_of_range) return std::unexpected(RangeError("ParseFloat", text));
  return v;
}

std::optional<std::string> FormatScalar(shape::ConstValue v, std::string_view time_format) {
  using shape::Kind;
  // Tested before the switch because the cases dereference the slot's value.
  if (!v.IsSet()) return std::nullopt;
  switch (v.kind()) {
    case Kind::kString:
      return shape::AsString(v);
    case Kind::kBytes: {
      const auto& b = *shape::AsBytes(v);
      return zarq::base::encoding::Base64Encode(
          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case Kind::kBool:
      return std::string(*shape::AsBool(v) ? "true" : "false");
    case Kind::kInt64:
      return std::to_string(*shape::AsInt64(v));
    case Kind::kFloat64:
      return FormatFloat(*shape::AsFloat64(v));
    case Kind::kTime:
      return FormatTime(time_format, *shape::AsTime(v));
    // Lists, maps, records, streams and JSON values have no scalar text.
    default:
      return std::nullopt;
  }
}

std::expected<bool, zarq::base::Error> ParseScalar(shape::Value v, std::string_view text,
                                                   std::string_view time_format) {
  using shape::Kind;
  switch (v.kind()) {
    case Kind::kString: {
      auto& s = shape::AsString(v);
      if (s) {
        // Writes into the string already in the slot, which lets its storage be used again.
        s->assign(text);
      } else {
        s.emplace(text);
      }
      return true;
    }
    case Kind::kBytes: {
      auto decoded = zarq::base::encoding::Base64Decode(text);
      if (!decoded) return std::unexpected(zarq::base::NewError("illegal base64 data"));
      // Replaces the whole list; a text that fails to decode has returned above and left the old
      // bytes in place.
      shape::AsBytes(v) = std::vector<uint8_t>(decoded->begin(), decoded->end());
      return true;
    }
    case Kind::kBool: {
      auto b = ParseBool(text);
      if (!b) return std::unexpected(b.error());
      shape::AsBool(v) = *b;
      return true;
    }
    case Kind::kInt64: {
      auto i = ParseInt64(text);
      if (!i) return std::unexpected(i.error());
      shape::AsInt64(v) = *i;
      return true;
    }
    case Kind::kFloat64: {
      auto f = ParseFloat(text);
      if (!f) return std::unexpected(f.error());
      shape::AsFloat64(v) = *f;
      return true;
    }
    case Kind::kTime: {
      auto t = ParseTime(time_format, text);
      if (!t) return std::unexpected(t.error());
      shape::AsTime(v) = *t;
      return true;
    }
    default:
      return false;
  }
}

// Calls itself for the elements of lists and maps, so a list of integers reads "[]*int64" and a
// map of string lists "map[string][]*string".
std::string TypeName(const shape::TypeDesc& t) {
  using shape::Kind;
  switch (t.kind) {
    case Kind::kString:
      return "*string";
    case Kind::kInt64:
      return "*int64";
    case Kind::kFloat64:
      return "*float64";
    case Kind::kBool:
      return "*bool";
    case Kind::kTime:
      return "*time.Time";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kJSONValue:
      return "zarq.JSONValue";
    case Kind::kStream:
      return "zarq." + std::string(t.name);
    case Kind::kRecord:
      // A record type without a descriptor is shown as "*struct".
      return "*" + std::string(t.record ? t.record->name : "struct");
    case Kind::kList:
      return "[]" + TypeName(*t.elem);
    case Kind::kMap:
      return "map[string]" + TypeName(*t.elem);
  }
  return "?";
}

std::string ValueText(shape::ConstValue v) {
  using shape::Kind;
  // Validity is asked first, so an invalid value is never asked whether it is set.
  if (!v.IsValid() || !v.IsSet()) return "<nil>";
  switch (v.kind()) {
    case Kind::kString:
    case Kind::kInt64:
    case Kind::kBool:
      // The value is set and these three kinds always have a text, so the result can be
      // dereferenced; none of them uses the time format, which is left empty.
      return *FormatScalar(v, {});
    case Kind::kFloat64:
      return zarq::base::strfmt::FormatFloatShortest(*shape::AsFloat64(v));
    case Kind::kTime:
      return shape::TimeText(*shape::AsTime(v));
    case Kind::kBytes: {
      std::string out = "[";
      for (uint8_t b : *shape::AsBytes(v)) {
        // The bracket alone makes the size 1, so a blank goes before each number but the first:
        // bytes 1 and 255 give "[1 255]", and an empty list gives "[]".
        if (out.size() > 1) out += ' ';
        out += std::to_string(b);
      }
      return out + "]";
    }
    default:
      return zarqutil::Prettify(v);
  }
}

}  // namespace zarq::protocol
