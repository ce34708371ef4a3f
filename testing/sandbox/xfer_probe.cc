// Runs the transfer manager inside the sandbox, over HTTPS to the fake's
// default object-store endpoint, with a session made from the environment
// (the sandbox's CA bundle and shared credentials).
//
//   xfer_probe upload MIB     upload a file of MIB MiB as "obj"
//   xfer_probe download MIB   download "obj" into a file and compare it
//   xfer_probe partfail       upload 30 MiB from a pipe (the fake fails a part)
//   xfer_probe cancel         cancel an upload and a download of "obj" in flight
//
// Prints one line per finding; exits 0 when every check passed.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/kvarn/kvarnmanager/download.h"
#include "zarqsdk/service/kvarn/kvarnmanager/upload.h"
#include "zarqsdk/zarq/session/session.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace km = zarq::service::kvarn::kvarnmanager;
namespace kvarn = zarq::service::kvarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr char kBucket[] = "xfer";

int failures = 0;
void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::string Dir() {
  const char* d = std::getenv("SANDBOX_DIR");
  return d ? d : "/tmp";
}

std::shared_ptr<km::File> WriteFile(const std::string& name, const std::string& data) {
  auto f = km::File::Create(Dir() + "/" + name);
  if (!f || !(*f)->Write(data)) return nullptr;
  auto opened = km::File::Open(Dir() + "/" + name);
  return opened ? *opened : nullptr;
}

std::string ReadBack(km::File& f, size_t n) {
  std::string back(n + 1, '\0');
  auto r = f.ReadAt(std::span<char>(back), 0);
  back.resize(r.value);
  return back;
}

std::shared_ptr<km::UploadInput> Input(std::shared_ptr<zarq::Reader> body, const std::string& key) {
  auto in = std::make_shared<km::UploadInput>();
  in->Bucket = kBucket;
  in->Key = key;
  in->Body = std::move(body);
  return in;
}

std::shared_ptr<kvarn::GetObjectInput> Get(const std::string& key) {
  auto in = std::make_shared<kvarn::GetObjectInput>();
  in->Bucket = kBucket;
  in->Key = key;
  return in;
}

// A body that can only be read (a pipe).
class Pipe final : public zarq::Reader {
 public:
  explicit Pipe(int64_t size) : left_(size) {}
  zarq::ReadResult Read(std::span<char> p) override {
    if (left_ == 0) return {0, zarq::ErrEOF()};
    size_t n = std::min<int64_t>(static_cast<int64_t>(p.size()), left_);
    std::memset(p.data(), 'p', n);
    left_ -= static_cast<int64_t>(n);
    return {n, nullptr};
  }

 private:
  int64_t left_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xfer_probe upload MIB | download MIB | partfail | cancel\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int64_t mib = argc > 2 ? std::stoll(argv[2]) : 64;
  zarq::Config cfg;
  cfg.WithRegion("zi-voro-1");
  auto sess = zarq::session::NewSession({&cfg});
  if (!sess) {
    std::fprintf(stderr, "session: %s\n", zarq::base::ErrorText(sess.error()).c_str());
    return 1;
  }
  std::shared_ptr<kvarn::Kvarn> client = kvarn::New(**sess);
  auto create = std::make_shared<kvarn::CreateBucketInput>();
  create->Bucket = kBucket;
  (void)client->CreateBucket(create);  // already there after an earlier mode
  km::Uploader up = km::NewUploaderWithClient(client);
  km::Downloader down = km::NewDownloader(**sess);

  if (mode == "upload") {
    auto file = WriteFile("up.bin", Pattern(static_cast<size_t>(mib * MiB)));
    auto out = up.Upload(Input(file, "obj"));
    Check(out.has_value(), "upload: " + zarq::base::ErrorText(out ? nullptr : out.error()));
    if (out)
      Check(!(*out)->UploadID.empty() && (*out)->Location.starts_with("https://"),
            "multipart, at " + (*out)->Location);
  } else if (mode == "download") {
    auto target = km::File::Create(Dir() + "/down.bin");
    auto [n, err] = down.Download(**target, Get("obj"));
    Check(!err && n == mib * MiB,
          "download of " + std::to_string(n) + " bytes: " + zarq::base::ErrorText(err));
    Check(ReadBack(**target, static_cast<size_t>(mib * MiB)) ==
              Pattern(static_cast<size_t>(mib * MiB)),
          "downloaded bytes equal the uploaded ones");
  } else if (mode == "partfail") {
    auto out = up.Upload(Input(std::make_shared<Pipe>(30 * MiB), "failing"));
    zarq::base::Error err = out ? nullptr : out.error();
    auto failure = zarq::base::As<km::MultiUploadFailure>(err);
    Check(failure != nullptr, "a MultiUploadFailure: " + zarq::base::ErrorText(err).substr(0, 40));
    if (failure) {
      Check(zarq::zarqerr::CodeOf(failure->OrigErr()) == "AccessDenied",
            "caused by " + zarq::zarqerr::CodeOf(failure->OrigErr()));
      Check(!failure->UploadID().empty(), "with the upload id");
    }
  } else if (mode == "cancel") {
    // The store holds every part and range for a minute (the script's
    // fault): a transfer that is not cancelled waits that long.
    constexpr auto kHeld = std::chrono::seconds(60);
    // The one thread that fires the deadlines of all contexts starts with
    // the first deadline (a cancelled upload's abort has one) and serves the
    // process from then on: it is started here, before the count.
    zarq::WithTimeout(zarq::Background(), std::chrono::hours(1)).second();
    const int before = Threads();
    for (const char* what : {"upload", "download"}) {
      auto [ctx, cancel] = zarq::WithCancel(zarq::Background());
      std::atomic<Clock::rep> cancelled_at{0};
      std::jthread canceller([c = cancel, &cancelled_at] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cancelled_at = Clock::now().time_since_epoch().count();
        c();
      });
      zarq::base::Error err;
      if (std::string(what) == "upload") {
        auto out = up.UploadWithContext(ctx, Input(std::make_shared<Pipe>(40 * MiB), "cancelled"));
        if (!out) err = out.error();
      } else {
        auto target = km::File::Create(Dir() + "/down.bin");
        err = down.DownloadWithContext(ctx, **target, Get("obj")).err;
      }
      const auto returned = Clock::now();
      canceller.join();
      const Clock::time_point cancelled{Clock::duration(cancelled_at.load())};
      Check(err != nullptr,
            std::string(what) + " fails: " + zarq::base::ErrorText(err).substr(0, 60));
      Check(returned - cancelled < kHeld / 2,
            std::string(what) + " returns promptly after the cancel");
      // A joined thread can still be listed for a moment; one left holding
      // a transfer stays for kHeld.
      const auto until = Clock::now() + kHeld / 2;
      while (Threads() != before && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Check(Threads() == before, std::string(what) + " leaves no thread behind");
    }
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
