/*
 * Uploads a local file to Kvarn and turns failures into catalogue errors. An upload looks up the
 * bucket's region, gets the uploader kept for that region's client, opens the file and sends it,
 * and a failure at one step ends the call before the next begins. The client factory guards its
 * kept clients and uploaders with one non-recursive mutex, so a method of it that calls another
 * must do so before it takes the lock.
 */
#include "baxtrel/utils/zarqutils/kvarn/kvarn.h"

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/logger.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/kvarn/kvarnmanager/file.h"
#include "zarqsdk/service/kvarn/kvarnmanager/upload.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/session/session.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace baxtrel::zarqutils::kvarn {

namespace sdk = zarq::service::kvarn;
namespace manager = zarq::service::kvarn::kvarnmanager;

namespace {

class managerUploader final : public uploader {
 public:
  explicit managerUploader(manager::Uploader u) : u_(std::move(u)) {}
  std::expected<std::shared_ptr<manager::UploadOutput>, zarq::base::Error> UploadWithContext(
      const zarq::Context& ctx, std::shared_ptr<manager::UploadInput> input) override {
    return u_.UploadWithContext(ctx, std::move(input));
  }

 private:
  manager::Uploader u_;
};

class osFiles final : public fileOpener {
 public:
  std::expected<std::shared_ptr<zarq::Reader>, zarq::base::Error> Open(
      const std::string& path) override {
    // The two expected types differ, File here and Reader in the interface, so error and value are
    // repacked one by one.
    auto f = manager::File::Open(path);
    if (!f) return std::unexpected(f.error());
    return *f;
  }
};

// The catalogue entry for a failed upload.
zarq::base::Error MapUploadError(zarq::base::Error err, bool with_kms) {
  // A multipart failure hides the service's error inside it. Unwrapping lets the codes below
  // match, so a part refused with KMS.NotFoundException gives the same entry as a refused
  // PutObject. The wrapper is logged first because its own text is dropped here.
  if (auto multi = std::dynamic_pointer_cast<const manager::MultiUploadFailure>(err)) {
    log::Errorf("Failed multi-part upload to Kvarn with error: %v", err);
    err = multi->OrigErr();
  }
  auto coded = std::dynamic_pointer_cast<const zarq::zarqerr::CodedError>(err);
  // Without a service code there is nothing to map, so the cause travels as the sub-error.
  if (!coded) {
    log::Errorf("Failed to upload to Kvarn with error: %v", err);
    return errors::ZARQKvarnUploadFailed()->SetSubError(err);
  }
  const std::string code = coded->Code();
  if (code == "KMS.DisabledException") return errors::ZARQKmsDisabledKey();
  if (code == "KMS.NotFoundException") return errors::ZARQKmsKeyNotFound();
  if (code == "KMS.InvalidKeyUsageException") return errors::ZARQKmsInvalidKey();
  if (code == "KMS.KMSInvalidStateException") return errors::ZARQKmsInvalidKeyState();
  // One code covers several missing permissions, and only the text tells which. The KMS actions
  // count only when the caller gave a key. Without one, a text naming kms:Decrypt still gives the
  // PutObject entry.
  if (code == "AccessDenied") {
    const std::string text = zarq::base::ErrorText(err);
    if (with_kms && text.find("kms:GenerateDataKey") != std::string::npos) {
      return errors::ZARQKmsGenerateDataKeyAccessDenied();
    }
    if (with_kms && text.find("kms:Decrypt") != std::string::npos)
      return errors::ZARQKmsDecryptAccessDenied();
    return errors::ZARQKvarnPutObjectAccessDenied();
  }
  log::Errorf("Failed to upload to Kvarn with zarq error: %v", err);
  return errors::ZARQKvarnUploadFailed()->SetSubError(err);
}

}  // namespace

std::shared_ptr<fileOpener> NewOsFiles() { return std::make_shared<osFiles>(); }

KvarnClient clientGenImpl::defaultClient() {
  std::lock_guard lock(mu_);
  // The session is dereferenced here, so it must not be null.
  if (!own_) own_ = sdk::New(*Session);
  return own_;
}

