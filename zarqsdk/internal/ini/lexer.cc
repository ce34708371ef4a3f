#include <cstddef>

#include "zarqsdk/base/strfmt/strfmt.h"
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
  if (t != TokenType::kLit && t != TokenType::kComment) {
    out += zarq::base::strfmt::Quote(raw);
  } else {
    out += zarq::base::Sprintf("<%d bytes>", raw.size());
  }
  out += '}';
  return out;
}

std::u32string DecodeUTF8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Length and smallest code point of the sequence that `b` starts.
    size_t len = 0;
    char32_t min = 0;
    char32_t c = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, min = 0x80, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, min = 0x800, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, min = 0x10000, c = b & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        c = (c << 6) | (s[i + k] & 0x3F);
      }
    }
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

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

bool IsLineEnd(std::u32string_view s, size_t i) {
  return s[i] == '\n' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n');
}

struct MissingQuote {};

// The number of line feeds in a token: the lines it ends (a lone CR ends none).
int LineFeeds(std::u32string_view s) {
  int n = 0;
  for (char32_t c : s) n += c == '\n';
  return n;
}

struct Cut {
  TokenType type;
  ValueType value_type;
  size_t len;
};

// The token at the front of `s` (not empty).
std::expected<Cut, MissingQuote> NextToken(std::u32string_view s) {
  const char32_t c = s[0];
  if (IsWhitespace(c)) {
    size_t n = 1;
    while (n < s.size() && IsWhitespace(s[n])) ++n;
    return Cut{TokenType::kWS, ValueType::kNone, n};
  }
  if (c == ',') return Cut{TokenType::kComma, ValueType::kNone, 1};
  if (c == '#' || c == ';') {
    size_t n = 1;
    while (n < s.size() && !IsLineEnd(s, n)) ++n;
    return Cut{TokenType::kComment, ValueType::kNone, n};
  }
  if (c == '\n') return Cut{TokenType::kNL, ValueType::kNone, 1};
  if (c == '\r' && s.size() > 1 && s[1] == '\n') return Cut{TokenType::kNL, ValueType::kNone, 2};
  if (c == '[' || c == ']') return Cut{TokenType::kSep, ValueType::kNone, 1};
  if (c == '=' || c == ':') return Cut{TokenType::kOp, ValueType::kNone, 1};
  if (c == '"') {
    for (size_t n = 1; n < s.size(); ++n) {
      if (s[n] == '"' && s[n - 1] != '\\')
        return Cut{TokenType::kLit, ValueType::kQuotedString, n + 1};
    }
    return std::unexpected(MissingQuote{});
  }
  size_t n = 1;
  while (n < s.size() && !IsLineEnd(s, n) && s[n] != '=' && s[n] != ':' && s[n] != '[' &&
         s[n] != ']' && s[n] != ' ') {
    ++n;
  }
  return Cut{TokenType::kLit, ValueType::kString, n};
}

}  // namespace

std::expected<std::vector<Token>, zarq::base::Error> Tokenize(std::string_view input) {
  const std::u32string code_points = DecodeUTF8(input);
  const std::u32string_view all(code_points);

  size_t count = 0;
  int line = 1;
  for (size_t pos = 0; pos < all.size(); ++count) {
    auto cut = NextToken(all.substr(pos));
    if (!cut) return std::unexpected(NewParseError("missing '\"' in string value", line));
    line += LineFeeds(all.substr(pos, cut->len));
    pos += cut->len;
  }

  std::vector<Token> tokens(count);
  size_t pos = 0;
  line = 1;
  for (Token& token : tokens) {
    const Cut cut = *NextToken(all.substr(pos));
    token.t = cut.type;
    token.ValueType = cut.value_type;
    token.line = line;
    AppendUTF8(token.raw, all.substr(pos, cut.len));
    line += LineFeeds(all.substr(pos, cut.len));
    pos += cut.len;
  }
  return tokens;
}

}  // namespace zarq::internal::ini
