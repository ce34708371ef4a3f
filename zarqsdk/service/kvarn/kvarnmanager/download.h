// The download manager: fetches one object into a writer that accepts
// writes at offsets, in byte ranges of PartSize that parallel workers fetch
// with GetObject. The first range (on the calling thread) tells the size;
// without one, ranges are fetched one after the other until the service
// answers 416. A range whose body breaks off is fetched again from its
// start, up to the client's retry count more times.
//
//   auto down = kvarnmanager::NewDownloader(session);
//   auto file = kvarnmanager::File::Create(path);
//   auto in = std::make_shared<GetObjectInput>();
//   in->Bucket = "bkt"; in->Key = "ContainerFiles.zip";
//   auto [n, err] = down.Download(**file, in);
//
// Thread-safety: a Downloader is a plain value; its operations work on a
// copy and never change it, so one Downloader serves concurrent calls (they
// share the buffer provider, which is thread-safe). The writer must accept
// concurrent writes at distinct offsets (File does).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/kvarn/kvarnmanager/batch.h"
#include "zarqsdk/service/kvarn/kvarnmanager/buffered.h"
#include "zarqsdk/service/kvarn/kvarnmanager/file.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::service::kvarn {
class GetObjectInput;
}  // namespace zarq::service::kvarn

namespace zarq::service::kvarn::kvarniface {
class KvarnAPI;
}  // namespace zarq::service::kvarn::kvarniface

namespace zarq::service::kvarn::kvarnmanager {

inline constexpr int64_t DefaultDownloadPartSize = 5 * 1024 * 1024;
inline constexpr int DefaultDownloadConcurrency = 5;

// The error of a body read that broke off: "failed to read part body: %v".
class errReadingBody final : public zarq::base::ErrorBase {
 public:
  explicit errReadingBody(zarq::base::Error err) : err(std::move(err)) {}
  std::string Error() const override;
  zarq::base::Error Unwrap() const override { return err; }

 private:
  zarq::base::Error err;
};

// One object of a batch download, its target and the hook run after it.
struct BatchDownloadObject {
  std::shared_ptr<GetObjectInput> Object;
  std::shared_ptr<WriterAt> Writer;
  std::function<zarq::base::Error()> After;
};

class BatchDownloadIterator {
 public:
  virtual ~BatchDownloadIterator() = default;
  virtual BatchDownloadObject DownloadObject() = 0;
  virtual zarq::base::Error Err() = 0;
  virtual bool Next() = 0;
};

class Downloader;
using DownloaderOption = std::function<void(Downloader&)>;

class Downloader {
 public:
  int64_t PartSize = 0;  // bytes per ranged request; 0 means the default
  int Concurrency = 0;   // download workers; 0 means the default
  std::shared_ptr<kvarniface::KvarnAPI> Kvarn;
  std::vector<request::Option> RequestOptions;
  std::shared_ptr<WriterReadFromProvider> BufferProvider;

  // DownloadWithContext under a context that never ends.
  zarq::base::WithError<int64_t> Download(WriterAt& w, std::shared_ptr<GetObjectInput> input,
                                          const std::vector<DownloaderOption>& options = {}) const;
  // The bytes written (also on failure: the writer may then hold part of
  // the object) and the error stored last.
  zarq::base::WithError<int64_t> DownloadWithContext(
      const Context& ctx, WriterAt& w, std::shared_ptr<GetObjectInput> input,
      const std::vector<DownloaderOption>& options = {}) const;
  // Downloads the iterator's objects one at a time; the failures are
  // gathered into a BatchError "BatchedDownloadIncomplete".
  zarq::base::Error DownloadWithIterator(const Context& ctx, BatchDownloadIterator& iter,
                                         const std::vector<DownloaderOption>& options = {}) const;
};

// A Downloader on a new Kvarn client made from `provider` (a session):
// 5 MiB ranges, 5 workers, the default buffer provider; then the options.
Downloader NewDownloader(client::ConfigProvider& provider,
                         const std::vector<DownloaderOption>& options = {});

// The provider of pooled 1 MiB buffered writers.
std::shared_ptr<WriterReadFromProvider> defaultDownloadBufferProvider();

}  // namespace zarq::service::kvarn::kvarnmanager
