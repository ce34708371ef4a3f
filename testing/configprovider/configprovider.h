// A client configuration provider that stands in for a session in tests: a
// fixed configuration, the default handler lists with parameter validation
// (as a session puts it), and one endpoint for every service, typically the
// in-process fake cloud. It records which services were asked for.
//
// Thread-safety: ClientConfig may be called from several threads; the
// public fields are set before the provider is used.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/corehandlers/handlers.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/logger.h"

namespace testing_configprovider {

// A logger that keeps every line, for tests that grep what the SDK logged.
class CapturedLog {
 public:
  std::shared_ptr<zarq::Logger> Logger() {
    return std::make_shared<zarq::LoggerFunc>(
        [this](std::span<const zarq::base::strfmt::Arg> values) {
          std::lock_guard lock(mu_);
          text_ += zarq::JoinLogValues(values);
          text_ += "\n";
        });
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class TestProvider final : public zarq::client::ConfigProvider {
 public:
  zarq::Config cfg = zarq::defaults::Config();
  zarq::request::Handlers handlers = zarq::defaults::Handlers();
  std::string endpoint;
  std::string signing_region = "zi-voro-1";
  std::string signing_name;
  bool signing_name_derived = true;

  zarq::client::Config ClientConfig(const std::string& service,
                                    const std::vector<const zarq::Config*>& cfgs) override {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(service);
    }
    auto merged = std::make_shared<zarq::Config>(cfg.Copy(cfgs));
    zarq::request::Handlers h = handlers.Copy();
    h.Validate.RemoveByName(zarq::corehandlers::ValidateParametersHandler.Name);
    if (!merged->DisableParamValidation.value_or(false)) {
      h.Validate.PushBackNamed(zarq::corehandlers::ValidateParametersHandler);
    }
    return zarq::client::Config{.Config = merged,
                                .Handlers = std::move(h),
                                .PartitionID = "zarq",
                                .Endpoint = endpoint,
                                .SigningRegion = signing_region,
                                .SigningName = signing_name,
                                .ResolvedRegion = "",
                                .SigningNameDerived = signing_name_derived};
  }

  // The services asked for, in order.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

}  // namespace testing_configprovider
