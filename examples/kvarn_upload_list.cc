// Uploads a file into a Kvarn bucket with the upload manager, then lists
// the bucket page by page with the listing's paginator, one line per object:
// its key and size.
//
//   kvarn_upload_list [--endpoint URL] BUCKET FILE [KEY]
//
// The session takes the region and the credentials from the environment
// and the shared config and credentials files (ZARQ_REGION, ZARQ_PROFILE,
// ZARQ_ACCESS_KEY_ID, ...). KEY defaults to the file's name. --endpoint
// sends every request to URL with path-style addressing (a local server);
// without it the built-in endpoints of the region apply.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/kvarn/kvarnmanager/file.h"
#include "zarqsdk/service/kvarn/kvarnmanager/upload.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/session/session.h"

namespace kvarn = zarq::service::kvarn;
namespace kvarnmanager = zarq::service::kvarn::kvarnmanager;

namespace {

int Fail(const std::string& what, const zarq::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), zarq::base::ErrorText(err).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--endpoint" && i + 1 < argc) {
      endpoint = argv[++i];
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() < 2 || args.size() > 3) {
    std::fprintf(stderr, "usage: kvarn_upload_list [--endpoint URL] BUCKET FILE [KEY]\n");
    return 2;
  }
  const std::string& bucket = args[0];
  const std::string& path = args[1];
  const std::string key = args.size() == 3 ? args[2] : path.substr(path.find_last_of('/') + 1);

  zarq::Config cfg;
  if (!endpoint.empty()) cfg.WithEndpoint(endpoint).WithKvarnForcePathStyle(true);
  auto session = zarq::session::NewSession({&cfg});
  if (!session) return Fail("session", session.error());
  std::shared_ptr<kvarn::Kvarn> client = kvarn::New(**session);

  auto file = kvarnmanager::File::Open(path);
  if (!file) return Fail("open " + path, file.error());
  auto upload = std::make_shared<kvarnmanager::UploadInput>();
  upload->Bucket = bucket;
  upload->Key = key;
  upload->Body = *file;
  auto uploaded = kvarnmanager::NewUploaderWithClient(client).Upload(upload);
  if (!uploaded) return Fail("upload", uploaded.error());
  std::fprintf(stderr, "uploaded %s to %s\n", path.c_str(), (*uploaded)->Location.c_str());

  auto list = std::make_shared<kvarn::ListObjectsV2Input>();
  list->SetBucket(bucket);
  zarq::base::Error err = client->ListObjectsV2Pages(
      list, [](std::shared_ptr<kvarn::ListObjectsV2Output> page, bool /*last*/) {
        if (page->Contents) {
          for (const auto& object : *page->Contents) {
            std::printf("%s %lld\n", object->Key.value_or("").c_str(),
                        static_cast<long long>(object->Size.value_or(0)));
          }
        }
        return true;
      });
  if (err) return Fail("list " + bucket, err);
  return 0;
}
