// Gathering a bundle from a real workspace, and uploading it to the fake
// cloud's operations service over loopback.
#include "baxtrel/metrics/supportbundle/supportbundle.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "baxtrel/inventory/inventory.h"
#include "baxtrel/metrics/metrics.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/opsclient/opsclient.h"
#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/states/states.h"
#include "testing/fakezarq/fakezarq.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testlog/testlog.h"
#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/http/http.h"

namespace baxtrel::metrics::supportbundle {
namespace {

using namespace std::chrono_literals;

class KnownApps final : public inventory::Inventory {
 public:
  explicit KnownApps(std::set<std::string> ids) : ids_(std::move(ids)) {}
  std::expected<std::string, zarq::base::Error> StartInventory(const std::string&, bool) override {
    return "";
  }
  zarq::base::Error VerifyAppId(const std::string& id) override {
    return ids_.contains(id) ? nullptr : errors::AppIdDoesNotExist();
  }

 private:
  std::set<std::string> ids_;
};

class FixedLogDir final : public upgradeLogReader {
 public:
  explicit FixedLogDir(std::string dir) : dir_(std::move(dir)) {}
  std::expected<std::string, zarq::base::Error> GetLogDir() override { return dir_; }

 private:
  std::string dir_;
};

std::string Analysis(const std::string& additional) {
  return R"({"q2VTemplateVersion":"1.0","containerParameters":{"imageRepositoryName":"web","imageTag":"t",)"
         R"("additionalApps":)" +
         additional + R"(},"analysisInfo":{"appId":"app","ports":[{"localPort":80}]}})";
}

class GatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states::ResetForTesting();
    auto conf = std::make_shared<types::InitConfTempl>();
    conf->Ws = dir_.Path("ws");
    states::SetCurrentInitConf(conf);
  }
  void TearDown() override { states::ResetForTesting(); }

  std::vector<ReportLogInput> Gather(const std::string& app, bool agent = false) {
    auto fs = osutil::NewOsFs();
    supportBundleCollector c(fs, std::make_shared<FixedLogDir>(dir_.Path("home/baxtrel/log")),
                             std::make_shared<KnownApps>(std::set<std::string>{"app"}),
                             std::make_shared<additionalAppBundleImpl>(fs));
    c.agentLogDir = dir_.Path("agent");
    return c.GatherSupportBundleFiles(app, std::chrono::system_clock::from_time_t(1700000000),
                                      agent);
  }
  static std::vector<std::string> Names(const std::vector<ReportLogInput>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(LogName(f));
    return out;
  }

  tempdir::TempDir dir_;
};

TEST_F(GatherTest, EverySourceInOrderWithItsLogName) {
  for (const char* f :
       {"ws/log/baxtrel.log", "ws/log/baxtrel.log-2024-03-05T14-07-09.zip",
        "ws/log/other-baxtrel.log", "ws/log/q2v-translate.log", "ws/log/sub/baxtrel.log.old",
        "ws/remote/srv1/log/a.log", "ws/remote/srv1/app/analysis.json", "ws/remote/srv2/other.txt",
        "ws/app/Artifacts/Dockerfile",
        "ws/app/TarnuDeployment/vendaro-tarnu-application-workload.yaml", "ws/b/analysis.json",
        "ws/c/analysis.json", "ws/evil.json", "home/baxtrel/log/upgrade.log", "agent/agent.log"}) {
    dir_.Write(f, "x");
  }
  std::filesystem::create_directories(dir_.Path("ws/remote/srv1/log/nested"));
  // srv3 has a folder for the application but no analysis in it.
  dir_.Write("ws/remote/srv3/app/notes.txt", "x");
  dir_.Write("ws/app/analysis.json", Analysis(R"(["c","b","b","missing","../evil.json",".."])"));

  testlog::ScopedCapture log;
  auto files = Gather("app", true);
  const std::string p = "1700000000-support-bundle/";
  EXPECT_EQ(Names(files), (std::vector<std::string>{
                              p + "baxtrel.log",
                              p + "baxtrel.log-2024-03-05T14-07-09.zip",
                              p + "q2v-translate.log",
                              p + "remote/srv1/a.log",
                              p + "remote/srv1/nested",  // listed, though its upload will fail
                              p + "remote/srv1/app/analysis.json",
                              p + "analysis.json",
                              p + "Dockerfile",
                              p + "vendaro-tarnu-application-workload.yaml",
                              p + "additional-apps/analysis.json",  // b
                              p + "additional-apps/analysis.json",  // c
                              p + "parvoagent.log",
                              p + "upgradeupgrade.log",
                          }));
  EXPECT_EQ(files[0].FileName, dir_.Path("ws/log/baxtrel.log"));
  EXPECT_EQ(files[9].FileName, dir_.Path("ws/b/analysis.json"));
  EXPECT_EQ(files[10].FileName, dir_.Path("ws/c/analysis.json"));
  // srv2 has no copy of the application.
  EXPECT_TRUE(log->Has(
      "DEBUG",
      "Application ID provided was invalid. Uploading logs without application artifacts"));
}

