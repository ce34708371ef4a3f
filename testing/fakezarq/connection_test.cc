// The fake's connections: answers go out without waiting for the client's
// delayed acknowledgement, on the service and the control listeners alike,
// and many kept-alive connections are served at once.
#include <gtest/gtest.h>

#include <vector>

#include "testing/fakezarq/fakezarq.h"
#include "testing/fakezarq/test_client.h"
#include "testing/loopback/loopback.h"

namespace fakezarq {
namespace {

TEST(ConnectionTest, EveryListenerSetsNoDelay) {
  auto fake = StartLocal({});
  ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
  std::string endpoint = (*fake)->Endpoint();
  int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  auto control = (*fake)->ListenControl("127.0.0.1", 0);
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(loopback::ServerEndNoDelay(port, "/"), std::optional<bool>(true));
  EXPECT_EQ(loopback::ServerEndNoDelay(*control, "/health"), std::optional<bool>(true));
}

// Sixteen connections, each answered while the ones before it stay open and
// idle: a connection holds its server thread until it closes, so a pool of
// one thread per core would leave the ninth unanswered until the first
// idled out (five seconds).
TEST(ConnectionTest, ManyKeptAliveConnectionsAreServedAtOnce) {
  auto fake = StartLocal({});
  ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
  std::string endpoint = (*fake)->Endpoint();
  const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<int> open;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    int fd = test::Connect(port, 3);
    ASSERT_GE(fd, 0);
    open.push_back(fd);
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    char buf[16];
    EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0) << "no answer within 3 seconds";
  }
  for (int fd : open) close(fd);
}

}  // namespace
}  // namespace fakezarq
