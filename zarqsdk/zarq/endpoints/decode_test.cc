// Decoding model documents, and the resolution rules seen through a small
// decoded model.
#include "zarqsdk/zarq/endpoints/decode.h"

#include <gtest/gtest.h>

namespace zarq::endpoints {
namespace {

// One partition that exercises the decoding rules together. The variants that must be skipped
// carry the hostname "never", so a kept one would show up in a URL. "web" varies protocols and
// signature versions by region, "old" gets its deprecation mark from the service defaults, and
// "glob" sends its regions to one partition endpoint.
constexpr std::string_view kDocument = R"({"partitions": [{
  "partition": "p1", "partitionName": "Test One", "dnsSuffix": "p1.test",
  "regionRegex": "^(us|eu)\\-\\w+\\-\\d+$",
  "defaults": {"hostname": "{service}.{region}.{dnsSuffix}", "protocols": ["https"],
               "signatureVersions": ["v4"],
               "variants": [{"tags": ["fips"], "hostname": "{service}-fips.{region}.{dnsSuffix}",
                             "dnsSuffix": "p1.test"},
                            {"tags": ["dualstack", "other"], "hostname": "never"},
                            {"tags": [], "hostname": "never"}]},
  "regions": {"us-east-1": {"description": "East"}, "eu-west-1": {"description": "West"}},
  "services": {
    "web": {"endpoints": {
      "us-east-1": {"protocols": ["http", "https"], "signatureVersions": ["v2", "v4"]},
      "eu-west-1": {"protocols": ["http"], "signatureVersions": ["v2"]},
      "us-west-1": {"protocols": ["ftp", "gopher"], "signatureVersions": ["s3", "v9"]},
      "us-west-2": {"hostname": "{service}.{region}.{region}.{dnsSuffix}.{service}"},
      "eu-old-1": {"deprecated": true, "credentialScope": {"service": "webby"}},
      "us-east-2": {"variants": [{"tags": ["FIPS"], "credentialScope": {"region": "us-east-9"}},
                                 {"tags": ["fips"], "hostname": "later.{region}.p1.test"}]}
    }},
    "old": {"defaults": {"deprecated": true, "protocols": ["http"]},
            "endpoints": {"us-east-1": {}, "us-east-2": {"deprecated": false}}},
    "glob": {"partitionEndpoint": "p1-global", "isRegionalized": false,
             "endpoints": {"p1-global": {"hostname": "glob.p1.test",
                                         "credentialScope": {"region": "us-east-1"}}}}
  }
}]})";

// Decodes the document once and shares the result between tests, which works because the model is
// immutable. A failed decode gives null, so each test asserts on the pointer before using it.
std::shared_ptr<partitions> Model() {
  static std::shared_ptr<partitions> model = [] {
    auto m = DecodeModel(kDocument);
    EXPECT_TRUE(m) << zarq::base::ErrorText(m.error());
    return m ? *m : nullptr;
  }();
  return model;
}

// Keeps each logged message as one joined line, so tests can check both the number of messages and
// their text.
class RecordingLogger final : public ::zarq::Logger {
 public:
  using ::zarq::Logger::Log;
  void Log(std::span<const zarq::base::strfmt::Arg> values) override {
    lines.push_back(JoinLogValues(values));
  }
  std::vector<std::string> lines;
};

