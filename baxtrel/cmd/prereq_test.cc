// The extract prerequisites with the real profile helper (a machine without
// cloud profiles) and real child processes.
#include "baxtrel/cmd/prereq.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "baxtrel/utils/errors/errors.h"
#include "testing/tempdir/tempdir.h"

namespace baxtrel::cmd {
namespace {

// Sets a variable for the life of the object, then restores the earlier value. The name is kept as
// a bare pointer, so it must outlive the object, as a string literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was not set at all, which the destructor tells apart from one set to
  // an empty string.
  std::optional<std::string> old_;
};

TEST(PreReqTest, ProfileAndTar) {
  tempdir::TempDir home;
  ScopedEnv h("HOME", home.path());
  ScopedEnv md("ZARQ_NODRA_METADATA_DISABLED", "true");
  auto prereq = newExtractPreReq(interrupt::RunContext(std::make_shared<interrupt::Latch>()));

  zarq::base::Error err = prereq->checkZarqProfile("nobody");
  auto e = std::dynamic_pointer_cast<const errors::Err>(err);
  ASSERT_NE(e, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(e->Name(), "ZARQPreReqFailed");
  EXPECT_NE(zarq::base::ErrorText(err).find("failed to get credentials: "), std::string::npos)
      << zarq::base::ErrorText(err);

  // The script is looked up but not run, so it needs only the execute bits.
  home.Write("bin/tar", "#!/bin/sh\n", 0755);
  {
    ScopedEnv path("PATH", home.path() + "/bin");
    EXPECT_EQ(prereq->checkTar(), nullptr);
  }
  // The check starts "/bin/sh" by its full path, so the shell still runs and only the search for
  // tar fails.
  ScopedEnv path("PATH", home.path() + "/nothing-here");
  EXPECT_EQ(prereq->checkTar(), errors::TarCommandNotFound());
}

}  // namespace
}  // namespace baxtrel::cmd
