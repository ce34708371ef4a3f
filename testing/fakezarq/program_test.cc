// The JSON configuration and the fakezarq program as a child process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/fakezarq/test_client.h"

// POSIX leaves this declaration to the program. It hands the test's own environment to the child.
extern char** environ;

namespace fakezarq {
namespace {

TEST(ConfigTest, ReadsEverySection) {
  // Buckets may be plain names or objects with a region, and this text mixes both forms.
  auto config = ParseConfig(R"({
    "credentials": [{"access_key_id": "QKIA1", "secret_access_key": "s", "session_token": "t"}],
    "account_id": "111122223333",
    "buckets": ["plain", {"name": "eu", "region": "eu-west-1"}],
    "min_part_size": 10,
    "metadata": {"mode": "no_tokens", "refuse_status": 405, "role_name": "",
                 "role_list": "", "max_token_ttl_seconds": 60},
    "container": {"path": "/creds", "authorization_token": "tok"},
    "upgrade_manifest": {"1.2": {"PackageVer": "2.0"}},
    "faults": [{"service": "kvarn", "operation": "UploadPart", "kind": "reset", "skip": 2,
                "delay_ms": 50, "body": "garbage"}]
  })");
  ASSERT_TRUE(config.has_value()) << zarq::base::ErrorText(config.error());
  EXPECT_EQ(config->credentials.at(0).session_token, "t");
  EXPECT_EQ(config->account_id, "111122223333");
  ASSERT_EQ(config->buckets.size(), 2u);
  EXPECT_EQ(config->buckets[1].region, "eu-west-1");
  EXPECT_EQ(config->metadata.mode, MetadataConfig::Mode::kNoTokens);
  EXPECT_EQ(config->metadata.refuse_status, 405);
  // An empty role list that is given differs from one left out, so the value is compared as a
  // filled optional.
  EXPECT_EQ(config->metadata.role_list, std::optional<std::string>(""));
  EXPECT_EQ(config->metadata.max_token_ttl, 60);
  EXPECT_EQ(config->container.authorization_token, "tok");
  // The manifest is kept as JSON text, so it is parsed again to compare content, not formatting.
  EXPECT_EQ(nlohmann::json::parse(config->upgrade_manifest)["1.2"]["PackageVer"], "2.0");
  ASSERT_EQ(config->faults.size(), 1u);
  EXPECT_EQ(config->faults[0].kind, FaultKind::kReset);
  EXPECT_EQ(config->faults[0].skip, 2);
  EXPECT_EQ(config->faults[0].delay.count(), 50);
  EXPECT_EQ(config->faults[0].body, "garbage");
}

// In turn: a misspelt key, an unknown fault kind, an unknown mode, a wrong type, a credential
// without its secret, and text that is no JSON. A typing error thus fails instead of being
// ignored.
TEST(ConfigTest, RefusesWhatItDoesNotKnow) {
  for (const char* text :
       {R"({"buckets": ["b"], "bukets": []})", R"({"faults": [{"kind": "boom"}]})",
        R"({"metadata": {"mode": "sometimes"}})", R"({"min_part_size": "big"})",
        R"({"credentials": [{"access_key_id": "only"}]})", "not json"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseConfig(text).has_value());
  }
}

TEST(ProgramTest, ServesUntilTerminated) {
  auto dir = std::filesystem::temp_directory_path() / ("fakezarq-prog-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the child reads it.
  std::ofstream(dir / "config.json") << R"({"buckets": ["bkt"]})";
  std::string ready = (dir / "ready").string();
  std::string config = (dir / "config.json").string();
  std::string binary = BX_BINARY_DIR "/testing/fakezarq/fakezarq";
  // Port 0 asks for a free port; the ports chosen are read from the ready file.
  std::vector<std::string> args = {binary,        "--config",     config,
                                   "--http",      "127.0.0.1:0",  "--control",
                                   "127.0.0.1:0", "--ready-file", ready};
  // The pointers lead into args, which must not change until the spawn, and the list has to end in
  // a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // 3000 waits of 10 ms give the child 30 seconds. The program renames a finished file into place,
  // so once it exists it is complete. If the child dies early, the check on the ports fails.
  for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(ready);
  std::map<std::string, int> ports;
  std::string kind, address;
  while (in >> kind >> address) ports[kind] = std::stoi(address.substr(address.rfind(':') + 1));
  ASSERT_EQ(ports.size(), 2u);

  test::HttpRequest put{.method = "PUT", .path = "/bkt/k", .body = "via the program"};
  test::Sign(put, ports["http"], {});
  EXPECT_EQ(test::Send(ports["http"], put).status, 200);
  // The control listener answers without a signature.
  EXPECT_EQ(test::Send(ports["control"], {.path = "/objects/bkt/k"}).body, "via the program");

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by the signal itself would not count as exited, so this shows that the program
  // caught SIGTERM and returned.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fakezarq
