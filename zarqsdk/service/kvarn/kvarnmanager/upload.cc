#include "zarqsdk/service/kvarn/kvarnmanager/upload.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "zarqsdk/service/kvarn/body_digests.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/kvarn/kvarniface/interface.h"
#include "zarqsdk/service/kvarn/kvarnmanager/detail/shared.h"
#include "zarqsdk/service/kvarn/kvarnmanager/pool.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::service::kvarn::kvarnmanager {

// The members every request that creates the object carries, deep-copied
// from the input under their own names.
#define KVARNMANAGER_OBJECT_FIELDS(X) \
  X(ACL)                              \
  X(Bucket)                           \
  X(BucketKeyEnabled)                 \
  X(CacheControl)                     \
  X(ChecksumAlgorithm)                \
  X(ContentDisposition)               \
  X(ContentEncoding)                  \
  X(ContentLanguage)                  \
  X(ContentType)                      \
  X(ExpectedBucketOwner)              \
  X(Expires)                          \
  X(GrantFullControl)                 \
  X(GrantRead)                        \
  X(GrantReadACP)                     \
  X(GrantWriteACP)                    \
  X(Key)                              \
  X(ObjectLockLegalHoldStatus)        \
  X(ObjectLockMode)                   \
  X(ObjectLockRetainUntilDate)        \
  X(RequestPayer)                     \
  X(SSECustomerAlgorithm)             \
  X(SSECustomerKey)                   \
  X(SSECustomerKeyMD5)                \
  X(SSEKMSEncryptionContext)          \
  X(SSEKMSKeyId)                      \
  X(ServerSideEncryption)             \
  X(StorageClass)                     \
  X(Tagging)                          \
  X(WebsiteRedirectLocation)
// The members only a single PutObject carries (they describe the whole body).
#define KVARNMANAGER_SINGLE_PUT_FIELDS(X) \
  X(ChecksumCRC32) X(ChecksumCRC32C) X(ChecksumSHA1) X(ChecksumSHA256) X(ContentMD5)