KvarnClient clientGenImpl::newClient(const std::string& region) {
  // This runs before the lock is taken because defaultClient locks the same mutex, and locking it
  // twice on one thread is undefined behaviour.
  if (Session->Config && Session->Config->Region.value_or("") == region) return defaultClient();
  std::lock_guard lock(mu_);
  // The lookup inserts an empty entry that is filled through the reference. Holding the lock until
  // then keeps other callers from seeing it empty.
  KvarnClient& client = inRegion_[region];
  if (!client) {
    zarq::Config in_region;
    in_region.Region = region;
    client = sdk::New(*Session->Copy({&in_region}));
  }
  return client;
}

std::shared_ptr<uploader> clientGenImpl::newUploader(KvarnClient client) {
  std::lock_guard lock(mu_);
  // The key is a raw address. Keeping the client in the entry stops that address from being reused
  // by a later client, which would then get the wrong uploader.
  auto& [kept, up] = uploaders_[client.get()];
  if (!up) {
    // Copied before the move below empties the parameter.
    kept = client;
    up = std::make_shared<managerUploader>(manager::NewUploaderWithClient(std::move(client)));
  }
  return up;
}

std::expected<std::string, zarq::base::Error> kvarn::GetBucketRegion(const zarq::Context& ctx,
                                                                     const std::string& bucket) {
  auto input = std::make_shared<sdk::GetBucketLocationInput>();
  input->Bucket = bucket;
  // The bucket's region is not known yet, so the question goes out through the session's own
  // client.
  auto [out, err] = clientGen_->defaultClient()->GetBucketLocationWithContext(ctx, input);
  if (err) {
    auto coded = std::dynamic_pointer_cast<const zarq::zarqerr::CodedError>(err);
    if (coded && coded->Code() == "AccessDenied")
      return std::unexpected(errors::ZARQKvarnGetBucketLocationAccessDenied());
    if (coded && coded->Code() == "NoSuchBucket")
      return std::unexpected(errors::ZARQBucketNotFound());
    // Any other code, and a failure without one (no answer at all).
    log::Infof("Failed to get bucket location: %v", err);
    return std::unexpected(errors::ZARQBucketRegionGetFailed()->SetCustomSubUserError(err));
  }
  // A missing answer, a missing constraint and an empty one all mean the home region.
  if (out && out->LocationConstraint && !out->LocationConstraint->empty())
    return *out->LocationConstraint;
  return std::string(kHomeRegion);
}

std::expected<std::shared_ptr<uploader>, zarq::base::Error> kvarn::newUploader(
    const zarq::Context& ctx, const std::string& bucket) {
  auto region = GetBucketRegion(ctx, bucket);
  if (!region) return std::unexpected(region.error());
  return clientGen_->newUploader(clientGen_->newClient(*region));
}

std::expected<std::string, zarq::base::Error> kvarn::Upload(const zarq::Context& ctx,
                                                            const std::string& bucket,
                                                            const std::string& key,
                                                            const std::string& path,
                                                            const std::string& kms_key_urx) {
  // The bucket comes before the file, so a bucket error is reported even when the path does not
  // exist either.
  auto up = newUploader(ctx, bucket);
  if (!up) return std::unexpected(up.error());
  auto file = fs->Open(path);
  if (!file) {
    zarq::base::Error cause =
        log::NewErrorf("failed to open file %s with error: %v", path, file.error());
    return std::unexpected(errors::ZARQKvarnUploadFailed()->SetSubError(cause));
  }
  // Closed on every way out.
  struct CloseOnExit {
    std::shared_ptr<zarq::Reader> r;
    ~CloseOnExit() {
      // The cast gives null for a reader that cannot be closed, and nothing happens then.
      if (auto c = std::dynamic_pointer_cast<zarq::Closer>(r)) (void)c->Close();
    }
  } closer{*file};

  auto input = std::make_shared<manager::UploadInput>();
  input->Bucket = bucket;
  input->Key = key;
  input->Body = *file;
  // Without a key both fields stay unset and the request asks for no encryption of its own.
  if (!kms_key_urx.empty()) {
    input->ServerSideEncryption = "zarq:kms";
    input->SSEKMSKeyId = kms_key_urx;
  }
  auto out = (*up)->UploadWithContext(ctx, input);
  if (!out) return std::unexpected(MapUploadError(out.error(), !kms_key_urx.empty()));
  // An upload that succeeds without an output counts as a success with an empty location.
  std::string location = *out ? (*out)->Location : "";
  log::Infof("File uploaded to: %s", location);
  return location;
}

}  // namespace baxtrel::zarqutils::kvarn
