#include "zarqsdk/private/protocol/escape/escape.h"

namespace zarq::protocol::escape {
namespace {

constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

void AppendEscapedPath(std::string& out, std::string_view path, bool encode_sep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t i = 0;
  while (i < path.size()) {
    size_t run = i;
    while (run < path.size()) {
      auto c = static_cast<unsigned char>(path[run]);
      if (!IsUnreserved(c) && (c != '/' || encode_sep)) break;
      ++run;
    }
    out.append(path.substr(i, run - i));
    if (run == path.size()) break;
    auto c = static_cast<unsigned char>(path[run]);
    char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, 3);
    i = run + 1;
  }
}

std::string EscapePath(std::string_view path, bool encode_sep) {
  std::string out;
  out.reserve(path.size() + path.size() / 4);
  AppendEscapedPath(out, path, encode_sep);
  return out;
}

}  // namespace zarq::protocol::escape
