// One ListObjectsV2 page of 1,000 keys from one thread, next to libcurl
// fetching the same page, inside the network sandbox (HTTPS to the fake
// object store, as the program runs):
//
//   testing/sandbox/run --bucket list -- build/bench/list_bench [ROUNDS] [PAGES] [BEFORE]
//
// The bucket gets 1,000 objects first. Then, ROUNDS times (default 15), in
// turn: the reference fetches the page PAGES times (default 40), then the
// client lists it PAGES times in a child process (a session, a client and
// five warm-up pages first, outside the time); each figure is the round's
// pages a second (wall time) and the CPU time a page of the calling thread.
// BEFORE, when given, is another build of this program (an earlier one),
// whose client lists in the same rounds, before or after the client in
// turns. Printed: both figures, the ratio client / reference and its spread
// over the rounds, and with BEFORE also the ratio client / before of each
// round's figures.
//
// The goal bounds the CPU a page: the client's over the reference's, both
// on the calling thread, both with the program's allocator settings; the
// reference parses the page, as request_bench's listing does, for the same
// reason (against the fetch alone the ratio falls threefold from a quiet
// machine to a loaded one). The pages a second are printed beside it
// without a goal: both sides wait for the fake to build the page, which
// the wall time holds and neither side spends, so that ratio moves by a
// fraction of the client's own change, less than the rounds of a shared
// machine spread.
#include <curl/curl.h>
#include <expat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "baxtrel/utils/heap/heap.h"
#include "bench/listing.h"
#include "bench/paired.h"
#include "bench/rounds.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/zarq/session/session.h"

namespace kvarn = zarq::service::kvarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kBucket[] = "list";
constexpr int kKeys = 1000;

[[noreturn]] void Fail(const char* what, const zarq::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, zarq::base::ErrorText(err).c_str());
  std::exit(1);
}

std::shared_ptr<kvarn::Kvarn> Client() {
  zarq::Config cfg;
  cfg.WithRegion("zi-voro-1");
  auto s = zarq::session::NewSession({&cfg});
  if (!s) Fail("session", s.error());
  return kvarn::New(**s);
}

// The bucket with its 1,000 small objects (the bucket may be there already).
void Fill(const std::shared_ptr<kvarn::Kvarn>& client) {
  auto bucket = std::make_shared<kvarn::CreateBucketInput>();
  bucket->Bucket = kBucket;
  (void)client->CreateBucket(bucket);
  if (auto err = bench::PutListing(*client, kBucket, kKeys)) Fail("put", err);
}

std::shared_ptr<kvarn::ListObjectsV2Input> PageInput() {
  auto in = std::make_shared<kvarn::ListObjectsV2Input>();
  in->Bucket = kBucket;
  in->MaxKeys = kKeys;
  return in;
}

// libcurl's easy interface with one handle kept (its connection stays
// alive): GET of the page's presigned URL, the body kept in memory, then
// expat's parse of it (a new parser, no handlers).
class CurlPage {
 public:
  CurlPage(const std::string& url, const char* ca) : easy_(curl_easy_init()), url_(url) {
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlPage::Write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    if (ca) curl_easy_setopt(easy_, CURLOPT_CAINFO, ca);
  }
  ~CurlPage() { curl_easy_cleanup(easy_); }
  void Fetch() {
    body_.clear();
    CURLcode rc = curl_easy_perform(easy_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200 || body_.find("<KeyCount>1000<") == std::string::npos) {
      std::fprintf(stderr, "curl: %s, status %ld\n", curl_easy_strerror(rc), status);
      std::exit(1);
    }
    XML_Parser p = XML_ParserCreate(nullptr);
    const bool ok = XML_Parse(p, body_.data(), static_cast<int>(body_.size()), 1) != 0;
    XML_ParserFree(p);
    if (!ok) {
      std::fprintf(stderr, "expat: the page is not XML\n");
      std::exit(1);
    }
  }
  size_t size() const { return body_.size(); }
  const std::string& body() const { return body_; }

 private:
  static size_t Write(char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
  }
  CURL* easy_;
  std::string url_;
  std::string body_;
};

// The bound of the CPU ratio client / reference.
constexpr double kGoal = 1.05;

struct Round {
  double pages_per_second = 0, cpu_ms = 0, decode_ms = 0;
};

template <class Fn>
Round Time(int pages, Fn&& fn) {
  const double cpu0 = bench::ThreadCpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < pages; ++i) fn();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {pages / wall, (bench::ThreadCpuSeconds() - cpu0) * 1e3 / pages};
}

// The page as the reference got it, for the child's decode-alone figure.
std::string PageFile() {
  const char* d = std::getenv("SANDBOX_DIR");
  return std::string(d ? d : "/tmp") + "/list-page.xml";
}

