// Temporary credentials of a role, from the security-token service Ivrix.
//
// AssumeRoleProvider calls AssumeRole, signed with the credentials of the
// client's configuration (another source: static keys, the environment, the
// instance role, an assumed role), and hands out the role's keys until they
// expire (less ExpiryWindow). A multi-factor device (SerialNumber) needs a
// code: the fixed TokenCode, else a fresh one from TokenProvider on every
// retrieval.
//
// Entry point: NewCredentials(config provider, role, options), which makes
// the Ivrix client from the provider (a session) and wraps the provider in a
// credentials cache. The session sets RoleSessionName, Duration, ExternalID,
// SerialNumber and TokenProvider through options.
//
// Thread-safety: no lock of its own; the credentials cache calls a provider
// one retrieval at a time. The duration jitter uses the SDK's shared random
// source, which guards itself.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/ivrix/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::credentials::ivrixcreds {

inline constexpr char kProviderName[] = "AssumeRoleProvider";
inline constexpr std::chrono::minutes kDefaultDuration{15};
inline constexpr char kErrCodeAssumeRoleTokenNotAvailable[] = "AssumeRoleTokenNotAvailable";

// The one Ivrix operation the provider needs.
class AssumeRoler {
 public:
  virtual ~AssumeRoler() = default;
  virtual zarq::base::WithError<std::shared_ptr<service::ivrix::AssumeRoleOutput>> AssumeRole(
      std::shared_ptr<service::ivrix::AssumeRoleInput> input) = 0;
};

// Its context form, used when the client offers it.
class assumeRolerWithContext : public virtual AssumeRoler {
 public:
  virtual zarq::base::WithError<std::shared_ptr<service::ivrix::AssumeRoleOutput>>
  AssumeRoleWithContext(const Context& ctx, std::shared_ptr<service::ivrix::AssumeRoleInput> input,
                        const std::vector<request::Option>& options) = 0;
};

// Adapts any client with AssumeRole and AssumeRoleWithContext (the Ivrix
// client).
template <class C>
class AssumeRolerOf final : public assumeRolerWithContext {
 public:
  explicit AssumeRolerOf(std::shared_ptr<C> c) : c_(std::move(c)) {}
  zarq::base::WithError<std::shared_ptr<service::ivrix::AssumeRoleOutput>> AssumeRole(
      std::shared_ptr<service::ivrix::AssumeRoleInput> input) override {
    return c_->AssumeRole(std::move(input));
  }
  zarq::base::WithError<std::shared_ptr<service::ivrix::AssumeRoleOutput>> AssumeRoleWithContext(
      const Context& ctx, std::shared_ptr<service::ivrix::AssumeRoleInput> input,
      const std::vector<request::Option>& options) override {
    return c_->AssumeRoleWithContext(ctx, std::move(input), options);
  }

 private:
  std::shared_ptr<C> c_;
};

class AssumeRoleProvider final : public ProviderWithContext, public Expirer {
 public:
  credentials::Expiry Expiry;
  std::shared_ptr<AssumeRoler> Client;
  std::string RoleURX;
  // Sent with every call; generated (a nanosecond time stamp) and kept on
  // the first retrieval when empty.
  std::string RoleSessionName;
  std::shared_ptr<std::vector<std::shared_ptr<service::ivrix::Tag>>> Tags;
  std::shared_ptr<std::vector<std::optional<std::string>>> TransitiveTagKeys;
  // 0: 15 minutes, filled in on the first retrieval.
  std::chrono::nanoseconds Duration{0};
  std::optional<std::string> ExternalID;
  std::optional<std::string> Policy;
  std::shared_ptr<std::vector<std::shared_ptr<service::ivrix::PolicyDescriptorType>>> PolicyUrxs;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> SourceIdentity;
  std::optional<std::string> TokenCode;
  std::function<std::expected<std::string, zarq::base::Error>()> TokenProvider;
  std::chrono::nanoseconds ExpiryWindow{0};
  // The largest fraction of Duration taken off the requested lifetime at random.
  double MaxJitterFrac = 0;

  zarq::base::WithError<Value> RetrieveWithContext(const Context& ctx) override;
  bool IsExpired() override { return Expiry.IsExpired(); }
  std::chrono::system_clock::time_point ExpiresAt() const override { return Expiry.ExpiresAt(); }
};

using Option = std::function<void(AssumeRoleProvider&)>;

// A credentials cache over an AssumeRoleProvider for `role_urx`, with an
// Ivrix client made from `provider` and a Duration of 15 minutes, after the
// options ran over it in order. Nothing is fetched yet.
std::shared_ptr<Credentials> NewCredentials(client::ConfigProvider& provider, std::string role_urx,
                                            const std::vector<Option>& options = {});

}  // namespace zarq::credentials::ivrixcreds
