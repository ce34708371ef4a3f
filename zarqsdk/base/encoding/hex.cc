#include "zarqsdk/base/encoding/hex.h"

#include <algorithm>

namespace zarq::base::encoding {

void AppendHex(std::string& out, std::span<const unsigned char> bytes, HexCase letters) {
  // Digests fit the buffer whole; longer texts go through it in pieces.
  char buf[128];
  constexpr size_t kPiece = sizeof buf / 2;
  if (bytes.size() > kPiece) out.reserve(out.size() + 2 * bytes.size());
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kPiece);
    PutHex(buf, bytes.first(n), letters);
    out.append(buf, 2 * n);
    bytes = bytes.subspan(n);
  }
}

void AppendHex(std::string& out, std::string_view bytes, HexCase letters) {
  AppendHex(out, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, letters);
}

std::string HexEncode(std::span<const unsigned char> bytes, HexCase letters) {
  std::string out;
  AppendHex(out, bytes, letters);
  return out;
}

std::string HexEncode(std::string_view bytes, HexCase letters) {
  std::string out;
  AppendHex(out, bytes, letters);
  return out;
}

}  // namespace zarq::base::encoding
