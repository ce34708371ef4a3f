// The signer's debug text of a Kvarn request masks what the request dump of
// the same request masks: the fixed list of secret headers and the header
// members the model marks sensitive.
#include <gtest/gtest.h>

#include <mutex>

#include "zarqsdk/service/kvarn/client_fixture.h"
#include "zarqsdk/zarq/io.h"

namespace zarq::service::kvarn {
namespace {

using kvarntest::ErrText;

constexpr char kContext[] = "eyJkZXBhcnRtZW50IjoiZmluYW5jZSJ9";
constexpr char kKeyID[] = "key-id-that-is-secret-too";

class KvarnSigningDebug : public kvarntest::KvarnTest {
 protected:
  void SetUp() override {
    KvarnTest::SetUp();
    fake_->CreateBucket("bkt");
    provider_.cfg.WithLogLevel(LogLevelDebugSigning | LogLevelDebugHTTPBody)
        .WithLogger(
            std::make_shared<LoggerFunc>([this](std::span<const zarq::base::strfmt::Arg> v) {
              std::lock_guard lock(log_mu_);
              log_ += JoinLogValues(v) + "\n";
            }));
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  static std::shared_ptr<PutObjectInput> EncryptedPut() {
    auto in = std::make_shared<PutObjectInput>();
    in->SetBucket("bkt").SetKey("k.txt").SetBody(std::make_shared<BytesReader>("data"));
    in->SetServerSideEncryption("zarq:kms")
        .SetSSEKMSKeyId(kKeyID)
        .SetSSEKMSEncryptionContext(kContext);
    return in;
  }

  std::mutex log_mu_;
  std::string log_;
};

// The part of the log between `from` and the next `to`, or "".
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos) return "";
  size_t end = text.find(to, at + from.size());
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(KvarnSigningDebug, SignerMasksTheSensitiveHeaderMembersAsTheDumpDoes) {
  auto [out, err] = MakeClient()->PutObject(EncryptedPut());
  ASSERT_EQ(err, nullptr) << ErrText(err);
  const auto sent = RequestsOf("PutObject");
  ASSERT_EQ(sent.size(), 1u);
  // The wire carries the values; the log none of them.
  EXPECT_EQ(sent[0].Header("x-qvo-server-side-encryption-context"), kContext);
  const std::string log = Log();
  EXPECT_EQ(log.find(kContext), std::string::npos) << log;
  EXPECT_EQ(log.find(kKeyID), std::string::npos) << log;

  const std::string canonical = Between(log, "---[ CANONICAL STRING  ]", "---[ STRING TO SIGN ]");
  ASSERT_FALSE(canonical.empty()) << log;
  EXPECT_NE(canonical.find("\nx-qvo-server-side-encryption:zarq:kms\n"), std::string::npos)
      << canonical;
  EXPECT_NE(canonical.find("\nx-qvo-server-side-encryption-context:<masked>\n"), std::string::npos)
      << canonical;
  EXPECT_NE(canonical.find("\nx-qvo-server-side-encryption-zarq-kms-key-id:<masked>\n"),
            std::string::npos)
      << canonical;
  // The signed header list still names them.
  EXPECT_NE(canonical.find("x-qvo-server-side-encryption-context;"), std::string::npos);

  // The request dump of the same request, for comparison.
  EXPECT_NE(log.find("\r\nX-Qvo-Server-Side-Encryption-Context: <masked>\r\n"), std::string::npos)
      << log;
}

TEST_F(KvarnSigningDebug, PresignMasksTheSensitiveHeaderMembers) {
  auto [req, out] = MakeClient()->PutObjectRequest(EncryptedPut());
  auto url = req->Presign(std::chrono::minutes(15));
  ASSERT_TRUE(url.has_value()) << ErrText(url.error());
  const std::string log = Log();
  EXPECT_EQ(log.find(kContext), std::string::npos) << log;
  EXPECT_EQ(log.find(kKeyID), std::string::npos) << log;
  EXPECT_NE(log.find("\nx-qvo-server-side-encryption-context:<masked>\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("---[ SIGNED URL ]"), std::string::npos) << log;
}

}  // namespace
}  // namespace zarq::service::kvarn
