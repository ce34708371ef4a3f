// The Kvarn client's cost per request, next to libcurl doing the same
// requests: PutObject, GetObject and HeadObject of 1 KiB and a
// ListObjectsV2 page of 1,000 keys, from one thread over kept connections
// to the fake cloud on loopback (plain HTTP).
//
//   request_bench [--rounds=N] [--pairs=N] [--batch=N] [--rows=TEXT] [--fake=PROGRAM]
//                 [--https] [--only=client|libcurl]
//
// The fake runs as a process of its own (PROGRAM, by default the fakezarq
// of this build), so that neither its threads nor its work land in this
// process: a profile of the bench (callgrind, perf) is the client's and the
// reference's alone. What counts is the CPU time of the calling thread: the
// client drives its transfers on that thread, and so does libcurl.
//
// The client is made as the program makes it (a session over fixed keys,
// the default endpoint of its region, virtual-host addressing); its HTTP
// client connects every host to the fake's port. With --https the fake
// serves HTTPS with certificates made for the run (testing/testcerts), and
// both sides reach it at https://pinned.test:PORT (the name the server's
// certificate holds), path style, trusting only the run's CA: what TLS
// adds to a request on a kept connection, both sides pay. The reference is one
// libcurl easy handle per row, kept (its connection stays alive), whose
// request is the client's own: the method, URL, Host and every header of a
// request the client sent (taken from the client's transport before each
// round, so that its date and signature stay fresh), with libcurl's own
// Accept and Expect suppressed as the client suppresses them. It does not
// sign, hash the payload or build anything per request; it reads the whole
// response: the header lines appended to a reused text, the body to
// another, and the status checked. The listing's reference also parses the
// page with expat (a new parser, no handlers), the work no client can skip:
// the client's own cost there is decoding. Against the fetch alone (printed
// beside) the ratio falls by a factor of three from a quiet machine to a
// load of 30, as the fetch's wake-ups grow; with the parse in it moves much
// less. The listing's goal is the tighter bound that a client taking half
// as long again crosses.
//
// A row runs rounds of pairs; a pair runs a batch of requests of each side,
// which side goes first alternating from pair to pair. Per side and pair:
// CPU time of the thread a request and requests a second (wall time). A
// round's ratio is the median of its pairs' ratios, the row's the median of
// the rounds', with the lowest and highest round.
//
// With --only=SIDE each row runs ROUNDS x PAIRS x BATCH requests of that
// side alone, after the same warm-up, and prints its CPU time a request:
// for profiling one side (callgrind, perf, strace).
#include <curl/curl.h>
#include <expat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "baxtrel/utils/heap/heap.h"
#include "bench/listing.h"
#include "bench/paired.h"
#include "bench/rounds.h"
#include "testing/testcerts/testcerts.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/session/session.h"

extern char** environ;

namespace kvarn = zarq::service::kvarn;
namespace http = zarq::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kBucket[] = "bench";
constexpr char kObject[] = "reports/app-0001/analysis.json";
constexpr size_t kObjectSize = 1024;
constexpr int kKeys = 1000;
// The fake's default key pair (fakezarq::TestCredential).
constexpr char kKeyId[] = "QKIAFAKEZARQTEST0001";
constexpr char kSecret[] = "fakezarq/test/secret/key/0000000000000000";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "request_bench: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void Fail(const char* what, const zarq::base::Error& err) {
  Fail(std::string(what) + ": " + zarq::base::ErrorText(err));
}

// ---- the fake, a process of its own ----

