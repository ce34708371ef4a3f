// The scripted test server answers without waiting for the client's delayed
// acknowledgement of the previous write.
#include "zarqsdk/zarq/http/httptest/httptest.h"

#include <gtest/gtest.h>

#include "testing/loopback/loopback.h"

namespace zarq::http::httptest {
namespace {

TEST(ScriptedServerTest, ConnectionsSetNoDelay) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{.body = "ok"}; });
  EXPECT_EQ(loopback::ServerEndNoDelay(server.port()), std::optional<bool>(true));
  EXPECT_EQ(server.requests(), 1u);
}

}  // namespace
}  // namespace zarq::http::httptest