TEST_F(GatherTest, UnknownOrUnsafeIdsAndMissingSources) {
  dir_.Write("ws/remote/srv1/log/a.log", "x");
  dir_.Write("ws/remote/srv1/ghost/analysis.json", "x");
  dir_.Write("ws/ghost/analysis.json", Analysis("[]"));
  dir_.Write("ws/analysis.json", "{}");
  for (const char* app : {"ghost", "..", "a/b"}) {
    SCOPED_TRACE(app);
    testlog::ScopedCapture log;
    auto names = Names(Gather(app));
    // The remote copy of a known folder is taken; the artifacts of an id the
    // inventory does not know are not, nor anything an unsafe id would name.
    std::vector<std::string> want = {"1700000000-support-bundle/remote/srv1/a.log"};
    if (std::string(app) == "ghost")
      want.push_back("1700000000-support-bundle/remote/srv1/ghost/analysis.json");
    EXPECT_EQ(names, want);
    EXPECT_TRUE(log->Has(
        "DEBUG",
        "Application ID provided was invalid. Uploading logs without application artifacts"));
    EXPECT_TRUE(log->Has("ERROR", "Failed to get all files in " + dir_.Path("ws/log")));
    EXPECT_TRUE(log->Has(
        "INFO", "Failed to add logs: directory " + dir_.Path("ws/log") + " does not exist"));
    EXPECT_TRUE(log->Has("INFO", "Failed to add upgrade logs: directory " +
                                     dir_.Path("home/baxtrel/log") + " does not exist"));
    EXPECT_FALSE(log->Has("INFO", "PARVO"));  // not asked for
  }
  // No workspace content at all: an empty bundle.
  std::filesystem::remove_all(dir_.Path("ws"));
  EXPECT_TRUE(Gather("").empty());
}

// ---------------------------------------------------------------------------
// Uploads

class AcceptingProfiles final : public instanceProfileValidator {
 public:
  bool IsInstanceProfileConfigured(const zarq::Context&) override { return instance; }
  zarq::base::Error ValidateProfile(const zarq::Context&, const std::string& profile) override {
    return profile == "broken" ? errors::ZARQPreReqFailed() : nullptr;
  }
  bool instance = false;
};

// The real telemetry client, counting the sends started and those in
// flight: an upload that has returned leaves none, and a test ends only
// after any that it did.
class CountingOps final : public sendLogsAndMetrics {
 public:
  zarq::base::Error SendLogData(const zarq::Context& ctx, const std::string& service,
                                const std::string& profile, const std::string& name,
                                const std::string& data) override {
    ++started;
    ++active;
    zarq::base::Error err = real.SendLogData(ctx, service, profile, name, data);
    --active;
    return err;
  }
  zarq::base::Error SendMetricData(const zarq::Context&, std::shared_ptr<const std::string>,
                                   const std::string&) override {
    return nullptr;
  }
  zarq::base::Error SendPregeneratedMetrics(const zarq::Context&, const std::string&,
                                            const std::string&) override {
    return nullptr;
  }
  opsClient real;
  std::atomic<int> started{0};
  std::atomic<int> active{0};
};

class FixedRegion final : public opsclient::ZarqProfileHelper {
 public:
  std::expected<std::string, zarq::base::Error> GetRegion(const zarq::Context&,
                                                          const std::string&) override {
    return "eu-west-1";
  }
};

// A loopback operations service that answers only the requests for one log
// file, with 413, and those only once `hold` requests for other files are in:
// those it reads and never answers. It notes which of the connections that
// carry a held request the client closes.
class HoldingService {
 public:
  struct Counts {
    size_t held = 0;         // requests read and never answered
    size_t answered = 0;     // requests for the refused log
    size_t held_closed = 0;  // connections with a held request that the client closed
  };

