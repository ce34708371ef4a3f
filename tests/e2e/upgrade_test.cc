// The upgrade check of the real program against an upgrade site on
// loopback that stalls in the middle of the manifest: the command finishes
// in bounded time, and the failure is only logged.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/e2e/support/winhost.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"

namespace {

using zarq::http::httptest::ScriptedRequest;
using zarq::http::httptest::ScriptedResponse;
using zarq::http::httptest::ScriptedServer;

TEST(UpgradeE2eTest, AManifestThatStallsEndsTheCheckNotTheCommand) {
  // The probe gets an empty answer; the manifest its headers, 8 of its 1000
  // bytes, and then silence.
  ScriptedServer site([](const ScriptedRequest& r) {
    if (!r.path.ends_with("/ver-latest.json")) return ScriptedResponse{};
    return ScriptedResponse{.body = std::string(R"({"1.2": )") + std::string(992, ' '),
                            .fault = ScriptedResponse::Fault::kStallBody,
                            .cut_after = 8};
  });
  e2e::WinHost host(R"({"machineGuid": "M", "iis": {"sites": [{"name": "Shop"}]}})");
  host.WriteSettings(R"("checkUpgrade":true)");
  const auto start = std::chrono::steady_clock::now();
  auto r =
      host.Run({"inventory"}, {{"UPGRADE_LINK", site.URL() + "/up"}}, std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(r.out.rfind('{', 0), 0u) << "only the inventory is printed:\n" << r.out;
  EXPECT_EQ(site.requests(), 2u);

  const std::string log = e2e::ReadFile((host.workspace() / "log" / "baxtrel.log").string());
  EXPECT_NE(log.find("Error reading response body of uri " + site.URL() + "/up/ver-latest.json: "),
            std::string::npos)
      << log;
  EXPECT_EQ(e2e::Count(log, "Upgrade check failed: "), 1u) << log;
  EXPECT_NE(log.find(". Moving on."), std::string::npos) << log;
}

}  // namespace
