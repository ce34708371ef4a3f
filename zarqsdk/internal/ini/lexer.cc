/*
 * Cuts INI text into typed tokens, one for each call of Next, and holds the UTF-8 helpers that
 * this rests on. SequenceAt decides what a valid sequence is for DecodeUTF8, ValidUTF8 and
 * WhitespaceAt, so they agree on which bytes are bad. A Lexer needs input that is already valid,
 * which ValidUTF8 provides. Next scans from pos_, fills the caller's token with a view into the
 * input, then moves line_ and pos_ on; when it fails, all three keep their old values.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/ini/lexer.h"
#include "zarqsdk/internal/ini/parse_error.h"
#include "zarqsdk/internal/ini/token.h"

namespace zarq::internal::ini {

std::string_view TokenTypeName(TokenType t) {
  switch (t) {
    case TokenType::kNone:
      return "none";
    case TokenType::kLit:
      return "literal";
    case TokenType::kSep:
      return "sep";
    case TokenType::kComma:
      return "comma";
    case TokenType::kOp:
      return "op";
    case TokenType::kWS:
      return "ws";
    case TokenType::kNL:
      return "newline";
    case TokenType::kComment:
      return "comment";
  }
  return "unknown";
}

std::string Token::String() const {
  std::string out = "{";
  out += TokenTypeName(t);
  if (ValueType == ini::ValueType::kString) out += " string";
  if (ValueType == ini::ValueType::kQuotedString) out += " quoted string";
  out += ' ';
  // Literals and comments show only their size, because this text can end up in an error message
  // and a value may be a secret.
  if (t != TokenType::kLit && t != TokenType::kComment) {
    out += zarq::base::strfmt::Quote(raw);
  } else {
    out += zarq::base::Sprintf("<%d bytes>", raw.size());
  }
  out += '}';
  return out;
}

namespace {

// The length of the valid UTF-8 sequence at the front of `s` (n > 0 bytes)
// and its code point in `c`; 0 when the first byte starts none (a stray
// continuation byte, an overlong form, a surrogate, a code point beyond
// U+10FFFF, a sequence cut short).
size_t SequenceAt(const unsigned char* s, size_t n, char32_t& c) {
  const unsigned char b = s[0];
  if (b < 0x80) {
    c = b;
    return 1;
  }
  size_t len = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, min = 0x80, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, min = 0x800, c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, min = 0x10000, c = b & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads s[k] up to len - 1.
  if (len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (s[k] & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms: E0 80 80 gives 0, below the minimum
  // 0x800, and is refused.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::u32string DecodeUTF8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    char32_t c = 0;
    const size_t len = SequenceAt(s + i, n - i, c);
    out.push_back(len ? c : 0xFFFD);
    // An invalid byte is skipped alone, so E2 82 followed by "z" gives two U+FFFD and then the
    // "z".
    i += len ? len : 1;
  }
  return out;
}

std::string_view ValidUTF8(std::string_view bytes, std::string& storage) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  char32_t c = 0;
  // Up to the first invalid byte nothing needs to change.
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = SequenceAt(s + i, n - i, c);
    if (len == 0) break;
    i += len;
  }
  // Also the way out for empty input; storage is left untouched here.
  if (i == n) return bytes;
  // From here on the result is a view into storage, which must outlive it and stay unchanged.
  storage.assign(bytes.substr(0, i));
  while (i < n) {
    const size_t len = SequenceAt(s + i, n - i, c);
    if (len == 0) {
      storage += kReplacement;
      ++i;
    } else {
      storage.append(bytes.substr(i, len));
      i += len;
    }
  }
  return storage;
}

// Picks the shortest form for each code point: U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80 |
// 0x29.
void AppendUTF8(std::string& out, std::u32string_view code_points) {
  for (char32_t c : code_points) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

// LF and CR are left out on purpose: the lexer turns line ends into tokens of their own, and a run
// of white space must not swallow them.
bool IsWhitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0B:
    case 0x0C:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The bytes that end a literal that is not quoted (a CR only before LF).
constexpr auto kLiteralEnds = [] {
  std::array<bool, 256> ends{};
  // TAB, comma, "#" and ";" are missing, so "a,b" and "v#c" each stay one literal.
  for (unsigned char c : {'\n', '\r', '=', ':', '[', ']', ' '}) ends[c] = true;
  return ends;
}();

}  // namespace

size_t WhitespaceAt(std::string_view text, size_t i) {
  // Reads text[i] unchecked, so i must be below text.size().
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return (b == '\t' || b == '\v' || b == '\f' || b == ' ') ? 1 : 0;
  char32_t c = 0;
  const size_t len =
      SequenceAt(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i, c);
  return len && IsWhitespace(c) ? len : 0;
}

std::expected<bool, zarq::base::Error> Lexer::Next(TokenView& out) {
  const size_t n = s_.size();
  if (pos_ >= n) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(s_.data());
  const size_t begin = pos_;
  auto space_at = [this](size_t i) { return WhitespaceAt(s_, i); };
  TokenType type = TokenType::kLit;
  ValueType value_type = ValueType::kNone;
  // One byte is right for the single-character tokens; the other cases move end further.
  size_t end = begin + 1;
  switch (s[begin]) {
    case ',':
      type = TokenType::kComma;
      break;
    case '#':
    case ';': {
      // Up to the line end, LF or CR LF; a lone CR stays in the comment.
      type = TokenType::kComment;
      const void* lf = std::memchr(s + end, '\n', n - end);
      end = lf ? static_cast<size_t>(static_cast<const unsigned char*>(lf) - s) : n;
      if (end < n && s[end - 1] == '\r' && end - 1 > begin) --end;
      break;
    }
    case '\n':
      type = TokenType::kNL;
      break;
    case '[':
    case ']':
      type = TokenType::kSep;
      break;
    case '=':
    case ':':
      type = TokenType::kOp;
      break;
    case '"': {
      value_type = ValueType::kQuotedString;
      for (;;) {
        // When the opening quote is the last byte, end equals n and there is nothing left to
        // search.
        const void* q = end < n ? std::memchr(s + end, '"', n - end) : nullptr;
        // line_ has not moved yet, so the error names the line of the opening quote.
        if (!q) return std::unexpected(NewParseError("missing '\"' in string value", line_));
        end = static_cast<size_t>(static_cast<const unsigned char*>(q) - s) + 1;
        // Only the one byte before the quote is looked at, so a quote after two backslashes does
        // not close the string either. In "" that byte is the opening quote itself, which ends the
        // loop.
        if (s[end - 2] != '\\') break;
      }
      break;
    }
    default:
      if (s[begin] == '\r' && begin + 1 < n && s[begin + 1] == '\n') {
        type = TokenType::kNL;
        end = begin + 2;
        break;
      }
      if (const size_t len = space_at(begin)) {
        type = TokenType::kWS;
        end = begin + len;
        while (end < n) {
          const size_t more = space_at(end);
          if (more == 0) break;
          end += more;
        }
        break;
      }
      // A literal: the first code point, then up to an ending byte.
      value_type = ValueType::kString;
      // The scan may start inside a multi-byte code point; that is harmless, since its
      // continuation bytes are 0x80 or above and never in kLiteralEnds. A CR ends the literal only
      // when LF follows, so "x\ry" stays whole.
      while (end < n &&
             !(kLiteralEnds[s[end]] && (s[end] != '\r' || (end + 1 < n && s[end + 1] == '\n')))) {
        ++end;
      }
      break;
  }
  out.t = type;
  out.ValueType = value_type;
  out.raw = s_.substr(begin, end - begin);
  // Has to be set before line_ moves below, so that the token carries the line it begins on.
  out.line = line_;
  if (type == TokenType::kNL) {
    ++line_;
  } else if (type == TokenType::kLit && value_type == ValueType::kQuotedString) {
    line_ += static_cast<int>(std::count(out.raw.begin(), out.raw.end(), '\n'));
  }
  pos_ = end;
  return true;
}

}  // namespace zarq::internal::ini
