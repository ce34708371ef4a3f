#include "baxtrel/utils/rootutil/rootutil.h"

#include <unistd.h>

#include "baxtrel/utils/errors/errors.h"

namespace baxtrel::rootutil {

SecurityIdentifier AdministratorsGroup() { return {{0, 0, 0, 0, 0, 5}, {32, 544}}; }

std::expected<bool, zarq::base::Error> PosixTokenMembership::HasEnabledGroup(
    const SecurityIdentifier& group) const {
  if (group == AdministratorsGroup()) return geteuid() == 0;
  return false;
}

zarq::base::Error CheckRoot(const TokenMembership& token) {
  auto member = token.HasEnabledGroup(AdministratorsGroup());
  if (!member || !*member) return errors::NotAdminWindows();
  return nullptr;
}

zarq::base::Error CheckRoot() { return CheckRoot(PosixTokenMembership()); }

}  // namespace baxtrel::rootutil