namespace {

using kvarniface::KvarnAPI;

template <class Record>
void CopyObjectFields(Record& dst, const UploadInput& in) {
#define KVARNMANAGER_COPY(name) \
  if (in.name) dst.name = in.name;
  KVARNMANAGER_OBJECT_FIELDS(KVARNMANAGER_COPY)
#undef KVARNMANAGER_COPY
  if (in.Metadata)
    dst.Metadata =
        std::make_shared<std::map<std::string, std::optional<std::string>>>(*in.Metadata);
}

std::shared_ptr<PutObjectInput> PutInputOf(const UploadInput& in) {
  auto put = std::make_shared<PutObjectInput>();
  CopyObjectFields(*put, in);
#define KVARNMANAGER_COPY(name) \
  if (in.name) put->name = in.name;
  KVARNMANAGER_SINGLE_PUT_FIELDS(KVARNMANAGER_COPY)
#undef KVARNMANAGER_COPY
  return put;
}

std::shared_ptr<CreateMultipartUploadInput> CreateInputOf(const UploadInput& in) {
  auto create = std::make_shared<CreateMultipartUploadInput>();
  CopyObjectFields(*create, in);
  return create;
}

zarq::base::Error Coded(const char* code, const char* message, zarq::base::Error cause = nullptr) {
  return zarqerr::New(code, message, std::move(cause));
}

// The failure of a call whose context ended, for the context's error.
zarq::base::Error Canceled(zarq::base::Error ended) {
  return Coded("RequestCanceled", "request context canceled", std::move(ended));
}

// A part in a pool buffer: the first `size` bytes of `buf`, readable and
// seekable. Release takes the buffer back out.
class SlicePart final : public ReadSeeker, public Lenner {
 public:
  SlicePart(Slice buf, size_t size) : buf_(std::move(buf)), size_(size) {}
  ReadResult Read(std::span<char> p) override {
    if (!buf_ || pos_ >= size_) return {0, ErrEOF()};
    size_t n = std::min(p.size(), size_ - pos_);
    std::memcpy(p.data(), buf_.get() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }
  std::expected<int64_t, zarq::base::Error> Seek(int64_t offset, Whence whence) override {
    int64_t base = whence == Whence::kStart     ? 0
                   : whence == Whence::kCurrent ? static_cast<int64_t>(pos_)
                                                : static_cast<int64_t>(size_);
    int64_t pos = base + offset;
    if (pos < 0) return std::unexpected(zarq::base::NewError("Seek: invalid offset"));
    pos_ = static_cast<size_t>(pos);
    return pos;
  }
  int64_t Len() const override { return pos_ < size_ ? static_cast<int64_t>(size_ - pos_) : 0; }
  Slice Take() {
    size_ = pos_ = 0;
    return std::move(buf_);
  }

 private:
  Slice buf_;
  size_t size_;
  size_t pos_ = 0;
};

struct Part {
  std::shared_ptr<ReadSeeker> reader;
  int64_t size = 0;
  std::function<void()> release = [] {};
  zarq::base::Error err;
};

// The digests of one part, made on a digest thread while the part waits for
// its sender; none when reading the part for them failed (the request then
// reads it itself and reports the failure as it always does).
class PartDigests {
 public:
  void Set(std::optional<BodyDigests> d) {
    std::lock_guard lock(mu_);
    digests_ = std::move(d);
    done_ = true;
    cv_.notify_all();
  }
  std::optional<BodyDigests> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return digests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<BodyDigests> digests_;
};

// A part whose digests are to be made: read through its own reader (and its
// buffer), which is put back at its start for the sender.
struct DigestJob {
  std::shared_ptr<ReadSeeker> body;
  std::shared_ptr<PartDigests> out;
};

// The context of a request whose answer is needed even when the call's
// context ends while the request is on the wire: it is not cut short by that
// end, but lasts the abort's own time limit beyond it, so that what the
// request created on the store can still be aborted under that limit.
//
// Thread-safety: the call's context may end on any thread; the rest is used
// by the thread of the call.
class AnswerContext {
 public:
  AnswerContext(const Context& call, Context::Clock::duration limit) {
    auto [ctx, cancel] = WithCancel(WithoutCancel(call));
    ctx_ = ctx;
    cancel_ = cancel;
    callDone_ = call.OnDone([state = state_, call, limit, cancel] {
      auto [bounded, stop] = WithTimeout(WithoutCancel(call), limit);
      std::lock_guard lock(state->mu);
      if (state->closed) {
        stop();
        return;
      }
      state->limit = bounded;
      state->stop = stop;
      state->limitDone = bounded.OnDone(cancel);
    });
  }
  AnswerContext(const AnswerContext&) = delete;
  AnswerContext& operator=(const AnswerContext&) = delete;
  ~AnswerContext() {
    callDone_.Reset();
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->limitDone.Reset();
    if (state_->stop) state_->stop();
    cancel_();
  }

  // The context to send the request under.
  const Context& ctx() const { return ctx_; }
  // Once the call's context has ended: the context that ends when the time
  // limit that began then has passed.
  Context Limit() const {
    std::lock_guard lock(state_->mu);
    return state_->limit;
  }

 private:
  struct State {
    std::mutex mu;
    bool closed = false;
    Context limit;
    CancelFunc stop;
    Context::Registration limitDone;
  };
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  Context::Registration callDone_;
};

// The retry policy of a request kept on the wire past the end of the call's
// context: the request's own while the call lasts, none once it has ended.
//
// Thread-safety: as the policy it wraps; the call's context may end on any
// thread.
class UntilTheCallEnds final : public request::Retryer {
 public:
  UntilTheCallEnds(std::shared_ptr<request::Retryer> policy, Context call)
      : policy_(std::move(policy)), call_(std::move(call)) {}
  int MaxRetries() const override { return call_.Done() ? 0 : policy_->MaxRetries(); }
  Duration RetryRules(request::Request& r) const override { return policy_->RetryRules(r); }
  bool ShouldRetry(request::Request& r) const override {
    return !call_.Done() && policy_->ShouldRetry(r);
  }

