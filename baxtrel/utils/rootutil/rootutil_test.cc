/*
 * Checks CheckRoot through a fake token that gives a fixed answer and records the group it was
 * asked about, then runs it without a token for the user of the test process.
 */
#include "baxtrel/utils/rootutil/rootutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "baxtrel/utils/errors/errors.h"

namespace baxtrel::rootutil {
namespace {

class FakeToken final : public TokenMembership {
 public:
  explicit FakeToken(std::expected<bool, zarq::base::Error> answer) : answer_(std::move(answer)) {}
  std::expected<bool, zarq::base::Error> HasEnabledGroup(
      const SecurityIdentifier& g) const override {
    asked_ = g;
    return answer_;
  }
  // Mutable because the const HasEnabledGroup writes it, and public so that a test can read the
  // group back after the check.
  mutable SecurityIdentifier asked_;

 private:
  std::expected<bool, zarq::base::Error> answer_;
};

TEST(CheckRootTest, AsksForTheAdministratorsGroup) {
  FakeToken yes(true);
  EXPECT_EQ(CheckRoot(yes), nullptr);
  EXPECT_EQ(yes.asked_.authority, (std::array<uint8_t, 6>{0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(yes.asked_.sub_authorities, (std::vector<uint32_t>{32, 544}));
}

TEST(CheckRootTest, NoOrFailureIsNotAdmin) {
  // A deny-only group answers "not enabled", like a plain no.
  const std::expected<bool, zarq::base::Error> answers[] = {
      false, std::unexpected(zarq::base::NewError("no token"))};
  for (const auto& answer : answers) {
    EXPECT_EQ(CheckRoot(FakeToken(answer)), errors::NotAdminWindows());
  }
}

TEST(CheckRootTest, PosixStandInFollowsTheEffectiveUser) {
  EXPECT_EQ(CheckRoot() == nullptr, geteuid() == 0);
  // 545 differs from the Administrators' 544, so the answer is a plain false even for user 0.
  EXPECT_FALSE(PosixTokenMembership().HasEnabledGroup({{0, 0, 0, 0, 0, 5}, {32, 545}}).value());
}

}  // namespace
}  // namespace baxtrel::rootutil
