/*
 * Compares a token's expiry with the caller's time, reading no clock.
 */
#include "zarqsdk/zarq/auth/bearer/token.h"

namespace zarq::auth::bearer {

bool Token::Expired(std::chrono::system_clock::time_point now) const {
  return CanExpire && now >= Expires;
}

}  // namespace zarq::auth::bearer
