// The syntax error of the INI reader.
//
// Its text is "INIParseError: " and the message. It answers Code, Message and
// OrigError like the SDK's coded errors but is a type of its own: callers
// that look for coded errors by code do not see it.
//
// Thread-safety: immutable once made.
#pragma once

#include <memory>
#include <string>

#include "base/errors/error.h"

namespace zarq::internal::ini {

class ParseError final : public base::ErrorBase {
 public:
  explicit ParseError(std::string msg) : msg_(std::move(msg)) {}

  std::string Code() const { return "INIParseError"; }
  std::string Message() const { return msg_; }
  base::Error OrigError() const { return nullptr; }

  std::string Error() const override;
  std::string TypeName() const override { return "*ini.ParseError"; }

 private:
  std::string msg_;
};

inline std::shared_ptr<const ParseError> NewParseError(std::string msg) {
  return std::make_shared<const ParseError>(std::move(msg));
}

}  // namespace zarq::internal::ini
