#include "zarqsdk/private/protocol/idempotency.h"

#include <openssl/rand.h>

#include <array>

namespace zarq::protocol {

bool CanSetIdempotencyToken(shape::ConstValue member, const shape::Tags& tags) {
  if (!tags.IsSet(shape::tag::kIdempotencyToken)) return false;
  if (!member.IsValid() || member.kind() != shape::Kind::kString) return false;
  const auto& v = shape::AsString(member);
  return !v.has_value() || v->empty();
}

std::expected<std::string, zarq::base::Error> GetIdempotencyToken() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return std::unexpected(
        zarq::base::NewError("failed to read random bytes for an idempotency token"));
  }
  return UUIDVersion4(b);
}

std::string UUIDVersion4(std::span<const uint8_t, 16> bytes) {
  std::array<uint8_t, 16> b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace zarq::protocol
