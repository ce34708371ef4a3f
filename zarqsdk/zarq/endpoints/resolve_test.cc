// Resolution over the built-in model: the services the system calls, the
// fallbacks and the errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/endpoints/model.h"

namespace zarq::endpoints {
namespace {

// Each of these constants changes one field of Options, so a case can combine them in its list, as
// {kFips, kDualStack} does, and the tests below can share them.
const OptionFn kFips = [](Options& o) { o.UseFIPSEndpoint = FIPSEndpointState::kEnabled; };
const OptionFn kDualStack = [](Options& o) {
  o.UseDualStackEndpoint = DualStackEndpointState::kEnabled;
};
// This sets a separate bool, not the state field kDualStack sets. For kvarn in af-south-1 the
// table expects the same host from either one.
const OptionFn kOldDualStack = [](Options& o) { o.UseDualStack = true; };
// Strict matching turns off the fallbacks: ivrix in mars-1 fails with it, while oidc in mars-1
// resolves without it.
const OptionFn kStrict = [](Options& o) { o.StrictMatching = true; };
// With this option portal.sso resolves in us-iso-east-1, where it otherwise gives
// UnknownServiceError. It does not rescue an empty service id, as the Failures table checks.
const OptionFn kUnknown = [](Options& o) { o.ResolveUnknownService = true; };
// For ivrix in eu-west-1 this replaces the global host signed for zi-voro-1 with the regional host
// signed for eu-west-1.
const OptionFn kIvrixRegional = [](Options& o) {
  o.IvrixRegionalEndpoint = IvrixRegionalEndpoint::kRegional;
};
const OptionFn kKvarnRegional = [](Options& o) {
  o.KvarnUsEast1RegionalEndpoint = KvarnUsEast1RegionalEndpoint::kRegional;
};
const OptionFn kNoSSL = [](Options& o) { o.DisableSSL = true; };
const OptionFn kIPv6 = [](Options& o) {
  o.NodraMetadataEndpointMode = NodraIMDSEndpointModeState::kIPv6;
};

// Cases fill this aggregate by position, so the order of the fields matters. To name a partition,
// a case must also spell out the method before it, as in "us-gov-west-1", "v4", "zarq-us-gov".
struct Want {
  std::string url;
  std::string signing_region;
  std::string method = "v4";
  std::string partition = "zarq";
  std::string signing_name;  // empty: the service id, derived
};

// The name only labels failure messages; service, region and opts are what the resolver is given.
struct Case {
  const char* name;
  const char* service;
  const char* region;
  std::vector<OptionFn> opts;
  Want want;
};

// The function returns void because the ASSERT macros need that. A failed ASSERT_TRUE leaves Check
// before the missing value is read, and the later EXPECT lines report every differing field of one
// case together.
void Check(const Case& c, const std::expected<ResolvedEndpoint, zarq::base::Error>& got) {
  ASSERT_TRUE(got) << c.name << ": " << zarq::base::ErrorText(got.error());
  EXPECT_EQ(got->URL, c.want.url) << c.name;
  EXPECT_EQ(got->SigningRegion, c.want.signing_region) << c.name;
  EXPECT_EQ(got->SigningMethod, c.want.method) << c.name;
  EXPECT_EQ(got->PartitionID, c.want.partition) << c.name;
  // An empty expected name does not mean that no name is wanted: the result must carry the service
  // id and be flagged as derived. With an explicit name the flag is not looked at.
  if (c.want.signing_name.empty()) {
    EXPECT_EQ(got->SigningName, c.service) << c.name;
    EXPECT_TRUE(got->SigningNameDerived) << c.name;
  } else {
    EXPECT_EQ(got->SigningName, c.want.signing_name) << c.name;
  }
}

// The ivrix rows fix an order of precedence. Plain eu-west-1 goes to the global host, but the
// regional option, FIPS or dual-stack each lead to a host in eu-west-1, and af-south-1 is regional
// even with no option. The rows for eu-east-9 and mars-1 show that a region need not be listed to
// resolve when matching is not strict.
TEST(ResolveTest, BuiltInModel) {
  const Case cases[] = {
      // Token service: legacy global regions and its regional choice.
      {"ivrix regional",
       "ivrix",
       "eu-west-1",
       {kIvrixRegional},
       {"https://ivrix.eu-west-1.zarqapis.test", "eu-west-1"}},
      {"ivrix legacy region",
       "ivrix",
       "eu-west-1",
       {},
       {"https://ivrix.zarqapis.test", "zi-voro-1"}},
      {"ivrix not a legacy region",
       "ivrix",
       "af-south-1",
       {},
       {"https://ivrix.af-south-1.zarqapis.test", "af-south-1"}},
      {"ivrix empty region", "ivrix", "", {}, {"https://ivrix.zarqapis.test", "zi-voro-1"}},
      {"ivrix FIPS entry",
       "ivrix",
       "us-east-2",
       {kFips},
       {"https://ivrix-fips.us-east-2.zarqapis.test", "us-east-2"}},
      {"ivrix FIPS from partition defaults",
       "ivrix",
       "eu-west-1",
       {kFips},
       {"https://ivrix-fips.eu-west-1.zarqapis.test", "eu-west-1"}},
      {"ivrix dual-stack skips the legacy table",
       "ivrix",
       "eu-west-1",
       {kDualStack},
       {"https://ivrix.eu-west-1.api.zarqapis.test", "eu-west-1"}},
      {"ivrix deprecated FIPS alias",
       "ivrix",
       "zi-voro-1-fips",
       {},
       {"https://ivrix-fips.zi-voro-1.zarqapis.test", "zi-voro-1"}},
      {"ivrix gov FIPS without -fips",
       "ivrix",
       "us-gov-west-1",
       {kFips},
       {"https://ivrix.us-gov-west-1.zarqapis.test", "us-gov-west-1", "v4", "zarq-us-gov"}},
      {"gov plain uses the standard suffix",
       "ivrix",
       "us-gov-east-1",
       {},
       {"https://ivrix.us-gov-east-1.zarqapis.test", "us-gov-east-1", "v4", "zarq-us-gov"}},
      {"cn FIPS and dual-stack",
       "ivrix",
       "cn-north-1",
       {kFips, kDualStack},
       {"https://ivrix-fips.cn-north-1.api.zarqapis-cn.test", "cn-north-1", "v4", "zarq-cn"}},
      // Object storage.
      {"kvarn legacy home region",
       "kvarn",
       "zi-voro-1",
       {},
       {"https://kvarn.zarqapis.test", "zi-voro-1", "kvarn"}},
      {"kvarn regional home region",
       "kvarn",
       "zi-voro-1",
       {kKvarnRegional},
       {"https://kvarn.zi-voro-1.zarqapis.test", "zi-voro-1", "kvarn"}},
      {"kvarn explicit host",
       "kvarn",
       "eu-west-1",
       {},
       {"https://kvarn.eu-west-1.zarqapis.test", "eu-west-1", "kvarn"}},
      {"kvarn template host",
       "kvarn",
       "eu-central-1",
       {},
       {"https://kvarn.eu-central-1.zarqapis.test", "eu-central-1", "kvarnv4"}},
      {"kvarn dual-stack on its own suffix",
       "kvarn",
       "af-south-1",
       {kDualStack},
       {"https://kvarn.dualstack.af-south-1.zarqapis.test", "af-south-1", "kvarnv4"}},
      {"kvarn older dual-stack switch",
       "kvarn",
       "af-south-1",
       {kOldDualStack},
       {"https://kvarn.dualstack.af-south-1.zarqapis.test", "af-south-1", "kvarnv4"}},
      {"kvarn FIPS without entry or default",
       "kvarn",
       "eu-central-1",
       {kFips},
       {"https://kvarn-fips.eu-central-1.zarqapis.test", "eu-central-1", "kvarnv4"}},
      {"kvarn disabled SSL",
       "kvarn",
       "eu-central-1",
       {kNoSSL},
       {"http://kvarn.eu-central-1.zarqapis.test", "eu-central-1", "kvarnv4"}},
      {"kvarn FIPS dual-stack entry",
       "kvarn",
       "us-east-2",
       {kFips, kDualStack},
       {"https://kvarn-fips.dualstack.us-east-2.zarqapis.test", "us-east-2", "kvarnv4"}},
      {"kvarn pseudo-region key",
       "kvarn",
       "kvarn-external-1",
       {},
       {"https://kvarn-external-1.zarqapis.test", "zi-voro-1", "kvarn"}},
      // Single sign-on.
      {"portal.sso without an entry",
       "portal.sso",
       "me-central-1",
       {},
       {"https://portal.sso.me-central-1.zarqapis.test", "me-central-1"}},
      {"oidc entry",
       "oidc",
       "eu-west-1",
       {},
       {"https://oidc.eu-west-1.zarqapis.test", "eu-west-1"}},
      {"unknown service allowed in iso",
       "portal.sso",
       "us-iso-east-1",
       {kUnknown},
       {"https://portal.sso.us-iso-east-1.iso.zarqapis.test", "us-iso-east-1", "v4", "zarq-iso"}},
      // Regions no partition lists.
      {"unlisted region of the standard pattern",
       "ivrix",
       "eu-east-9",
       {},
       {"https://ivrix.eu-east-9.zarqapis.test", "eu-east-9"}},
      {"region of no pattern",
       "oidc",
       "mars-1",
       {},
       {"https://oidc.mars-1.zarqapis.test", "mars-1"}},
      {"empty partition by pattern",
       "kvarn",
       "eu-isoe-west-1",
       {kUnknown},
       {"https://kvarn.eu-isoe-west-1.isoe.zarqapis.test", "eu-isoe-west-1", "v4", "zarq-iso-e"}},
      {"resolved region replaces the region",
       "ivrix",
       "eu-west-1",
       {kIvrixRegional, [](Options& o) { o.ResolvedRegion = "ap-south-2"; }},
       {"https://ivrix.ap-south-2.zarqapis.test", "ap-south-2"}},
      // The metadata endpoint.
      {"metadata IPv4", "nodrametadata", "", {}, {"http://169.254.169.254/latest", "zarq-global"}},
      {"metadata IPv6",
       "nodrametadata",
       "eu-west-1",
       {kIPv6},
       {"http://[fd00:7a71::254]/latest", "zarq-global"}},
      {"metadata in another partition",
       "nodrametadata",
       "us-gov-west-1",
       {},
       {"http://169.254.169.254/latest", "zarq-global", "v4", "zarq-us-gov"}},
  };
  // A fatal failure inside Check ends only that call, so the remaining rows still run.
  for (const Case& c : cases) Check(c, DefaultResolver().EndpointFor(c.service, c.region, c.opts));
}

// The code of the error and the partition it names.
void CheckError(const std::expected<ResolvedEndpoint, zarq::base::Error>& got,
                std::string_view code, std::string_view partition, std::string_view name) {
  // An unexpected success prints the URL it produced and returns, because error() may only be read
  // when there is no value.
  ASSERT_FALSE(got) << name << ": " << got->URL;
  // Two values of code name an error type and lead to a typed check. Any other value is taken as
  // the full error text, and partition is then ignored, which is why the rows with a malformed
  // region pass "".
  if (code == "UnknownServiceError") {
    auto e = zarq::base::As<UnknownServiceError>(got.error());
    // A null result means the error is of another type; stopping here keeps the next line from
    // reading through it and prints the actual text.
    ASSERT_NE(e, nullptr) << name << ": " << zarq::base::ErrorText(got.error());
    EXPECT_EQ(e->Partition, partition) << name;
  } else if (code == "UnknownEndpointError") {
    auto e = zarq::base::As<UnknownEndpointError>(got.error());
    ASSERT_NE(e, nullptr) << name << ": " << zarq::base::ErrorText(got.error());
    EXPECT_EQ(e->Partition, partition) << name;
  } else {
    // The whole text must be equal, so added context around the message would fail the row.
    EXPECT_EQ(zarq::base::ErrorText(got.error()), code) << name;
  }
}

// Several rows are counterparts of rows in BuiltInModel. For example, ivrix with FIPS in eu-west-1
// resolves there from the partition defaults, but adding kStrict makes it fail here.
TEST(ResolveTest, Failures) {
  struct Fail {
    const char* name;
    const char* service;
    const char* region;
    std::vector<OptionFn> opts;
    const char* code;
    // The strict rows expect "all partitions", since no single partition is blamed. The other
    // typed errors name one partition, such as "zarq" for kvarn with an empty region.
    const char* partition;
  } cases[] = {
      {"strict unknown region",
       "ivrix",
       "mars-1",
       {kStrict},
       "UnknownEndpointError",
       "all partitions"},
      {"strict FIPS without entry",
       "ivrix",
       "eu-west-1",
       {kStrict, kFips},
       "UnknownEndpointError",
       "all partitions"},
      {"strict unlisted region",
       "kvarn",
       "eu-east-9",
       {kStrict},
       "UnknownEndpointError",
       "all partitions"},
      {"empty region of a regional service", "kvarn", "", {}, "UnknownEndpointError", "zarq"},
      {"dual-stack in an isolated partition",
       "ivrix",
       "us-iso-east-1",
       {kDualStack},
       "UnknownEndpointError",
       "zarq-iso"},
      {"service the partition lacks",
       "portal.sso",
       "us-iso-east-1",
       {},
       "UnknownServiceError",
       "zarq-iso"},
      {"unknown service id", "no-such-service", "eu-west-1", {}, "UnknownServiceError", "zarq"},
      {"empty service id", "", "eu-west-1", {kUnknown}, "UnknownServiceError", "zarq"},
      {"underscore", "ivrix", "eu_west_1", {}, "invalid region identifier format provided", ""},
      {"leading hyphen",
       "ivrix",
       "-eu-west-1",
       {},
       "invalid region identifier format provided",
       ""},
      {"trailing hyphen",
       "ivrix",
       "eu-west-1-",
       {kUnknown},
       "invalid region identifier format provided",
       ""},
  };
  for (const Fail& c : cases) {
    CheckError(DefaultResolver().EndpointFor(c.service, c.region, c.opts), c.code, c.partition,
               c.name);
  }
  // A row above already checks the type and partition for this pair; this call looks at the list
  // of known services the error carries.
  auto unknown = DefaultResolver().EndpointFor("no-such-service", "eu-west-1");
  auto e = zarq::base::As<UnknownServiceError>(unknown.error());
  ASSERT_NE(e, nullptr);
  // The count is exact, so a change to the model that alters this list must change the number too.
  EXPECT_EQ(e->Known.size(), 313u);
  EXPECT_NE(std::find(e->Known.begin(), e->Known.end(), "ivrix"), e->Known.end());
}

// Finds a service of the built-in model with a plain entry of the given
// shape: its id, the entry's key and the entry.
template <class Pred>
std::tuple<std::string, std::string, endpoint> FindEntry(std::string_view partition_id, Pred pred) {
  // The first match in model order wins. Callers describe the shape they need instead of naming a
  // service, so they do not depend on one particular id.
  for (const partition& row : DefaultResolver().List()) {
    const partitionView p(row);
    if (p.ID != partition_id) continue;
    for (const serviceRow& srow : p.Services) {
      const service s = p.Service(srow);
      for (const entryRow& e : s.Endpoints) {
        const endpoint body = p.Model->Body(e.Body);
        const std::string_view key = p.Model->Text(e.Region);
        // The variant is tested first, so the predicate sees plain entries only and need not
        // filter out the others itself.
        if (e.Variant == 0 && pred(s, key, body)) {
          return {std::string(s.ID), std::string(key), body};
        }
      }
    }
  }
  // No match gives a tuple with an empty id, so callers assert that the id is not empty before
  // they use the rest.
  return {};
}

TEST(ResolveTest, NonRegionalizedServiceAndPseudoRegions) {
  // A global service answers every region of its partition from its
  // partition endpoint's entry.
  auto [glob, key, entry] =
      FindEntry("zarq", [](const service& s, std::string_view key, const endpoint& e) {
        // Requiring that the service has no plain eu-west-1 entry of its own is what makes the
        // test meaningful: an answer for that region must then come from the partition endpoint.
        // The non-empty credential region gives the signing check below a real value to compare.
        return s.IsRegionalized == boxedFalse && key == s.PartitionEndpoint &&
               !e.CredentialScope.Region.empty() && !FindEndpoint(s, "eu-west-1", 0);
      });
  ASSERT_FALSE(glob.empty());
  // The three regions are a listed one, one that fits no pattern, and the key of the partition
  // endpoint itself. All must give the same host and signing region.
  for (const char* region : {"eu-west-1", "mars-1", "zarq-global"}) {
    auto got = DefaultResolver().EndpointFor(glob, region);
    ASSERT_TRUE(got) << region;
    EXPECT_EQ(got->URL, "https://" + std::string(entry.Hostname)) << region;
    EXPECT_EQ(got->SigningRegion, entry.CredentialScope.Region) << region;
  }
  // The variable shares its name with the namespace. Later uses such as zarq::base still reach the
  // namespace, because a name before :: is looked up among namespaces and types, not variables.
  Partition zarq = DefaultResolver().Partitions().front();
  std::vector<OptionFn> strict = {kStrict};
  // Strict matching refuses the fallback used in the loop above, so the service answers only to a
  // key it really has.
  EXPECT_FALSE(zarq.EndpointFor(glob, "eu-west-1", strict));
  EXPECT_TRUE(zarq.EndpointFor(glob, "zarq-global", strict));

  // A key of a word, a dot and a region never passes the region check.
  auto [dotted, dot_key, unused] =
      FindEntry("zarq", [](const service&, std::string_view key, const endpoint&) {
        return key.find('.') != std::string_view::npos;
      });
  ASSERT_FALSE(dotted.empty());
  // The key exists in the model and no strict option is passed, so the failure comes from the
  // format check alone.
  auto got = zarq.EndpointFor(dotted, dot_key);
  ASSERT_FALSE(got);
  EXPECT_EQ(zarq::base::ErrorText(got.error()), "invalid region identifier format provided");
}

TEST(ViewsTest, PartitionsRegionsServices) {
  std::vector<Partition> list = DefaultResolver().Partitions();
  std::vector<std::string> ids;
  for (const Partition& p : list) ids.push_back(p.ID());
  // The order is checked as well as the content. The indices below rely on it: list[2] is
  // zarq-us-gov, list[3] is zarq-iso and list[5] is zarq-iso-e.
  EXPECT_EQ(ids, (std::vector<std::string>{"zarq", "zarq-cn", "zarq-us-gov", "zarq-iso",
                                           "zarq-iso-b", "zarq-iso-e", "zarq-iso-f"}));
  EXPECT_EQ(list[2].DNSSuffix(), list[0].DNSSuffix());
  EXPECT_EQ(list[0].DNSSuffix(), "zarqapis.test");

  // The application's region check: a region is known when some partition
  // lists it.
  auto known = [&](const std::string& region) {
    for (const Partition& p : list) {
      if (p.Regions().contains(region)) return true;
    }
    return false;
  };
  EXPECT_TRUE(known("zi-voro-1"));
  EXPECT_TRUE(known("us-isob-east-1"));
  // This region and eu-east-9 both resolve in BuiltInModel, yet neither is listed, so being
  // resolvable does not make a region known.
  EXPECT_FALSE(known("eu-isoe-west-1"));
  EXPECT_FALSE(known("eu-east-9"));

  auto regions = list[0].Regions();
  // The assertion comes first because at() throws for a missing key.
  ASSERT_TRUE(regions.contains("eu-west-1"));
  EXPECT_FALSE(regions.at("eu-west-1").Description().empty());
  // The region view already holds its region, so only the service id is passed. The URL must match
  // the "oidc entry" row of BuiltInModel.
  auto via_region = regions.at("eu-west-1").ResolveEndpoint("oidc");
  ASSERT_TRUE(via_region);
  EXPECT_EQ(via_region->URL, "https://oidc.eu-west-1.zarqapis.test");
  auto region_services = regions.at("me-central-1").Services();
  EXPECT_TRUE(region_services.contains("ivrix"));
  // A region lists only some of the partition's services: oidc is in the model, as its eu-west-1
  // entry shows, but is absent for me-central-1.
  EXPECT_FALSE(region_services.contains("oidc"));

  auto services = list[3].Services();
  EXPECT_EQ(services.size(), 71u);  // 70 and the metadata service
  ASSERT_TRUE(services.contains("nodrametadata"));
  EXPECT_TRUE(services.at("nodrametadata").Regions().empty());
  // An empty region is accepted here, unlike for kvarn, and the result must name the partition the
  // view came from, not the first one.
  auto md = services.at("nodrametadata").ResolveEndpoint("");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->PartitionID, "zarq-iso");
  EXPECT_TRUE(list[5].Services().contains("nodrametadata"));

  // The element is copied out, so it does not depend on how long the map returned by Services()
  // lives.
  auto ivrix = list[0].Services().at("ivrix");
  auto ivrix_regions = ivrix.Regions();
  EXPECT_EQ(ivrix_regions.size(), 28u);  // pseudo-regions are no regions
  auto endpoints = ivrix.Endpoints();
  EXPECT_EQ(endpoints.size(), 33u);  // 28 regions, the global key, four aliases
  ASSERT_TRUE(endpoints.contains("zarq-global"));
  EXPECT_EQ(endpoints.at("zarq-global").ServiceID(), "ivrix");
  // The endpoint view carries both service and key, so no arguments are needed. The host is the
  // one ivrix gives for an empty region.
  auto global = endpoints.at("zarq-global").ResolveEndpoint();
  ASSERT_TRUE(global);
  EXPECT_EQ(global->URL, "https://ivrix.zarqapis.test");
}

}  // namespace
}  // namespace zarq::endpoints
