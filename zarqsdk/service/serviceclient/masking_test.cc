// What a process masks does not depend on which clients it has made: a
// process that makes the Kvarn, Ivrix and single sign-on clients in either
// order, each request carrying the headers that the Kvarn and the portal
// models mark sensitive and each answer of the fake repeating them, logs
// none of their values, in no request dump, answer dump or signer's debug
// text, from its first request on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/fakezarq/fakezarq.h"

namespace zarq::service::serviceclient {
namespace {

constexpr char kContext[] = "eyJ0ZWFtIjoicmVxdWVzdC1jb250ZXh0In0=";
constexpr char kToken[] = "portal-bearer-token-of-the-request";
constexpr char kAnswerContext[] = "eyJ0ZWFtIjoiYW5zd2VyLWNvbnRleHQifQ==";
constexpr char kAnswerToken[] = "portal-bearer-token-of-the-answer";

constexpr char kFrameEnd[] = "\n-----------------------------------------------------";

struct DemoRun {
  int status = -1;
  std::string out;
};

// Runs the demo with `args` and returns its exit status and standard output.
DemoRun RunDemo(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(MASKING_DEMO)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(MASKING_DEMO, argv.data());
    _exit(127);
  }
  close(fds[1]);
  DemoRun run;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) run.out.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

// The log entry that starts with `head`, up to the end of its frame; "" when
// there is none.
std::string Entry(const std::string& log, const std::string& head) {
  const size_t at = log.find(head);
  if (at == std::string::npos) return "";
  const size_t end = log.find(kFrameEnd, at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The signer's debug text of the request whose dump starts with `dump`: the
// last one before it.
std::string SigningOf(const std::string& log, const std::string& dump) {
  const size_t before = log.find(dump);
  if (before == std::string::npos) return "";
  const size_t at = log.rfind("DEBUG: Request Signature:", before);
  if (at == std::string::npos) return "";
  return Entry(log.substr(at), "DEBUG: Request Signature:");
}

class MaskingAcrossClients : public ::testing::Test {
 protected:
  void SetUp() override {
    fakezarq::Config cfg;
    cfg.buckets.push_back({"bkt", ""});
    cfg.sso.access_tokens.push_back({kToken, std::nullopt});
    cfg.sso.roles.push_back({"111122223333", "Reader"});
    // Every answer repeats both headers, with values of its own.
    cfg.faults.push_back({.times = -1,
                          .kind = fakezarq::FaultKind::kDelay,
                          .headers = {{"X-Qvo-Server-Side-Encryption-Context", kAnswerContext},
                                      {"X-Qvo-Sso_bearer_token", kAnswerToken}}});
    auto fake = fakezarq::StartLocal(cfg);
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
  }

  DemoRun RunInOrder(const std::vector<std::string>& services) {
    const fakezarq::Credential keys = fakezarq::TestCredential();
    std::vector<std::string> args{fake_->Endpoint(), keys.access_key_id, keys.secret_access_key,
                                  kContext, kToken};
    args.insert(args.end(), services.begin(), services.end());
    return RunDemo(args);
  }

  std::unique_ptr<fakezarq::Server> fake_;
};

TEST_F(MaskingAcrossClients, NoMarkedHeaderIsLoggedWhateverOrderTheClientsAreMadeIn) {
  struct Exchange {
    const char* name;  // "<service>/<operation>" as the dumps name it
    bool signed_request;
  };
  const Exchange exchanges[] = {{"kvarn/PutObject", true},
                                {"ivrix/GetCallerIdentity", true},
                                {"SSO/GetRoleCredentials", false}};
  const std::vector<std::vector<std::string>> orders = {{"kvarn", "ivrix", "sso"},
                                                        {"sso", "ivrix", "kvarn"}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order.front() + " first");
    fake_->ClearRequests();
    const DemoRun run = RunInOrder(order);
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
    // The values went over the wire, each way.
    const auto sent = fake_->Requests();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& r : sent) {
      EXPECT_EQ(r.Header("X-Qvo-Server-Side-Encryption-Context"), kContext) << r.operation;
      EXPECT_EQ(r.Header("X-Qvo-Sso_bearer_token"), kToken) << r.operation;
    }

    for (const char* secret : {kContext, kToken, kAnswerContext, kAnswerToken}) {
      const size_t at = run.out.find(secret);
      EXPECT_EQ(at, std::string::npos)
          << secret << " logged:\n"
          << run.out.substr(at == std::string::npos ? 0 : (at > 600 ? at - 600 : 0), 800);
    }
    // Each request dump, answer dump and signing text shows both headers,
    // masked: the values above were not merely left out.
    for (const Exchange& e : exchanges) {
      SCOPED_TRACE(e.name);
      const std::string request = Entry(run.out, std::string("DEBUG: Request ") + e.name);
      const std::string answer = Entry(run.out, std::string("DEBUG: Response ") + e.name);
      for (const std::string& dump : {request, answer}) {
        EXPECT_NE(dump.find("\r\nX-Qvo-Server-Side-Encryption-Context: <masked>\r\n"),
                  std::string::npos)
            << dump;
        EXPECT_NE(dump.find("\r\nX-Qvo-Sso_bearer_token: <masked>\r\n"), std::string::npos) << dump;
      }
      if (!e.signed_request) continue;
      const std::string signing =
          SigningOf(run.out, std::string("DEBUG: Request ") + e.name + " Details:");
      EXPECT_NE(signing.find("\nx-qvo-server-side-encryption-context:<masked>\n"),
                std::string::npos)
          << signing;
      EXPECT_NE(signing.find("\nx-qvo-sso_bearer_token:<masked>\n"), std::string::npos) << signing;
    }
  }
}

}  // namespace
}  // namespace zarq::service::serviceclient
