// The debug dumps of a multipart upload with a KMS encryption context: the
// fake cloud repeats the context header in the answers of every part and of
// the completion, whose output records have no member for it; the dumps
// mask it there as in the requests, at every level that dumps answers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "zarqsdk/service/kvarn/client_fixture.h"
#include "zarqsdk/service/kvarn/kvarnmanager/upload.h"
#include "zarqsdk/zarq/io.h"

namespace zarq::service::kvarn::kvarnmanager {
namespace {

constexpr char kContext[] = "eyJwcm9qZWN0IjoibGVkZ2VyLWFyY2hpdmUifQ==";
constexpr char kKeyID[] = "urx:zarq:kms:zi-voro-1:210987654321:key/k-1";

class UploadDumpTest : public kvarntest::KvarnTest {
 protected:
  void SetUp() override {
    kvarntest::KvarnTest::SetUp();
    fake_->CreateBucket("bkt");
  }
};

// Occurrences of `part` in `text`.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(UploadDumpTest, TheEncryptionContextIsMaskedInEveryDumpOfAMultipartUpload) {
  const struct {
    const char* name;
    LogLevelType level;
  } levels[] = {{"debug", LogLevelDebug},
                {"debug with bodies", LogLevelDebugHTTPBody},
                {"debug with signing", LogLevelDebugSigning}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.name);
    std::mutex mu;
    std::string log;
    zarq::Config cfg;
    cfg.WithLogLevel(l.level).WithLogger(
        std::make_shared<LoggerFunc>([&](std::span<const zarq::base::strfmt::Arg> v) {
          std::lock_guard lock(mu);
          log += JoinLogValues(v) + "\n";
        }));
    const size_t parts_before = RequestsOf("UploadPart").size();
    auto up = NewUploaderWithClient(MakeClient(&cfg));
    auto in = std::make_shared<UploadInput>();
    in->Bucket = "bkt";
    in->Key = std::string("obj-") + l.name;
    in->Body = std::make_shared<BytesReader>(std::string(12 << 20, 'x'));
    in->ServerSideEncryption = "zarq:kms";
    in->SSEKMSKeyId = kKeyID;
    in->SSEKMSEncryptionContext = kContext;
    auto out = up.Upload(in);
    ASSERT_TRUE(out.has_value()) << zarq::base::ErrorText(out.error());

    // The store got the context, and repeated it in the answers of the
    // three parts and of the completion.
    ASSERT_EQ(RequestsOf("UploadPart").size() - parts_before, 3u);
    EXPECT_EQ(
        RequestsOf("CreateMultipartUpload").back().Header("x-qvo-server-side-encryption-context"),
        kContext);

    std::lock_guard lock(mu);
    EXPECT_EQ(log.find(kContext), std::string::npos) << log;
    EXPECT_EQ(log.find(kKeyID), std::string::npos) << log;
    // Masked, not left out: the creation's request and answer, and the
    // answers of the parts and the completion.
    EXPECT_EQ(Count(log, "X-Qvo-Server-Side-Encryption-Context: <masked>\r\n"), 6u) << log;
  }
}

}  // namespace
}  // namespace zarq::service::kvarn::kvarnmanager
