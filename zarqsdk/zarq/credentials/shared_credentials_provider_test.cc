/*
 * Checks the provider against a real credentials file that the fixture writes anew for each test.
 * One test follows successful reads, first with the file passed in and then with both names taken
 * from the environment. The other runs profiles and files that must fail, and checks the error
 * code, the nearly empty value and the expired state.
 */
#include "zarqsdk/zarq/credentials/shared_credentials_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials {
namespace {

class SharedCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run at the same time out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("sharedcreds-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "credentials").string();
    std::ofstream(file_)
        << "[default]\nzarq_access_key_id = AKDEF\nzarq_secret_access_key = SKDEF\n"
           "[dev]\nzarq_access_key_id = AKDEV\nzarq_secret_access_key = SKDEV\n"
           "zarq_session_token = TOK\n"
           "[nokey]\nzarq_access_key_id =\nzarq_secret_access_key = S\n"
           "[nosecret]\nzarq_access_key_id = A\n"
           "[profile prod]\nzarq_access_key_id = A\nzarq_secret_access_key = S\n";
    // An empty name falls back to these variables, so values from the developer's shell, or set by
    // an earlier test, would change the results.
    unsetenv("ZARQ_PROFILE");
    unsetenv("ZARQ_SHARED_CREDENTIALS_FILE");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(SharedCredentialsTest, ReadsProfiles) {
  SharedCredentialsProvider p(file_, "");
  // Nothing has been read yet, so the provider counts as expired and a cache would retrieve.
  EXPECT_TRUE(p.IsExpired());
  auto [v, err] = p.Retrieve();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(v.AccessKeyID, "AKDEF");
  EXPECT_EQ(v.SessionToken, "");
  EXPECT_EQ(v.ProviderName, "SharedCredentialsProvider");
  EXPECT_EQ(p.Profile, "default");
  EXPECT_FALSE(p.IsExpired());

  setenv("ZARQ_SHARED_CREDENTIALS_FILE", file_.c_str(), 1);
  setenv("ZARQ_PROFILE", "dev", 1);
  // Both names are empty, so the token can only come from the dev profile named by the variables.
  auto creds = NewSharedCredentials("", "");
  auto [dev, derr] = creds->Get();
  ASSERT_EQ(derr, nullptr);
  EXPECT_EQ(dev.SessionToken, "TOK");
}

TEST_F(SharedCredentialsTest, Failures) {
  struct Case {
    std::string file;
    std::string profile;
    std::string code;
  } cases[] = {
      {file_, "nokey", "SharedCredsAccessKey"},
      {file_, "nosecret", "SharedCredsSecret"},
      {file_, "prod", "SharedCredsLoad"},
      {file_, "missing", "SharedCredsLoad"},
      {(dir_ / "absent").string(), "default", "SharedCredsLoad"},
  };
  for (const auto& c : cases) {
    SharedCredentialsProvider p(c.file, c.profile);
    auto [v, err] = p.Retrieve();
    EXPECT_EQ(zarqerr::CodeOf(err), c.code) << c.profile;
    EXPECT_EQ(v.ProviderName, "SharedCredentialsProvider");
    EXPECT_TRUE(v.AccessKeyID.empty());
    EXPECT_TRUE(p.IsExpired());
  }
  // The message names the profile and the file, so a user can tell which entry to mend.
  SharedCredentialsProvider p(file_, "nokey");
  EXPECT_EQ(p.Retrieve().err->Error(), "SharedCredsAccessKey: shared credentials nokey in " +
                                           file_ + " did not contain zarq_access_key_id");
}

}  // namespace
}  // namespace zarq::credentials