TEST(DecodeTest, ResolutionRules) {
  auto model = Model();
  ASSERT_NE(model, nullptr);
  const OptionFn fips = [](Options& o) { o.UseFIPSEndpoint = FIPSEndpointState::kEnabled; };
  const OptionFn dual = [](Options& o) {
    o.UseDualStackEndpoint = DualStackEndpointState::kEnabled;
  };
  const OptionFn no_ssl = [](Options& o) { o.DisableSSL = true; };
  // The expected values trace back to the document. With "http" and "https" both listed the URL
  // uses https; with just ftp and gopher it uses ftp, or http once SSL is disabled. The us-west-2
  // host repeats its placeholders, and only the first of each is filled in. FIPS in us-east-1 has
  // no variant of its own, so the host comes from the partition defaults. "glob" lists neither
  // eu-west-1 nor mars-1, so both resolve to p1-global and are signed for us-east-1.
  struct Case {
    const char* service;
    const char* region;
    std::vector<OptionFn> opts;
    const char* url;
    const char* method;
    const char* signing_region;
  } cases[] = {
      {"web", "us-east-1", {}, "https://web.us-east-1.p1.test", "v4", "us-east-1"},
      {"web", "eu-west-1", {}, "http://web.eu-west-1.p1.test", "v2", "eu-west-1"},
      {"web", "us-west-1", {}, "ftp://web.us-west-1.p1.test", "s3", "us-west-1"},
      {"web", "us-west-1", {no_ssl}, "http://web.us-west-1.p1.test", "s3", "us-west-1"},
      {"web",
       "us-west-2",
       {},
       "https://web.us-west-2.{region}.p1.test.{service}",
       "v4",
       "us-west-2"},
      // A later variant with the same flags replaces an earlier one.
      {"web", "us-east-2", {fips}, "https://later.us-east-2.p1.test", "v4", "us-east-2"},
      {"web", "us-east-1", {fips}, "https://web-fips.us-east-1.p1.test", "v4", "us-east-1"},
      {"glob", "eu-west-1", {}, "https://glob.p1.test", "v4", "us-east-1"},
      {"glob", "mars-1", {}, "https://glob.p1.test", "v4", "us-east-1"},
      {"old", "us-east-1", {}, "http://old.us-east-1.p1.test", "v4", "us-east-1"},
  };
  for (const Case& c : cases) {
    auto got = model->EndpointFor(c.service, c.region, c.opts);
    // Fatal, because the checks below read through `got`, which holds an error instead of an
    // endpoint on failure.
    ASSERT_TRUE(got) << c.service << " " << c.region << ": " << zarq::base::ErrorText(got.error());
    EXPECT_EQ(got->URL, c.url) << c.service << " " << c.region;
    EXPECT_EQ(got->SigningMethod, c.method) << c.service << " " << c.region;
    EXPECT_EQ(got->SigningRegion, c.signing_region) << c.service << " " << c.region;
    EXPECT_EQ(got->PartitionID, "p1");
  }

  // Variants with an unknown tag or no tags were skipped: no dual-stack.
  auto no_dual = model->EndpointFor("web", "us-east-1", {dual});
  ASSERT_FALSE(no_dual);
  EXPECT_NE(zarq::base::As<UnknownEndpointError>(no_dual.error()), nullptr);

  // The signing name comes from the entry's credential scope instead of the service id "web", so
  // it must not be reported as derived.
  auto named = model->EndpointFor("web", "eu-old-1");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->SigningName, "webby");
  EXPECT_FALSE(named->SigningNameDerived);
}

// A message needs both a logger and LogDeprecated; either one alone must still resolve, without
// logging.
TEST(DecodeTest, DeprecationIsLoggedOnlyWhenAsked) {
  auto model = Model();
  ASSERT_NE(model, nullptr);
  auto logger = std::make_shared<RecordingLogger>();
  const OptionFn with_logger = [&](Options& o) { o.Logger = logger; };
  const OptionFn log = [](Options& o) { o.LogDeprecated = true; };

  ASSERT_TRUE(model->EndpointFor("web", "eu-old-1", {with_logger}));
  EXPECT_TRUE(logger->lines.empty());
  ASSERT_TRUE(model->EndpointFor("web", "eu-old-1", {log}));  // no logger
  ASSERT_TRUE(model->EndpointFor("web", "eu-old-1", {with_logger, log}));
  // Counts over all three calls above, so it also shows that the first two added nothing.
  ASSERT_EQ(logger->lines.size(), 1u);
  EXPECT_EQ(logger->lines[0],
            "endpoint identifier \"eu-old-1\", url \"https://web.eu-old-1.p1.test\" marked as "
            "deprecated");

  // An unset mark keeps the service default's; an explicit false clears it.
  logger->lines.clear();
  // The us-east-1 entry of "old" is an empty object, so the mark comes from the service defaults
  // and one line is logged.
  ASSERT_TRUE(model->EndpointFor("old", "us-east-1", {with_logger, log}));
  EXPECT_EQ(logger->lines.size(), 1u);
  ASSERT_TRUE(model->EndpointFor("old", "us-east-2", {with_logger, log}));
  // The lines were not cleared in between: a count still at 1 means that us-east-2 logged nothing.
  EXPECT_EQ(logger->lines.size(), 1u);
}

