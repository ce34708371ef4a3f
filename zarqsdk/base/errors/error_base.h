// The abstract error interface; see base/errors/error.h for the error type
// built on it. Kept apart so that the formatter can print errors without a
// link dependency on the errors library.
#pragma once

#include <memory>
#include <string>

namespace zarq::base {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The error's text.
  virtual std::string Error() const = 0;
  // The error this one wraps, or null.
  virtual std::shared_ptr<const ErrorBase> Unwrap() const { return nullptr; }
  // The type name that "%T" prints.
  virtual std::string TypeName() const { return "*errors.errorString"; }
};

using Error = std::shared_ptr<const ErrorBase>;

}  // namespace zarq::base
