// The fake's connections: answers go out without waiting for the client's
// delayed acknowledgement, on the service and the control listeners alike.
#include <gtest/gtest.h>

#include "testing/fakezarq/fakezarq.h"
#include "testing/loopback/loopback.h"

namespace fakezarq {
namespace {

TEST(ConnectionTest, EveryListenerSetsNoDelay) {
  auto fake = StartLocal({});
  ASSERT_TRUE(fake.has_value()) << base::ErrorText(fake.error());
  std::string endpoint = (*fake)->Endpoint();
  int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  auto control = (*fake)->ListenControl("127.0.0.1", 0);
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(loopback::ServerEndNoDelay(port, "/"), std::optional<bool>(true));
  EXPECT_EQ(loopback::ServerEndNoDelay(*control, "/health"), std::optional<bool>(true));
}

}  // namespace
}  // namespace fakezarq