 private:
  std::shared_ptr<request::Retryer> policy_;
  Context call_;
};

// The request option of a request sent under an AnswerContext: the answer
// of an attempt on the wire is awaited past the end of the call's context,
// but once that context has ended nothing is sent again. No retry is
// decided then, a back-off in progress ends with the call, an attempt that a
// back-off let through is not sent, and the transport does not send the
// request a second time on a new connection.
request::Option NoAttemptAfterTheCall(const Context& call) {
  return [call](request::Request& r) {
    r.HTTPRequest->SendCtx = call;
    r.Retryer = std::make_shared<UntilTheCallEnds>(r.Retryer, call);
    // A sleep the caller configured is kept: it is theirs to end.
    if (!r.Config.SleepDelay) {
      r.Config.SleepDelay = [call](Duration d) { (void)SleepWithContext(call, d); };
    }
    r.Handlers.Sign.PushBack([call](request::Request& req) {
      if (req.Error) return;
      if (zarq::base::Error ended = call.Err()) req.Error = Canceled(ended);
    });
  };
}

// One queued part; `digests` is null when the request computes its own.
struct chunk {
  std::shared_ptr<ReadSeeker> buf;
  int64_t num = 0;
  std::function<void()> cleanup;
  std::shared_ptr<PartDigests> digests;
};

// The state of one call.
class uploader {
 public:
  uploader(const Context& ctx, Uploader cfg, std::shared_ptr<UploadInput> in)
      : ctx(ctx), cfg(std::move(cfg)), in(std::move(in)) {}

  std::expected<std::shared_ptr<UploadOutput>, zarq::base::Error> upload();

  // Set up by init and read by the multipart state.
  Context ctx;
  Uploader cfg;
  std::shared_ptr<UploadInput> in;
  int64_t readerPos = 0;
  int64_t totalSize = -1;
  int64_t bodyStart = 0;
  std::shared_ptr<ReaderAt> readerAt;

  zarq::base::Error init();
  zarq::base::Error initSize();
  Part nextReader();
  std::expected<std::shared_ptr<UploadOutput>, zarq::base::Error> singlePart(const Part& part);
};

// The state of one multipart upload.
class multiuploader {
 public:
  explicit multiuploader(uploader& u) : u(u) {}
  std::expected<std::shared_ptr<UploadOutput>, zarq::base::Error> upload(Part first);

 private:
  // CreateMultipartUpload. When the call's context ends while it is on the
  // wire, its answer is still awaited under the abort's time limit, the
  // upload it created is aborted, and the result is the cancellation.
  zarq::base::WithError<std::shared_ptr<CreateMultipartUploadOutput>> create();
  void readChunk(BoundedQueue<chunk>& queue);
  zarq::base::Error send(const chunk& c, std::optional<BodyDigests> digests);
  // Whether the parts' digests are made ahead of their requests: for a Kvarn
  // client that sends them.
  bool digestsAhead() const;
  // The queued part of `part`, its digests asked of `jobs` when they are
  // made ahead.
  chunk queued(Part& part, int64_t num, BoundedQueue<DigestJob>* jobs);
  zarq::base::Error geterr() {
    std::lock_guard lock(m);
    return err;
  }
  void seterr(zarq::base::Error e) {
    std::lock_guard lock(m);
    err = std::move(e);
  }
  // The failure to store when reading part `num + 1` gave `part`; null to
  // go on. `stop` tells whether the loop ends.
  zarq::base::Error shouldContinue(int64_t num, const Part& part, bool& stop) const;
  // Aborts the upload (unless parts are to be left), under a time limit of
  // its own from now, or under `limit` when one is given.
  void fail(const Context* limit = nullptr);
  std::shared_ptr<CompleteMultipartUploadOutput> complete();

