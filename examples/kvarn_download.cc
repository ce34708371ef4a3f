// Downloads one object into a local file with the download manager, which
// fetches the object in byte ranges on several threads at once and writes
// each range at its own offset of the file.
//
//   kvarn_download [--endpoint URL] [--part-size MIB] [--concurrency N]
//                  BUCKET KEY FILE
//
// Ranges are MIB mebibytes (default 5), fetched by N workers (default 5).
// The object is written to FILE.part first and renamed to FILE once it is
// complete, so FILE never holds half an object. FILE.part is created anew:
// when something of that name is there already (a download still running,
// one that was cut short, a link), nothing is downloaded and it is left as
// it is. Region and credentials come as in kvarn_upload_list.cc; --endpoint
// sends to URL with path-style addressing (a local server).
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/kvarn/kvarnmanager/download.h"
#include "zarqsdk/service/kvarn/kvarnmanager/file.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/session/session.h"

namespace kvarn = zarq::service::kvarn;
namespace kvarnmanager = zarq::service::kvarn::kvarnmanager;

namespace {

int Fail(const std::string& what, const zarq::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), zarq::base::ErrorText(err).c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kvarn_download [--endpoint URL] [--part-size MIB] [--concurrency N] "
               "BUCKET KEY FILE\n");
  return 2;
}

// A whole positive number, or 0 for anything else.
int Positive(const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
}

// The text of the system error `err`.
std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// A file created for this download alone, which the download manager writes
// at offsets from several threads at once (any WriterAt will do).
class NewFile final : public kvarnmanager::WriterAt {
 public:
  // Creates `path`, which must not exist yet: an existing file, or a link
  // of that name, is never opened, so nothing of someone else's is
  // overwritten. On failure, why.
  static std::expected<std::unique_ptr<NewFile>, std::string> Create(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::unique_ptr<NewFile>(new NewFile(fd));
    if (errno == EEXIST) {
      return std::unexpected(
          "it exists already (a download in progress, or one cut short: remove it to download "
          "again)");
    }
    return std::unexpected(ErrnoText(errno));
  }
  ~NewFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  std::expected<size_t, zarq::base::Error> WriteAt(std::string_view data, int64_t offset) override {
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                                 static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(zarq::base::NewError("write: " + ErrnoText(errno)));
      done += static_cast<size_t>(n);
    }
    return data.size();
  }
  // Puts what the system still holds on the disk, then closes the file.
  zarq::base::Error Close() {
    const int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return zarq::base::NewError("sync: " + ErrnoText(err));
    }
    if (::close(fd) != 0) return zarq::base::NewError("close: " + ErrnoText(errno));
    return nullptr;
  }

 private:
  explicit NewFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint;
  int part_mib = 5;
  int concurrency = 5;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--endpoint" && i + 1 < argc) {
      endpoint = argv[++i];
    } else if (arg == "--part-size" && i + 1 < argc) {
      if ((part_mib = Positive(argv[++i])) == 0) return Usage();
    } else if (arg == "--concurrency" && i + 1 < argc) {
      if ((concurrency = Positive(argv[++i])) == 0) return Usage();
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() != 3) return Usage();
  const std::string& bucket = args[0];
  const std::string& key = args[1];
  const std::string path = args[2];
  const std::string partial = path + ".part";

  zarq::Config cfg;
  if (!endpoint.empty()) cfg.WithEndpoint(endpoint).WithKvarnForcePathStyle(true);
  auto session = zarq::session::NewSession({&cfg});
  if (!session) return Fail("session", session.error());

  // The downloader makes its own Kvarn client from the session. Options are
  // functions that edit it: here the range size and the number of workers.
  const kvarnmanager::Downloader downloader =
      kvarnmanager::NewDownloader(**session, {[&](kvarnmanager::Downloader& d) {
        d.PartSize = int64_t{part_mib} * 1024 * 1024;
        d.Concurrency = concurrency;
      }});

  auto file = NewFile::Create(partial);
  if (!file) {
    std::fprintf(stderr, "create %s: %s\n", partial.c_str(), file.error().c_str());
    return 1;
  }
  auto input = std::make_shared<kvarn::GetObjectInput>();
  input->SetBucket(bucket).SetKey(key);

  // The first range tells the object's size; the workers fetch the rest.
  // The result is the bytes written and the error: on failure the file may
  // hold part of the object, so it is removed. The service's errors come
  // back unchanged ("NoSuchKey", "NoSuchBucket", "AccessDenied", ...).
  auto [bytes, err] = downloader.Download(**file, input);
  if (!err) err = (*file)->Close();
  std::error_code ec;
  if (err) {
    std::filesystem::remove(partial, ec);
    return Fail("download " + bucket + "/" + key, err);
  }
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    std::fprintf(stderr, "rename %s: %s\n", partial.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("%lld bytes to %s\n", static_cast<long long>(bytes), path.c_str());
  return 0;
}