  HoldingService(std::string refused_log, size_t hold)
      : refused_(std::move(refused_log)), hold_(hold) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HoldingService() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Counts Get() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  // Waits at most `limit` until `done` holds for the counts.
  bool WaitFor(const std::function<bool(const Counts&)>& done,
               std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(counts_); });
  }

 private:
  struct Conn {
    int fd;
    std::string in;
    bool holds = false;
    size_t refused = 0;  // requests for the refused log not answered yet
  };

  // Takes the complete requests off the front of `c.in`.
  void Read(Conn& c) {
    while (true) {
      const size_t head = c.in.find("\r\n\r\n");
      if (head == std::string::npos) return;
      size_t length = 0;
      std::string lower = c.in.substr(0, head);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 17));
      if (c.in.size() < head + 4 + length) return;
      const bool refused = c.in.substr(head + 4, length).find(refused_) != std::string::npos;
      c.in.erase(0, head + 4 + length);
      std::lock_guard lock(mu_);
      if (refused) {
        ++c.refused;
      } else {
        c.holds = true;
        ++counts_.held;
      }
      cv_.notify_all();
    }
  }

  void Serve() {
    std::vector<Conn> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<Conn> open;
      for (size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (fds[i + 1].revents != 0) {
          char buf[64 * 1024];
          const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            std::lock_guard lock(mu_);
            if (c.holds) ++counts_.held_closed;
            cv_.notify_all();
            close(c.fd);
            continue;
          }
          if (n > 0) c.in.append(buf, static_cast<size_t>(n));
          Read(c);
        }
        open.push_back(std::move(c));
      }
      conns = std::move(open);
      if (fds[0].revents & POLLIN) {
        if (int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0)
          conns.push_back({fd, "", false, 0});
      }
      if (Get().held < hold_) continue;
      for (auto& c : conns) {
        for (; c.refused > 0; --c.refused) {
          static constexpr std::string_view kAnswer =
              "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\n\r\n";
          (void)send(c.fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
          std::lock_guard lock(mu_);
          ++counts_.answered;
          cv_.notify_all();
        }
      }
    }
    for (const auto& c : conns) close(c.fd);
  }

  const std::string refused_;
  const size_t hold_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Counts counts_;
  std::thread thread_;
};

// The ids of this process's threads.
std::set<std::string> ThreadsOfThisProcess() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    out.insert(e.path().filename());
  return out;
}

// The threads of this process that are not in `before`, once none is left
// or `limit` has passed. A joined thread can still be listed for a moment
// (the kernel wakes the joiner before it removes the thread), the longer
// the busier the machine.
std::vector<std::string> ThreadsBeyond(const std::set<std::string>& before,
                                       std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::vector<std::string> beyond;
    for (const auto& t : ThreadsOfThisProcess())
      if (!before.contains(t)) beyond.push_back(t);
    if (beyond.empty() || std::chrono::steady_clock::now() > until) return beyond;
    std::this_thread::sleep_for(20ms);
  }
}

