// The lexer as a stream of tokens over text in memory, for the parser's
// engine (engine.h), cutting them as token.h tells. Not for use outside the
// package.
//
// A TokenView's text is a view into the lexer's input, so cutting a token
// copies nothing; the input must be valid UTF-8 (ValidUTF8 makes it so) and
// outlive the tokens.
//
// Thread-safety: a Lexer belongs to one thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/internal/ini/token.h"

namespace zarq::internal::ini {

struct TokenView {
  TokenType t = TokenType::kNone;
  ini::ValueType ValueType = ini::ValueType::kNone;
  std::string_view raw;
  // The line the token begins on, from 1.
  int line = 0;
};

// `bytes` with every byte that does not start a valid UTF-8 sequence
// replaced by U+FFFD, as DecodeUTF8 reads them: `bytes` itself when it is
// valid (the common case, nothing copied), else the text written into
// `storage`.
std::string_view ValidUTF8(std::string_view bytes, std::string& storage);

// The length of the white space code point (as IsWhitespace has it) at
// byte `i` of valid UTF-8 text; 0 when another code point is there.
size_t WhitespaceAt(std::string_view text, size_t i);

class Lexer {
 public:
  // `input` must be valid UTF-8.
  explicit Lexer(std::string_view input) : s_(input) {}

  // Cuts the next token into `out`: true when there was one, false at the
  // end of the input; the ParseError "missing '\"' in string value" for a
  // quoted string without its closing quote.
  std::expected<bool, zarq::base::Error> Next(TokenView& out);

  // The line after the tokens cut so far (that of the end of the input once
  // all are cut).
  int line() const { return line_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace zarq::internal::ini
