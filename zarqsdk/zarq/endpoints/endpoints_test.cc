/*
 * Pins down the parts of the resolver that need no endpoint model: the text forms of the states,
 * the option functions and the variant they lead to, the scheme put before a host, and the texts
 * of the two resolution errors. The tests share no state and may run in any order. A bare Error
 * converts to false on success, so EXPECT_FALSE on SetFromString means it worked, while
 * ASSERT_FALSE on an expected value means it failed.
 */
#include "zarqsdk/zarq/endpoints/endpoints.h"

#include <gtest/gtest.h>

namespace zarq::endpoints {
namespace {

TEST(EndpointStatesTest, Parsers) {
  // One variable runs through the calls below, so their order matters. It starts at kIPv4 so that
  // the blank text is seen to reset it.
  NodraIMDSEndpointModeState mode = NodraIMDSEndpointModeState::kIPv4;
  EXPECT_FALSE(SetFromString(mode, " \t "));
  EXPECT_EQ(mode, NodraIMDSEndpointModeState::kUnset);
  EXPECT_FALSE(SetFromString(mode, "ipv6"));
  EXPECT_EQ(mode, NodraIMDSEndpointModeState::kIPv6);
  EXPECT_EQ(zarq::base::ErrorText(SetFromString(mode, "IPv5")),
            "unknown Nodra IMDS endpoint mode, must be either IPv6 or IPv4");
  // Still the value that "ipv6" set: a rejected text must not touch the mode.
  EXPECT_EQ(mode, NodraIMDSEndpointModeState::kIPv6);
  EXPECT_FALSE(SetFromString(mode, " IPV4\n"));
  EXPECT_EQ(mode, NodraIMDSEndpointModeState::kIPv4);

  EXPECT_EQ(GetIvrixRegionalEndpoint("Regional"), IvrixRegionalEndpoint::kRegional);
  EXPECT_EQ(GetIvrixRegionalEndpoint("legacy"), IvrixRegionalEndpoint::kLegacy);
  // Unlike SetFromString, this parser neither trims nor accepts the empty text. The error ends
  // with the text as given, so for "" it ends in "for " and nothing more.
  for (const char* bad : {"", " legacy", "global"}) {
    auto got = GetIvrixRegionalEndpoint(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error()->Error(),
              std::string("unable to resolve the value of IvrixRegionalEndpoint for ") + bad);
  }
  EXPECT_EQ(GetKvarnUsEast1RegionalEndpoint("REGIONAL"), KvarnUsEast1RegionalEndpoint::kRegional);
  auto kvarn = GetKvarnUsEast1RegionalEndpoint("x");
  ASSERT_FALSE(kvarn);
  EXPECT_EQ(kvarn.error()->Error(),
            "unable to resolve the value of KvarnUsEast1RegionalEndpoint for x");

  EXPECT_EQ(String(IvrixRegionalEndpoint::kUnset), "");
  EXPECT_EQ(String(IvrixRegionalEndpoint::kLegacy), "legacy");
  EXPECT_EQ(String(KvarnUsEast1RegionalEndpoint::kRegional), "regional");
  EXPECT_EQ(String(static_cast<IvrixRegionalEndpoint>(7)), "unknown");
}

TEST(OptionsTest, SetAppliesInOrder) {
  std::vector<OptionFn> fns = {[](Options& o) { o.DisableSSL = true; },
                               [](Options& o) { o.ResolvedRegion = "a"; },
                               [](Options& o) { o.ResolvedRegion = "b"; }};
  Options o;
  o.Set(fns);
  EXPECT_TRUE(o.DisableSSL);
  EXPECT_EQ(o.ResolvedRegion, "b");
}

TEST(OptionsTest, EndpointVariant) {
  // The same bits as fipsVariant and dualStackVariant in model.h, which endpoints.h does not
  // declare.
  constexpr uint64_t kFips = uint64_t{1} << 63, kDual = uint64_t{1} << 62;
  // UseDualStack alone gives the dual-stack bit for the two kvarn services and 0 for "ivrix". In
  // the fourth row kDisabled is a set state, so it overrides UseDualStack.
  struct Case {
    bool use_dual_stack;
    DualStackEndpointState dual;
    FIPSEndpointState fips;
    const char* service;
    uint64_t want;
  } cases[] = {
      {true, DualStackEndpointState::kUnset, FIPSEndpointState::kUnset, "kvarn", kDual},
      {true, DualStackEndpointState::kUnset, FIPSEndpointState::kUnset, "kvarn-control", kDual},
      {true, DualStackEndpointState::kUnset, FIPSEndpointState::kUnset, "ivrix", 0},
      {true, DualStackEndpointState::kDisabled, FIPSEndpointState::kUnset, "kvarn", 0},
      {false, DualStackEndpointState::kEnabled, FIPSEndpointState::kUnset, "ivrix", kDual},
      {false, DualStackEndpointState::kUnset, FIPSEndpointState::kEnabled, "ivrix", kFips},
      {false, DualStackEndpointState::kUnset, FIPSEndpointState::kDisabled, "ivrix", 0},
      {false, DualStackEndpointState::kEnabled, FIPSEndpointState::kEnabled, "kvarn",
       kFips | kDual},
  };
  for (const Case& c : cases) {
    Options o;
    o.UseDualStack = c.use_dual_stack;
    o.UseDualStackEndpoint = c.dual;
    o.UseFIPSEndpoint = c.fips;
    EXPECT_EQ(o.getEndpointVariant(c.service), c.want) << c.service;
  }
}

TEST(AddSchemeTest, Cases) {
  struct Case {
    const char* endpoint;
    bool disable_ssl;
    const char* want;
  } cases[] = {
      {"https://host.test", false, "https://host.test"},
      {"ftp://host.test/x", true, "ftp://host.test/x"},
      {"host.test", false, "https://host.test"},
      {"host.test", true, "http://host.test"},
      {"127.0.0.1:8080", false, "https://127.0.0.1:8080"},
      {"host.test:443/a://b", false, "https://host.test:443/a://b"},
      {"://host.test", false, "https://://host.test"},
      {"", false, "https://"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddScheme(c.endpoint, c.disable_ssl), c.want) << c.endpoint;
}

TEST(ResolutionErrorsTest, Texts) {
  // An empty list of known services leaves the "known" part out of the text.
  UnknownServiceError bare("zarq", "svc", {});
  EXPECT_EQ(bare.Error(),
            "UnknownServiceError: could not resolve endpoint for unknown service\n"
            "\tpartition: \"zarq\", service: \"svc\"");
  EXPECT_EQ(bare.String(), bare.Error());
  EXPECT_EQ(bare.OrigErr(), nullptr);
  // The quote inside the service id must come out escaped.
  UnknownServiceError known("zarq", "s\"q", {"a", "b"});
  EXPECT_EQ(known.Error(),
            "UnknownServiceError: could not resolve endpoint for unknown service\n"
            "\tpartition: \"zarq\", service: \"s\\\"q\", known: [a b]");
  UnknownEndpointError ep("all partitions", "ivrix", "mars-1", {"x"});
  EXPECT_EQ(ep.Code(), "UnknownEndpointError");
  EXPECT_EQ(ep.Error(),
            "UnknownEndpointError: could not resolve endpoint\n"
            "\tpartition: \"all partitions\", service: \"ivrix\", region: \"mars-1\", known: [x]");
}

}  // namespace
}  // namespace zarq::endpoints
