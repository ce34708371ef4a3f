// The upload manager: puts one object from a reader, as one PutObject when
// the body ends within the first part, otherwise as a multipart upload whose
// parts parallel workers send; uploads sequences of objects from iterators.
//
//   auto up = kvarnmanager::NewUploaderWithClient(client);
//   auto file = kvarnmanager::File::Open(path);  // read at offsets: no copies
//   if (!file) return file.error();
//   auto in = std::make_shared<kvarnmanager::UploadInput>();
//   in->Bucket = "bkt";
//   in->Key = "ContainerFiles.zip";
//   in->Body = *file;
//   auto out = up.Upload(in);  // the output, or the error
//   if (!out) {
//     if (auto f = zarq::base::As<kvarnmanager::MultiUploadFailure>(out.error())) {
//       std::string id = f->UploadID();     // the multipart upload, to abort or resume
//       zarq::base::Error why = f->OrigErr();  // the failure itself
//     }
//     return out.error();
//   }
//   std::string where = (*out)->Location;
//
// A body that reads at offsets (ReaderAtSeeker, e.g. File) is sent as views
// of itself read through pooled 1 MiB buffers; any other body is copied into
// part buffers of PartSize bytes, at most Concurrency + 1 per upload, taken
// from a pool the calls of one Uploader share.
//
// Thread-safety: an Uploader is a plain value; Upload, UploadWithContext and
// UploadWithIterator work on a copy of it and never change it, so one
// Uploader serves any number of concurrent calls (they share its part pool
// and buffer provider, which are thread-safe). The client must be
// thread-safe (the Kvarn client is). The records of one call must not be
// changed while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/kvarn/kvarnmanager/batch.h"
#include "zarqsdk/service/kvarn/kvarnmanager/buffered.h"
#include "zarqsdk/service/kvarn/kvarnmanager/file.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/shape/time.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::service::kvarn::kvarniface {
class KvarnAPI;
}

namespace zarq::service::kvarn::kvarnmanager {

class byteSlicePool;

// 5 MiB: the default and the smallest part size.
inline constexpr int64_t MinUploadPartSize = 5 * 1024 * 1024;
inline constexpr int64_t DefaultUploadPartSize = MinUploadPartSize;
inline constexpr int DefaultUploadConcurrency = 5;
// The service's and the default limit of parts in one upload.
inline constexpr int kMaxUploadParts = 10000;
// How long the abort of a failed multipart upload may take. It runs under a
// context of its own, not the call's: a call that fails because its context
// was cancelled (an interrupted program) still removes the parts it stored.
inline constexpr std::chrono::seconds kAbortTimeout{10};

// The parameters of one upload. Each field means what the like-named member
// of PutObjectInput means; they are copied into the requests (see upload.cc).
struct UploadInput {
  std::optional<std::string> ACL;
  std::shared_ptr<Reader> Body;
  std::optional<std::string> Bucket;
  std::optional<bool> BucketKeyEnabled;
  std::optional<std::string> CacheControl;
  std::optional<std::string> ChecksumAlgorithm;
  std::optional<std::string> ChecksumCRC32;
  std::optional<std::string> ChecksumCRC32C;
  std::optional<std::string> ChecksumSHA1;
  std::optional<std::string> ChecksumSHA256;
  std::optional<std::string> ContentDisposition;
  std::optional<std::string> ContentEncoding;
  std::optional<std::string> ContentLanguage;
  std::optional<std::string> ContentMD5;
  std::optional<std::string> ContentType;
  std::optional<std::string> ExpectedBucketOwner;
  std::optional<shape::Time> Expires;
  std::optional<std::string> GrantFullControl;
  std::optional<std::string> GrantRead;
  std::optional<std::string> GrantReadACP;
  std::optional<std::string> GrantWriteACP;
  std::optional<std::string> Key;
  std::shared_ptr<std::map<std::string, std::optional<std::string>>> Metadata;
  std::optional<std::string> ObjectLockLegalHoldStatus;
  std::optional<std::string> ObjectLockMode;
  std::optional<shape::Time> ObjectLockRetainUntilDate;
  std::optional<std::string> RequestPayer;
  std::optional<std::string> SSECustomerAlgorithm;
  std::optional<std::string> SSECustomerKey;
  std::optional<std::string> SSECustomerKeyMD5;
  std::optional<std::string> SSEKMSEncryptionContext;
  std::optional<std::string> SSEKMSKeyId;
  std::optional<std::string> ServerSideEncryption;
  std::optional<std::string> StorageClass;
  std::optional<std::string> Tagging;
  std::optional<std::string> WebsiteRedirectLocation;
};

struct UploadOutput {
  std::string Location;                  // the object's address
  std::optional<std::string> VersionID;  // of the stored object
  std::string UploadID;                  // empty after a single PutObject
  std::optional<std::string> ETag;
};

// The error of a failed multipart upload: "MultipartUpload: upload multipart
// failed\n\tupload id: ID\ncaused by: ..."; OrigErr is the failure itself.
class MultiUploadFailure : public virtual zarqerr::CodedError {
 public:
  virtual std::string UploadID() const = 0;
};

class multiUploadError final : public MultiUploadFailure {
 public:
  multiUploadError(std::shared_ptr<const zarqerr::CodedError> err, std::string upload_id)
      : err_(std::move(err)), uploadID(std::move(upload_id)) {}
  std::string Code() const override { return err_->Code(); }
  std::string Message() const override { return err_->Message(); }
  zarq::base::Error OrigErr() const override { return err_->OrigErr(); }
  std::string UploadID() const override { return uploadID; }
  std::string Error() const override;
  std::string String() const { return Error(); }