// The child: a client of its own lists the page `pages` times after a
// warm-up; prints its pages a second, CPU milliseconds a page and the CPU
// milliseconds of decoding the page's bytes alone into the same record.
int Child(int pages) {
  baxtrel::heap::KeepFreedMemory();  // as the program runs
  auto client = Client();
  auto list = [&] {
    auto [out, err] = client->ListObjectsV2(PageInput());
    if (err) Fail("list", err);
    if (!out->KeyCount || *out->KeyCount != kKeys || out->Contents->size() != kKeys) {
      std::fprintf(stderr, "list: not the whole page\n");
      std::exit(1);
    }
  };
  for (int i = 0; i < 5; ++i) list();
  Round r = Time(pages, list);
  std::ifstream in(PageFile(), std::ios::binary);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Round decode = Time(pages, [&] {
    kvarn::ListObjectsV2Output out;
    if (auto err = zarq::protocol::xml::xmlutil::UnmarshalXML(out, page, "")) Fail("decode", err);
  });
  std::printf("%.6f %.6f %.6f\n", r.pages_per_second, r.cpu_ms, decode.cpu_ms);
  return 0;
}

// Runs the child of `program` and reads its figures.
Round RunChild(const std::string& program, int pages) {
  const std::string cmd = "'" + program + "' --child " + std::to_string(pages);
  FILE* p = popen(cmd.c_str(), "r");
  Round r;
  if (!p || std::fscanf(p, "%lf %lf %lf", &r.pages_per_second, &r.cpu_ms, &r.decode_ms) != 3) {
    std::fprintf(stderr, "%s failed\n", cmd.c_str());
    std::exit(1);
  }
  if (pclose(p) != 0) std::exit(1);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return Child(std::atoi(argv[2]));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int pages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
  const std::string before = argc > 3 ? argv[3] : "";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  baxtrel::heap::KeepFreedMemory();  // the reference runs as the client does
  curl_global_init(CURL_GLOBAL_ALL);
  auto client = Client();
  Fill(client);

  auto [req, unused] = client->ListObjectsV2Request(PageInput());
  auto url = req->Presign(std::chrono::minutes(60));
  if (!url) Fail("presign", url.error());
  CurlPage reference(*url, std::getenv("ZARQ_CA_BUNDLE"));
  for (int i = 0; i < 5; ++i) reference.Fetch();
  std::ofstream(PageFile(), std::ios::binary) << reference.body();

  bench::Paired rate, cpu, rate_before, cpu_before, rate_change, cpu_change;
  std::vector<double> decode, decode_before;
  for (int r = 0; r < rounds; ++r) {
    Round ref = Time(pages, [&] { reference.Fetch(); });
    // The client and the earlier build take turns at going first.
    Round old;
    if (!before.empty() && r % 2 == 1) old = RunChild(before, pages);
    Round sdk = RunChild(self, pages);
    if (!before.empty() && r % 2 == 0) old = RunChild(before, pages);
    rate.Add(sdk.pages_per_second, ref.pages_per_second);
    cpu.Add(sdk.cpu_ms, ref.cpu_ms);
    decode.push_back(sdk.decode_ms);
    if (!before.empty()) {
      rate_before.Add(old.pages_per_second, ref.pages_per_second);
      cpu_before.Add(old.cpu_ms, ref.cpu_ms);
      decode_before.push_back(old.decode_ms);
      rate_change.Add(sdk.pages_per_second, old.pages_per_second);
      cpu_change.Add(sdk.cpu_ms, old.cpu_ms);
    }
  }
  std::printf("one ListObjectsV2 page of %d keys (%zu bytes), one thread, HTTPS over loopback\n",
              kKeys, reference.size());
  std::printf(
      "reference: libcurl's easy interface, one kept handle, GET of the page's presigned URL, "
      "the body kept in memory, then expat's parse of it (new parser, no handlers)\n");
  bench::PrintPaired("client CPU a page, client / libcurl", "ms", cpu);
  std::printf("  goal <= %.2f: %s\n", kGoal, cpu.Ratio() <= kGoal ? "met" : "MISSED");
  bench::PrintPaired("pages a second, client / libcurl", "pages/s", rate);
  std::printf("  of the client's CPU a page: %.2f ms decoding the page's bytes alone\n",
              bench::Paired::Median(decode));
  if (!before.empty()) {
    bench::PrintPaired("before: pages a second, client / libcurl", "pages/s", rate_before);
    bench::PrintPaired("before: client CPU a page, client / libcurl", "ms", cpu_before);
    std::printf("  of the client's CPU a page: %.2f ms decoding the page's bytes alone\n",
                bench::Paired::Median(decode_before));
    bench::PrintPaired("pages a second, client / before", "pages/s", rate_change);
    bench::PrintPaired("client CPU a page, client / before", "ms", cpu_change);
  }
  curl_global_cleanup();
  return 0;
}
