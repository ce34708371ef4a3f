// Value utilities over generated records: deep copy, structural comparison,
// values addressed by a path, and the printed form (prettify.h).
//
// They walk the records' descriptors (zarqsdk/zarq/shape/shape.h), so they
// work on any generated record and on any slot of one.
//
// Path names: a path component names a member by its exact name or, failing
// that, by the name with the case of its first letter changed, so "nextToken"
// reaches the member `NextToken`. The same rule holds for reading
// (ValuesAtPath) and writing (SetValueAtPath), which the paginators use for
// their input and output tokens.
//
// Thread-safety: the functions keep no state. They change only the
// destination (Copy, SetValueAtPath), which no other thread may use during
// the call.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/shape/shape.h"
#include "zarqsdk/zarq/zarqutil/prettify.h"

namespace zarq::zarqutil {

// Copies `src` deeply into the record `dst`, member by member: each member of
// dst's type takes the value of src's member of the same name, when src has
// it set and its type fits. dst may be of another record type. Lists, maps,
// nested records and times are duplicated; streams are shared. Unset members
// of src leave dst's members as they were. A null `dst` is refused with
// "Copy dst cannot be nil".
zarq::base::Error Copy(shape::Record* dst, const shape::Record& src);
// The same for one slot: `dst` takes a deep copy of `src` when their types
// fit; an unset `src` leaves `dst` alone.
void CopyValue(shape::Value dst, shape::ConstValue src);

// A new record of src's type holding a deep copy.
std::shared_ptr<shape::Record> CopyOf(const shape::Record& src);
template <class R>
std::shared_ptr<R> CopyOf(const R& src) {
  return std::static_pointer_cast<R>(CopyOf(static_cast<const shape::Record&>(src)));
}

// Structural equality. Optional scalars and nested-record references are
// compared by what they hold: two unset ones of the same type are equal, an
// unset one and a missing value (a view without a type) are not. Lists and
// maps: an unset one differs from an empty one. Records compare every member;
// streams compare by identity.
bool DeepEqual(shape::ConstValue a, shape::ConstValue b);
bool DeepEqual(const shape::Record& a, const shape::Record& b);

// One value that a path selected: a view into the record (valid as long as
// the record and the members on the way stay unchanged), or a value the
// expression computed (a comparison, a literal), which the PathValue owns.
class PathValue {
 public:
  PathValue() = default;
  PathValue(shape::ConstValue view, std::shared_ptr<const void> owner = nullptr)  // NOLINT
      : view_(view), owner_(std::move(owner)) {}

  const shape::ConstValue& value() const { return view_; }
  operator shape::ConstValue() const { return view_; }  // NOLINT(google-explicit-constructor)
  shape::Kind kind() const { return view_.kind(); }
  bool IsSet() const { return view_.IsSet(); }

 private:
  shape::ConstValue view_;
  std::shared_ptr<const void> owner_;
};

// The values that a JMESPath expression selects in `record`: an unset
// result or an empty map gives no values, a list gives its elements, any
// other result itself. The expression language is the subset the SDK's
// paginators and waiters use: identifiers (also "quoted"), sub-expressions
// with ".", indexes ("[2]", "[-1]"), projections ("[*]", "*", "[]"), "||",
// "&&", "!", parentheses, comparisons (== != < <= > >=) and literals
// (`...` JSON scalars, '...' raw texts). Anything else is an error.
std::expected<std::vector<PathValue>, zarq::base::Error> ValuesAtPath(const shape::Record& record,
                                                                      std::string_view expr);

// Stores `x` at every location `path` addresses in `record`, creating unset
// nested records on the way. A path is alternatives joined by "||" (the
// first that addresses something is used), each a "."-separated list of
// member names, each optionally followed by an index ("[2]", "[-1]", "[]"
// for every element), or "*" for every member. A missing `x` (a view
// without a type) unsets the last member instead. `x` must have the target's
// type; a reference stores what it refers to (the zero value when unset). A
// path that addresses nothing sets nothing.
void SetValueAtPath(shape::Record& record, std::string_view path, shape::ConstValue x);
void SetValueAtPath(shape::Record& record, std::string_view path, std::nullptr_t);
void SetValueAtPath(shape::Record& record, std::string_view path, const std::string& x);
void SetValueAtPath(shape::Record& record, std::string_view path, const char* x);
void SetValueAtPath(shape::Record& record, std::string_view path, int64_t x);
void SetValueAtPath(shape::Record& record, std::string_view path, bool x);

}  // namespace zarq::zarqutil
