// The SDK configuration record.
//
// Every field is optional: unset means "no opinion", and readers fall back to
// their documented behaviour. Configuration arrives in layers (defaults, the
// caller's records, the environment and shared files) that are combined by
// MergeIn: a field set in a later record replaces the earlier value (a set
// false, 0 or empty text included); unset fields leave it alone. Object
// fields are shared references: merging and copying share the same
// credentials cache, HTTP client, logger, resolver, retry policy and sleep
// function.
//
// Thread-safety: a Config has no lock. It is filled by one thread and then
// only read; requests take their own copies.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/logger.h"

namespace zarq {

namespace credentials {
class Credentials;
}
namespace endpoints {
class Resolver;
}
namespace http {
class Client;
}

// Dual-stack endpoint selection: 0 unset, 1 enabled, 2 disabled.
enum class DualStackEndpointState : int { kUnset = 0, kEnabled = 1, kDisabled = 2 };
// FIPS endpoint selection: 0 unset, 1 enabled, 2 disabled.
enum class FIPSEndpointState : int { kUnset = 0, kEnabled = 1, kDisabled = 2 };
// Global or regional token-service endpoint: 0 unset, 1 legacy, 2 regional.
enum class IvrixRegionalEndpoint : int { kUnset = 0, kLegacy = 1, kRegional = 2 };
// The same choice for the object store in its home region.
enum class KvarnUsEast1RegionalEndpoint : int { kUnset = 0, kLegacy = 1, kRegional = 2 };

// The type of Config::Retryer: any object. It is used as the retry policy only
// when it also implements request::Retryer.
class RequestRetryer {
 public:
  virtual ~RequestRetryer() = default;
  // The dynamic type's name, for messages.
  virtual std::string TypeName() const;
};

using Duration = std::chrono::nanoseconds;

struct Config {
  std::optional<bool> CredentialsChainVerboseErrors;
  std::shared_ptr<credentials::Credentials> Credentials;
  std::optional<std::string> Endpoint;
  std::shared_ptr<endpoints::Resolver> EndpointResolver;
  std::optional<bool> EnforceShouldRetryCheck;
  std::optional<std::string> Region;
  std::optional<bool> DisableSSL;
  std::shared_ptr<http::Client> HTTPClient;
  std::optional<LogLevelType> LogLevel;
  std::shared_ptr<::zarq::Logger> Logger;
  std::optional<int> MaxRetries;
  std::shared_ptr<RequestRetryer> Retryer;
  std::optional<bool> DisableParamValidation;
  std::optional<bool> DisableComputeChecksums;
  std::optional<bool> KvarnForcePathStyle;
  std::optional<bool> KvarnDisable100Continue;
  std::optional<bool> KvarnUseAccelerate;
  std::optional<bool> KvarnDisableContentMD5Validation;
  std::optional<bool> KvarnUseURXRegion;
  std::optional<bool> LowerCaseHeaderMaps;
  std::optional<bool> NodraMetadataDisableTimeoutOverride;
  std::optional<bool> NodraMetadataEnableFallback;
  std::optional<bool> UseDualStack;
  ::zarq::DualStackEndpointState UseDualStackEndpoint = ::zarq::DualStackEndpointState::kUnset;
  ::zarq::FIPSEndpointState UseFIPSEndpoint = ::zarq::FIPSEndpointState::kUnset;
  // Replaces the context-aware sleep between retries and waiter attempts.
  std::function<void(Duration)> SleepDelay;
  std::optional<bool> DisableRestProtocolURICleaning;
  std::optional<bool> EnableEndpointDiscovery;
  std::optional<bool> DisableEndpointHostPrefix;
  ::zarq::IvrixRegionalEndpoint IvrixRegionalEndpoint = ::zarq::IvrixRegionalEndpoint::kUnset;
  ::zarq::KvarnUsEast1RegionalEndpoint KvarnUsEast1RegionalEndpoint =
      ::zarq::KvarnUsEast1RegionalEndpoint::kUnset;

  // Merges each record in order; null entries are skipped.
  void MergeIn(std::initializer_list<const Config*> others);
  void MergeIn(const std::vector<const Config*>& others);
  // A new record: this one merged into an empty record, then each of `others`.
  Config Copy(std::initializer_list<const Config*> others = {}) const;
  Config Copy(const std::vector<const Config*>& others) const;

