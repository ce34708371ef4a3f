/*
 * Implements plain errors as shared immutable objects, each holding a text and an optional cause;
 * following the causes gives the chain that identity checks walk.
 */
#include "zarqsdk/base/errors/error.h"

namespace zarq::base {
namespace {

class PlainError final : public ErrorBase {
 public:
  PlainError(std::string text, zarq::base::Error cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Error() const override { return text_; }
  zarq::base::Error Unwrap() const override { return cause_; }
  // The name follows the cause, so wrapping a null cause reports the same type as NewError.
  std::string TypeName() const override {
    return cause_ ? "*fmt.wrapError" : "*errors.errorString";
  }

 private:
  std::string text_;
  zarq::base::Error cause_;
};

}  // namespace

Error NewError(std::string text) { return std::make_shared<PlainError>(std::move(text), nullptr); }

Error WrapError(std::string text, Error cause) {
  return std::make_shared<PlainError>(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  // The loop stops before comparing a null, so Is(nullptr, nullptr) is false.
  for (Error e = err; e; e = e->Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

std::string ErrorText(const Error& err) { return err ? err->Error() : "<nil>"; }

}  // namespace zarq::base