TEST(DecodeTest, StrictMatchingAndViews) {
  auto model = Model();
  ASSERT_NE(model, nullptr);
  const std::vector<OptionFn> strict = {[](Options& o) { o.StrictMatching = true; }};
  Partition p = model->Partitions().at(0);
  // The same lookup succeeds without strict matching, by way of the partition endpoint. Strict
  // matching accepts only a listed endpoint such as p1-global.
  EXPECT_FALSE(p.EndpointFor("glob", "eu-west-1", strict));
  auto global = p.EndpointFor("glob", "p1-global", strict);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->URL, "https://glob.p1.test");
  // No service lists eu-east-5, but it fits the region pattern: "eu", a word, then digits. That is
  // enough for the default lookup and not for the strict one.
  EXPECT_FALSE(model->EndpointFor("web", "eu-east-5", strict));
  EXPECT_TRUE(model->EndpointFor("web", "eu-east-5"));

  EXPECT_EQ(p.ID(), "p1");
  EXPECT_EQ(p.Regions().at("us-east-1").Description(), "East");
  EXPECT_EQ(p.Services().size(), 4u);  // three and the metadata service
}

// Each document breaks one rule. In the isRegionalized case the raw text of the JSON string keeps
// its quotes, and %q then quotes it again, hence the doubled escapes in the expected message. The
// last document is cut off, so the parser itself has to reject it.
TEST(DecodeTest, Errors) {
  struct Case {
    std::string doc;
    std::string want;  // a prefix of the error text
  } cases[] = {
      {R"({"partitions": [{"regionRegex": 5}]})",
       "unable to strip quotes from regex, invalid syntax"},
      {R"({"partitions": [{"regionRegex": "^(us"}]})", "unable to unmarshal region regex, "},
      {R"({"partitions": [{"services": {"s": {"isRegionalized": "false"}}}]})",
       "strconv.ParseBool: parsing \"\\\"false\\\"\": invalid syntax"},
      {R"({"partitions": [{"services": {"s": {"endpoints": {"r": {"deprecated": 2}}}}}]})",
       "strconv.ParseBool: parsing \"2\": invalid syntax"},
      {R"({"partitions": [{"dnsSuffix": ["x"]}]})", "endpoint model: \"dnsSuffix\" must be"},
      {R"({"partitions": [{"partition": "p")", ""},
  };
  for (const Case& c : cases) {
    auto got = DecodeModel(c.doc);
    ASSERT_FALSE(got) << c.doc;
    // Compares just the start, since some messages end in text that comes from the regex library
    // or name the kind of value found.
    EXPECT_TRUE(zarq::base::ErrorText(got.error()).starts_with(c.want))
        << c.doc << ": " << zarq::base::ErrorText(got.error());
  }
}

TEST(DecodeTest, BoxedBool) {
  for (const char* t : {"1", "true"}) {
    auto v = zarq::base::json::Parse(t);
    ASSERT_TRUE(v);
    EXPECT_EQ(DecodeBoxedBool(*v), boxedTrue) << t;
  }
  for (const char* f : {"0", "false"}) {
    auto v = zarq::base::json::Parse(f);
    ASSERT_TRUE(v);
    EXPECT_EQ(DecodeBoxedBool(*v), boxedFalse) << f;
  }
  // "1.0" fails although it equals 1, because the text is compared and not the number. Null fails
  // here as well; the model decoders skip it before they call this function.
  for (const char* bad : {"2", "\"true\"", "null", "1.0"}) {
    auto v = zarq::base::json::Parse(bad);
    ASSERT_TRUE(v);
    EXPECT_FALSE(DecodeBoxedBool(*v)) << bad;
  }
}

}  // namespace
}  // namespace zarq::endpoints