// The fake on a free loopback port; with `certs` (a folder of
// testcerts::Make) over HTTPS.
class Fake {
 public:
  Fake(const std::string& program, const std::string& certs) {
    int out[2];
    if (pipe(out) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> words = {program};
    if (!certs.empty()) {
      words.insert(words.end(), {"--https", "127.0.0.1:0", "--cert", certs + "/srv.pem", "--key",
                                 certs + "/srv.key"});
    }
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ) != 0) {
      Fail("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // "http 127.0.0.1:PORT" or "https 127.0.0.1:PORT"
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const size_t colon = line.rfind(':');
    if (!line.starts_with(certs.empty() ? "http " : "https ") || colon == std::string::npos) {
      Fail("fake: " + line);
    }
    port_ = std::atoi(line.c_str() + colon + 1);
  }
  ~Fake() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// ---- the client ----

// The transport under the client, keeping a copy of the last request it
// was given: what the reference sends.
class Capture final : public http::Client {
 public:
  explicit Capture(std::shared_ptr<http::Client> next) : next_(std::move(next)) {}
  std::expected<std::shared_ptr<http::Response>, zarq::base::Error> Do(
      const http::Request& req) override {
    last_ = req;
    return next_->Do(req);
  }
  std::expected<std::shared_ptr<http::Response>, zarq::base::Error> RoundTrip(
      const http::Request& req) override {
    last_ = req;
    return next_->RoundTrip(req);
  }
  const http::Request& last() const { return last_; }

 private:
  std::shared_ptr<http::Client> next_;
  http::Request last_;
};

// How both sides reach the fake.
struct Wire {
  std::string connect_to;  // libcurl's CONNECT_TO entry: every host to the fake
  curl_slist* connect_list = nullptr;
  std::string endpoint;  // with TLS: the fake's name and port; else the default
  std::string ca_file;   // with TLS: the run's CA
};

struct Clients {
  std::shared_ptr<kvarn::Kvarn> timed;  // straight over the transport
  std::shared_ptr<kvarn::Kvarn> capturing;
  std::shared_ptr<Capture> capture;
};

Clients MakeClients(const Wire& wire) {
  http::ClientOptions options;
  options.ConnectTo = {wire.connect_to};
  zarq::Config cfg;
  if (!wire.ca_file.empty()) {
    std::ifstream in(wire.ca_file);
    options.CABundlePEM.assign(std::istreambuf_iterator<char>(in), {});
    cfg.WithEndpoint(wire.endpoint).WithKvarnForcePathStyle(true);
  } else {
    cfg.WithDisableSSL(true);
  }
  cfg.WithRegion("zi-voro-1")
      .WithCredentials(zarq::credentials::NewStaticCredentials(kKeyId, kSecret, ""))
      .WithHTTPClient(http::NewClient(options));
  zarq::session::Options so;
  so.Config = cfg;
  so.SharedConfigState = zarq::session::SharedConfigState::kDisable;
  so.SharedConfigFiles = std::vector<std::string>{};
  auto session = zarq::session::NewSessionWithOptions(std::move(so));
  if (!session) Fail("session", session.error());
  Clients c;
  c.timed = kvarn::New(**session);
  c.capture = std::make_shared<Capture>(http::NewClient(options));
  zarq::Config capturing;
  capturing.WithHTTPClient(c.capture);
  c.capturing = kvarn::New(**session, {&capturing});
  return c;
}

std::string Payload() {
  std::string p(kObjectSize, '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % 26);
  return p;
}

// The bucket, the object of the 1 KiB rows and the 1,000 keys of the
// listing (under their own prefix).
void Fill(kvarn::Kvarn& client) {
  auto bucket = std::make_shared<kvarn::CreateBucketInput>();
  bucket->Bucket = kBucket;
  if (auto [out, err] = client.CreateBucket(bucket); err) Fail("create bucket", err);
  if (auto err = bench::PutListing(client, kBucket, kKeys)) Fail("put", err);
}

// One request of each row through the client. Each makes its input as a
// caller does and reads the whole answer.
class ClientSide {
 public:
  explicit ClientSide(std::shared_ptr<kvarn::Kvarn> c)
      : c_(std::move(c)), body_(std::make_shared<zarq::BytesReader>(Payload())) {}

  void Put() {
    auto in = std::make_shared<kvarn::PutObjectInput>();
    in->Bucket = kBucket;
    in->Key = kObject;
    (void)body_->Seek(0, zarq::Whence::kStart);
    in->Body = body_;
    if (auto [out, err] = c_->PutObject(in); err) Fail("PutObject", err);
  }
  void Get() {
    auto in = std::make_shared<kvarn::GetObjectInput>();
    in->Bucket = kBucket;
    in->Key = kObject;
    auto [out, err] = c_->GetObject(in);
    if (err) Fail("GetObject", err);
    size_t total = 0;
    while (true) {
      auto [n, rerr] = out->Body->Read(buf_);
      total += n;
      if (zarq::IsEOF(rerr)) break;
      if (rerr) Fail("GetObject body", rerr);
    }
    out->Body->Close();
    if (total != kObjectSize) Fail("GetObject: " + std::to_string(total) + " bytes");
  }
  void Head() {
    auto in = std::make_shared<kvarn::HeadObjectInput>();
    in->Bucket = kBucket;
    in->Key = kObject;
    auto [out, err] = c_->HeadObject(in);
    if (err) Fail("HeadObject", err);
    if (out->ContentLength.value_or(-1) != static_cast<int64_t>(kObjectSize))
      Fail("HeadObject: wrong length");
  }
  void List() {
    auto in = std::make_shared<kvarn::ListObjectsV2Input>();
    in->Bucket = kBucket;
    in->Prefix = "workspace/apps/";
    in->MaxKeys = kKeys;
    auto [out, err] = c_->ListObjectsV2(in);
    if (err) Fail("ListObjectsV2", err);
    if (out->KeyCount.value_or(0) != kKeys || !out->Contents || out->Contents->size() != kKeys)
      Fail("ListObjectsV2: not the whole page");
  }

 private:
  std::shared_ptr<kvarn::Kvarn> c_;
  std::shared_ptr<zarq::BytesReader> body_;
  char buf_[64 * 1024];
};

// ---- the reference ----

// One kept easy handle sending a request the client sent, as it was sent.
class CurlSide {
 public:
  CurlSide(const http::Request& sent, const Wire& wire, bool parse)
      : easy_(curl_easy_init()), url_(sent.URL.String()), parse_(parse) {
    const std::string host = sent.Host.empty() ? sent.URL.Host : sent.Host;
    lines_ = curl_slist_append(lines_, ("Host: " + host).c_str());
    for (const auto& [key, values] : sent.Header.map()) {
      if (key == "Content-Length") continue;  // libcurl frames the body itself
      for (const auto& v : values) lines_ = curl_slist_append(lines_, (key + ": " + v).c_str());
    }
    lines_ = curl_slist_append(lines_, "Accept:");
    lines_ = curl_slist_append(lines_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, wire.connect_list);
    if (!wire.ca_file.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, wire.ca_file.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, lines_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlSide::Append);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlSide::Append);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &head_);
    if (sent.Method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (sent.Method == "PUT") {
      payload_ = Payload();
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlSide::ReadPayload);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload_.size()));
    }
  }
  ~CurlSide() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(lines_);
  }
  CurlSide(const CurlSide&) = delete;
  CurlSide& operator=(const CurlSide&) = delete;

  void Run() {
    head_.clear();
    body_.clear();
    sent_ = 0;
    const CURLcode rc = curl_easy_perform(easy_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      Fail(std::string("libcurl: ") + curl_easy_strerror(rc) + ", status " +
           std::to_string(status) + "\n" + body_);
    }
    if (parse_) {
      const double t0 = bench::ThreadCpuSeconds();
      XML_Parser p = XML_ParserCreate(nullptr);
      const bool ok = XML_Parse(p, body_.data(), static_cast<int>(body_.size()), 1) != 0;
      XML_ParserFree(p);
      if (!ok) Fail("expat: the page is not XML");
      parse_seconds_ += bench::ThreadCpuSeconds() - t0;
      ++parses_;
    }
  }
  size_t BodySize() const { return body_.size(); }
  // CPU seconds of a parse, on average over the runs so far.
  double ParseSeconds() const { return parses_ ? parse_seconds_ / parses_ : 0; }

 private:
  static size_t Append(char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
  }
  static size_t ReadPayload(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<CurlSide*>(ud);
    const size_t len = std::min(size * n, self->payload_.size() - self->sent_);
    // Body bytes into libcurl's buffer, which takes a length, not a text.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(p, self->payload_.data() + self->sent_, len);
    self->sent_ += len;
    return len;
  }

  CURL* easy_;
  std::string url_;
  bool parse_;
  curl_slist* lines_ = nullptr;
  std::string head_, body_, payload_;
  size_t sent_ = 0;
  double parse_seconds_ = 0;
  int parses_ = 0;
};

