/*
 * Checks the process-wide set of sensitive header names: matches by whole name and by prefix, the
 * masking that joins the set with the fixed secrets, and lookups that run during additions. The
 * set has no way to remove a name, so what one test adds stays for the next; each test therefore
 * needs name stems of its own.
 */
#include "zarqsdk/zarq/http/sensitive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zarq::http {
namespace {

TEST(SensitiveHeaders, NamesAndPrefixesInAnyCase) {
  // The third entry repeats the first in another case and adds nothing; the fourth has the same
  // name but is a prefix, so it counts as a new entry.
  const SensitiveHeader added[] = {
      {"X-Test-Sealed"}, {"x-test-vault-", true}, {"x-test-sealed"}, {"x-test-sealed", true}};
  ASSERT_TRUE(AddSensitiveHeaders(added));
  const struct {
    const char* name;
    bool sensitive;
    bool masked;
  } cases[] = {
      {"x-test-sealed", true, true},
      {"X-TEST-SEALED", true, true},
      {"X-Test-Sealed-More", true, true},  // also a prefix
      {"X-Test-Vault-Door", true, true},
      {"x-test-vault-", true, true},
      {"X-Test-Vault", false, false},  // shorter than the prefix
      {"X-Test-Seale", false, false},
      {"X-Test-Other", false, false},
      {"Authorization", false, true},  // the fixed secrets
      {"x-qvo-security-token", false, true},
      {"X-Qvo-Server-Side-Encryption-Customer-Key-Md5", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSensitiveHeader(c.name), c.sensitive) << c.name;
    EXPECT_EQ(IsMaskedHeader(c.name), c.masked) << c.name;
  }
}

// Lookups run while names are added, and see each one whole once it is in.
TEST(SensitiveHeaders, LookupsWhileNamesAreAdded) {
  constexpr int kNames = 200;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // This name is never added, so the answer must be false at every moment. The next lookup
        // goes unchecked because its name may or may not be in yet.
        EXPECT_FALSE(IsSensitiveHeader("x-race-none"));
        IsSensitiveHeader("x-race-" + std::to_string(kNames - 1));
      }
    });
  }
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "x-race-" + std::to_string(i);
    const SensitiveHeader h[] = {{name}};
    AddSensitiveHeaders(h);
    EXPECT_TRUE(IsSensitiveHeader(name));
  }
  done = true;
  for (auto& r : readers) r.join();
}

}  // namespace
}  // namespace zarq::http