class UploadTest : public ::testing::Test {
 protected:
  // How long a held exchange waits for its answer, and the limit of an
  // attempt in the tests that do not shorten it: far beyond anything a
  // send that is cancelled or answered takes. A held send that is not
  // cancelled shows as a call that takes this long.
  static constexpr std::chrono::milliseconds kLong = 120s;
  static std::expected<std::shared_ptr<zarq::credentials::Credentials>, zarq::base::Error> Keys(
      const zarq::Context&, const std::string&) {
    auto k = fakezarq::TestCredential();
    return zarq::credentials::NewStaticCredentials(k.access_key_id, k.secret_access_key, "");
  }
  void SetUp() override {
    auto fake = fakezarq::StartLocal();
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    states::ResetForTesting();
    auto conf = std::make_shared<types::InitConfTempl>();
    conf->Ws = dir_.path();
    conf->ZARQProfile = "ops";
    states::SetCurrentInitConf(conf);
    opsclient::Bindings b;
    b.profile_helper = std::make_shared<FixedRegion>();
    b.endpoints.regional = fake_->Endpoint() + "/tvq/REGION/";
    b.endpoints.legacy = fake_->Endpoint() + "/legacy/";
    b.credentials = Keys;
    opsclient::SetBindings(std::move(b));
    // A limit no exchange of a working service comes near, however busy
    // the machine.
    Limit(kLong);
    profiles_ = std::make_shared<AcceptingProfiles>();
    ops_ = std::make_shared<CountingOps>();
  }
  void TearDown() override {
    // A send still running (none should be) finishes against the fake
    // before it and the bindings go.
    for (int i = 0; i < 200 && ops_ && ops_->active > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ops_ ? ops_->active.load() : 0, 0);
    // A straggler that still sends reaches a closed loopback port.
    opsclient::Bindings closed;
    closed.endpoints.regional = closed.endpoints.legacy = "http://127.0.0.1:1/";
    closed.credentials = Keys;
    opsclient::SetBindings(std::move(closed));
    states::ResetForTesting();
  }
  // Each attempt of a send gets `limit`.
  static void Limit(std::chrono::milliseconds limit) {
    opsclient::Bindings b = opsclient::CurrentBindings();
    b.http_client = [limit] {
      zarq::http::ClientOptions o;
      o.Timeout = limit;
      return zarq::http::NewClient(o);
    };
    opsclient::SetBindings(std::move(b));
  }
  std::shared_ptr<metricsUpload> Uploader(UploadLimits limits = {}) {
    return std::make_shared<metricsUpload>(osutil::NewOsFs(), profiles_, ops_, limits);
  }
  std::vector<ReportLogInput> Files(int n) {
    std::vector<ReportLogInput> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({dir_.Write("f" + std::to_string(i) + ".log", "content " + std::to_string(i)),
                     "1700000000", i % 2 ? "remote/s/" : ""});
    }
    return out;
  }
  // The log names and contents the service received.
  std::multiset<std::string> Received() const {
    std::multiset<std::string> out;
    for (const auto& m : fake_->OperationsMessages()) {
      auto doc = zarq::base::json::Parse(m.body);
      if (!doc || !doc->Find("log")) continue;
      const auto* log = doc->Find("log");
      auto data = zarq::base::encoding::Base64Decode(log->Find("logData")->text());
      out.insert(log->Find("logName")->text() + "=" + (data ? *data : "?"));
    }
    return out;
  }

  tempdir::TempDir dir_;
  std::unique_ptr<fakezarq::Server> fake_;
  std::shared_ptr<AcceptingProfiles> profiles_;
  std::shared_ptr<CountingOps> ops_;
};

TEST_F(UploadTest, EveryFileOnceOverBoundedConnections) {
  // Each answer takes half a second, time enough for the other connections'
  // requests to arrive while one is held, however busy the machine.
  fake_->AddFault({.service = fakezarq::Service::kOperations,
                   .times = -1,
                   .kind = fakezarq::FaultKind::kDelay,
                   .delay = 500ms});
  testlog::ScopedCapture log;
  auto files = Files(9);
  EXPECT_EQ(Uploader({.connections = 3})->UploadSupportBundle(zarq::Background(), files, ""),
            nullptr);
  std::multiset<std::string> want;
  for (int i = 0; i < 9; ++i) {
    want.insert(std::string("1700000000-support-bundle/") + (i % 2 ? "remote/s/" : "") + "f" +
                std::to_string(i) + ".log=content " + std::to_string(i));
  }
  EXPECT_EQ(Received(), want);
  EXPECT_LE(fake_->PeakConcurrency("PutLogData"), 3);
  EXPECT_GE(fake_->PeakConcurrency("PutLogData"), 2);
  EXPECT_TRUE(log->Has("DEBUG", "Concurrently uploading 9 logs"));
  EXPECT_TRUE(log->Has("DEBUG", "Using profile ops"));  // the settings' profile
  for (const auto& m : fake_->OperationsMessages()) EXPECT_EQ(m.signing_name, "dravonel");

  // Nothing to send is a success that sends nothing.
  fake_->ClearRequests();
  EXPECT_EQ(Uploader()->UploadSupportBundle(zarq::Background(), {}, ""), nullptr);
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(UploadTest, FirstFailureReturnsWithoutWaitingForTheRest) {
  // Four uploads are held by a service that answers only after kLong; the
  // missing file fails at once.
  fake_->AddFault({.service = fakezarq::Service::kOperations,
                   .times = -1,
                   .kind = fakezarq::FaultKind::kDelay,
                   .delay = kLong});
  auto files = Files(4);
  files.insert(files.begin() + 2, ReportLogInput{dir_.Path("gone.log"), "1", ""});
  testlog::ScopedCapture log;
  const auto start = std::chrono::steady_clock::now();
  zarq::base::Error err =
      Uploader({.connections = 5})->UploadSupportBundle(zarq::Background(), files, "");
  const auto took = std::chrono::steady_clock::now() - start;
  // The held sends were cancelled, not waited for.
  EXPECT_EQ(ops_->active.load(), 0);
  EXPECT_LT(took, kLong / 2);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "failed to send log " + dir_.Path("gone.log") + " because it doesn't exist");
  EXPECT_TRUE(log->Has(
      "ERROR", "failed to send log " + dir_.Path("gone.log") + " because it doesn't exist"));
}

