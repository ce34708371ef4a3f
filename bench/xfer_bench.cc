// The transfer manager against references measured in the same run, inside
// the network sandbox (HTTPS to the fake object store):
//
//   testing/sandbox/run --bucket xfer -- build/bench/xfer_bench [MIB] [C,C,...] [ROUNDS] [BEFORE]
//
// For each concurrency C (default 1,2,4,5,8; 5 is the default) and a file of
// MIB MiB (default 256), ROUNDS times (default 1), in turn:
//   upload    curl putting the same parts (split into files ahead of time,
//             their MD5 and SHA-256 computed ahead of time too) with
//             --parallel-max C, each part signed by curl itself
//             (--aws-sigv4) with those digests in its headers, so that the
//             fake checks the same signature, payload digest and MD5 for
//             both; then the Uploader (file body, 5 MiB parts, C workers) in
//             a child process; and the hashing bound: MD5 + SHA-256 of the
//             same bytes on C threads. curl's run holds the parts alone (its
//             upload is created and aborted outside it), so the Uploader's
//             rate is that of its parts too: from the answer to
//             CreateMultipartUpload to the start of CompleteMultipartUpload.
//             "whole" is the child's rate from start to exit (session,
//             create, parts and the fake's completion, which writes the
//             object to its file).
//   download  curl fetching the same 5 MiB ranges of a presigned URL with
//             --parallel-max C, then the Downloader (C workers) into a file in
//             a child process.
//   pipe      (at the default concurrency) the Uploader from a pipe body.
// BEFORE, when given, is another build of this program (an earlier one):
// its Uploader runs as a child too, in the same rounds, and gets rows of its
// own. Printed, as medians over the rounds: MB/s, the ratio to curl (each
// round's own) and its spread over the rounds, CPU seconds of the child and
// of curl, and the largest peak RSS of the child and of curl.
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

#include "baxtrel/utils/heap/heap.h"
#include "bench/rounds.h"
#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/kvarn/kvarnmanager/download.h"
#include "zarqsdk/service/kvarn/kvarnmanager/upload.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/crypto/digest.h"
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
  r.cpu =
      ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // The kernel folds this process's own peak into the child's (posix_spawn
  // shares its memory until the exec), so a child of ours states its own.
  r.rss_mib = ru.ru_maxrss / 1024.0;
  std::ifstream figures(out);
  double own_kib = 0;
  figures >> r.parts_seconds >> own_kib;
  if (own_kib > 0) r.rss_mib = own_kib / 1024.0;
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

// The peak resident memory of this process in KiB (VmHWM).
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The child's side: one upload or download, exit status 0 on success; it
// prints the parts' seconds (0 for a download) and its peak memory.
int Child(const std::string& what, int concurrency, int64_t size) {
  baxtrel::heap::KeepFreedMemory();  // as the program runs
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
    std::printf("0 %ld\n", PeakKiB());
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
  auto out = up.Upload(in);
  if (!out) {
    std::fprintf(stderr, "upload: %s\n", zarq::base::ErrorText(out.error()).c_str());
    return 1;
  }
  std::printf("%.6f %ld\n", std::chrono::duration<double>(parts_end - parts_start).count(),
              PeakKiB());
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
  auto url = r->Presign(std::chrono::minutes(60));
  if (!url) {
    std::fprintf(stderr, "presign: %s\n", zarq::base::ErrorText(url.error()).c_str());
    std::exit(1);
  }
  return *url;
}

// The digests of a part file, as the request headers carry them.
struct PartDigests {
  std::string md5_base64, sha256_hex;
};

PartDigests DigestsOf(std::string_view data) {
  return {zarq::base::encoding::Base64Encode(zarq::crypto::AsText(zarq::crypto::Md5(data))),
          zarq::base::encoding::HexEncode(zarq::crypto::AsText(zarq::crypto::Sha256(data)))};
}

