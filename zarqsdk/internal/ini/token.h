// Tokens of the shared config and credentials files, as the lexer
// (lexer.h) cuts them.
//
// The input is decoded as UTF-8 into code points (each invalid byte becomes
// U+FFFD, a byte-order mark is kept) and cut from the front, the first code
// point deciding the kind of the next token:
//   white space (Unicode White_Space other than LF and CR)  -> one ws token per run
//   ','                                                     -> comma
//   '#' or ';' up to the next line end                      -> comment
//   LF, or CR directly followed by LF                       -> newline
//   '[' or ']'                                              -> separator
//   '=' or ':'                                              -> operator
//   anything else                                           -> literal
// A literal that begins with '"' is a quoted string and runs to the first
// later '"' that does not follow a backslash, both quotes included. Any other
// literal runs up to LF, CR LF, '=', ':', '[', ']' or a blank (U+0020): TAB,
// '#', ';', ',', quotes and a lone CR are part of it.
//
// Thread-safety: the functions are reentrant; tokens are plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarq::internal::ini {

enum class TokenType : uint8_t { kNone, kLit, kSep, kComma, kOp, kWS, kNL, kComment };
inline constexpr int kTokenTypeCount = 8;

// "none", "literal", "sep", "comma", "op", "ws", "newline", "comment".
std::string_view TokenTypeName(TokenType t);

// The type of a literal (and of a stored value): a quoted string begins with
// a double quote; any other literal is a string; other tokens have none.
enum class ValueType : uint8_t { kNone, kString, kQuotedString };

struct Token {
  TokenType t = TokenType::kNone;
  ini::ValueType ValueType = ini::ValueType::kNone;
  // The token's code points, UTF-8 encoded (invalid input bytes already
  // replaced by U+FFFD, so this is always valid UTF-8).
  std::string raw;
  // The line the token begins on, from 1.
  int line = 0;

  // "{literal string <1 bytes>}", "{op \"=\"}": the texts of literals and
  // comments are left out (keys, values, section names and comments may
  // hold secrets).
  std::string String() const;
};

// Decodes UTF-8; every byte that does not start a valid sequence becomes
// U+FFFD and decoding goes on with the next byte.
std::u32string DecodeUTF8(std::string_view bytes);

// Appends the UTF-8 form of code points.
void AppendUTF8(std::string& out, std::u32string_view code_points);

// White space in the lexer's sense: Unicode White_Space without LF and CR.
bool IsWhitespace(char32_t c);

}  // namespace zarq::internal::ini