  uploader& u;
  std::mutex m;
  zarq::base::Error err;
  std::string uploadID;
  std::vector<std::shared_ptr<CompletedPart>> parts;
};

zarq::base::Error uploader::initSize() {
  totalSize = -1;
  Reader* body = in->Body.get();
  if (IsReaderSeekable(body)) {
    auto n = SeekerLen(body);
    if (!n) return n.error();
    totalSize = *n;
  }
  // Keep a body of known size within MaxUploadParts parts.
  if (totalSize >= 0 && totalSize / cfg.PartSize >= cfg.MaxUploadParts) {
    cfg.PartSize = totalSize / cfg.MaxUploadParts + 1;
  }
  return nullptr;
}

zarq::base::Error uploader::init() {
  if (auto e = validateSupportedURXType(in->Bucket.value_or(""))) return e;
  if (!in->Body) return zarq::base::NewError("the upload has no Body");
  // A count below one would start no worker: it is the default, as zero is.
  if (cfg.Concurrency <= 0) cfg.Concurrency = DefaultUploadConcurrency;
  if (cfg.PartSize == 0) cfg.PartSize = DefaultUploadPartSize;
  if (cfg.MaxUploadParts == 0) cfg.MaxUploadParts = kMaxUploadParts;
  if (auto e = initSize()) return e;

  // A body that reads at offsets is sent from where it stands now.
  if (auto ra = std::dynamic_pointer_cast<ReaderAt>(in->Body);
      ra && dynamic_cast<Seeker*>(in->Body.get()) != nullptr) {
    auto pos = dynamic_cast<Seeker*>(in->Body.get())->Seek(0, Whence::kCurrent);
    if (!pos) return pos.error();
    bodyStart = *pos;
    readerAt = std::move(ra);
  }

  if (cfg.partPool && cfg.partPool->SliceSize() == cfg.PartSize) {
    cfg.partPool = std::make_shared<returnCapacityPoolCloser>(cfg.partPool);
  } else {
    cfg.partPool = newMaxSlicePool(cfg.PartSize);
  }
  cfg.partPool->ModifyCapacity(cfg.Concurrency + 1);
  return nullptr;
}

Part uploader::nextReader() {
  Part part;
  if (readerAt) {
    int64_t n = cfg.PartSize;
    if (totalSize >= 0) {
      int64_t left = totalSize - readerPos;
      if (left <= cfg.PartSize) {
        n = left;
        part.err = ErrEOF();
      }
    }
    std::shared_ptr<ReadSeeker> view =
        std::make_shared<SectionReader>(readerAt, bodyStart + readerPos, n);
    if (cfg.BufferProvider) {
      auto [wrapped, release] = cfg.BufferProvider->GetWriteTo(std::move(view));
      part.reader = std::move(wrapped);
      part.release = std::move(release);
    } else {
      part.reader = std::move(view);
    }
    part.size = n;
    readerPos += n;
    return part;
  }

  auto slice = cfg.partPool->Get(ctx);
  if (!slice) {
    part.err = slice.error();
    return part;
  }
  // Fill the buffer until it is full or a read fails (end of data included).
  const size_t room = static_cast<size_t>(cfg.PartSize);
  size_t filled = 0;
  int idle = 0;
  while (filled < room) {
    ReadResult r = in->Body->Read(std::span<char>(slice->get() + filled, room - filled));
    filled += r.value;
    if (r.err) {
      part.err = r.err;
      break;
    }
    if (r.value == 0 && ++idle >= 100) {
      part.err = ErrNoProgress();
      break;
    }
  }
  auto piece = std::make_shared<SlicePart>(std::move(*slice), filled);
  part.reader = piece;
  part.size = static_cast<int64_t>(filled);
  part.release = [pool = cfg.partPool, piece] { pool->Put(piece->Take()); };
  readerPos += part.size;
  return part;
}

std::expected<std::shared_ptr<UploadOutput>, zarq::base::Error> uploader::upload() {
  // A caller that has already given up gets nothing sent on its behalf.
  if (zarq::base::Error ended = ctx.Err()) return std::unexpected(Canceled(ended));
  if (auto e = init()) {
    return std::unexpected(Coded("ReadRequestBody", "unable to initialize upload", e));
  }
  struct PoolCloser {
    std::shared_ptr<byteSlicePool> pool;
    ~PoolCloser() { pool->Close(); }
  } closer{cfg.partPool};

  if (cfg.PartSize < MinUploadPartSize) {
    return std::unexpected(zarqerr::New(
        "ConfigError",
        zarq::base::Sprintf("part size must be at least %d bytes", MinUploadPartSize), nullptr));
  }
  Part first = nextReader();
  if (IsEOF(first.err)) return singlePart(first);
  if (first.err) {
    first.release();
    return std::unexpected(Coded("ReadRequestBody", "read upload data failed", first.err));
  }
  multiuploader mu(*this);
  return mu.upload(std::move(first));
}

std::expected<std::shared_ptr<UploadOutput>, zarq::base::Error> uploader::singlePart(
    const Part& part) {
  auto put = PutInputOf(*in);
  put->Body = part.reader;
  auto [req, out] = cfg.Kvarn->PutObjectRequest(put);
  req->SetContext(ctx);
  req->ApplyOptions(cfg.RequestOptions);
  zarq::base::Error err = req->Send();
  part.release();
  if (err) return std::unexpected(err);
  auto result = std::make_shared<UploadOutput>();
  result->Location = req->HTTPRequest->URL.String();
  result->VersionID = out->VersionId;
  result->ETag = out->ETag;
  return result;
}

zarq::base::Error multiuploader::shouldContinue(int64_t num, const Part& part, bool& stop) const {
  stop = true;
  if (part.err && !IsEOF(part.err)) {
    return Coded("ReadRequestBody", "read multipart upload data failed", part.err);
  }
  if (part.size == 0) return nullptr;
  if (num + 1 > u.cfg.MaxUploadParts) {
    return zarqerr::New(
        "TotalPartsExceeded",
        zarq::base::Sprintf("exceeded total allowed configured MaxUploadParts (%d). Adjust "
                            "PartSize to fit in this limit",
                            u.cfg.MaxUploadParts),
        nullptr);
  }
  if (num + 1 > kMaxUploadParts) {
    return zarqerr::New(
        "TotalPartsExceeded",
        zarq::base::Sprintf("exceeded total allowed Kvarn limit MaxUploadParts (%d). Adjust "
                            "PartSize to fit in this limit",
                            kMaxUploadParts),
        nullptr);
  }
  stop = false;
  return nullptr;
}

zarq::base::WithError<std::shared_ptr<CreateMultipartUploadOutput>> multiuploader::create() {
  // A context that ended before the request left (while the first part was
  // read) creates nothing.
  if (zarq::base::Error ended = u.ctx.Err()) return {nullptr, Canceled(ended)};
  // An end of the call's context while the request is on the wire does not
  // drop its answer: the store may have created the upload already, and its
  // id is what aborting it takes.
  AnswerContext answer(u.ctx, kAbortTimeout);
  std::vector<request::Option> options = u.cfg.RequestOptions;
  options.push_back(NoAttemptAfterTheCall(u.ctx));
  auto made =
      u.cfg.Kvarn->CreateMultipartUploadWithContext(answer.ctx(), CreateInputOf(*u.in), options);
  zarq::base::Error ended = u.ctx.Err();
  if (!ended) return made;
  zarq::base::Error canceled = Canceled(ended);
  const auto& created = made.value;
  if (!created || !created->UploadId || created->UploadId->empty()) return {nullptr, canceled};
  uploadID = *created->UploadId;
  if (u.cfg.LeavePartsOnError) {
    // Left to the caller, who needs the id for it.
    return {nullptr,
            std::make_shared<const multiUploadError>(
                zarqerr::New("MultipartUpload", "upload multipart failed", canceled), uploadID)};
  }
  const Context limit = answer.Limit();
  fail(&limit);
  return {nullptr, canceled};
}

std::expected<std::shared_ptr<UploadOutput>, zarq::base::Error> multiuploader::upload(Part first) {
  auto [created, cerr] = create();
  if (cerr) {
    first.release();
    return std::unexpected(cerr);
  }
  if (!created || !created->UploadId || created->UploadId->empty()) {
    // Nothing can be sent, completed or aborted without the id.
    first.release();
    return std::unexpected(std::make_shared<const multiUploadError>(
        zarqerr::New("MultipartUpload", "upload multipart failed",
                     zarq::base::NewError("the created multipart upload has no UploadId")),
        ""));
  }
  uploadID = *created->UploadId;

  {
    const size_t c = static_cast<size_t>(u.cfg.Concurrency);
    // The digests of a part are made while the parts before it are on the
    // wire, on threads of their own, so hashing and sending overlap; a part
    // waits in the queue (or in its sender) until its digests are done.
    BoundedQueue<DigestJob> jobs(2 * c + 2);
    std::vector<std::jthread> digesters;
    const bool ahead = digestsAhead();
    for (size_t i = 0; ahead && i < c; ++i) {
      digesters.emplace_back([&jobs] {
        while (auto job = jobs.Pop()) {
          BodyDigester d;
          std::optional<BodyDigests> sums;
          if (CopySeekableBody(d, *job->body)) {
            sums = d.Sum();
          } else {
            // The request reads the part from its start again for itself.
            (void)job->body->Seek(0, Whence::kStart);
          }
          job->out->Set(std::move(sums));
        }
      });
    }
    BoundedQueue<chunk> queue(c);
    std::vector<std::jthread> workers;
    workers.reserve(c);
    for (size_t i = 0; i < c; ++i) {
      workers.emplace_back([this, &queue] { readChunk(queue); });
    }
    BoundedQueue<DigestJob>* digest_jobs = ahead ? &jobs : nullptr;
    int64_t num = 1;
    bool ended = first.err != nullptr;
    queue.Push(queued(first, num, digest_jobs));
    while (!ended && !geterr()) {
      Part next = u.nextReader();
      bool stop = false;
      zarq::base::Error why = shouldContinue(num, next, stop);
      if (stop) {
        next.release();
        if (why) seterr(why);
        break;
      }
      ++num;
      ended = next.err != nullptr;
      queue.Push(queued(next, num, digest_jobs));
    }
    queue.Close();
    jobs.Close();
    // The workers are joined here, then the digest threads (every queued
    // part's digests are waited for before its buffer goes back).
    workers.clear();
  }

  std::shared_ptr<CompleteMultipartUploadOutput> done = complete();
  if (zarq::base::Error e = geterr()) {
    return std::unexpected(std::make_shared<const multiUploadError>(
        zarqerr::New("MultipartUpload", "upload multipart failed", e), uploadID));
  }

  auto result = std::make_shared<UploadOutput>();
  // The object's plain address: a GET of it presigned without credentials.
  auto get = std::make_shared<GetObjectInput>();
  get->Bucket = u.in->Bucket;
  get->Key = u.in->Key;
  auto [req, unused] = u.cfg.Kvarn->GetObjectRequest(get);
  req->Config.Credentials = credentials::UnsignedCredentials();
  req->SetContext(u.ctx);
  auto presigned = req->PresignRequest(std::chrono::nanoseconds(1));
  if (presigned) result->Location = presigned->URL;
  result->VersionID = done->VersionId;
  result->ETag = done->ETag;
  result->UploadID = uploadID;
  return result;
}

bool multiuploader::digestsAhead() const {
  const auto* k = dynamic_cast<const Kvarn*>(u.cfg.Kvarn.get());
  return k != nullptr && !k->Client()->Config.KvarnDisableContentMD5Validation.value_or(false);
}

chunk multiuploader::queued(Part& part, int64_t num, BoundedQueue<DigestJob>* jobs) {
  chunk c{part.reader, num, std::move(part.release), nullptr};
  if (jobs) {
    c.digests = std::make_shared<PartDigests>();
    jobs->Push(DigestJob{part.reader, c.digests});
  }
  return c;
}

void multiuploader::readChunk(BoundedQueue<chunk>& queue) {
  while (auto c = queue.Pop()) {
    // Waited for on every way: the digest thread may still read the part.
    std::optional<BodyDigests> digests = c->digests ? c->digests->Wait() : std::nullopt;
    if (!geterr()) {
      if (zarq::base::Error e = send(*c, std::move(digests))) seterr(std::move(e));
    }
    c->cleanup();
  }
}

zarq::base::Error multiuploader::send(const chunk& c, std::optional<BodyDigests> digests) {
  auto in = std::make_shared<UploadPartInput>();
  in->Bucket = u.in->Bucket;
  in->Key = u.in->Key;
  in->Body = c.buf;
  in->UploadId = uploadID;
  in->SSECustomerAlgorithm = u.in->SSECustomerAlgorithm;
  in->SSECustomerKey = u.in->SSECustomerKey;
  in->PartNumber = c.num;
  std::vector<request::Option> options;
  if (digests) {
    // Before the caller's options, so that theirs still see the handler.
    options.reserve(u.cfg.RequestOptions.size() + 1);
    options.push_back(WithBodyDigests(std::move(*digests)));
    options.insert(options.end(), u.cfg.RequestOptions.begin(), u.cfg.RequestOptions.end());
  }
  auto [out, err] =
      u.cfg.Kvarn->UploadPartWithContext(u.ctx, in, digests ? options : u.cfg.RequestOptions);
  if (err) return err;
  auto part = std::make_shared<CompletedPart>();
  part->ETag = out->ETag;
  part->PartNumber = c.num;
  std::lock_guard lock(m);
  parts.push_back(std::move(part));
  return nullptr;
}

std::shared_ptr<CompleteMultipartUploadOutput> multiuploader::complete() {
  if (geterr()) {
    fail();
    return nullptr;
  }
  std::vector<std::shared_ptr<CompletedPart>> sorted;
  {
    std::lock_guard lock(m);
    sorted = parts;
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a->PartNumber.value_or(0) < b->PartNumber.value_or(0);
  });
  auto in = std::make_shared<CompleteMultipartUploadInput>();
  in->Bucket = u.in->Bucket;
  in->Key = u.in->Key;
  in->UploadId = uploadID;
  auto upload = std::make_shared<CompletedMultipartUpload>();
  upload->Parts = std::make_shared<std::vector<std::shared_ptr<CompletedPart>>>(std::move(sorted));
  in->MultipartUpload = upload;
  auto [out, err] =
      u.cfg.Kvarn->CompleteMultipartUploadWithContext(u.ctx, in, u.cfg.RequestOptions);
  if (err) {
    seterr(err);
    fail();
  }
  return out;
}

void multiuploader::fail(const Context* limit) {
  if (u.cfg.LeavePartsOnError) return;
  auto in = std::make_shared<AbortMultipartUploadInput>();
  in->Bucket = u.in->Bucket;
  in->Key = u.in->Key;
  in->UploadId = uploadID;
  // The abort is the clean-up of what the call started: it must also run
  // when the call's context is what ended the upload, so it has a context of
  // its own, bounded so that a cancelled call still returns soon.
  auto [ctx, cancel] = WithTimeout(limit ? *limit : WithoutCancel(u.ctx), kAbortTimeout);
  auto [out, err] = u.cfg.Kvarn->AbortMultipartUploadWithContext(ctx, in, u.cfg.RequestOptions);
  cancel();
  if (err) {
    logMessage(u.cfg.Kvarn.get(), LogLevelDebug,
               zarq::base::Sprintf("failed to abort multipart upload, %v", err));
  }
}

}  // namespace

