// One value of an INI section and its readings.
//
// A value keeps its text exactly as read: for a string the concatenated
// tokens from the first to the last, inner and trailing white space included;
// for a quoted string the literal with both quotes and its escapes as written.
// The readings interpret that text:
//   StringValue  quoted: the text between the quotes with \" \' \\ \n \t
//                replaced; otherwise the text with blanks and LFs removed
//                from both ends (TABs and CRs stay)
//   BoolValue    a case-insensitive prefix "true" or "false" of the raw text
//   IntValue     the raw text as a signed 64-bit integer: optional sign, base
//                prefix 0x/0o/0b or a leading 0 for octal, underscores between
//                digits and after a prefix
//   FloatValue   the raw text as a 64-bit float (decimal or hexadecimal form,
//                inf/infinity/nan in any case, the same underscore rule)
// Numbers and booleans are read from the raw, untrimmed text: "10 " (as left
// by "k = 10 # c") is not a number.
//
// Thread-safety: values are plain data; readings never change them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarqsdk/internal/ini/token.h"

namespace zarq::internal::ini {

class Value {
 public:
  Value() = default;
  Value(ini::ValueType type, std::string raw) : Type(type), raw_(std::move(raw)) {}

  ini::ValueType Type = ini::ValueType::kNone;

  // The text as read.
  const std::string& Raw() const { return raw_; }

  std::string StringValue() const;
  // The reading and whether the text was one.
  std::pair<bool, bool> BoolValue() const;
  std::pair<int64_t, bool> IntValue() const;
  std::pair<double, bool> FloatValue() const;

  // "string: <raw>", "quoted string: <raw>" or "union not set"; for
  // diagnostics only, as it shows the value (secrets included).
  std::string String() const;

 private:
  std::string raw_;
};

// The escape replacement of quoted strings, applied to the text between the
// quotes. Scanning from the second code point, a quote, apostrophe,
// backslash, n or t that follows a backslash turns that backslash into '"',
// '\'', '\\', LF or TAB and is removed; a backslash made this way escapes the
// next code point in turn. Other backslashes stay.
std::string RemoveEscapes(std::string_view text);

// The number grammars of IntValue and FloatValue (nullopt-like: ok false).
std::pair<int64_t, bool> ParseInt64(std::string_view text);
std::pair<double, bool> ParseFloat64(std::string_view text);

}  // namespace zarq::internal::ini
