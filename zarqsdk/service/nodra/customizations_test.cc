// The compute-service request customization: the presigned CopySnapshot
// copy addressed to the source region, and the retry policy of the two
// network operations.
#include "zarqsdk/service/nodra/customizations.h"

#include <gtest/gtest.h>

#include "zarqsdk/private/protocol/query/query.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace zarq::service::nodra {
namespace {

using namespace std::chrono_literals;

// Plays the part of a client: assembles handlers and client info for the home region, then runs
// the package hook by hand. The Build handler is already in the list when the hook runs, so the
// hook's front insertion is really tested.
std::shared_ptr<request::Request> NewRequest(const std::string& op,
                                             std::shared_ptr<CopySnapshotInput> in,
                                             zarq::Config cfg) {
  request::Handlers h = defaults::Handlers();
  h.Build.PushBackNamed(protocol::query::BuildHandler);
  h.Sign.PushBackNamed(signer::v4::SignRequestHandler);
  request::ClientInfo info{.ServiceName = "nodra",
                           .APIVersion = "2016-11-15",
                           .Endpoint = "https://nodra.zi-voro-1.zarqapis.test",
                           .SigningName = "nodra",
                           .SigningRegion = "zi-voro-1"};
  // The null retryer leaves the choice of policy to request::New and the hook. The last argument
  // only fills the place of the output record.
  auto r = request::New(cfg, info, h, nullptr,
                        request::Operation{.Name = op, .HTTPMethod = "POST", .HTTPPath = "/"}, in,
                        std::make_shared<CopySnapshotInput>());
  EXPECT_EQ(initRequest(), &customizeRequest);
  initRequest()(*r);
  return r;
}

zarq::Config BaseConfig() {
  zarq::Config cfg = defaults::Config();
  cfg.WithRegion("zi-voro-1")
      .WithCredentials(credentials::NewStaticCredentials("QKIAEXAMPLE", "secret", ""))
      .WithEndpointResolver(std::make_shared<endpoints::ResolverFunc>(
          [](std::string_view service, std::string_view region,
             std::span<const endpoints::OptionFn>)
              -> std::expected<endpoints::ResolvedEndpoint, zarq::base::Error> {
            // The one region that fails, used to drive the error path of fillPresignedURL.
            if (region == "nowhere-1")
              return std::unexpected(zarq::base::NewError("no such region"));
            return endpoints::ResolvedEndpoint{.URL = "https://" + std::string(service) + "." +
                                                      std::string(region) + ".zarqapis.test",
                                               .SigningRegion = std::string(region)};
          }));
  return cfg;
}

TEST(NodraCustomization, CopySnapshotGetsAPresignedURLOfTheSourceRegion) {
  auto in = std::make_shared<CopySnapshotInput>();
  in->SetSourceRegion("eu-west-1").SetSourceSnapshotId("snap-1");
  auto r = NewRequest("CopySnapshot", in, BaseConfig());
  // Checked before Build, since the handler's place in the list is what lets its fields be
  // serialised.
  ASSERT_EQ(r->Handlers.Build.entries().front().Name, "nodraCopySnapshotPresignedUrl");
  ASSERT_EQ(r->Build(), nullptr) << zarq::base::ErrorText(r->Error);
  // The destination is the request's own region, although the URL points at the source region.
  EXPECT_EQ(in->DestinationRegion, "zi-voro-1");
  ASSERT_TRUE(in->PresignedUrl);
  const std::string& url = *in->PresignedUrl;
  EXPECT_TRUE(url.starts_with("https://nodra.eu-west-1.zarqapis.test/?")) << url;
  // The parts show that the copy was built as a query with the destination already set, that 5
  // minutes became 300 seconds, and that the credential scope names the source region, with its
  // slash escaped as %2F.
  for (const char* part :
       {"Action=CopySnapshot", "SourceSnapshotId=snap-1", "destinationRegion=zi-voro-1",
        "X-Qvo-Signature=", "X-Qvo-Expires=300", "eu-west-1%2Fnodra"}) {
    EXPECT_NE(url.find(part), std::string::npos) << part << " in " << url;
  }
  EXPECT_EQ(url.find("presignedUrl"), std::string::npos);  // the copy had none
  EXPECT_EQ(in->String().find(url), std::string::npos);    // printed as <sensitive>

  // A URL given by the caller stays, and so does the destination.
  auto given = std::make_shared<CopySnapshotInput>();
  given->SetSourceRegion("eu-west-1").SetSourceSnapshotId("snap-1").SetPresignedUrl("given");
  auto r2 = NewRequest("CopySnapshot", given, BaseConfig());
  ASSERT_EQ(r2->Build(), nullptr);
  EXPECT_EQ(given->PresignedUrl, "given");
  // The handler returns on a given URL before it assigns the destination, so the field stays unset
  // rather than empty.
  EXPECT_FALSE(given->DestinationRegion.has_value());

  // A source region that does not resolve fails the request.
  auto lost = std::make_shared<CopySnapshotInput>();
  lost->SetSourceRegion("nowhere-1").SetSourceSnapshotId("snap-1");
  auto r3 = NewRequest("CopySnapshot", lost, BaseConfig());
  // The resolver's error passes through r.Error and comes out of Build with its text unchanged.
  EXPECT_EQ(zarq::base::ErrorText(r3->Build()), "no such region");
}

// Runs the hook over pairs of operation and config, then tells the slow policy from others by its
// 1-second minimum delay.
TEST(NodraCustomization, NetworkOperationsGetTheSlowRetryer) {
  struct Case {
    const char* op;
    std::optional<int> max_retries;
    bool configured_retryer;
    std::optional<int> want;  // none: the request's own retry policy stays
  };
  // In order: an explicit 0 is kept, unset and -1 both become 3, a configured retryer wins over
  // the operation name, and an operation outside the pair is left alone even with MaxRetries set.
  const std::vector<Case> cases = {
      {"ModifyNetworkInterfaceAttribute", 0, false, 0},
      {"AssignPrivateIpAddresses", std::nullopt, false, 3},
      {"AssignPrivateIpAddresses", -1, false, 3},
      {"ModifyNetworkInterfaceAttribute", 5, true, std::nullopt},
      {"DescribeInstances", 5, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    zarq::Config cfg = BaseConfig();
    cfg.MaxRetries = c.max_retries;
    if (c.configured_retryer) cfg.Retryer = std::make_shared<client::DefaultRetryer>(7);
    // The record type does not matter here, as the hook looks only at the operation name and the
    // config, and the request is never built.
    auto in = std::make_shared<CopySnapshotInput>();
    auto r = NewRequest(c.op, in, cfg);
    auto d = std::dynamic_pointer_cast<client::DefaultRetryer>(r->Retryer);
    if (!c.want) {
      // Either another retryer type or a DefaultRetryer without the 1-second delay shows that the
      // hook kept away.
      EXPECT_TRUE(!d || d->MinRetryDelay != 1s);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->NumMaxRetries, *c.want);
    EXPECT_EQ(d->MinRetryDelay, 1s);
    EXPECT_EQ(d->MinThrottleDelay, 1s);
    EXPECT_EQ(d->MaxRetryDelay, 8s);
    EXPECT_EQ(d->MaxThrottleDelay, 8s);
  }
}

TEST(NodraRecords, ValidateNamesBothRequiredMembers) {
  CopySnapshotInput in;
  auto err = in.Validate();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("CopySnapshotInput.SourceRegion"), std::string::npos);
  EXPECT_NE(err->Error().find("CopySnapshotInput.SourceSnapshotId"), std::string::npos);
  // Also fixes the order of the report: SourceRegion is named before SourceSnapshotId.
  EXPECT_LT(err->Error().find("SourceRegion"), err->Error().find("SourceSnapshotId"));
}

}  // namespace
}  // namespace zarq::service::nodra
