// The transfer manager against references measured in the same run, inside
// the network sandbox (HTTPS to the fake object store):
//
//   testing/sandbox/run --bucket xfer -- build/bench/xfer_bench [MIB] [C,C,...] [ROUNDS]
//
// For each concurrency C (default 1,2,4,5,8; 5 is the default) and a file of
// MIB MiB (default 256), ROUNDS times (default 1):
//   upload    the Uploader (file body, 5 MiB parts, C workers) in a child
//             process; curl putting the same parts (split into files ahead of
//             time) to presigned part URLs with --parallel-max C; and the
//             hashing bound: MD5 + SHA-256 of the same bytes on C threads.
//             curl's run holds the parts alone (its upload is created and
//             aborted outside it), so the Uploader's rate is that of its
//             parts too: from the answer to CreateMultipartUpload to the
//             start of CompleteMultipartUpload. "whole" is the child's rate
//             from start to exit (session, create, parts and the fake's
//             completion, which writes the object to its file).
//   download  the Downloader (C workers) into a file in a child process, and
//             curl fetching the same 5 MiB ranges of a presigned URL with
//             --parallel-max C.
//   pipe      (at the default concurrency) the Uploader from a pipe body.
// Printed, as medians over the rounds: MB/s, the ratio to the lower
// reference (each round's own), CPU seconds of the child and of curl, and
// the largest peak RSS of the child and of curl.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/kvarn/kvarnmanager/download.h"
#include "zarqsdk/service/kvarn/kvarnmanager/upload.h"
#include "zarqsdk/zarq/session/session.h"

extern char** environ;

namespace km = zarq::service::kvarn::kvarnmanager;
namespace kvarn = zarq::service::kvarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t kPart = 5 * MiB;
constexpr char kBucket[] = "xfer";

std::string Dir() {
  const char* d = std::getenv("SANDBOX_DIR");
  return d ? d : "/tmp";
}

struct Run {
  double seconds = 0, cpu = 0, rss_mib = 0;
  // For an upload child: the seconds from the end of CreateMultipartUpload
  // to the start of CompleteMultipartUpload (the parts alone), else 0.
  double parts_seconds = 0;
  bool ok = false;
};

