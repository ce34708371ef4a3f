/*
 * Checks how configuration records merge and copy, along with log-level matching, the shared
 * errors, the cancellable sleep and the joining of log values. Each test builds its own records or
 * contexts, so the tests do not depend on order.
 */
#include "zarqsdk/zarq/config.h"

#include <gtest/gtest.h>

#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq {
namespace {

using namespace std::chrono_literals;

// The steps build on one dst: a null and an empty record must change nothing before the later
// records override single fields.
TEST(Config, MergeReplacesOnlySetFields) {
  Config dst;
  dst.WithRegion("a").WithDisableSSL(true).WithMaxRetries(5);
  dst.UseFIPSEndpoint = FIPSEndpointState::kEnabled;
  dst.MergeIn({nullptr});
  Config empty;
  dst.MergeIn({&empty});
  EXPECT_EQ(dst.Region, "a");
  EXPECT_EQ(dst.DisableSSL, true);

  Config other;
  // Empty text and false count as set, so both must replace "a" and true, while MaxRetries stays
  // 5.
  other.WithRegion("").WithDisableSSL(false);
  dst.MergeIn({&other});
  EXPECT_EQ(dst.Region, std::optional<std::string>(""));
  EXPECT_EQ(dst.DisableSSL, false);
  EXPECT_EQ(dst.MaxRetries, 5);
  EXPECT_EQ(dst.UseFIPSEndpoint, FIPSEndpointState::kEnabled);
  Config fips;
  fips.UseFIPSEndpoint = FIPSEndpointState::kDisabled;
  dst.MergeIn({&fips});
  EXPECT_EQ(dst.UseFIPSEndpoint, FIPSEndpointState::kDisabled);
}

TEST(Config, CopySharesReferencesAndLeavesReceiver) {
  Config src;
  src.WithRegion("r").WithLogger(NewDefaultLogger());
  Config copy = src.Copy();
  EXPECT_EQ(copy.Logger, src.Logger);
  copy.WithRegion("other");
  EXPECT_EQ(src.Region, "r");
  Config over;
  // The override must show up in the copy only; src keeps MaxRetries unset.
  over.WithMaxRetries(2);
  EXPECT_EQ(src.Copy({&over}).MaxRetries, 2);
  EXPECT_FALSE(src.MaxRetries);
}

TEST(Config, LogLevels) {
  std::optional<LogLevelType> unset;
  EXPECT_EQ(LogLevelValue(unset), 0u);
  EXPECT_FALSE(LogLevelAtLeast(unset, LogLevelDebug));
  EXPECT_TRUE(LogLevelMatches(unset, LogLevelOff));
  EXPECT_FALSE(LogLevelDebug.Matches(LogLevelDebugHTTPBody));
  // One value can carry several debug sub-levels at once, and each must match.
  LogLevelType l{0x1003};
  EXPECT_TRUE(l.Matches(LogLevelDebugHTTPBody));
  EXPECT_TRUE(l.Matches(LogLevelDebugSigning));
  EXPECT_EQ((LogLevelDebugRetries | LogLevelDebugRequestErrors).value, 0x100cu);
}

TEST(Config, SharedErrors) {
  EXPECT_EQ(MissingRegionError()->Error(), "MissingRegion: could not find region configuration");
  EXPECT_EQ(MissingEndpointError()->Error(),
            "MissingEndpoint: 'Endpoint' configuration is required for this service");
  EXPECT_EQ(MissingRegionError(), MissingRegionError());
}

TEST(Config, SleepWithContext) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_EQ(SleepWithContext(ctx, 1ms), nullptr);
  cancel();
  // Ends at once, far from the minute it would otherwise sleep.
  auto start = Context::Clock::now();
  // The context is already cancelled, so the error comes back before any waiting starts.
  EXPECT_EQ(SleepWithContext(ctx, 60s), ErrCanceled());
  // The 30s bound leaves room for a slow machine yet stays well below the 60s sleep.
  EXPECT_LT(Context::Clock::now() - start, 30s);
}

TEST(Config, JoinLogValues) {
  const zarq::base::strfmt::Arg args[] = {
      zarq::base::strfmt::Arg("DEBUG:"), zarq::base::strfmt::Arg(3), zarq::base::strfmt::Arg(true)};
  EXPECT_EQ(JoinLogValues(args), "DEBUG: 3 true");
}

}  // namespace
}  // namespace zarq
