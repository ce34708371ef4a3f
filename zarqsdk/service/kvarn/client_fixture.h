// The fixture of the Kvarn client tests: the in-process fake cloud and a
// stand-in for a session that hands the client its configuration.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakezarq/fakezarq.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/zarq/corehandlers/handlers.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::service::kvarn::kvarntest {

// A fixed configuration, the default handler lists with parameter
// validation last in Validate, and the fake's endpoint.
class TestProvider final : public client::ConfigProvider {
 public:
  // The base settings that SetUp fills in. ClientConfig merges the caller's configurations over a
  // copy of them for every client.
  zarq::Config cfg;
  request::Handlers handlers = defaults::Handlers();
  std::string endpoint;
  std::string signing_region = "zi-voro-1";
  // The service name of the latest ClientConfig call, kept so that a test can check what New asked
  // for.
  std::string asked_for;

  // Works on copies of cfg and handlers, so that handlers a client's hooks add to its own lists do
  // not turn up in the next client built from this provider.
  client::Config ClientConfig(const std::string& service,
                              const std::vector<const zarq::Config*>& cfgs) override {
    asked_for = service;
    auto merged = std::make_shared<zarq::Config>(cfg.Copy(cfgs));
    request::Handlers h = handlers.Copy();
    // Removing by name before pushing back leaves the validator in the list once and at its end,
    // whatever `handlers` held. With DisableParamValidation set to true it stays out altogether.
    h.Validate.RemoveByName(corehandlers::ValidateParametersHandler.Name);
    if (!merged->DisableParamValidation.value_or(false)) {
      h.Validate.PushBackNamed(corehandlers::ValidateParametersHandler);
    }
    // An endpoint from the caller's configuration wins; the fake's address only fills the gap.
    if (!merged->Endpoint) merged->Endpoint = endpoint;
    const std::string ep = *merged->Endpoint;
    return client::Config{.Config = merged,
                          .Handlers = std::move(h),
                          .PartitionID = "zarq",
                          .Endpoint = ep,
                          .SigningRegion = signing_region,
                          .SigningName = "kvarn",
                          .ResolvedRegion = "",
                          .SigningNameDerived = true};
  }
};

class KvarnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakezarq::Config fc;
    // A small minimum part size lets multipart tests work with tiny bodies.
    fc.min_part_size = 8;
    auto fake = fakezarq::StartLocal(fc);
    // A fatal failure here ends SetUp with fake_ still null, and GoogleTest then skips the test
    // body, so tests may use fake_ unchecked.
    ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
    fake_ = std::move(*fake);
    fakezarq::Credential keys = fakezarq::TestCredential();
    provider_.cfg = defaults::Config();
    http::ClientOptions opts;
    opts.ConnectTo = {"::127.0.0.1:"};
    provider_.cfg.WithRegion("zi-voro-1")
        .WithLogger(std::make_shared<LoggerFunc>([](std::span<const zarq::base::strfmt::Arg>) {}))
        .WithHTTPClient(http::NewClient(opts))
        .WithCredentials(
            credentials::NewStaticCredentials(keys.access_key_id, keys.secret_access_key, ""))
        .WithSleepDelay([this](Duration d) {
          // Records the pause instead of sleeping, so retries and waiters run at full speed and a
          // test can compare the pauses through Delays().
          std::lock_guard lock(mu_);
          delays_.push_back(d);
        });
    // The address is known only once the fake runs, and ClientConfig reads it when a client is
    // made, so clients must be made after this point.
    provider_.endpoint = fake_->Endpoint();
  }

  std::shared_ptr<Kvarn> MakeClient(const zarq::Config* extra = nullptr) {
    return extra ? New(provider_, {extra}) : New(provider_);
  }

  std::vector<Duration> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

  // The requests of one operation that reached the fake.
  std::vector<fakezarq::RecordedRequest> RequestsOf(const std::string& op) const {
    std::vector<fakezarq::RecordedRequest> out;
    for (auto& r : fake_->Requests()) {
      if (r.operation == op) out.push_back(std::move(r));
    }
    return out;
  }

  // Declared before provider_ and so destroyed after it: the server outlives the configuration
  // that points to it.
  std::unique_ptr<fakezarq::Server> fake_;
  TestProvider provider_;
  // Guards delays_, which the sleep hook may fill from a thread other than the test's.
  std::mutex mu_;
  std::vector<Duration> delays_;
};

// A null error gives "<nil>", so an assertion on the text also works for success.
inline std::string ErrText(const zarq::base::Error& err) {
  return err ? zarq::base::ErrorText(err) : "<nil>";
}
inline std::string CodeOf(const zarq::base::Error& err) { return zarqerr::CodeOf(err); }

}  // namespace zarq::service::kvarn::kvarntest