// Starts `args` and waits; wall time, CPU time and peak RSS of the child,
// and the parts time it prints. What earlier steps wrote (the body, the
// parts, the fake's stored objects, downloaded files) is flushed first, so
// that its writeback lands in no one's time.
Run Measure(const std::vector<std::string>& args) {
  ::sync();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Run r;
  const std::string out = Dir() + "/child.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto start = Clock::now();
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return r;
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::ifstream(out) >> r.parts_seconds;
  r.cpu =
      ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.rss_mib = ru.ru_maxrss / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

std::shared_ptr<zarq::session::Session> Session() {
  zarq::Config cfg;
  cfg.WithRegion("zi-voro-1");
  auto s = zarq::session::NewSession({&cfg});
  if (!s) {
    std::fprintf(stderr, "session: %s\n", zarq::base::ErrorText(s.error()).c_str());
    std::exit(1);
  }
  return *s;
}

// The child's side: one upload or download, exit status 0 on success.
int Child(const std::string& what, int concurrency, int64_t size) {
  auto sess = Session();
  auto client = kvarn::New(*sess);
  if (what == "download") {
    auto down = km::NewDownloader(*sess, {[&](km::Downloader& d) { d.Concurrency = concurrency; }});
    auto file = km::File::Create(Dir() + "/down.bin");
    auto in = std::make_shared<kvarn::GetObjectInput>();
    in->Bucket = kBucket;
    in->Key = "bench";
    auto [n, err] = down.Download(**file, in);
    if (err || n != size)
      std::fprintf(stderr, "download: %s\n", zarq::base::ErrorText(err).c_str());
    return err || n != size ? 1 : 0;
  }
  // The parts' time: from the answer to CreateMultipartUpload to the start
  // of CompleteMultipartUpload, as curl's run holds the parts alone.
  Clock::time_point parts_start, parts_end;
  zarq::request::Option timing = [&](zarq::request::Request& r) {
    if (r.Operation.Name == "CreateMultipartUpload") {
      r.Handlers.Complete.PushBack([&](zarq::request::Request&) { parts_start = Clock::now(); });
    } else if (r.Operation.Name == "CompleteMultipartUpload") {
      r.Handlers.Validate.PushFront([&](zarq::request::Request&) { parts_end = Clock::now(); });
    }
  };
  auto up = km::NewUploaderWithClient(client, {[&](km::Uploader& u) {
                                        u.Concurrency = concurrency;
                                        u.RequestOptions.push_back(timing);
                                      }});
  auto in = std::make_shared<km::UploadInput>();
  in->Bucket = kBucket;
  in->Key = "bench";
  if (what == "pipe") {
    int fd = ::open((Dir() + "/up.bin").c_str(), O_RDONLY);
    struct FdPipe final : zarq::Reader {
      int fd;
      zarq::ReadResult Read(std::span<char> p) override {
        ssize_t n = ::read(fd, p.data(), p.size());
        if (n <= 0) return {0, n == 0 ? zarq::ErrEOF() : zarq::base::NewError("read failed")};
        return {static_cast<size_t>(n), nullptr};
      }
    };
    auto pipe = std::make_shared<FdPipe>();
    pipe->fd = fd;
    in->Body = pipe;
  } else {
    in->Body = *km::File::Open(Dir() + "/up.bin");
  }
  auto [out, err] = up.Upload(in);
  if (err) {
    std::fprintf(stderr, "upload: %s\n", zarq::base::ErrorText(err).c_str());
    return 1;
  }
  std::printf("%.6f\n", std::chrono::duration<double>(parts_end - parts_start).count());
  return 0;
}

// MD5 and SHA-256 of every part, parts shared out to `threads` threads.
double HashBound(int threads, int64_t size) {
  auto start = Clock::now();
  std::vector<std::jthread> workers;
  const int64_t parts = (size + kPart - 1) / kPart;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([=] {
      int fd = ::open((Dir() + "/up.bin").c_str(), O_RDONLY);
      std::vector<char> buf(MiB);
      unsigned char out[EVP_MAX_MD_SIZE];
      for (int64_t p = t; p < parts; p += threads) {
        EVP_MD_CTX* md5 = EVP_MD_CTX_new();
        EVP_MD_CTX* sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
        EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
        for (int64_t off = p * kPart; off < std::min(size, (p + 1) * kPart); off += MiB) {
          ssize_t n =
              ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(MiB, size - off)), off);
          EVP_DigestUpdate(md5, buf.data(), static_cast<size_t>(n));
          EVP_DigestUpdate(sha, buf.data(), static_cast<size_t>(n));
        }
        EVP_DigestFinal_ex(md5, out, nullptr);
        EVP_DigestFinal_ex(sha, out, nullptr);
        EVP_MD_CTX_free(md5);
        EVP_MD_CTX_free(sha);
      }
      ::close(fd);
    });
  }
  workers.clear();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The options of every transfer in a curl configuration file (an option
// given on the command line would hold for the first transfer only).
std::string CurlCommon(const char* ca) {
  return std::string("silent\nshow-error\nfail\ncacert = \"") + (ca ? ca : "") + "\"\n";
}

std::string Presigned(const std::shared_ptr<zarq::request::Request>& r) {
  auto [url, err] = r->Presign(std::chrono::minutes(60));
  if (err) {
    std::fprintf(stderr, "presign: %s\n", zarq::base::ErrorText(err).c_str());
    std::exit(1);
  }
  return url;
}

// curl putting the parts (files made ahead of time) to presigned part URLs
// of an upload made and aborted outside the timed run.
Run CurlUpload(const std::shared_ptr<kvarn::Kvarn>& client, int concurrency, int64_t parts,
               const char* ca) {
  auto create = std::make_shared<kvarn::CreateMultipartUploadInput>();
  create->Bucket = kBucket;
  create->Key = "curl-parts";
  auto [created, cerr] = client->CreateMultipartUpload(create);
  if (cerr) {
    std::fprintf(stderr, "create: %s\n", zarq::base::ErrorText(cerr).c_str());
    std::exit(1);
  }
  {
    std::ofstream cfg(Dir() + "/curl-up.cfg");
    for (int64_t p = 1; p <= parts; ++p) {
      auto in = std::make_shared<kvarn::UploadPartInput>();
      in->Bucket = kBucket;
      in->Key = "curl-parts";
      in->UploadId = *created->UploadId;
      in->PartNumber = p;
      cfg << (p > 1 ? "next\n" : "") << CurlCommon(ca) << "upload-file = \"" << Dir() << "/part"
          << p << "\"\nurl = \"" << Presigned(client->UploadPartRequest(in).first)
          << "\"\noutput = /dev/null\n";
    }
  }
  Run run = Measure({"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-immediate",
                     "--parallel-max", std::to_string(concurrency), "-K", Dir() + "/curl-up.cfg"});
  auto abort = std::make_shared<kvarn::AbortMultipartUploadInput>();
  abort->Bucket = kBucket;
  abort->Key = "curl-parts";
  abort->UploadId = *created->UploadId;
  (void)client->AbortMultipartUpload(abort);
  return run;
}

// curl fetching the object's 5 MiB ranges from one presigned URL.
Run CurlDownload(const std::shared_ptr<kvarn::Kvarn>& client, int concurrency, int64_t parts,
                 const char* ca) {
  auto get = std::make_shared<kvarn::GetObjectInput>();
  get->Bucket = kBucket;
  get->Key = "bench";
  const std::string url = Presigned(client->GetObjectRequest(get).first);
  {
    std::ofstream cfg(Dir() + "/curl-down.cfg");
    for (int64_t p = 0; p < parts; ++p) {
      cfg << (p > 0 ? "next\n" : "") << CurlCommon(ca) << "url = \"" << url
          << "\"\nrange = " << p * kPart << "-" << (p + 1) * kPart - 1 << "\noutput = \"" << Dir()
          << "/got" << p << "\"\n";
    }
  }
  return Measure({"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-immediate",
                  "--parallel-max", std::to_string(concurrency), "-K", Dir() + "/curl-down.cfg"});
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The figures of one kind of run over the rounds: medians, and the largest
// peak RSS.
struct Figures {
  std::vector<double> rate, whole, ref, hash, ratio, cpu, ref_cpu;
  double rss = 0, ref_rss = 0;
  bool ok = true;
  void Add(const Run& r, const Run& reference) {
    cpu.push_back(r.cpu);
    ref_cpu.push_back(reference.cpu);
    rss = std::max(rss, r.rss_mib);
    ref_rss = std::max(ref_rss, reference.rss_mib);
    ok = ok && r.ok && reference.ok;
  }
};

void Print(const char* what, int c, const Figures& f, bool upload) {
  auto num = [](const std::vector<double>& v, const char* format = "%.1f") {
    char b[32];
    if (v.empty()) return std::string("-");
    std::snprintf(b, sizeof b, format, Median(v));
    return std::string(b);
  };
  std::printf("%-9s %3d %9s %9s %9s %9s %7.2f %7.2f %8.1f %7s %8s%s\n", what, c,
              num(f.rate).c_str(), upload ? num(f.whole).c_str() : "-", num(f.ref).c_str(),
              num(f.hash).c_str(), Median(f.ratio), Median(f.cpu), f.rss,
              f.ref_rss == 0 ? "-" : num(f.ref_cpu, "%.2f").c_str(),
              f.ref_rss == 0 ? "-" : num({f.ref_rss}).c_str(), f.ok ? "" : "  (a run failed)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--child") {
    return Child(argv[2], std::stoi(argv[3]), std::stoll(argv[4]));
  }
  const int64_t size = (argc > 1 ? std::stoll(argv[1]) : 256) * MiB;
  std::vector<int> levels = {1, 2, 4, 5, 8};
  if (argc > 2) {
    levels.clear();
    std::string list = argv[2];
    for (size_t at = 0; at < list.size();) {
      size_t comma = list.find(',', at);
      levels.push_back(std::stoi(list.substr(at, comma - at)));
      at = comma == std::string::npos ? list.size() : comma + 1;
    }
  }
  const int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 1;
  const char* ca = std::getenv("ZARQ_CA_BUNDLE");
  const std::string self = "/proc/self/exe";
  const std::string exe = std::filesystem::read_symlink(self).string();

  // The body, and its parts as files for curl (ahead of time).
  const int64_t parts = (size + kPart - 1) / kPart;
  {
    std::ofstream whole(Dir() + "/up.bin", std::ios::binary);
    std::string chunk(kPart, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int64_t p = 0; p < parts; ++p) {
      for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&chunk[i], &x, 8);
      }
      const size_t n = static_cast<size_t>(std::min(kPart, size - p * kPart));
      whole.write(chunk.data(), static_cast<std::streamsize>(n));
      std::ofstream(Dir() + "/part" + std::to_string(p + 1), std::ios::binary)
          .write(chunk.data(), static_cast<std::streamsize>(n));
    }
  }
  auto sess = Session();
  auto client = kvarn::New(*sess);
  auto bucket = std::make_shared<kvarn::CreateBucketInput>();
  bucket->Bucket = kBucket;
  (void)client->CreateBucket(bucket);

  std::printf("size %lld MiB, part 5 MiB, %lld parts, %u cores, %d round(s): medians\n",
              static_cast<long long>(size / MiB), static_cast<long long>(parts),
              std::thread::hardware_concurrency(), rounds);
  std::printf("%-9s %3s %9s %9s %9s %9s %7s %7s %8s %7s %8s\n", "", "C", "MB/s", "whole", "curl",
              "hash", "ratio", "CPU s", "RSS MiB", "curl s", "curl RSS");
  const double mb = static_cast<double>(size) / 1e6;
  for (int c : levels) {
    const std::string cs = std::to_string(c);
    Figures up, down, pipe;
    for (int round = 0; round < rounds; ++round) {
      // Upload: the Uploader, then curl to presigned part URLs, then the
      // bound. The Uploader's rate is that of its parts, as curl's is.
      Run sdk = Measure({exe, "--child", "upload", cs, std::to_string(size)});
      Run curl_up = CurlUpload(client, c, parts, ca);
      const double hash = HashBound(c, size);
      const double up_ref = std::min(mb / curl_up.seconds, mb / hash);
      up.Add(sdk, curl_up);
      up.rate.push_back(mb / sdk.parts_seconds);
      up.whole.push_back(mb / sdk.seconds);
      up.ref.push_back(mb / curl_up.seconds);
      up.hash.push_back(mb / hash);
      up.ratio.push_back(mb / sdk.parts_seconds / up_ref);

      // Download: the Downloader, then curl fetching the same ranges.
      Run sdk_down = Measure({exe, "--child", "download", cs, std::to_string(size)});
      Run curl_down = CurlDownload(client, c, parts, ca);
      down.Add(sdk_down, curl_down);
      down.rate.push_back(mb / sdk_down.seconds);
      down.ref.push_back(mb / curl_down.seconds);
      down.ratio.push_back(curl_down.seconds / sdk_down.seconds);

      if (c == km::DefaultUploadConcurrency) {
        Run from_pipe = Measure({exe, "--child", "pipe", cs, std::to_string(size)});
        pipe.Add(from_pipe, Run{.ok = true});
        pipe.rate.push_back(mb / from_pipe.parts_seconds);
        pipe.whole.push_back(mb / from_pipe.seconds);
        pipe.ratio.push_back(mb / from_pipe.parts_seconds / up_ref);
      }
    }
    Print("upload", c, up, true);
    Print("download", c, down, false);
    if (c == km::DefaultUploadConcurrency) Print("pipe up", c, pipe, true);
    std::fflush(stdout);
  }
  return 0;
}