 private:
  std::shared_ptr<const zarqerr::CodedError> err_;
  std::string uploadID;
};

// One object of a batch upload, and the hook run after its upload.
struct BatchUploadObject {
  std::shared_ptr<UploadInput> Object;
  std::function<zarq::base::Error()> After;
};

class BatchUploadIterator {
 public:
  virtual ~BatchUploadIterator() = default;
  virtual zarq::base::Error Err() = 0;
  virtual bool Next() = 0;
  virtual BatchUploadObject UploadObject() = 0;
};

// Iterates over a list of objects.
class UploadObjectsIterator final : public BatchUploadIterator {
 public:
  explicit UploadObjectsIterator(std::vector<BatchUploadObject> objects = {})
      : Objects(std::move(objects)) {}
  zarq::base::Error Err() override { return nullptr; }
  bool Next() override;
  BatchUploadObject UploadObject() override;

  std::vector<BatchUploadObject> Objects;

 private:
  size_t index = 0;
  bool inc = false;
};

class Uploader;
using UploaderOption = std::function<void(Uploader&)>;

// The configuration of uploads; copied for every call.
class Uploader {
 public:
  int64_t PartSize = 0;  // bytes per part; 0 means the default
  int Concurrency = 0;   // part workers of one upload; 0 means the default
  bool LeavePartsOnError = false;
  int MaxUploadParts = 0;  // 0 means the default
  std::shared_ptr<kvarniface::KvarnAPI> Kvarn;
  std::vector<request::Option> RequestOptions;
  std::shared_ptr<ReadSeekerWriteToProvider> BufferProvider;
  // The part-buffer pool shared by the calls of this Uploader.
  std::shared_ptr<byteSlicePool> partPool;

  // UploadWithContext under a context that never ends.
  std::expected<std::shared_ptr<UploadOutput>, zarq::base::Error> Upload(
      std::shared_ptr<UploadInput> input, const std::vector<UploaderOption>& options = {}) const;
  std::expected<std::shared_ptr<UploadOutput>, zarq::base::Error> UploadWithContext(
      const Context& ctx, std::shared_ptr<UploadInput> input,
      const std::vector<UploaderOption>& options = {}) const;
  // Uploads the iterator's objects one at a time; the failures are gathered
  // into a BatchError "BatchedUploadIncomplete".
  zarq::base::Error UploadWithIterator(const Context& ctx, BatchUploadIterator& iter,
                                       const std::vector<UploaderOption>& options = {}) const;
};

// An Uploader over `client`: part size 5 MiB, concurrency 5, at most 10,000
// parts, parts removed after a failure, the default buffer provider; then
// the options in order.
Uploader NewUploaderWithClient(std::shared_ptr<kvarniface::KvarnAPI> client,
                               const std::vector<UploaderOption>& options = {});

// The provider that wraps the part views of file bodies (1 MiB buffers).
std::shared_ptr<ReadSeekerWriteToProvider> defaultUploadBufferProvider();

}  // namespace zarq::service::kvarn::kvarnmanager
