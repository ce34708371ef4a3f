/*
 * Turns text into its double-quoted form and back. Quote passes straight to strfmt, while Unquote
 * checks the outer quotes and then walks the inside once, copying plain bytes and decoding
 * escapes; the first thing it cannot read ends it with an error and no partial text.
 */
#include "zarqsdk/private/protocol/quote.h"

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::protocol {

std::string Quote(std::string_view text) { return zarq::base::strfmt::Quote(text); }

std::expected<std::string, zarq::base::Error> Unquote(std::string_view q) {
  auto bad = [&] { return std::unexpected(zarq::base::Errorf("invalid quoted text %q", q)); };
  // The length test comes first because a lone quote is both front and back, and the substr below
  // would then wrap around.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return bad();
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '"' || c == '\n') return bad();
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return bad();
    switch (q[i]) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : 8;
        const bool byte = q[i] == 'x';
        // i stands on the letter, so the digits are at i+1 to i+n and the last of them must still
        // lie inside the text.
        if (i + n >= q.size()) return bad();
        uint32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
          const int h = zarq::base::encoding::HexDigitValue(q[i + k]);
          if (h < 0) return bad();
          v = v << 4 | static_cast<uint32_t>(h);
        }
        i += n;
        if (byte) {
          out += static_cast<char>(v);
        } else {
          // Surrogates and values above 10FFFF are not characters and are refused.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad();
          zarq::base::strfmt::AppendRune(out, static_cast<int32_t>(v));
        }
        break;
      }
      default:
        // Exactly three octal digits are needed: \101 is 65, "A", and \377 is 255, the largest
        // that fits a byte.
        if (q[i] >= '0' && q[i] <= '7') {  // \ooo
          if (i + 2 >= q.size()) return bad();
          uint32_t v = 0;
          for (size_t k = 0; k < 3; ++k) {
            if (q[i + k] < '0' || q[i + k] > '7') return bad();
            v = v * 8 + static_cast<uint32_t>(q[i + k] - '0');
          }
          if (v > 255) return bad();
          out += static_cast<char>(v);
          // Leaves i on the last digit; the loop's own step moves past it.
          i += 2;
          break;
        }
        return bad();
    }
  }
  return out;
}

}  // namespace zarq::protocol
