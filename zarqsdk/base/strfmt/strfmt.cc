/*
 * Expands printf-style texts. Format scans the text, gathers flags, width, precision and verb into
 * a Directive and hands the next argument to ValueText, which picks a formatter by kind and verb.
 * The formatters build the body first and pad it last, so width counts finished runes. An argument
 * that does not suit its verb clears an `ok` flag, and Format writes a marker instead. Quoting,
 * counting, truncating and verb parsing share DecodeRune, so they agree on what one rune is.
 */
#include "zarqsdk/base/strfmt/strfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <utf8proc.h>

#include "zarqsdk/base/encoding/hex.h"

namespace zarq::base::strfmt {
namespace {

// Decodes one UTF-8 rune at `s[i]`; returns the rune and its byte length, or
// -1 and 1 for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  int32_t r;
  // Smallest value that needs this length, to refuse overlong forms: 0xC0 0x80 decodes to 0, below
  // 0x80.
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Failure consumes one byte, so the byte that broke the sequence is decoded afresh: 0xE2
    // followed by "AB" gives one invalid byte, then A and B.
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Other white space, controls, format characters, surrogates,
// private-use and unassigned code points are not.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
      return false;
    default:
      return true;
  }
}

using zarq::base::encoding::AppendHexByte;
using zarq::base::encoding::kLowerHexDigits;
using zarq::base::encoding::kUpperHexDigits;

// -1 means no width or precision was given, which differs from 0: "%.0s" prints nothing, "%s" the
// whole text.
struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char32_t verb = 'v';
};

// Widens `body` to sp.width runes and never cuts it. `numeric` lets zeros go behind a sign or a 0x
// prefix; without it they go in front of the whole text.
std::string Pad(std::string body, const Directive& sp, bool numeric) {
  if (sp.width < 0) return body;
  const size_t n = RuneCount(body);
  if (n >= static_cast<size_t>(sp.width)) return body;
  const size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero) {
    // Zeros go after the sign of a number.
    size_t at = 0;
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) at = 1;
    // "%#08x" with 255 has the body "0xff", so `at` moves to 2 and the result is "0x0000ff".
    if (numeric && body.size() > at + 1 && body[at] == '0' &&
        (body[at + 1] == 'x' || body[at + 1] == 'X'))
      at += 2;
    return body.insert(at, fill, '0');
  }
  return std::string(fill, ' ') + body;
}

std::string Digits(uint64_t v, int base, bool upper) {
  const char* digits = upper ? kUpperHexDigits : kLowerHexDigits;
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out += digits[v % base];
    v /= base;
  }
  return {out.rbegin(), out.rend()};
}

// Sign and magnitude come separately so that the whole int64 and uint64 ranges fit. Precision
// zeros are added before the prefix is attached, so they land between it and the digits.
std::string FormatInteger(bool negative, uint64_t magnitude, const Directive& sp) {
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16, upper = true;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string digits = Digits(magnitude, base, upper);
  if (sp.prec >= 0) {
    // An explicit precision of 0 prints the value 0 as no digits, so "%.0d" gives an empty text.
    if (sp.prec == 0 && magnitude == 0) digits.clear();
    if (digits.size() < static_cast<size_t>(sp.prec))
      digits.insert(0, sp.prec - digits.size(), '0');
  }
  std::string_view prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // Octal gets its "0" only if the digits do not start with one: 8 gives "010" under "%#o", and
    // "0010" under "%#.4o".
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  if (sp.verb == 'O') prefix = "0o";
  std::string text(negative ? "-" : (sp.plus ? "+" : (sp.space ? " " : "")));
  text.append(prefix).append(digits);
  Directive pad = sp;
  // The precision already fixes the digit count, so the width is met with spaces: "%08.3d" with 5
  // gives five spaces and "005".
  if (sp.prec >= 0) pad.zero = false;
  return Pad(std::move(text), pad, true);
}

std::string QuoteRune(int32_t r) {
  std::string out = "'";
  if (r == '\'') {
    out += "\\'";
  } else if (r == '\\') {
    out += "\\\\";
  } else if (IsPrint(r)) {
    AppendRune(out, r);
  } else {
    std::string rune;
    AppendRune(rune, r);
    out += Quote(rune).substr(1, std::string::npos);
    out.pop_back();
  }
  return out + "'";
}

