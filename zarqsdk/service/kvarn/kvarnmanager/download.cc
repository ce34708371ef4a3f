/*
 * Downloads one object in byte ranges and writes each at its own offset of the target.
 * DownloadWithContext copies the Downloader, applies the options to the copy and runs a downloader
 * on it. The calling thread fetches the first range, whose response headers may give the total
 * size. If they do, workers take the other ranges from a bounded queue; if not, the calling thread
 * goes on range by range until an error ends the loop. The first error seen stops new ranges from
 * being fetched, while those under way run to their end.
 */
#include "zarqsdk/service/kvarn/kvarnmanager/download.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>

#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/kvarn/kvarniface/interface.h"
#include "zarqsdk/service/kvarn/kvarnmanager/detail/shared.h"
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::service::kvarn::kvarnmanager {

std::string errReadingBody::Error() const {
  return zarq::base::Sprintf("failed to read part body: %v", err);
}

namespace {

// One range: written at its own offsets of the target.
class dlchunk final : public Writer {
 public:
  dlchunk(WriterAt& w, int64_t start, int64_t size, std::string withRange = "")
      : w(w), start(start), size(size), withRange(std::move(withRange)) {}

  std::expected<size_t, zarq::base::Error> Write(std::string_view p) override {
    // A range given by the caller has size 0 here because its length is unknown, so the limit
    // applies only to ranges cut by PartSize.
    if (cur >= size && withRange.empty()) return std::unexpected(ErrEOF());
    auto n = w.WriteAt(p, start + cur);
    if (n) cur += static_cast<int64_t>(*n);
    return n;
  }
  std::string ByteRange() const {
    if (!withRange.empty()) return withRange;
    // Both ends are inclusive, hence the - 1: start 5242880 with size 5242880 gives
    // "bytes=5242880-10485759". The last range may reach past the object's end; the body is then
    // shorter.
    return zarq::base::Sprintf("bytes=%d-%d", start, start + size - 1);
  }

  WriterAt& w;
  int64_t start, size;
  int64_t cur = 0;
  std::string withRange;
};

// The state of one download. The workers share totalBytes, written and err, which m guards; pos is
// used by the calling thread alone.
class downloader {
 public:
  downloader(const Context& ctx, Downloader cfg, std::shared_ptr<GetObjectInput> in, WriterAt& w)
      : ctx(ctx), cfg(std::move(cfg)), in(std::move(in)), w(w) {}

  zarq::base::WithError<int64_t> download();

  Context ctx;
  Downloader cfg;
  std::shared_ptr<GetObjectInput> in;
  WriterAt& w;
  // Further tries after a broken body; 0 means a single try.
  int partBodyMaxRetries = 0;

 private:
  void getChunk();
  void downloadPart(BoundedQueue<std::shared_ptr<dlchunk>>& queue);
  zarq::base::Error downloadChunk(dlchunk& chunk);
  zarq::base::WithError<int64_t> tryDownloadChunk(const std::shared_ptr<GetObjectInput>& params,
                                                  dlchunk& chunk);
  void setTotalBytes(const GetObjectOutput& resp);
  int64_t getTotalBytes() {
    std::lock_guard lock(m);
    return totalBytes;
  }
  zarq::base::Error geterr() {
    std::lock_guard lock(m);
    return err;
  }
  void seterr(zarq::base::Error e) {
    std::lock_guard lock(m);
    err = std::move(e);
  }

  std::mutex m;
  int64_t pos = 0;
  // -1 means not known yet; 0 is a known size.
  int64_t totalBytes = -1;
  int64_t written = 0;
  zarq::base::Error err;
};

zarq::base::WithError<int64_t> downloader::download() {
  // A range set by the caller is fetched in one request, without workers, and its first byte lands
  // at offset 0 of the target.
  if (in->Range && !in->Range->empty()) {
    dlchunk chunk(w, pos, 0, *in->Range);
    if (zarq::base::Error e = downloadChunk(chunk)) seterr(e);
    std::lock_guard lock(m);
    pos = written;
    return {written, err};
  }

  getChunk();
  if (int64_t total = getTotalBytes(); total >= 0) {
    // Declared before the workers, so it outlives them.
    BoundedQueue<std::shared_ptr<dlchunk>> queue(static_cast<size_t>(cfg.Concurrency));
    {
      std::vector<std::jthread> workers;
      workers.reserve(static_cast<size_t>(cfg.Concurrency));
      for (int i = 0; i < cfg.Concurrency; ++i) {
        workers.emplace_back([this, &queue] { downloadPart(queue); });
      }
      // For 12 MiB in 5 MiB parts, pos is already 5 MiB after the first range, so the ranges at 5
      // and 10 MiB are queued. Push waits while the queue is full, which keeps the producer near
      // the workers.
      while (!geterr() && pos < total) {
        queue.Push(std::make_shared<dlchunk>(w, pos, cfg.PartSize));
        pos += cfg.PartSize;
      }
      // Must come before the scope ends: the join waits for workers that leave only when Pop finds
      // the queue closed and empty.
      queue.Close();
    }  // the workers are joined here
  } else {
    while (!geterr()) getChunk();
    std::lock_guard lock(m);
    // With the size unknown, 416 marks the end: 12 MiB in 5 MiB parts brings three ranges, and the
    // request at 15 MiB is refused. An empty object whose first request gets 416 also ends here,
    // as a success with 0 bytes.
    if (auto f = zarq::base::As<zarqerr::RequestFailure>(err); f && f->StatusCode() == 416)
      err = nullptr;
  }
  std::lock_guard lock(m);
  return {written, err};
}

void downloader::getChunk() {
  if (geterr()) return;
  dlchunk chunk(w, pos, cfg.PartSize);
  pos += cfg.PartSize;
  if (zarq::base::Error e = downloadChunk(chunk)) seterr(e);
}

void downloader::downloadPart(BoundedQueue<std::shared_ptr<dlchunk>>& queue) {
  while (auto chunk = queue.Pop()) {
    // Keeps popping after an error instead of leaving, so a producer waiting in Push on a full
    // queue is woken.
    if (geterr()) continue;
    if (zarq::base::Error e = downloadChunk(**chunk)) seterr(e);
  }
}

zarq::base::Error downloader::downloadChunk(dlchunk& chunk) {
  // Each range works on its own copy, since the workers share the input and every one sets a
  // different Range.
  auto params = zarqutil::CopyOf(*in);
  params->Range = chunk.ByteRange();
  int64_t n = 0;
  zarq::base::Error current;
  for (int attempt = 0; attempt <= partBodyMaxRetries; ++attempt) {
    auto [got, e] = tryDownloadChunk(params, chunk);
    n = got;
    if (!e) {
      current = nullptr;
      break;
    }
    auto broken = std::dynamic_pointer_cast<const errReadingBody>(e);
    // Only a failure while copying the body is tried again; a failed request ends the range at
    // once.
    if (!broken) return e;
    current = broken->Unwrap();
    // Rewinds the range so that the next try overwrites the same offsets. Only the count of the
    // last try is added to written.
    chunk.cur = 0;
    logMessage(cfg.Kvarn.get(), LogLevelDebugRetries,
               zarq::base::Sprintf(
                   "DEBUG: object part body download interrupted %s, err, %v, retrying attempt %d",
                   in->Key.value_or(""), current, attempt));
  }
  std::lock_guard lock(m);
  written += n;
  return current;
}

zarq::base::WithError<int64_t> downloader::tryDownloadChunk(
    const std::shared_ptr<GetObjectInput>& params, dlchunk& chunk) {
  std::function<void()> release = [] {};
  std::shared_ptr<WriterReadFrom> buffered;
  // The loan lasts for one try, so each way out below must call release.
  if (cfg.BufferProvider) std::tie(buffered, release) = cfg.BufferProvider->GetReadFrom(chunk);

  auto [resp, e] = cfg.Kvarn->GetObjectWithContext(ctx, params, cfg.RequestOptions);
  if (e) {
    release();
    return {0, e};
  }
  setTotalBytes(*resp);

  zarq::base::WithError<int64_t> copied;
  if (resp->Body) {
    if (buffered) {
      suppressWriterAt body(*resp->Body);
      copied = buffered->ReadFrom(body);
    } else {
      copied = Copy(chunk, *resp->Body);
    }
    (void)resp->Body->Close();
  }
  release();
  // This wrapper is how downloadChunk recognizes an error worth another try. It covers any error
  // of the copy, those of writing to the target included.
  if (copied.err) return {copied.value, std::make_shared<const errReadingBody>(copied.err)};
  return {copied.value, nullptr};
}

void downloader::setTotalBytes(const GetObjectOutput& resp) {
  std::lock_guard lock(m);
  // The first size found stands; later responses do not change it.
  if (totalBytes >= 0) return;
  if (resp.ContentRange) {
    const std::string& cr = *resp.ContentRange;
    size_t slash = cr.rfind('/');
    // "bytes 0-5242879/12582912" gives "12582912". A total of "*" leaves the size unknown, even
    // when a Content-Length is present.
    std::string total = slash == std::string::npos ? cr : cr.substr(slash + 1);
    if (total == "*") return;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), v);
    // The whole text must be a number, so "12x" is refused although from_chars reads the 12. The
    // error goes into err, which ends the download once the current range is done.
    if (total.empty() || ec != std::errc() || end != total.data() + total.size()) {
      const char* why =
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      err = zarq::base::Errorf("strconv.ParseInt: parsing %q: %s", total, why);
      return;
    }
    totalBytes = v;
  } else if (resp.ContentLength) {
    totalBytes = *resp.ContentLength;
  }
}

}  // namespace

