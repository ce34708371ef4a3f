// The text-template filler through which manifests pass before they are
// parsed.
//
// The language is a small subset of the usual double-brace text templates:
//
//   text {{.Field}} text            a field of the data (".A.B" walks records;
//                                   "." is the data itself)
//   {{"text"}} {{`raw`}} {{42}}     literals (also true, false)
//   {{fn arg1 arg2}}                a call of a function of the set
//   {{.X | fn a}}                   a pipeline: the value on the left is the
//                                   last argument of the call on the right
//   {{fn (other .X) 2}}             a parenthesised pipeline as an argument
//   {{template "name" .}}           the output of a named sub-template
//   {{/* comment */}}               nothing
//   {{- ...}} and {{... -}}         trim the white space before or after
//
// Two functions are always there: include NAME DATA (the output of a named
// sub-template, as text) and indent N TEXT (N blanks before the text and
// after each of its line breaks). Everything else (if, range, with, define,
// block, else, end, variables, the built-in functions of other template
// engines) is refused when the text is parsed, with an error that names it.
//
// Thread-safety: reentrant; values and function tables are only read.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace baxtrel::manifestutil {

// A value of a template: nothing, a switch, an integer, a text, or a record
// with named fields in order.
class Value {
 public:
  enum class Kind { kNil, kBool, kInt, kString, kRecord };
  struct Field;

  Value() = default;
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value String(std::string s);
  // A record of the type `type_name` with `fields` (names compared exactly).
  static Value Record(std::string type_name, std::vector<Field> fields);

  Kind kind() const { return kind_; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  const std::string& string_value() const { return s_; }
  const std::string& type_name() const { return s_; }
  // The field of a record, or null.
  const Value* FieldOf(std::string_view name) const;
  // The name of the value's type in error texts ("string", "int", ...).
  std::string TypeText() const;
  // The text the filler writes for the value.
  std::string Print() const;

 private:
  Kind kind_ = Kind::kNil;
  bool b_ = false;
  int64_t i_ = 0;
  std::string s_;  // the text, or a record's type name
  std::shared_ptr<const std::vector<Field>> fields_;
};

struct Value::Field {
  std::string name;
  Value value;
};

// A function of the template set: the arguments in order, the result or a
// failure (which ends the filling with that error).
using Func = std::function<std::expected<Value, zarq::base::Error>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// Fills `text` with `data`. `sub_templates` names further templates of the
// set (name to text); `funcs` are added in order (a later table replaces an
// earlier one's function of the same name; include and indent come last).
// An empty text, or an empty sub-template name, fails with "empty template
// string provided"; parse and execution failures fail with their error.
// Each failure is logged at ERROR with the stage that failed.
std::expected<std::string, zarq::base::Error> FillTemplate(
    std::string_view text, const Value& data,
    const std::optional<std::map<std::string, std::string>>& sub_templates = std::nullopt,
    const std::vector<FuncMap>& funcs = {});

}  // namespace baxtrel::manifestutil
