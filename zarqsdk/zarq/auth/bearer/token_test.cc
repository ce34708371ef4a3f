/*
 * Checks expiry around one instant, taking the clock once so that the result does not depend on
 * timing.
 */
#include "zarqsdk/zarq/auth/bearer/token.h"

#include <gtest/gtest.h>

namespace zarq::auth::bearer {
namespace {

using namespace std::chrono_literals;

TEST(Token, Expired) {
  const auto now = std::chrono::system_clock::now();
  // Expires has passed, but the cleared flag must win.
  Token forever{.Value = "t", .CanExpire = false, .Expires = now - 1h};
  EXPECT_FALSE(forever.Expired(now));
  EXPECT_FALSE(forever.Expired(now + 1000h));
  Token t{.Value = "t", .CanExpire = true, .Expires = now};
  EXPECT_TRUE(t.Expired(now));
  EXPECT_TRUE(t.Expired(now + 1ns));
  EXPECT_FALSE(t.Expired(now - 1ns));
}

}  // namespace
}  // namespace zarq::auth::bearer