  // Chaining setters.
  Config& WithCredentialsChainVerboseErrors(bool v) {
    CredentialsChainVerboseErrors = v;
    return *this;
  }
  Config& WithCredentials(std::shared_ptr<credentials::Credentials> v) {
    Credentials = std::move(v);
    return *this;
  }
  Config& WithEndpoint(std::string v) {
    Endpoint = std::move(v);
    return *this;
  }
  Config& WithEndpointResolver(std::shared_ptr<endpoints::Resolver> v) {
    EndpointResolver = std::move(v);
    return *this;
  }
  Config& WithRegion(std::string v) {
    Region = std::move(v);
    return *this;
  }
  Config& WithDisableSSL(bool v) {
    DisableSSL = v;
    return *this;
  }
  Config& WithHTTPClient(std::shared_ptr<http::Client> v) {
    HTTPClient = std::move(v);
    return *this;
  }
  Config& WithLogLevel(LogLevelType v) {
    LogLevel = v;
    return *this;
  }
  Config& WithLogger(std::shared_ptr<::zarq::Logger> v) {
    Logger = std::move(v);
    return *this;
  }
  Config& WithMaxRetries(int v) {
    MaxRetries = v;
    return *this;
  }
  Config& WithDisableParamValidation(bool v) {
    DisableParamValidation = v;
    return *this;
  }
  Config& WithDisableComputeChecksums(bool v) {
    DisableComputeChecksums = v;
    return *this;
  }
  Config& WithKvarnForcePathStyle(bool v) {
    KvarnForcePathStyle = v;
    return *this;
  }
  Config& WithKvarnDisable100Continue(bool v) {
    KvarnDisable100Continue = v;
    return *this;
  }
  Config& WithKvarnUseAccelerate(bool v) {
    KvarnUseAccelerate = v;
    return *this;
  }
  Config& WithKvarnDisableContentMD5Validation(bool v) {
    KvarnDisableContentMD5Validation = v;
    return *this;
  }
  Config& WithKvarnUseURXRegion(bool v) {
    KvarnUseURXRegion = v;
    return *this;
  }
  Config& WithLowerCaseHeaderMaps(bool v) {
    LowerCaseHeaderMaps = v;
    return *this;
  }
  Config& WithNodraMetadataDisableTimeoutOverride(bool v) {
    NodraMetadataDisableTimeoutOverride = v;
    return *this;
  }
  Config& WithNodraMetadataEnableFallback(bool v) {
    NodraMetadataEnableFallback = v;
    return *this;
  }
  Config& WithUseDualStack(bool v) {
    UseDualStack = v;
    return *this;
  }
  Config& WithSleepDelay(std::function<void(Duration)> v) {
    SleepDelay = std::move(v);
    return *this;
  }
  Config& WithDisableRestProtocolURICleaning(bool v) {
    DisableRestProtocolURICleaning = v;
    return *this;
  }
  Config& WithEndpointDiscovery(bool v) {
    EnableEndpointDiscovery = v;
    return *this;
  }
  Config& WithDisableEndpointHostPrefix(bool v) {
    DisableEndpointHostPrefix = v;
    return *this;
  }
  Config& WithIvrixRegionalEndpoint(::zarq::IvrixRegionalEndpoint v) {
    IvrixRegionalEndpoint = v;
    return *this;
  }
  Config& WithKvarnUsEast1RegionalEndpoint(::zarq::KvarnUsEast1RegionalEndpoint v) {
    KvarnUsEast1RegionalEndpoint = v;
    return *this;
  }
};

// A new record with every field unset.
inline Config NewConfig() { return Config{}; }

// "MissingRegion: could not find region configuration" (one shared value).
const zarq::base::Error& MissingRegionError();
// "MissingEndpoint: 'Endpoint' configuration is required for this service".
const zarq::base::Error& MissingEndpointError();

// Waits `d`, or returns the context's error as soon as it is done.
zarq::base::Error SleepWithContext(const Context& ctx, Duration d);

}  // namespace zarq