// Without a precision, v, g and G print the shortest round-trip digits; other cases go through
// snprintf, with 6 as the default precision. The plus and space flags are applied afterwards, so
// both paths treat them alike.
std::string FormatFloat(double v, const Directive& sp) {
  char32_t verb = sp.verb;
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf";
  } else if ((verb == 'v' || verb == 'g' || verb == 'G') && sp.prec < 0) {
    body = FormatFloatShortest(v);
    if (verb == 'G') {
      for (char& c : body)
        if (c == 'e') c = 'E';
    }
  } else {
    char fmtc = verb == 'v' ? 'g' : static_cast<char>(verb);
    if (fmtc == 'F') fmtc = 'f';
    const int prec = sp.prec < 0 ? 6 : sp.prec;
    char buf[512];
    char f[8] = {'%', '.', '*', fmtc, 0};
    if (sp.sharp) f[1] = '#', f[2] = '.', f[3] = '*', f[4] = fmtc, f[5] = 0;
    std::snprintf(buf, sizeof buf, f, prec, v);
    body = buf;
  }
  if (sp.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, "+");
  if (sp.space && !sp.plus && !body.empty() && body[0] != '-') body.insert(0, " ");
  Directive pad = sp;
  // Zeros in front of Inf or NaN would make no number, so these get spaces.
  if (std::isinf(v) || std::isnan(v)) pad.zero = false;
  return Pad(body, pad, true);
}

// Works on bytes, not runes, and a precision limits the byte count. For "hi", "%x" gives 6869,
// "%#x" 0x6869, "% x" 68 69 and "%# x" 0x68 0x69.
std::string HexOfBytes(std::string_view s, const Directive& sp) {
  const bool upper = sp.verb == 'X';
  const auto letters =
      upper ? zarq::base::encoding::HexCase::kUpper : zarq::base::encoding::HexCase::kLower;
  size_t n = s.size();
  if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < n) n = sp.prec;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (sp.space && i > 0) out += ' ';
    if (sp.sharp && (sp.space || i == 0)) out += upper ? "0X" : "0x";
    AppendHexByte(out, static_cast<unsigned char>(s[i]), letters);
  }
  return Pad(out, sp, false);
}

// Moves whole runes at a time, so a multi-byte character is never split; a negative `prec` keeps
// everything. With 2, "日本x" keeps its first six bytes.
std::string TruncateRunes(std::string_view s, int prec) {
  if (prec < 0) return std::string(s);
  size_t i = 0;
  for (int n = 0; i < s.size() && n < prec; ++n) i += DecodeRune(s, i).second;
  return std::string(s.substr(0, i));
}

std::string FormatText(std::string_view s, const Directive& sp, bool* ok) {
  switch (sp.verb) {
    case 'v':
    case 's':
      return Pad(TruncateRunes(s, sp.prec), sp, false);
    case 'q':
      // Truncating before quoting makes the precision count runes of the text, not of its escapes,
      // and keeps the closing quote in place.
      return Pad(Quote(TruncateRunes(s, sp.prec)), sp, false);
    case 'x':
    case 'X':
      return HexOfBytes(s, sp);
    default:
      *ok = false;
      return {};
  }
}

std::string ValueText(const Arg& a, const Directive& sp, bool* ok);

std::string PlainV(const Arg& a) {
  Directive v;
  bool ok = true;
  return ValueText(a, v, &ok);
}

// Chooses by kind first, then by verb. An unsupported pair clears `ok` and returns an empty text.
// `ok` is never set to true here, so the caller must start it that way.
std::string ValueText(const Arg& a, const Directive& sp, bool* ok) {
  using K = Arg::Kind;
  const char32_t verb = sp.verb;
  switch (a.kind()) {
    case K::kAbsent:
      *ok = false;
      return {};
    case K::kNil:
      if (verb == 'v') return Pad("<nil>", sp, false);
      *ok = false;
      return {};
    case K::kBool:
      if (verb == 'v' || verb == 't') return Pad(a.int_value() ? "true" : "false", sp, false);
      *ok = false;
      return {};
    case K::kInt:
    case K::kUint: {
      const bool neg = a.kind() == K::kInt && a.int_value() < 0;
      // Negating in unsigned arithmetic avoids signed overflow: the smallest int64, -2^63, gets
      // the magnitude 2^63.
      const uint64_t mag = a.kind() == K::kUint ? a.uint_value()
                           : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.int_value())
                                 : static_cast<uint64_t>(a.int_value());
      switch (verb) {
        case 'v':
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'O':
        case 'b':
          return FormatInteger(neg, mag, sp);
        case 'c': {
          std::string out;
          AppendRune(out, static_cast<int32_t>(mag));
          return Pad(out, sp, false);
        }
        case 'q':
          return Pad(QuoteRune(static_cast<int32_t>(mag)), sp, false);
        case 'U': {
          std::string d = Digits(mag, 16, true);
          // At least four digits: 0x41 gives U+0041, while 0x1F600 keeps its five.
          if (d.size() < 4) d.insert(0, 4 - d.size(), '0');
          return Pad("U+" + d, sp, false);
        }
        default:
          *ok = false;
          return {};
      }
    }
    case K::kFloat:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          return FormatFloat(a.float_value(), sp);
        default:
          *ok = false;
          return {};
      }
    case K::kString:
      return FormatText(a.string_value(), sp, ok);
    case K::kError:
      return FormatText(a.error()->Error(), sp, ok);
    case K::kStrings: {
      if (verb != 'v' && verb != 's' && verb != 'q') {
        *ok = false;
        return {};
      }
      // The width belongs to the whole bracketed list, so elements are formatted without it; flags
      // and precision still reach them.
      Directive inner = sp;
      inner.width = -1;
      std::string out = "[";
      bool first = true;
      for (const auto& s : a.strings_value()) {
        if (!first) out += ' ';
        first = false;
        out += FormatText(s, inner, ok);
      }
      return Pad(out + "]", sp, false);
    }
    case K::kPointer:
      if (verb == 'p' || verb == 'v')
        return Pad("0x" + Digits(a.uint_value(), 16, false), sp, false);
      if (verb == 'x' || verb == 'X' || verb == 'd')
        return FormatInteger(false, a.uint_value(), sp);
      *ok = false;
      return {};
  }
  *ok = false;
  return {};
}

}  // namespace

