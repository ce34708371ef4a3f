// The text-template filler through which manifests pass before they are
// parsed.
//
// The language is that of the usual double-brace text templates, as far as
// a manifest can use it:
//
//   text {{.Field}} text            a field of the data (".A.B" walks records;
//                                   "." is the data itself)
//   {{"text"}} {{`raw`}} {{42}}     literals (also true, false, nil)
//   {{fn arg1 arg2}}                a call of a function of the set
//   {{.X | fn a}}                   a pipeline: the value on the left is the
//                                   last argument of the call on the right
//   {{fn (other .X) 2}}             a parenthesised pipeline as an argument
//   {{if P}} A {{else if Q}} B {{else}} C {{end}}
//                                   A when P is true, B when Q is, else C
//   {{range P}} A {{else}} B {{end}}
//                                   A once per element of P (dot is the
//                                   element; a list, or an integer n for
//                                   0..n-1), B when there is none
//   {{with P}} A {{else}} B {{end}} A with dot set to P when P is true, else B
//   {{$x := P}} {{$x = P}} {{$x}}   variables: declared, assigned, read (also
//                                   $x.Field); $ is the data of the template
//   {{range $i, $e := P}}           the index and the element of each turn
//   {{template "name" .}}           the output of a named sub-template
//   {{/* comment */}}               nothing
//   {{- ...}} and {{... -}}         trim the white space before or after
//
// A value is true unless it is false, 0, nil, the empty text or an empty
// list; a record is always true. A variable lives to the {{end}} of the
// action it is declared in (or to the end of the template); one declared in
// a branch lives to the end of that branch.
//
// Functions: eq A B... (A equals one of the others), ne, lt, le, gt, ge
// (integers, texts; eq and ne also switches and records), not, and, or (the
// first false argument, or the last; the first true one, or the last; the
// others are not evaluated), and include NAME DATA (the output of a named
// sub-template, as text) and indent N TEXT (N blanks before the text and
// after each of its line breaks). Caller tables may replace the comparison
// and logic functions, not include and indent. Everything else (define,
// block, break, continue, the other built-in functions of other template
// engines) is refused when the text is parsed, with an error that names it.
//
// Bounds: parentheses and actions nest at most 100 deep in a text, template
// calls and include at most 100 deep, so neither the parser nor the filling
// grows the stack with its input.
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

// A value of a template: nothing, a switch, an integer, a text, a list, or
// a record with named fields in order.
class Value {
 public:
  enum class Kind { kNil, kBool, kInt, kString, kList, kRecord };
  struct Field;

  Value() = default;
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value String(std::string s);
  static Value List(std::vector<Value> items);
  // A record of the type `type_name` with `fields` (names compared exactly).
  static Value Record(std::string type_name, std::vector<Field> fields);

  Kind kind() const { return kind_; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  const std::string& string_value() const { return s_; }
  const std::string& type_name() const { return s_; }
  // The elements of a list (empty for any other value).
  std::span<const Value> items() const;
  // The field of a record, or null.
  const Value* FieldOf(std::string_view name) const;
  // The name of the value's type in error texts ("string", "int", ...).
  std::string TypeText() const;
  // The text the filler writes for the value.
  std::string Print() const;
  // Whether `if` takes the value as true (see the header comment).
  bool Truth() const;

 private:
  Kind kind_ = Kind::kNil;
  bool b_ = false;
  int64_t i_ = 0;
  std::string s_;  // the text, or a record's type name
  std::shared_ptr<const std::vector<Field>> fields_;
  std::shared_ptr<const std::vector<Value>> items_;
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
