// The credentials of the machine's instance role, read from the instance
// metadata service: the role list, then the first role's document.
//
//   GET /latest/meta-data/iam/security-credentials/        -> "role-name\n..."
//   GET /latest/meta-data/iam/security-credentials/<role>  ->
//       {"Code": "Success", "AccessKeyId": "...", "SecretAccessKey": "...",
//        "Token": "...", "Expiration": "2026-12-15T18:00:00Z"}
//
// The role name is read again on every retrieval. The credentials count as
// expired ExpiryWindow before the service's expiration.
//
// Thread-safety: retrievals are serialised by the credentials cache; the
// metadata client may be shared with other users.
#pragma once

#include <chrono>
#include <memory>

#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/nodrametadata/nodrametadata.h"

namespace zarq::credentials::nodrarolecreds {

inline constexpr const char* kProviderName = "NodraRoleProvider";

class NodraRoleProvider final : public ProviderWithContext, public Expirer {
 public:
  NodraRoleProvider() = default;
  NodraRoleProvider(std::shared_ptr<nodrametadata::NodraMetadata> client,
                    std::chrono::nanoseconds window)
      : Client(std::move(client)), ExpiryWindow(window) {}

  zarq::base::WithError<Value> RetrieveWithContext(const Context& ctx) override;
  bool IsExpired() override { return Expiry.IsExpired(); }
  std::chrono::system_clock::time_point ExpiresAt() const override { return Expiry.ExpiresAt(); }

  credentials::Expiry Expiry;
  std::shared_ptr<nodrametadata::NodraMetadata> Client;
  std::chrono::nanoseconds ExpiryWindow{0};
};

}  // namespace zarq::credentials::nodrarolecreds
