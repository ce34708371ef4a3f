// TLS over loopback: a CA bundle of our own and a client certificate.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
    if (!ok_) GTEST_SKIP() << "openssl could not make test certificates";
    std::string d = dir_->string();
    server_ = std::make_unique<httplib::SSLServer>(
        (d + "/srv.pem").c_str(), (d + "/srv.key").c_str(), (d + "/ca.pem").c_str());
    server_->set_keep_alive_timeout(1);
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    thread_.join();
  }

  std::expected<std::shared_ptr<Response>, base::Error> Get(const ClientOptions& opts) {
    Request req;
    req.URL = *URL::Parse("https://127.0.0.1:" + std::to_string(port_) + "/");
    return NewClient(opts)->Do(req);
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline bool ok_ = false;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(TLSTest, TrustsTheGivenBundleAndPresentsTheClientCertificate) {
  ClientOptions opts;
  opts.CABundlePEM = ReadFile(*dir_ / "ca.pem");
  opts.ClientCertPEM = ReadFile(*dir_ / "cli.pem");
  opts.ClientKeyPEM = ReadFile(*dir_ / "cli.key");
  auto resp = Get(opts);
  ASSERT_TRUE(resp) << resp.error()->Error();
  EXPECT_EQ(ReadAll(*(*resp)->Body).first, "secure");
}

TEST_F(TLSTest, FailsWithoutTrustOrWithoutClientCertificate) {
  ClientOptions no_ca;
  no_ca.ClientCertPEM = ReadFile(*dir_ / "cli.pem");
  no_ca.ClientKeyPEM = ReadFile(*dir_ / "cli.key");
  auto untrusted = Get(no_ca);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error()->Error().find("tls: "), std::string::npos)
      << untrusted.error()->Error();

  ClientOptions no_cert;
  no_cert.CABundlePEM = ReadFile(*dir_ / "ca.pem");
  auto refused = Get(no_cert);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace zarq::http
