// Bearer tokens: the token record and the interface of a token source (the
// single sign-on token provider is one).
//
// Thread-safety: Token is a plain value. A TokenProvider may be called from
// several threads; each implementation says how it guards itself.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <utility>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace zarq::auth::bearer {

struct Token {
  std::string Value;
  bool CanExpire = false;
  // Meaningful only when CanExpire is set.
  std::chrono::system_clock::time_point Expires{};

  // False when the token cannot expire; otherwise true from `Expires` on
  // (wall-clock time).
  bool Expired(std::chrono::system_clock::time_point now) const;
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual std::expected<Token, zarq::base::Error> RetrieveBearerToken(const Context& ctx) = 0;
};

}  // namespace zarq::auth::bearer
