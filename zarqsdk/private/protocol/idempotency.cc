/*
 * Decides whether a member needs a generated idempotency token and makes one, leaving random bytes
 * and UUID layout to the crypto and encoding helpers.
 */
#include "zarqsdk/private/protocol/idempotency.h"

#include "zarqsdk/base/encoding/uuid.h"
#include "zarqsdk/zarq/crypto/random.h"

namespace zarq::protocol {

bool CanSetIdempotencyToken(shape::ConstValue member, const shape::Tags& tags) {
  if (!tags.IsSet(shape::tag::kIdempotencyToken)) return false;
  // The kind has to be settled before AsString reads the member as a text.
  if (!member.IsValid() || member.kind() != shape::Kind::kString) return false;
  const auto& v = shape::AsString(member);
  return !v.has_value() || v->empty();
}

std::expected<std::string, zarq::base::Error> GetIdempotencyToken() {
  auto token = crypto::NewUUIDv4(zarq::base::encoding::HexCase::kUpper);
  if (!token) {
    return std::unexpected(
        zarq::base::NewError("failed to read random bytes for an idempotency token"));
  }
  return token;
}

std::string UUIDVersion4(std::span<const uint8_t, 16> bytes) {
  return zarq::base::encoding::FormatUUIDv4(bytes, zarq::base::encoding::HexCase::kUpper);
}

}  // namespace zarq::protocol