TEST_F(UploadTest, TheCallersCancellationEndsTheUploadAndStartsNothingMore) {
  // Every upload is held for kLong; the caller's context is cancelled once
  // the first two are in flight, or before the call.
  fake_->AddFault({.service = fakezarq::Service::kOperations,
                   .times = -1,
                   .kind = fakezarq::FaultKind::kDelay,
                   .delay = kLong});
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "cancelled before" : "cancelled in flight");
    fake_->ClearRequests();
    testlog::ScopedCapture log;
    auto [ctx, cancel] = zarq::WithCancel(zarq::Background());
    if (before) cancel();
    std::jthread canceller;
    if (!before) {
      canceller = std::jthread([&, cancel = cancel] {
        for (int i = 0; i < 6000 && fake_->Arrived("PutLogData") < 2; ++i)
          std::this_thread::sleep_for(5ms);
        cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    zarq::base::Error err = Uploader({.connections = 2})->UploadSupportBundle(ctx, Files(6), "");
    const auto took = std::chrono::steady_clock::now() - start;
    canceller = {};
    EXPECT_EQ(err, zarq::ErrCanceled());
    EXPECT_EQ(ops_->active.load(), 0);
    EXPECT_LT(took, kLong / 2);
    // Only the sends in flight reached the service: no other file, no
    // fail-over region and no legacy endpoint after the cancellation.
    EXPECT_EQ(fake_->Arrived("PutLogData"), before ? 0 : 2);
    EXPECT_FALSE(log->Has("DEBUG", "fail over to another region endpoint"));
    EXPECT_FALSE(log->Has("DEBUG", "Fall back to q2v telemetry endpoint"));
  }
}

TEST_F(UploadTest, AFailureCancelsTheSendsInFlightAndLeavesNoThreadBehind) {
  // Three files are held by a service that never answers them (a held send
  // that is not cancelled waits out its limit, kLong); the fourth is refused
  // (413 at both regions and the legacy endpoint) once the three are in
  // flight, and the last two are never started.
  HoldingService service("fail.log", 3);
  opsclient::Bindings b = opsclient::CurrentBindings();
  b.endpoints.regional = service.URL() + "/tvq/REGION/";
  b.endpoints.legacy = service.URL() + "/legacy/";
  // One set of keys, fetched before the threads are counted (a first fetch
  // runs on a thread of the credentials cache).
  auto keys = Keys(zarq::Background(), "");
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ((*keys)->GetWithContext(zarq::Background()).err, nullptr);
  b.credentials = [keys](const zarq::Context&, const std::string&) { return keys; };
  opsclient::SetBindings(std::move(b));
  auto files = Files(5);
  files.insert(files.begin() + 3, ReportLogInput{dir_.Write("fail.log", "x"), "1700000000", ""});
  auto uploader = Uploader({.connections = 4});

  testlog::ScopedCapture log;
  // Threads of earlier tests may still be ending: only new ones count.
  const std::set<std::string> threads = ThreadsOfThisProcess();
  const auto start = std::chrono::steady_clock::now();
  zarq::base::Error err = uploader->UploadSupportBundle(zarq::Background(), files, "");
  const auto took = std::chrono::steady_clock::now() - start;
  const int sending_after = ops_->active.load();

  // The refusal is the answer, not the cancellation of the others.
  ASSERT_NE(zarq::base::As<errors::Err>(err), nullptr);
  EXPECT_EQ(zarq::base::As<errors::Err>(err)->Name(), "LargePayloadError");
  // No send of the upload is left, and none of its threads: a held send
  // that was not cancelled would run (and keep its thread) for kLong.
  EXPECT_EQ(sending_after, 0);
  const std::vector<std::string> left = ThreadsBeyond(threads, kLong / 2);
  EXPECT_TRUE(left.empty()) << left.size() << " threads left";
  // Only their cancellation was waited for.
  EXPECT_LT(took, kLong / 2);
  // The held requests ended on the client's side: their connections closed.
  EXPECT_TRUE(service.WaitFor([](const auto& c) { return c.held_closed == 3; }, kLong / 2));
  const HoldingService::Counts counts = service.Get();
  EXPECT_EQ(counts.held, 3u);      // the files after the failure never started
  EXPECT_EQ(counts.answered, 3u);  // two regions and the legacy endpoint
  // A cancelled send tries no other endpoint and is no time-out.
  auto count = [&](const std::string& line) {
    const auto debug = log->At("DEBUG");
    return std::count(debug.begin(), debug.end(), line);
  };
  EXPECT_EQ(count("Fall back to q2v telemetry endpoint"), 1);
  EXPECT_FALSE(log->Has("DEBUG", "TVQ endpoint timed out"));
}

TEST_F(UploadTest, SlowButWorkingServiceGetsEveryFile) {
  // The telemetry client's own limits (5 seconds an attempt); every file is
  // answered in 2 seconds, so 45 files over 4 connections take twelve rounds,
  // far longer than any one file's three attempts.
  opsclient::Bindings b = opsclient::CurrentBindings();
  b.http_client = nullptr;
  opsclient::SetBindings(std::move(b));
  fake_->AddFault({.service = fakezarq::Service::kOperations,
                   .times = -1,
                   .kind = fakezarq::FaultKind::kDelay,
                   .delay = 2000ms});
  auto files = Files(45);
  EXPECT_EQ(Uploader()->UploadSupportBundle(zarq::Background(), files, ""), nullptr);
  EXPECT_EQ(Received().size(), 45u);
  EXPECT_LE(fake_->PeakConcurrency("PutLogData"), 4);
}

TEST_F(UploadTest, DeadServiceEndsOnceTheFirstRoundTimedOutEverywhere) {
  // Every exchange outlasts the client's limit (400 ms here; the answers
  // would come after kLong): each of the first two files times out at both
  // regions and the legacy endpoint, the first of them ends the bundle and
  // the other files are never started.
  Limit(400ms);
  fake_->AddFault({.service = fakezarq::Service::kOperations,
                   .times = -1,
                   .kind = fakezarq::FaultKind::kDelay,
                   .delay = kLong});
  const auto start = std::chrono::steady_clock::now();
  zarq::base::Error err =
      Uploader({.connections = 2})->UploadSupportBundle(zarq::Background(), Files(12), "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(zarq::base::As<errors::Err>(err), nullptr);
  EXPECT_EQ(zarq::base::As<errors::Err>(err)->Name(), "TelemetryEndpointTimedOut");
  // Three attempts of 400 ms each, ended by the limit and not by an answer.
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, kLong / 2);
  // Only the first round was sent; a bundle that went on would start all
  // twelve files.
  EXPECT_LE(ops_->started.load(), 2);
  EXPECT_EQ(ops_->active.load(), 0);
}

TEST_F(UploadTest, ProfileChoiceAndUnreadableFiles) {
  const std::string folder = dir_.Path("nested");
  std::filesystem::create_directories(folder);
  const std::string file = dir_.Write("x.log", "x");
  const struct {
    std::string settings_profile;
    bool instance;
    std::string given;
    std::string path;
    std::string want;  // error text; "" for success
  } cases[] = {
      {"", false, "", file, "Failed to send log " + file + " due to no profile set yet"},
      {"", true, "", file, ""},  // the instance profile
      {"ops", false, "broken", file, errors::ZARQPreReqFailed()->Error()},
      {"ops", false, "", folder,
       "Failed to send log " + folder + ", read " + folder + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto conf = std::make_shared<types::InitConfTempl>();
    conf->ZARQProfile = c.settings_profile;
    states::SetCurrentInitConf(conf);
    profiles_->instance = c.instance;
    zarq::base::Error err = Uploader()->ReportLog({c.path, "1", ""}, c.given, zarq::Background());
    EXPECT_EQ(err ? err->Error() : "", c.want);
  }
}

}  // namespace
}  // namespace baxtrel::metrics::supportbundle
