// JSON values, reading and writing.
//
// Value is a small document model: null, bool, number (kept as its exact
// text), string, array and object (members in document order). Parse reads
// strict RFC 8259 text (a leading UTF-8 byte-order mark is skipped) without
// recursion: containers nested deeper than kMaxDepth are a SyntaxError
// ("exceeded max depth"); a byte of a string that is not part of valid UTF-8
// reads as U+FFFD, and so does an escaped surrogate without its partner;
// numbers are kept as their text whatever their magnitude, so a value that
// nobody converts is never judged. Trees are destroyed without recursion. Write
// produces the byte layout of the system's JSON files: members in order,
// "<", ">" and "&" escaped as \u003c, \u003e and \u0026, invalid UTF-8 as
// \ufffd, and an optional prefix and indent per level. Numbers are written
// as their text, so a value read and written again keeps its number text.
//
// For binding records to JSON see base/json/binding.h.
//
// Thread-safety: a Value is a plain value type; functions are reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace zarq::base::json {

struct Member;

// The deepest nesting of arrays and objects that Parse accepts.
inline constexpr size_t kMaxDepth = 10000;

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();
  static Value Bool(bool v);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  // Fails (returns null) for NaN and infinities; see FormatNumber.
  static Value Double(double v);
  // A number given as JSON number text; the caller vouches for its syntax.
  static Value NumberText(std::string text);
  static Value String(std::string v);
  static Value Array();
  static Value Object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_object() const { return type_ == Type::kObject; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_bool() const { return type_ == Type::kBool; }

  bool bool_value() const { return bool_; }
  // The text of a string, or the number text of a number.
  const std::string& text() const { return text_; }
  // Number readings; empty when the text does not fit the type.
  std::optional<int64_t> AsInt() const;
  std::optional<uint64_t> AsUint() const;
  std::optional<double> AsDouble() const;

  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  // Direct access to the members; it drops the key index of Set, which the
  // next Set of a large object builds again.
  std::vector<Member>& members();

  // The member with exactly this key (the last one when repeated), or null.
  const Value* Find(std::string_view key) const;
  // Replaces the value of an existing key or appends a new member, in
  // amortised constant time (large objects keep an index of their keys).
  Value& Set(std::string key, Value value);
  void Append(Value value);

  // The kind name used in decoding errors: "null", "bool", "number",
  // "string", "array" or "object".
  std::string_view KindName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  // Key positions of a large object, built by Set; see members().
  // Owned; a plain pointer keeps the default constructor inline.
  struct KeyIndex;
  KeyIndex* index_ = nullptr;
  void DropIndex();
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// A malformed JSON text. Offset counts bytes from the start of the input.
class SyntaxError final : public ErrorBase {
 public:
  SyntaxError(std::string message, size_t offset) : message_(std::move(message)), offset_(offset) {}
  std::string Error() const override { return message_; }
  std::string TypeName() const override { return "*json.SyntaxError"; }
  size_t offset() const { return offset_; }

 private:
  std::string message_;
  size_t offset_;
};

// Parses one JSON text; white space may surround it, nothing else.
std::expected<Value, Error> Parse(std::string_view text);
// Parses the first JSON value of the text; what follows it is not read (a
// stream of values, or a document with trailing bytes).
std::expected<Value, Error> ParseFirst(std::string_view text);

struct WriteOptions {
  std::string_view prefix;  // written after every line break
  std::string_view indent;  // one level of indentation; empty: compact
  bool escape_html = true;  // escape "<", ">" and "&"
};

// Writes a value; compact unless an indent is given ("{}" and "[]" for
// empty containers, "key": value with one blank after the colon when
// indented, as the files of this system are laid out).
std::string Write(const Value& value, const WriteOptions& options = {});

// A JSON string literal for a text, with the escapes of Write.
std::string QuoteString(std::string_view text, bool escape_html = true);

// The number text of a float: plain decimal for 1e-6 <= |v| < 1e21, else
// exponent form ("1e-7", "1e+21"); empty for NaN and infinities.
std::string FormatNumber(double v);

}  // namespace zarq::base::json
