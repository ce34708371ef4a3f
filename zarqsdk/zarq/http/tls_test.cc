// TLS over loopback: a CA bundle of our own and a client certificate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/testcerts/testcerts.h"
#include "zarqsdk/zarq/http/http.h"

namespace zarq::http {
namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The certificates are made once for the suite, in a directory named after the process id so that
// parallel processes do not share it; each test gets its own server.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("zarq-tls-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    ok_ = testcerts::Make(dir_->string());
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    // A failure to make certificates skips the tests instead of failing them.
    if (!ok_) GTEST_SKIP() << "openssl could not make test certificates";
    server_ = std::make_unique<testcerts::Server>(dir_->string(), true);
  }

  // Each call makes a new client, so no pooled connection or TLS session carries over. The body is
  // read after the caller's client pointer is gone, so a response must not rely on it.
  std::expected<std::shared_ptr<Response>, zarq::base::Error> Get(const ClientOptions& opts) {
    Request req;
    req.URL = *URL::Parse(server_->URL());
    return NewClient(opts)->Do(req);
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline bool ok_ = false;
  std::unique_ptr<testcerts::Server> server_;
};

TEST_F(TLSTest, TrustsTheGivenBundleAndPresentsTheClientCertificate) {
  ClientOptions opts;
  opts.CABundlePEM = ReadFile(*dir_ / "ca.pem");
  opts.ClientCertPEM = ReadFile(*dir_ / "cli.pem");
  opts.ClientKeyPEM = ReadFile(*dir_ / "cli.key");
  auto resp = Get(opts);
  ASSERT_TRUE(resp) << resp.error()->Error();
  EXPECT_EQ(ReadAll(*(*resp)->Body).value, "secure");
}

TEST_F(TLSTest, FailsWithoutTrustOrWithoutClientCertificate) {
  // The client certificate is given here, which leaves the missing CA as the cause of the failure.
  ClientOptions no_ca;
  no_ca.ClientCertPEM = ReadFile(*dir_ / "cli.pem");
  no_ca.ClientKeyPEM = ReadFile(*dir_ / "cli.key");
  auto untrusted = Get(no_ca);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error()->Error().find("tls: "), std::string::npos)
      << untrusted.error()->Error();

  ClientOptions no_cert;
  no_cert.CABundlePEM = ReadFile(*dir_ / "ca.pem");
  // Only the failure itself is checked: in TLS 1.3 a client can finish its handshake before the
  // server refuses it, so the error may surface in a later read.
  auto refused = Get(no_cert);
  EXPECT_FALSE(refused);
}

// A connection made while the client's first one is busy resumes the TLS
// session of the first instead of a full handshake.
TEST_F(TLSTest, NewConnectionsOfAClientResumeItsTLSSession) {
  testcerts::Server server(dir_->string(), false);
  ClientOptions opts;
  opts.CABundlePEM = ReadFile(*dir_ / "ca.pem");
  // All three requests go through this one client, since the session to resume is the one it got
  // on its first connection.
  auto client = NewClient(opts);
  auto get = [&](const std::string& path) {
    Request req;
    req.URL = *URL::Parse(server.URL() + path);
    return client->Do(req);
  };
  auto first = get("session");
  ASSERT_TRUE(first) << first.error()->Error();
  // The body tells which handshake the connection had. Reading it to the end frees the connection
  // for the next request.
  EXPECT_EQ(ReadAll(*(*first)->Body).value, "full");
  // The first connection stays busy with a body read only in part.
  auto busy = get("large");
  ASSERT_TRUE(busy) << busy.error()->Error();
  // Reading a part proves that the body has begun, while the unread rest keeps the connection out
  // of the pool and forces the next request onto a new one.
  std::vector<char> some(1024);
  ASSERT_GT((*busy)->Body->Read(some).value, 0u);
  auto second = get("session");
  ASSERT_TRUE(second) << second.error()->Error();
  EXPECT_EQ(ReadAll(*(*second)->Body).value, "resumed");
  (void)(*busy)->Body->Close();
}

}  // namespace
}  // namespace zarq::http
