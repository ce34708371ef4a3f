// Downloads one object into a local file with the download manager, which
// fetches the object in byte ranges on several threads at once and writes
// each range at its own offset of the file.
//
//   kvarn_download [--endpoint URL] [--part-size MIB] [--concurrency N]
//                  BUCKET KEY FILE
//
// Ranges are MIB mebibytes (default 5), fetched by N workers (default 5).
// The object is written to FILE.part first and renamed to FILE once it is
// complete, so FILE never holds half an object. Region and credentials come
// as in kvarn_upload_list.cc; --endpoint sends to URL with path-style
// addressing (a local server).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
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

  // The target must take writes at offsets from several threads at once;
  // File does (it writes with pwrite).
  auto file = kvarnmanager::File::Create(partial);
  if (!file) return Fail("create " + partial, file.error());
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
