// The client of the instance metadata service: a plain-HTTP service at a
// fixed link-local address that a Zarq virtual machine reaches without
// credentials. It serves the machine's metadata, its user data, its dynamic
// data (the instance identity document among them) and the temporary
// credentials of the machine's instance role.
//
// The client rides on the request pipeline but signs nothing. Before each
// attempt of a read it makes sure it holds a session token:
//
//   PUT  <base>/latest/api/token        x-zarq-nodra-metadata-token-ttl-seconds: 21600
//     -> 200 <token>                    x-zarq-nodra-metadata-token-ttl-seconds: <granted>
//   GET  <base>/latest/meta-data/<path> x-zarq-nodra-metadata-token: <token>
//
// and falls back to reads without a token when the service answers the token
// request with 403, 404 or 405 (and the configuration allows it). A 401 to
// any request drops the token and turns tokens back on.
//
// Unless told otherwise (NodraMetadataDisableTimeoutOverride), a client over
// the default HTTP client gets one of its own that gives each exchange 1
// second, and 2 retries: a machine without the service learns so quickly.
// ZARQ_NODRA_METADATA_DISABLED=true (read when a client is made) keeps that
// client off the network altogether.
//
// Bodies are never written to the debug log: role credentials, tokens and
// user data are secrets.
//
// Thread-safety: a client is shared by all its callers and may be used from
// many threads at once. The token and the token switch are its only mutable
// state; both are replaced atomically, and no lock is held across a token
// request (two reads that find no token at once each fetch one).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/context.h"

namespace zarq::nodrametadata {

inline constexpr const char* kServiceName = "nodrametadata";
inline constexpr const char* kTokenHeader = "x-zarq-nodra-metadata-token";
inline constexpr const char* kTokenTTLHeader = "x-zarq-nodra-metadata-token-ttl-seconds";
inline constexpr const char* kDisabledEnvVar = "ZARQ_NODRA_METADATA_DISABLED";

using TimePoint = std::chrono::system_clock::time_point;

// The instance identity document ("instance-identity/document").
struct NodraInstanceIdentityDocument {
  std::vector<std::string> DevpayProductCodes;
  std::vector<std::string> MarketplaceProductCodes;
  std::string AvailabilityZone;
  std::string PrivateIP;
  std::string Version;
  std::string Region;
  std::string InstanceID;
  std::vector<std::string> BillingProducts;
  std::string InstanceType;
  std::string AccountID;
  TimePoint PendingTime{};
  std::string ImageID;
  std::string KernelID;
  std::string RamdiskID;
  std::string Architecture;
};

// The instance profile of the machine ("iam/info").
struct NodraIAMInfo {
  std::string Code;  // "Success" when the rest is valid
  TimePoint LastUpdated{};
  std::string InstanceProfileUrx;
  std::string InstanceProfileID;
};

// Reads the text of an instance identity document, as
// GetInstanceIdentityDocument does before it wraps a failure.
std::expected<NodraInstanceIdentityDocument, zarq::base::Error> DecodeInstanceIdentityDocument(
    std::string_view text);

class TokenProvider;

class NodraMetadata {
 public:
  // The underlying service client.
  std::shared_ptr<client::Client> Client;

  // GET "/latest/meta-data" joined with `path` (a trailing slash is kept).
  std::expected<std::string, zarq::base::Error> GetMetadataWithContext(
      const Context& ctx, const std::string& path) const;
  ZARQ_BACKGROUND_FORM(GetMetadataWithContext)
  std::expected<std::string, zarq::base::Error> GetMetadata(const std::string& path) const;
  // GET "/latest/user-data".
  std::expected<std::string, zarq::base::Error> GetUserDataWithContext(const Context& ctx) const;
  ZARQ_BACKGROUND_FORM(GetUserDataWithContext)
  std::expected<std::string, zarq::base::Error> GetUserData() const;
  // GET "/latest/dynamic" joined with `path`.
  std::expected<std::string, zarq::base::Error> GetDynamicDataWithContext(
      const Context& ctx, const std::string& path) const;
  ZARQ_BACKGROUND_FORM(GetDynamicDataWithContext)
  std::expected<std::string, zarq::base::Error> GetDynamicData(const std::string& path) const;
  std::expected<NodraInstanceIdentityDocument, zarq::base::Error>
  GetInstanceIdentityDocumentWithContext(const Context& ctx) const;
  ZARQ_BACKGROUND_FORM(GetInstanceIdentityDocumentWithContext)
  std::expected<NodraInstanceIdentityDocument, zarq::base::Error> GetInstanceIdentityDocument()
      const;
  std::expected<NodraIAMInfo, zarq::base::Error> IAMInfoWithContext(const Context& ctx) const;
  ZARQ_BACKGROUND_FORM(IAMInfoWithContext)
  std::expected<NodraIAMInfo, zarq::base::Error> IAMInfo() const;
  // The region of the identity document.
  std::expected<std::string, zarq::base::Error> RegionWithContext(const Context& ctx) const;
  ZARQ_BACKGROUND_FORM(RegionWithContext)
  std::expected<std::string, zarq::base::Error> Region() const;
  // True when "instance-id" can be read.
  bool AvailableWithContext(const Context& ctx) const;
  ZARQ_BACKGROUND_FORM(AvailableWithContext)
  bool Available() const;

 private:
  friend std::shared_ptr<NodraMetadata> NewClient(const zarq::Config&, const request::Handlers&,
                                                  std::string, const std::string&,
                                                  const std::vector<client::Client::Option>&);
  std::expected<std::string, zarq::base::Error> Read(const Context& ctx, const char* operation,
                                                     std::string path) const;
  std::shared_ptr<TokenProvider> tokens_;
};

// A client for the "nodrametadata" configuration of `provider` (a session).
std::shared_ptr<NodraMetadata> New(client::ConfigProvider& provider,
                                   const std::vector<const zarq::Config*>& cfgs = {});

// A client for `endpoint` (its path is dropped); `signing_region` is not used.
std::shared_ptr<NodraMetadata> NewClient(const zarq::Config& cfg, const request::Handlers& handlers,
                                         std::string endpoint, const std::string& signing_region,
                                         const std::vector<client::Client::Option>& options = {});

}  // namespace zarq::nodrametadata