// ---- rows ----

struct Row {
  const char* name;
  int batch_divisor;  // the listing's batches are this much smaller
  void (ClientSide::*request)();
  const char* reference;
  double goal;  // the bound of the CPU ratio client / reference
};

double LoadAverage() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

struct Sample {
  double cpu;   // seconds a request
  double rate;  // requests a second
};

template <class Fn>
Sample Batch(int n, Fn&& fn) {
  const double cpu0 = bench::ThreadCpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {(bench::ThreadCpuSeconds() - cpu0) / n, n / wall};
}

// The requests of one side alone (--only).
void RunSide(const Row& row, Clients& clients, ClientSide& client, const Wire& wire, int batch,
             bool libcurl) {
  const bench::Settings& s = bench::CurrentSettings();
  const int n = std::max(1, batch / row.batch_divisor) * s.rounds * s.pairs;
  ClientSide capturing(clients.capturing);
  (capturing.*row.request)();
  CurlSide curl(clients.capture->last(), wire, row.request == &ClientSide::List);
  for (int i = 0; i < 3; ++i) libcurl ? curl.Run() : (client.*row.request)();
  const auto user_and_kernel = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    const auto seconds = [](timeval t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return std::pair(seconds(u.ru_utime), seconds(u.ru_stime));
  };
  const auto [user0, kernel0] = user_and_kernel();
  const Sample sample =
      libcurl ? Batch(n, [&] { curl.Run(); }) : Batch(n, [&] { (client.*row.request)(); });
  const auto [user1, kernel1] = user_and_kernel();
  std::printf(
      "%s: %s alone, CPU a request %s (user %s, kernel %s), %.0f requests a second (%d "
      "requests)\n",
      row.name, libcurl ? "libcurl" : "client", bench::TimeText(sample.cpu).c_str(),
      bench::TimeText((user1 - user0) / n).c_str(),
      bench::TimeText((kernel1 - kernel0) / n).c_str(), sample.rate, n);
  std::fflush(stdout);
}

