#include "zarqsdk/zarq/defaults/defaults.h"

#include <gtest/gtest.h>

#include "zarqsdk/zarq/endpoints/endpoints.h"

namespace zarq::defaults {
namespace {

// The default record resolves over the built-in endpoint model by itself: a
// client made from it without a session finds its endpoints.
TEST(DefaultConfigTest, ResolvesOverTheBuiltInModel) {
  zarq::Config c = Config();
  ASSERT_NE(c.EndpointResolver, nullptr);
  EXPECT_EQ(c.EndpointResolver.get(), &endpoints::DefaultResolver());
  auto ep = c.EndpointResolver->EndpointFor("ivrix", "af-south-1");
  ASSERT_TRUE(ep) << zarq::base::ErrorText(ep.error());
  EXPECT_EQ(ep->URL, "https://ivrix.af-south-1.zarqapis.test");
}

}  // namespace
}  // namespace zarq::defaults