std::string multiUploadError::Error() const {
  return zarqerr::SprintError(Code(), Message(), zarq::base::Sprintf("upload id: %s", uploadID),
                              OrigErr());
}

bool UploadObjectsIterator::Next() {
  if (inc) {
    ++index;
  } else {
    inc = true;
  }
  return index < Objects.size();
}

BatchUploadObject UploadObjectsIterator::UploadObject() { return Objects[index]; }

void logMessage(const kvarniface::KvarnAPI* client, LogLevelType level, const std::string& text) {
  const auto* k = dynamic_cast<const Kvarn*>(client);
  if (k == nullptr) return;
  const zarq::Config& cfg = k->Client()->Config;
  if (!cfg.Logger || !LogLevelMatches(cfg.LogLevel, level)) return;
  cfg.Logger->Log({zarq::base::strfmt::Arg(text)});
}

std::shared_ptr<ReadSeekerWriteToProvider> defaultUploadBufferProvider() {
  static const std::shared_ptr<ReadSeekerWriteToProvider> provider =
      NewBufferedReadSeekerWriteToPool(kDefaultBufferSize);
  return provider;
}

Uploader NewUploaderWithClient(std::shared_ptr<kvarniface::KvarnAPI> client,
                               const std::vector<UploaderOption>& options) {
  Uploader u;
  u.Kvarn = std::move(client);
  u.PartSize = DefaultUploadPartSize;
  u.Concurrency = DefaultUploadConcurrency;
  u.LeavePartsOnError = false;
  u.MaxUploadParts = kMaxUploadParts;
  u.BufferProvider = defaultUploadBufferProvider();
  for (const auto& opt : options) opt(u);
  u.partPool = newMaxSlicePool(u.PartSize);
  return u;
}