void RunRow(const Row& row, Clients& clients, ClientSide& client, const Wire& wire, int batch) {
  const bench::Settings& s = bench::CurrentSettings();
  const int n = std::max(1, batch / row.batch_divisor);
  ClientSide capturing(clients.capturing);
  bench::Paired cpu, rate;
  std::vector<double> parse;  // a round's average parse of the page, the listing only
  size_t page = 0;
  const double load_before = LoadAverage();
  for (int round = 0; round < s.rounds; ++round) {
    // The reference's request: the client's latest, fresh each round.
    (capturing.*row.request)();
    CurlSide curl(clients.capture->last(), wire, row.request == &ClientSide::List);
    for (int i = 0; i < 3; ++i) {
      curl.Run();
      (client.*row.request)();
    }
    std::vector<double> cpu_ratios, rate_ratios, client_cpu, curl_cpu, client_rate, curl_rate;
    for (int p = 0; p < s.pairs; ++p) {
      const bool client_first = (p + round) % 2 == 0;
      Sample a, b;
      if (client_first) {
        a = Batch(n, [&] { (client.*row.request)(); });
        b = Batch(n, [&] { curl.Run(); });
      } else {
        b = Batch(n, [&] { curl.Run(); });
        a = Batch(n, [&] { (client.*row.request)(); });
      }
      cpu_ratios.push_back(a.cpu / b.cpu);
      rate_ratios.push_back(a.rate / b.rate);
      client_cpu.push_back(a.cpu);
      curl_cpu.push_back(b.cpu);
      client_rate.push_back(a.rate);
      curl_rate.push_back(b.rate);
    }
    cpu.work.push_back(bench::Paired::Median(client_cpu));
    cpu.reference.push_back(bench::Paired::Median(curl_cpu));
    cpu.ratios.push_back(bench::Paired::Median(cpu_ratios));
    rate.work.push_back(bench::Paired::Median(client_rate));
    rate.reference.push_back(bench::Paired::Median(curl_rate));
    rate.ratios.push_back(bench::Paired::Median(rate_ratios));
    if (curl.ParseSeconds() > 0) parse.push_back(curl.ParseSeconds());
    page = curl.BodySize();
  }
  const double load_after = LoadAverage();
  const double ratio = cpu.Ratio();
  std::printf(
      "%s: client CPU a request %s, libcurl %s; ratio %.2f (rounds %.2f-%.2f), goal <= %.2f: "
      "%s\n",
      row.name, bench::TimeText(cpu.Work()).c_str(), bench::TimeText(cpu.Reference()).c_str(),
      ratio, cpu.LowRatio(), cpu.HighRatio(), row.goal, ratio <= row.goal ? "met" : "MISSED");
  std::printf("  requests a second: client %.0f, libcurl %.0f; ratio %.2f (rounds %.2f-%.2f)\n",
              rate.Work(), rate.Reference(), rate.Ratio(), rate.LowRatio(), rate.HighRatio());
  std::printf("  reference: %s\n", row.reference);
  if (!parse.empty()) {
    const double parse_seconds = bench::Paired::Median(parse);
    std::printf(
        "  of libcurl's CPU a request: %s expat's parse of the page (%s); the client against "
        "the fetch alone: %.2f\n",
        bench::TimeText(parse_seconds).c_str(), bench::SizeText(page).c_str(),
        cpu.Work() / (cpu.Reference() - parse_seconds));
  }
  std::printf("  %d rounds of %d pairs of %d requests a side; load %.1f before, %.1f after\n",
              s.rounds, s.pairs, n, load_before, load_after);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  baxtrel::heap::KeepFreedMemory();  // as the program runs
  setenv("ZARQ_NODRA_METADATA_DISABLED", "true", 1);
  bench::ParseFlags(&argc, argv);
  std::string fake_program;
#ifdef BX_FAKEZARQ
  fake_program = BX_FAKEZARQ;
#endif
  int batch = 20;
  std::string only;
  bool https = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--fake=")) {
      fake_program = std::string(a.substr(7));
    } else if (a == "--https") {
      https = true;
    } else if (a == "--only=client" || a == "--only=libcurl") {
      only = std::string(a.substr(7));
    } else if (a.starts_with("--batch=")) {
      batch = std::max(1, std::atoi(argv[i] + 8));
    } else {
      Fail("unknown argument " + std::string(a) +
           " (--rounds=N --pairs=N --batch=N --rows=TEXT --fake=PROGRAM --https "
           "--only=client|libcurl)");
    }
  }
  if (fake_program.empty()) Fail("no fake: --fake=PROGRAM");
  curl_global_init(CURL_GLOBAL_ALL);
  std::string certs;
  if (https) {
    char dir[] = "/tmp/request_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr || !testcerts::Make(dir)) Fail("cannot make certificates");
    certs = dir;
  }
  {
    Fake fake(fake_program, certs);
    Wire wire;
    wire.connect_to = "::127.0.0.1:" + std::to_string(fake.port());
    wire.connect_list = curl_slist_append(nullptr, wire.connect_to.c_str());
    if (https) {
      wire.endpoint = "https://pinned.test:" + std::to_string(fake.port());
      wire.ca_file = certs + "/ca.pem";
    }
    Clients clients = MakeClients(wire);
    Fill(*clients.timed);
    ClientSide client(clients.timed);
    client.Put();  // the object of the 1 KiB rows

    const std::string kept = "one kept libcurl easy handle sending the client's request as sent";
    const std::string put = kept + " (1 KiB body from memory through a read callback)";
    const std::string read = kept + ", reading head and body into reused texts";
    const std::string list = read + ", then expat's parse of the page (new parser, no handlers)";
    const Row rows[] = {
        {"PutObject 1 KiB", 1, &ClientSide::Put, put.c_str(), 1.3},
        {"GetObject 1 KiB", 1, &ClientSide::Get, read.c_str(), 1.3},
        {"HeadObject 1 KiB", 1, &ClientSide::Head, read.c_str(), 1.3},
        {"ListObjectsV2 page of 1,000 keys", 5, &ClientSide::List, list.c_str(), 1.05},
    };
    std::printf("one thread, %s over loopback to the fake (a process of its own)\n",
                https ? "HTTPS (TLS on kept connections)" : "plain HTTP");
    for (const Row& row : rows) {
      if (!bench::Wanted(row.name)) continue;
      if (only.empty()) {
        RunRow(row, clients, client, wire, batch);
      } else {
        RunSide(row, clients, client, wire, batch, only == "libcurl");
      }
    }
    curl_slist_free_all(wire.connect_list);
  }
  if (!certs.empty()) std::filesystem::remove_all(certs);
  curl_global_cleanup();
  return 0;
}
