// The syntax error of the INI reader.
//
// Its text is "INIParseError: " and the message. It answers Code, Message and
// OrigError like the SDK's coded errors but is a type of its own: callers
// that look for coded errors by code do not see it.
//
// The message says what kind of fault was found, in the reader's fixed words
// (for example "expected '['"); where it was found is kept apart, in Line and
// File, so that the text stays exactly that. The message never quotes the
// text of the input, which may hold a secret.
//
// Thread-safety: immutable once made.
#pragma once

#include <memory>
#include <string>

#include "zarqsdk/base/errors/error.h"

namespace zarq::internal::ini {

class ParseError final : public zarq::base::ErrorBase {
 public:
  // `line` counts from 1; 0 when unknown.
  explicit ParseError(std::string msg, int line = 0, std::string file = "")
      : msg_(std::move(msg)), line_(line), file_(std::move(file)) {}

  std::string Code() const { return "INIParseError"; }
  // The kind of fault, without its place.
  const std::string& Message() const { return msg_; }
  zarq::base::Error OrigError() const { return nullptr; }
  // The file the text was read from ("" for text from memory or a stream).
  const std::string& File() const { return file_; }
  int Line() const { return line_; }
  // The same fault, found in `file`.
  std::shared_ptr<const ParseError> InFile(std::string file) const {
    return std::make_shared<const ParseError>(msg_, line_, std::move(file));
  }

  std::string Error() const override;
  std::string TypeName() const override { return "*ini.ParseError"; }

 private:
  std::string msg_;
  int line_;
  std::string file_;
};

inline std::shared_ptr<const ParseError> NewParseError(std::string msg, int line) {
  return std::make_shared<const ParseError>(std::move(msg), line);
}

}  // namespace zarq::internal::ini