std::expected<std::shared_ptr<UploadOutput>, zarq::base::Error> Uploader::Upload(
    std::shared_ptr<UploadInput> input, const std::vector<UploaderOption>& options) const {
  return UploadWithContext(Background(), std::move(input), options);
}

std::expected<std::shared_ptr<UploadOutput>, zarq::base::Error> Uploader::UploadWithContext(
    const Context& ctx, std::shared_ptr<UploadInput> input,
    const std::vector<UploaderOption>& options) const {
  if (!input) input = std::make_shared<UploadInput>();
  uploader u(ctx, *this, std::move(input));
  for (const auto& opt : options) opt(u.cfg);
  u.cfg.RequestOptions = WithManagerUserAgent(u.cfg.RequestOptions);
  return u.upload();
}

zarq::base::Error Uploader::UploadWithIterator(const Context& ctx, BatchUploadIterator& iter,
                                               const std::vector<UploaderOption>& options) const {
  std::vector<kvarnmanager::Error> errs;
  while (iter.Next()) {
    BatchUploadObject object = iter.UploadObject();
    std::optional<std::string> bucket, key;
    if (object.Object) {
      bucket = object.Object->Bucket;
      key = object.Object->Key;
    }
    if (auto out = UploadWithContext(ctx, object.Object, options); !out) {
      errs.push_back({out.error(), bucket, key});
    }
    if (object.After) {
      if (zarq::base::Error err = object.After()) errs.push_back({err, bucket, key});
    }
  }
  return BatchResult(std::move(errs), iter.Err(), "BatchedUploadIncomplete",
                     "some objects have failed to upload.");
}

}  // namespace zarq::service::kvarn::kvarnmanager
