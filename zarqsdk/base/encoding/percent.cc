/*
 * Escapes bytes for URLs and decodes form text, both by appending to the caller's string. The
 * escaper alternates between runs of kept bytes, copied straight from the input, and runs of other
 * bytes, gathered in a stack buffer first.
 */
#include "zarqsdk/base/encoding/percent.h"

#include <cstring>

#include "zarqsdk/base/encoding/hex.h"

namespace zarq::base::encoding {

void AppendPercentEscaped(std::string& out, std::string_view s, const ByteSet& keep,
                          std::string_view blank) {
  const char* at = s.data();
  const char* const end = at + s.size();
  char buf[192];  // escapes of a run of bytes, appended together
  while (at < end) {
    const char* kept = at;
    while (at < end && keep[static_cast<unsigned char>(*at)]) ++at;
    out.append(kept, at - kept);
    size_t n = 0;
    for (; at < end && !keep[static_cast<unsigned char>(*at)]; ++at) {
      // A pass adds at most three bytes, so n may be 189 and still leave room for one escape.
      if (n > sizeof buf - 3) {
        out.append(buf, n);
        n = 0;
      }
      if (*at != ' ') {
        buf[n] = '%';
        PutHexByte(buf + n + 1, static_cast<unsigned char>(*at), HexCase::kUpper);
        n += 3;
      } else if (blank.size() <= 3) {
        std::memcpy(buf + n, blank.data(), blank.size());
        n += blank.size();
      } else {
        // Pending escapes go out first to keep the input's order; a longer `blank` might not fit
        // in buf.
        out.append(buf, n);
        out.append(blank);
        n = 0;
      }
    }
    out.append(buf, n);
  }
}

void AppendFormUnescaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Both digits must be present: "%41" gives "A", while a final "%4" stays as written.
    const int hi = c == '%' && i + 2 < s.size() ? HexDigitValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? HexDigitValue(s[i + 2]) : -1;
    if (c == '+') {
      out.push_back(' ');
    } else if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

std::string FormUnescape(std::string_view s) {
  std::string out;
  AppendFormUnescaped(out, s);
  return out;
}

}  // namespace zarq::base::encoding
