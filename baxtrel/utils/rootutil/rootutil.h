// The administrator check: the tool refuses to run for a user who is not a
// member of the built-in Administrators group.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace baxtrel::rootutil {

// A security identifier: an identifier authority and sub-authorities.
struct SecurityIdentifier {
  std::array<uint8_t, 6> authority{};
  std::vector<uint32_t> sub_authorities;
  friend bool operator==(const SecurityIdentifier&, const SecurityIdentifier&) = default;
};

// The built-in Administrators group: the NT authority (0,0,0,0,0,5) with the
// sub-authorities 32 and 544.
SecurityIdentifier AdministratorsGroup();

// The operating system's view of the calling thread's access token.
class TokenMembership {
 public:
  virtual ~TokenMembership() = default;
  // Whether the token of the calling thread (or of the process when the
  // thread has none) holds `group` enabled. A group held only for deny
  // checks does not count.
  virtual std::expected<bool, zarq::base::Error> HasEnabledGroup(
      const SecurityIdentifier& group) const = 0;
};

// The POSIX stand-in: the Administrators group is held exactly when the
// effective user id is 0; no other group is known.
class PosixTokenMembership final : public TokenMembership {
 public:
  std::expected<bool, zarq::base::Error> HasEnabledGroup(
      const SecurityIdentifier& group) const override;
};

// None for a member of the Administrators group; the catalogue entry
// NotAdminWindows otherwise, also when the question cannot be asked.
zarq::base::Error CheckRoot(const TokenMembership& token);
zarq::base::Error CheckRoot();

}  // namespace baxtrel::rootutil
