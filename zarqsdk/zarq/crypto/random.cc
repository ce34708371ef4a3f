/*
 * Fills buffers from OpenSSL's generator and formats sixteen such bytes as a UUID, passing a
 * failed read up as an error.
 */
#include "zarqsdk/zarq/crypto/random.h"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdint>

#include "zarqsdk/base/encoding/uuid.h"

namespace zarq::crypto {

zarq::base::Error RandomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so a larger span is filled in pieces of at most INT_MAX
    // bytes.
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return zarq::base::NewError("crypto/rand: failed to read random data");
    }
    out = out.subspan(n);
  }
  return nullptr;
}

std::expected<std::string, zarq::base::Error> NewUUIDv4(zarq::base::encoding::HexCase letters) {
  std::array<uint8_t, 16> b;
  if (zarq::base::Error err = RandomBytes(b)) return std::unexpected(err);
  return zarq::base::encoding::FormatUUIDv4(b, letters);
}

}  // namespace zarq::crypto