void AppendRune(std::string& out, int32_t r) {
  // Replaced before a length is chosen, so the branches below see only encodable values; the -1 of
  // DecodeRune also becomes U+FFFD.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Arg::type_name() const {
  switch (kind_) {
    case Kind::kAbsent:
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kError:
      return type_.empty() ? err_->TypeName() : std::string(type_);
    default:
      return std::string(type_);
  }
}

size_t RuneCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) i += DecodeRune(text, i).second;
  return n;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = DecodeRune(text, i);
    if (r < 0) {
      out += "\\x";
      AppendHexByte(out, static_cast<unsigned char>(text[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(text.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int s = 12; s >= 0; s -= 4) out += kLowerHexDigits[(r >> s) & 15];
          } else {
            out += "\\U";
            for (int s = 28; s >= 0; s -= 4) out += kLowerHexDigits[(r >> s) & 15];
          }
      }
    }
    i += len;
  }
  return out + "\"";
}

std::string FormatFloatShortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then the %g layout with the exponent limits
  // of a shortest conversion: exponent form below 1e-4 and from 1e6 on.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // d.ddde±XX
  const size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  const bool neg = !mant.empty() && mant[0] == '-';
  // The sign is set aside so that positions in `digits` count digits alone; it is put back at the
  // end, also for negative zero.
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out;
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
  } else if (exp < 0) {
    // 0.05 has the digit 5 and exponent -2, so one zero follows the point.
    out = "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // No digits fall after the units place: 1200 has digits 12 and exponent 3, so two zeros are
    // added and no point is written.
    out = digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return neg ? "-" + out : out;
}

// `next` indexes the first unused argument. Verbs and `*` both advance it from left to right, so
// "%*d" takes the width first and the value second.
std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    // Flags may come in any order and repeat. Left alignment beats zero filling whichever comes
    // first, so "%-05d" and "%0-5d" both print 42 followed by three spaces.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-')
        sp.minus = true, sp.zero = false;
      else if (c == '+')
        sp.plus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = !sp.minus;
      else
        break;
    }
    auto read_num = [&](int* dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind() == Arg::Kind::kInt) {
          int64_t v = args[next].int_value();
          *dst = static_cast<int>(v < 0 ? -v : v);
          // A negative `*` width asks for left alignment at its absolute value: -5 acts like
          // "%-5d", zero filling included in what is dropped.
          if (v < 0 && dst == &sp.width) sp.minus = true, sp.zero = false;
        } else {
          out += "%!(BADWIDTH)";
        }
        // The argument is used up even when it is not an int or is missing, so `next` can pass
        // args.size(); the tests below must allow for that.
        ++next;
        return;
      }
      int v = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (format[i] - '0');
        ++i;
      }
      if (v >= 0) *dst = v;
    };
    read_num(&sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // Set before reading, because a point without digits leaves the value alone: "%.f" means
      // precision 0.
      sp.prec = 0;
      read_num(&sp.prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Decoded as a rune so that a multi-byte verb is consumed whole. An invalid byte gives -1,
    // which matches no verb and shows as U+FFFD in a marker.
    auto [verb, vlen] = DecodeRune(format, i);
    i += vlen;
    sp.verb = static_cast<char32_t>(verb);
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    if (verb == 'T') {
      out += Pad(a.type_name(), sp, false);
      continue;
    }
    // Only the directive changes; `verb` keeps the 'w' so that a marker shows what the format
    // said.
    if (verb == 'w') sp.verb = 'v';
    bool ok = true;
    std::string text = ValueText(a, sp, &ok);
    if (ok) {
      out += text;
    } else {
      // The value is printed by PlainV, without the flags and width of the failed verb; nil has no
      // type part.
      out += "%!";
      AppendRune(out, verb);
      out += '(';
      if (a.kind() == Arg::Kind::kNil) {
        out += "<nil>";
      } else {
        out += a.type_name();
        out += '=';
        out += PlainV(a);
      }
      out += ')';
    }
  }
  // Also reached after a break out of the loop, so a format ending in a lone % still reports its
  // unused arguments.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].kind() == Arg::Kind::kNil) {
        out += "<nil>";
      } else {
        out += args[k].type_name();
        out += '=';
        out += PlainV(args[k]);
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace zarq::base::strfmt
