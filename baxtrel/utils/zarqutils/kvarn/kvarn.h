// The application's upload helper for Kvarn: one local file to one object.
//
// Every upload asks for the bucket's region, makes a Kvarn client for that
// region from the cloud session (the session itself in its own region, a
// copy of it for another), sends the file with the transfer manager (one
// PutObject, or a multipart upload of 5 MiB parts, 5 at a time) and turns
// the service's refusals into catalogue errors: missing permissions, missing
// bucket, unusable KMS keys.
//
//   kvarn::kvarn helper(std::make_shared<kvarn::clientGenImpl>(session));
//   auto location = helper.Upload(run.Context(), "bucket", "app/ContainerFiles.zip", path,
//                                 conf.SseKmsUrx);
//
// The order of requests is every upload's own (the bucket's location, then
// the upload), but what they go out through is made once: the factory keeps
// the clients it made, one per region, and their uploaders for the helper's
// life, so the uploads of one run share clients, connections and TLS
// sessions.
//
// Every request of a call goes out under the call's context (the commands
// give the run's), so an interrupt ends the bucket lookups and uploads in
// flight, and the transfer manager aborts a multipart upload it cut short.
// There is no form without a context.
//
// Thread-safety: concurrent uploads are safe when the factory's session is
// (a finished session is); the factory's clients are made under a lock.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace zarq {
class Reader;
}
namespace zarq::session {
class Session;
}
namespace zarq::service::kvarn::kvarniface {
class KvarnAPI;
}
namespace zarq::service::kvarn::kvarnmanager {
struct UploadInput;
struct UploadOutput;
}  // namespace zarq::service::kvarn::kvarnmanager

namespace baxtrel::zarqutils::kvarn {

using KvarnClient = std::shared_ptr<zarq::service::kvarn::kvarniface::KvarnAPI>;

// The region of buckets whose location answer has no constraint.
inline constexpr const char* kHomeRegion = "zi-voro-1";

// The transfer manager's uploader as the helper uses it.
class uploader {
 public:
  virtual ~uploader() = default;
  virtual std::expected<std::shared_ptr<zarq::service::kvarn::kvarnmanager::UploadOutput>,
                        zarq::base::Error>
  UploadWithContext(const zarq::Context& ctx,
                    std::shared_ptr<zarq::service::kvarn::kvarnmanager::UploadInput> input) = 0;
};

// Gives the clients and uploaders of the uploads.
class clientGen {
 public:
  virtual ~clientGen() = default;
  // A client over the session as it is.
  virtual KvarnClient defaultClient() = 0;
  // A client in `region`: over the session when that is its region, else
  // over a copy of the session for that region (same handlers).
  virtual KvarnClient newClient(const std::string& region) = 0;
  // An uploader with the transfer manager's defaults.
  virtual std::shared_ptr<uploader> newUploader(KvarnClient client) = 0;
};

// Makes each client and uploader once and gives the same one again: a
// client per region (the session's own for its region), an uploader per
// client.
class clientGenImpl final : public clientGen {
 public:
  explicit clientGenImpl(std::shared_ptr<zarq::session::Session> session)
      : Session(std::move(session)) {}
  KvarnClient defaultClient() override;
  KvarnClient newClient(const std::string& region) override;
  std::shared_ptr<uploader> newUploader(KvarnClient client) override;

 private:
  std::shared_ptr<zarq::session::Session> Session;
  std::mutex mu_;
  KvarnClient own_;                              // over the session as it is
  std::map<std::string, KvarnClient> inRegion_;  // over copies, by region
  std::map<const zarq::service::kvarn::kvarniface::KvarnAPI*,
           std::pair<KvarnClient, std::shared_ptr<uploader>>>
      uploaders_;  // by client (kept alive here)
};

// Opens local files for reading.
class fileOpener {
 public:
  virtual ~fileOpener() = default;
  virtual std::expected<std::shared_ptr<zarq::Reader>, zarq::base::Error> Open(
      const std::string& path) = 0;
};

// The operating system's files, read at offsets (no copies into part
// buffers).
std::shared_ptr<fileOpener> NewOsFiles();

class KvarnApi {
 public:
  virtual ~KvarnApi() = default;
  // Uploads the local file `path` to `key` in `bucket`, with KMS
  // server-side encryption under `kms_key_urx` unless it is empty, every
  // request under `ctx`; the object's location.
  virtual std::expected<std::string, zarq::base::Error> Upload(const zarq::Context& ctx,
                                                               const std::string& bucket,
                                                               const std::string& key,
                                                               const std::string& path,
                                                               const std::string& kms_key_urx) = 0;
  virtual std::expected<std::string, zarq::base::Error> GetBucketRegion(
      const zarq::Context& ctx, const std::string& bucket) = 0;
};

class kvarn final : public KvarnApi {
 public:
  explicit kvarn(std::shared_ptr<clientGen> client_gen,
                 std::shared_ptr<fileOpener> fs = NewOsFiles())
      : clientGen_(std::move(client_gen)), fs(std::move(fs)) {}

  std::expected<std::string, zarq::base::Error> Upload(const zarq::Context& ctx,
                                                       const std::string& bucket,
                                                       const std::string& key,
                                                       const std::string& path,
                                                       const std::string& kms_key_urx) override;
  // The bucket's location constraint as the service states it (any text),
  // or the home region when it states none.
  std::expected<std::string, zarq::base::Error> GetBucketRegion(const zarq::Context& ctx,
                                                                const std::string& bucket) override;

 private:
  std::expected<std::shared_ptr<uploader>, zarq::base::Error> newUploader(
      const zarq::Context& ctx, const std::string& bucket);

  std::shared_ptr<clientGen> clientGen_;
  std::shared_ptr<fileOpener> fs;
};

}  // namespace baxtrel::zarqutils::kvarn