// curl putting the parts (files made ahead of time) to the part URLs of an
// upload made and aborted outside the timed run, each signed by curl with
// the part's digests (computed ahead of time) in its headers.
Run CurlUpload(const std::shared_ptr<kvarn::Kvarn>& client, const zarq::credentials::Value& keys,
               int concurrency, const std::vector<PartDigests>& digests, const char* ca) {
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
    for (size_t p = 1; p <= digests.size(); ++p) {
      auto in = std::make_shared<kvarn::UploadPartInput>();
      in->Bucket = kBucket;
      in->Key = "curl-parts";
      in->UploadId = *created->UploadId;
      in->PartNumber = static_cast<int64_t>(p);
      auto req = client->UploadPartRequest(in).first;
      if (auto err = req->Build()) {
        std::fprintf(stderr, "part URL: %s\n", zarq::base::ErrorText(err).c_str());
        std::exit(1);
      }
      cfg << (p > 1 ? "next\n" : "") << CurlCommon(ca) << "upload-file = \"" << Dir() << "/part"
          << p << "\"\nurl = \"" << req->HTTPRequest->URL.String()
          << "\"\naws-sigv4 = \"zarq:qvo:zi-voro-1:kvarn\"\nuser = \"" << keys.AccessKeyID << ":"
          << keys.SecretAccessKey << "\"\nheader = \"Content-MD5: " << digests[p - 1].md5_base64
          << "\"\nheader = \"x-qvo-content-sha256: " << digests[p - 1].sha256_hex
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

// The figures of one kind of run over the rounds: rates paired with the
// reference's, and the largest peak RSS.
struct Figures {
  bench::Paired rate;  // MB/s of the run and of curl
  std::vector<double> whole, hash, cpu, ref_cpu;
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

void Print(const char* what, int c, const Figures& f) {
  auto num = [](const std::vector<double>& v, const char* format = "%.1f") {
    char b[32];
    if (v.empty()) return std::string("-");
    std::snprintf(b, sizeof b, format, bench::Paired::Median(v));
    return std::string(b);
  };
  char spread[32];
  std::snprintf(spread, sizeof spread, "%.2f-%.2f", f.rate.LowRatio(), f.rate.HighRatio());
  std::printf("%-14s %3d %9.1f %9s %9.1f %9s %7.2f %11s %7s %8.1f %7s %8s%s\n", what, c,
              f.rate.Work(), num(f.whole).c_str(), f.rate.Reference(), num(f.hash).c_str(),
              f.rate.Ratio(), spread, num(f.cpu, "%.2f").c_str(), f.rss,
              num(f.ref_cpu, "%.2f").c_str(), num({f.ref_rss}).c_str(),
              f.ok ? "" : "  (a run failed)");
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
  const std::string before = argc > 4 ? argv[4] : "";
  const char* ca = std::getenv("ZARQ_CA_BUNDLE");
  const std::string self = "/proc/self/exe";
  const std::string exe = std::filesystem::read_symlink(self).string();

  // The body, and its parts as files for curl, with their digests (ahead
  // of time).
  const int64_t parts = (size + kPart - 1) / kPart;
  std::vector<PartDigests> digests;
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
      const std::string path = Dir() + "/part" + std::to_string(p + 1);
      std::ofstream(path, std::ios::binary).write(chunk.data(), static_cast<std::streamsize>(n));
      digests.push_back(DigestsOf(std::string_view(chunk.data(), n)));
    }
  }
  auto sess = Session();
  auto client = kvarn::New(*sess);
  auto [keys, kerr] = sess->Config->Credentials->Get();
  if (kerr) {
    std::fprintf(stderr, "credentials: %s\n", zarq::base::ErrorText(kerr).c_str());
    return 1;
  }
  auto bucket = std::make_shared<kvarn::CreateBucketInput>();
  bucket->Bucket = kBucket;
  (void)client->CreateBucket(bucket);

  std::printf("size %lld MiB, part 5 MiB, %lld parts, %u cores, %d round(s): medians\n",
              static_cast<long long>(size / MiB), static_cast<long long>(parts),
              std::thread::hardware_concurrency(), rounds);
  std::printf(
      "reference, upload: curl --parallel-max C putting the part files, each signed by curl "
      "(--aws-sigv4) with its MD5 and SHA-256 (computed ahead of time) in its headers\n"
      "reference, download: curl --parallel-max C fetching the same 5 MiB ranges of a presigned "
      "URL into files\n");
  std::printf("%-14s %3s %9s %9s %9s %9s %7s %11s %7s %8s %7s %8s\n", "", "C", "MB/s", "whole",
              "curl", "hash", "ratio", "spread", "CPU s", "RSS MiB", "curl s", "curl RSS");
  const double mb = static_cast<double>(size) / 1e6;
  for (int c : levels) {
    const std::string cs = std::to_string(c);
    Figures up, up_before, down, pipe;
    for (int round = 0; round < rounds; ++round) {
      // Upload: curl, then the Uploader (and the earlier build's), then the
      // bound. The Uploader's rate is that of its parts, as curl's is.
      Run curl_up = CurlUpload(client, keys, c, digests, ca);
      const double curl_rate = mb / curl_up.seconds;
      auto uploader = [&](const std::string& program, Figures& f) {
        Run sdk = Measure({program, "--child", "upload", cs, std::to_string(size)});
        f.Add(sdk, curl_up);
        f.rate.Add(mb / sdk.parts_seconds, curl_rate);
        f.whole.push_back(mb / sdk.seconds);
      };
      uploader(exe, up);
      if (!before.empty()) uploader(before, up_before);
      up.hash.push_back(mb / HashBound(c, size));

      // Download: curl fetching the same ranges, then the Downloader.
      Run curl_down = CurlDownload(client, c, parts, ca);
      Run sdk_down = Measure({exe, "--child", "download", cs, std::to_string(size)});
      down.Add(sdk_down, curl_down);
      down.rate.Add(mb / sdk_down.seconds, mb / curl_down.seconds);

      if (c == km::DefaultUploadConcurrency) {
        Run from_pipe = Measure({exe, "--child", "pipe", cs, std::to_string(size)});
        pipe.Add(from_pipe, curl_up);
        pipe.rate.Add(mb / from_pipe.parts_seconds, curl_rate);
        pipe.whole.push_back(mb / from_pipe.seconds);
      }
    }
    Print("upload", c, up);
    if (!before.empty()) Print("upload before", c, up_before);
    Print("download", c, down);
    if (c == km::DefaultUploadConcurrency) Print("pipe up", c, pipe);
    std::fflush(stdout);
  }
  std::printf(
      "curl RSS holds at least this program's own peak (%.1f MiB): the kernel folds it "
      "in\n",
      static_cast<double>(PeakKiB()) / 1024.0);
  return 0;
}
