/*
 * Reads the raw text of a stored value as a string, a truth value, an integer or a floating-point
 * number. The number readers take off a sign, check the underscores and then the digits, and
 * answer 0 with a false flag when the text does not fit. They get the text as it stands, so
 * surrounding blanks or quotes make a number fail, while StringValue does its own stripping. The
 * process's locale has no influence on the result.
 */
#include "zarqsdk/internal/ini/value.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace zarq::internal::ini {

namespace {

// True when the first code points of `cps` spell `word` (lower-case ASCII)
// ignoring case. U+017F (long s) folds to 's' like in Unicode case folding.
bool HasPrefixFold(std::u32string_view cps, std::string_view word) {
  // Only the beginning is compared; callers that need the whole word check the length themselves.
  if (cps.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char32_t c = cps[i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x17F) c = 's';
    if (c != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // 99 lies above every base in use, so IsDigitOf rejects the character.
  return 99;
}

bool IsDigitOf(char c, int base) { return DigitValue(c) < base; }

// The underscore rule shared by both number grammars: an underscore must
// follow a digit or the base prefix and be followed by a digit. `text` is
// the number without its sign.
bool UnderscoresOK(std::string_view text) {
  // Looks at underscores only and leaves wrong characters to the callers. "1_000" and "0x_1" pass,
  // the latter because the prefix counts as a digit; "_1", "1__0" and "1_" fail. In "1e_5" the 'e'
  // is no digit, so the underscore after it fails as well.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' &&
      (Lower(text[1]) == 'b' || Lower(text[1]) == 'o' || Lower(text[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && IsDigitOf(c, 16))) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

std::pair<std::string_view, bool> SplitSign(std::string_view text) {
  // Takes off one sign at most. In "--5" the second one stays in the body, where the digit checks
  // refuse it.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) return {text.substr(1), text[0] == '-'};
  return {text, false};
}

}  // namespace

// Resolves a backslash before a double quote, a single quote, a backslash, 'n' or 't'. Before
// another character it stays, so "\q" keeps both characters, as does a backslash at the end.
std::string RemoveEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i > 0 && !out.empty() && out.back() == '\\') {
      char replacement = 0;
      switch (c) {
        case '"':
          replacement = '"';
          break;
        case '\'':
          replacement = '\'';
          break;
        case '\\':
          replacement = '\\';
          break;
        case 'n':
          replacement = '\n';
          break;
        case 't':
          replacement = '\t';
          break;
        default:
          break;
      }
      if (replacement != 0) {
        // The backslash has already been written, so the replacement overwrites it and the result
        // never outgrows the input.
        out.back() = replacement;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::pair<int64_t, bool> ParseInt64(std::string_view text) {
  auto [body, negative] = SplitSign(text);
  if (body.empty() || !UnderscoresOK(body)) return {0, false};
  int base = 10;
  // A lone "0" stays decimal. "0x1f" gives 31 and "010" gives 8, while "08" fails because 8 is no
  // octal digit.
  if (body.size() >= 2 && body[0] == '0') {
    const char p = Lower(body[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      body.remove_prefix(2);
    } else {
      base = 8;  // a leading zero, itself a digit of the number
    }
  }
  // The negative range reaches one further than the positive one: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool any_digit = false;
  for (char c : body) {
    if (c == '_') continue;
    if (!IsDigitOf(c, base)) return {0, false};
    const auto d = static_cast<uint64_t>(DigitValue(c));
    // Tests before multiplying, so the magnitude cannot pass the limit. For 9223372036854775808
    // the last step compares 922337203685477580 with 922337203685477579 and fails; with a minus
    // sign the limit is one higher, both sides are equal and the number is accepted.
    if (magnitude > (limit - d) / static_cast<uint64_t>(base)) return {0, false};
    magnitude = magnitude * base + d;
    any_digit = true;
  }
  // Catches a bare prefix such as "0x".
  if (!any_digit) return {0, false};
  // Negates while still unsigned, since 2^63 has no positive int64_t form.
  if (negative) return {static_cast<int64_t>(0 - magnitude), true};
  return {static_cast<int64_t>(magnitude), true};
}

std::pair<double, bool> ParseFloat64(std::string_view text) {
  auto [body, negative] = SplitSign(text);
  const double sign = negative ? -1.0 : 1.0;
  // Widens single bytes without decoding, so these words match in ASCII letters only. The length
  // tests make the prefix comparison exact, and the sign of a NaN is dropped.
  const std::u32string cps(body.begin(), body.end());
  if (cps.size() == 3 && HasPrefixFold(cps, "nan")) return {std::nan(""), true};
  if ((cps.size() == 3 && HasPrefixFold(cps, "inf")) ||
      (cps.size() == 8 && HasPrefixFold(cps, "infinity"))) {
    return {sign * std::numeric_limits<double>::infinity(), true};
  }
  if (body.empty() || !UnderscoresOK(body)) return {0, false};

  // strtod_l does not accept underscores, so they are taken out once their places have been
  // checked. A plus sign is dropped too.
  std::string clean;
  clean.reserve(text.size());
  if (negative) clean.push_back('-');
  for (char c : body) {
    if (c != '_') clean.push_back(c);
  }

  // Check the grammar strictly; the conversion below would accept more.
  std::string_view s = std::string_view(clean).substr(negative ? 1 : 0);
  const bool hex = s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x';
  const int base = hex ? 16 : 10;
  size_t i = hex ? 2 : 0;
  size_t mantissa_digits = 0;
  while (i < s.size() && IsDigitOf(s[i], base)) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigitOf(s[i], base)) ++i, ++mantissa_digits;
  }
  // Digits may stand on either side of the point: "5." and ".5" pass, "." fails.
  if (mantissa_digits == 0) return {0, false};
  // 'e' is itself a hexadecimal digit, so hexadecimal numbers mark the exponent with 'p':
  // "0x1.8p1" is 3.
  const char exponent = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exponent) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return {0, false};
  } else if (hex) {
    return {0, false};  // a hexadecimal mantissa needs its binary exponent
  }
  // Whatever is left over makes the text invalid, as the 'x' in "1.5x" does.
  if (i != s.size()) return {0, false};

  // POSIX's spelling of no locale: locale_t need not be a pointer.
  // NOLINTNEXTLINE(modernize-use-nullptr)
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l sets errno on a range error but does not clear it, so an older value would be
  // mistaken for its own.
  errno = 0;
  char* end = nullptr;
  const double value = strtod_l(clean.c_str(), &end, c_locale);
  if (end != clean.c_str() + clean.size()) return {0, false};
  // ERANGE also reports numbers too small to hold. "1e400" becomes infinite and fails, while
  // "1e-400" is accepted with the tiny or zero result.
  if (errno == ERANGE && std::isinf(value)) return {0, false};
  return {value, true};
}

std::string Value::StringValue() const {
  if (Type == ini::ValueType::kQuotedString) {
    // Takes off one quote at each end, if present; a text of a single quote is empty after the
    // first step. Blanks inside the quotes are kept.
    std::string_view inner = raw_;
    if (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
    if (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
    return RemoveEscapes(inner);
  }
  // Only blanks and LF are trimmed, so a TAB or CR at either end stays, and backslashes are not
  // resolved.
  std::string_view s = raw_;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

std::pair<bool, bool> Value::BoolValue() const {
  // Only the first five code points matter.
  const std::u32string head = DecodeUTF8(std::string_view(raw_).substr(0, 5 * 4));
  // A matching beginning is enough, so "TRUE" and "truest" both read as true. The 20 bytes decoded
  // above hold five code points even at four bytes each. A quoted value starts with its quote and
  // matches neither word.
  if (HasPrefixFold(head, "true")) return {true, true};
  if (HasPrefixFold(head, "false")) return {false, true};
  return {false, false};
}

std::pair<int64_t, bool> Value::IntValue() const { return ParseInt64(raw_); }

std::pair<double, bool> Value::FloatValue() const { return ParseFloat64(raw_); }

// Unlike Token::String, this includes the stored text, so the result must not go into messages
// that have to keep values out.
std::string Value::String() const {
  switch (Type) {
    case ini::ValueType::kString:
      return "string: " + raw_;
    case ini::ValueType::kQuotedString:
      return "quoted string: " + raw_;
    case ini::ValueType::kNone:
      break;
  }
  return "union not set";
}

}  // namespace zarq::internal::ini