std::shared_ptr<WriterReadFromProvider> defaultDownloadBufferProvider() {
  // One provider for the whole process, so separate Downloaders reuse the same buffers.
  static const std::shared_ptr<WriterReadFromProvider> provider =
      NewPooledBufferedWriterReadFromProvider(kDefaultBufferSize);
  return provider;
}

Downloader NewDownloader(client::ConfigProvider& provider,
                         const std::vector<DownloaderOption>& options) {
  Downloader d;
  d.PartSize = DefaultDownloadPartSize;
  d.Concurrency = DefaultDownloadConcurrency;
  d.Kvarn = New(provider);
  d.BufferProvider = defaultDownloadBufferProvider();
  // Applied last, so an option can replace any default, the client included.
  for (const auto& opt : options) opt(d);
  return d;
}

zarq::base::WithError<int64_t> Downloader::Download(
    WriterAt& w, std::shared_ptr<GetObjectInput> input,
    const std::vector<DownloaderOption>& options) const {
  return DownloadWithContext(Background(), w, std::move(input), options);
}

zarq::base::WithError<int64_t> Downloader::DownloadWithContext(
    const Context& ctx, WriterAt& w, std::shared_ptr<GetObjectInput> input,
    const std::vector<DownloaderOption>& options) const {
  if (!input) input = std::make_shared<GetObjectInput>();
  if (zarq::base::Error e = validateSupportedURXType(input->Bucket.value_or(""))) return {0, e};
  downloader d(ctx, *this, std::move(input), w);
  // The options act on the copy inside d, so they hold for this call only and the user-agent
  // option does not pile up over repeated calls.
  for (const auto& opt : options) opt(d.cfg);
  d.cfg.RequestOptions = WithManagerUserAgent(d.cfg.RequestOptions);
  // The retry count of the Downloader's own client, not of one an option set.
  if (const auto* k = dynamic_cast<const kvarn::Kvarn*>(Kvarn.get()))
    d.partBodyMaxRetries = std::max(0, k->MaxRetries());
  // A count or part size below one is the default, as zero is.
  if (d.cfg.Concurrency <= 0) d.cfg.Concurrency = DefaultDownloadConcurrency;
  if (d.cfg.PartSize <= 0) d.cfg.PartSize = DefaultDownloadPartSize;
  return d.download();
}

zarq::base::Error Downloader::DownloadWithIterator(
    const Context& ctx, BatchDownloadIterator& iter,
    const std::vector<DownloaderOption>& options) const {
  std::vector<kvarnmanager::Error> errs;
  while (iter.Next()) {
    BatchDownloadObject object = iter.DownloadObject();
    std::optional<std::string> bucket, key;
    if (object.Object) {
      bucket = object.Object->Bucket;
      key = object.Object->Key;
    }
    if (!object.Writer) {
      errs.push_back({zarq::base::NewError("the batch object has no Writer"), bucket, key});
    } else if (auto [n, err] = DownloadWithContext(ctx, *object.Writer, object.Object, options);
               err) {
      errs.push_back({err, bucket, key});
    }
    // Runs after a failed download too, so one object can add two entries. A failure never stops
    // the loop; the next object is still tried.
    if (object.After) {
      if (zarq::base::Error err = object.After()) errs.push_back({err, bucket, key});
    }
  }
  return BatchResult(std::move(errs), iter.Err(), "BatchedDownloadIncomplete",
                     "some objects have failed to download.");
}

}  // namespace zarq::service::kvarn::kvarnmanager
