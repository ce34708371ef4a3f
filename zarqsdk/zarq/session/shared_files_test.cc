// The shared files as sessions read them: each file once for as long as it
// does not change, and under the caller's context, which ends the read of a
// large file as soon as the caller gives up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "testing/tempdir/tempdir.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/credentials/shared_credentials_provider.h"
#include "zarqsdk/zarq/session/session.h"
#include "zarqsdk/zarq/session/session_testenv.h"

namespace zarq::session {
namespace {

// "[default]" with keys, then small sections up to about `bytes` bytes.
std::string Credentials(size_t bytes) {
  std::string text =
      "[default]\nzarq_access_key_id = QKIDSHAREDFILES00001\n"
      "zarq_secret_access_key = shared/files/secret/0000000000000000000\n";
  for (int i = 0; text.size() < bytes; ++i) text += "[p" + std::to_string(i) + "]\nk=v\n";
  return text;
}

class SharedFilesSessionTest : public SessionEnvTest {
 protected:
  // A session as the program makes one for a named profile: the shared
  // config on, the profile's keys through the shared credentials provider;
  // and its keys fetched.
  std::expected<std::shared_ptr<Session>, zarq::base::Error> ProfileSession(const Context& ctx) {
    Options opts;
    opts.Profile = "default";
    opts.SharedConfigState = SharedConfigState::kEnable;
    opts.Config.Credentials = credentials::NewCredentials(
        std::make_shared<credentials::SharedCredentialsProvider>("", "default"));
    auto session = NewSessionWithOptions(ctx, std::move(opts));
    if (session) {
      auto keys = (*session)->Config->Credentials->GetWithContext(ctx);
      EXPECT_EQ(keys.err, nullptr);
      EXPECT_EQ(keys.value.AccessKeyID, "QKIDSHAREDFILES00001");
    }
    return session;
  }
};

// The session, its monitoring settings and its keys all come from the files
// read once; a later session of the same run reads them no more.
TEST_F(SharedFilesSessionTest, ASessionReadsEachFileOnce) {
  if (tempdir::BytesReadSoFar() < 0) GTEST_SKIP() << "no /proc/self/io here";
  const std::string text = Credentials(size_t{2} << 20);
  WriteSharedFiles("[default]\nregion = zi-voro-1\n", text);
  // Until the files' last change lies a while back, a read compares their
  // bytes to tell a change that kept the stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));

  long long before = tempdir::BytesReadSoFar();
  auto first = ProfileSession(Background());
  ASSERT_TRUE(first) << zarq::base::ErrorText(first.error());
  const long long first_read = tempdir::BytesReadSoFar() - before;
  EXPECT_GE(first_read, static_cast<long long>(text.size()));
  EXPECT_LT(first_read, static_cast<long long>(text.size()) * 3 / 2) << "a file was read again";

  before = tempdir::BytesReadSoFar();
  auto second = ProfileSession(Background());
  ASSERT_TRUE(second);
  EXPECT_LT(tempdir::BytesReadSoFar() - before, 64 * 1024) << "the unchanged files were read again";
  EXPECT_EQ((*second)->Config->Region.value_or(""), "zi-voro-1");
}

// A caller that gives up while a large file is being parsed gets its
// context's error at once, not a session and not a fault of the file.
TEST_F(SharedFilesSessionTest, ACanceledContextEndsTheReadOfALargeFile) {
  if (tempdir::BytesReadSoFar() < 0) GTEST_SKIP() << "no /proc/self/io here";
  const std::string text = Credentials(size_t{8} << 20);
  WriteSharedFiles(text, text);

  // Given up before: nothing is read.
  auto [gone, cancel_gone] = WithCancel(Background());
  cancel_gone();
  long long before = tempdir::BytesReadSoFar();
  auto none = ProfileSession(gone);
  ASSERT_FALSE(none);
  EXPECT_EQ(zarq::base::ErrorText(none.error()), "context canceled");
  EXPECT_LT(tempdir::BytesReadSoFar() - before, static_cast<long long>(text.size()));

  // Given up once the first file has been read, while it is parsed.
  auto [ctx, cancel] = WithCancel(Background());
  before = tempdir::BytesReadSoFar();
  std::expected<std::shared_ptr<Session>, zarq::base::Error> made;
  std::thread maker([&, ctx = ctx] { made = ProfileSession(ctx); });
  while (tempdir::BytesReadSoFar() - before < static_cast<long long>(text.size())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel();
  maker.join();
  ASSERT_FALSE(made);
  EXPECT_EQ(zarq::base::ErrorText(made.error()), "context canceled");

  // Nothing cut short was kept: a live caller gets the session.
  auto live = ProfileSession(Background());
  ASSERT_TRUE(live) << zarq::base::ErrorText(live.error());
}

}  // namespace
}  // namespace zarq::session
