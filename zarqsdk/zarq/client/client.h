// The generic service client: metadata, configuration, handler lists and the
// retry policy every service client is built on; the standard retry policy;
// and the debug-logging handlers of requests and responses.
//
// Thread-safety: a Client is only read after construction and may serve
// requests from many threads at once. DefaultRetryer is a plain value.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::client {

using ClientInfo = request::ClientInfo;

// What a configuration provider returns for one service.
struct Config {
  std::shared_ptr<zarq::Config> Config;
  request::Handlers Handlers;
  std::string PartitionID;
  std::string Endpoint;
  std::string SigningRegion;
  std::string SigningName;
  std::string ResolvedRegion;
  bool SigningNameDerived = false;
};

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual Config ClientConfig(const std::string& service_name,
                              const std::vector<const zarq::Config*>& cfgs) = 0;
};

// The standard retry policy: exponential, jittered back-off.
class DefaultRetryer final : public request::Retryer {
 public:
  DefaultRetryer() = default;
  explicit DefaultRetryer(int max_retries) : NumMaxRetries(max_retries) {}

  int NumMaxRetries = 0;
  Duration MinRetryDelay{0};     // 0 means 30 ms
  Duration MinThrottleDelay{0};  // 0 means 500 ms
  Duration MaxRetryDelay{0};     // 0 means 300 s
  Duration MaxThrottleDelay{0};  // 0 means 300 s

  int MaxRetries() const override { return NumMaxRetries; }
  Duration RetryRules(request::Request& r) const override;
  bool ShouldRetry(request::Request& r) const override;
  std::string TypeName() const override { return "client.DefaultRetryer"; }
};

// The Retry-After delay of a 429 or 503 response, when it has one, clamped
// to [-cap, cap].
std::optional<Duration> RetryAfterDelay(const request::Request& r, Duration cap);

class Client {
 public:
  using Option = std::function<void(Client&)>;

  std::shared_ptr<request::Retryer> Retryer;
  ::zarq::client::ClientInfo ClientInfo;
  zarq::Config Config;
  request::Handlers Handlers;

  std::shared_ptr<request::Request> NewRequest(const request::Operation& op,
                                               request::AnyRecord params,
                                               request::AnyRecord data) const;
  // Pushes the request and response logging handlers.
  void AddDebugHandlers();

  int MaxRetries() const { return Retryer->MaxRetries(); }
};

// Builds a client: copies the handlers, picks the retry policy, adds the
// debug handlers, then runs the options.
std::shared_ptr<Client> New(const zarq::Config& cfg, const ClientInfo& info,
                            const request::Handlers& handlers,
                            const std::vector<Client::Option>& options = {});

// The logging handlers.
extern const request::NamedHandler LogHTTPRequestHandler;
extern const request::NamedHandler LogHTTPResponseHandler;
extern const request::NamedHandler LogHTTPResponseHeaderHandler;

}  // namespace zarq::client
