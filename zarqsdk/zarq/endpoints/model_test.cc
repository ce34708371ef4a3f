// The built-in model: its numbers, its invariants, and that the generator
// writes exactly the committed sources.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/endpoints/model.h"

namespace zarq::endpoints {
namespace {

struct Counts {
  size_t regions = 0, services = 0, with_defaults = 0, defaults = 0, entries = 0;
  size_t plain = 0, fips = 0, dual = 0, fips_dual = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "regions " << c.regions << ", services " << c.services << ", with defaults "
            << c.with_defaults << ", defaults " << c.defaults << ", entries " << c.entries << " ("
            << c.plain << "/" << c.fips << "/" << c.dual << "/" << c.fips_dual << ")";
}

TEST(ModelTest, Counts) {
  const std::map<std::string_view, Counts> want = {
      {"zarq", {28, 313, 54, 72, 6936, 5963, 762, 187, 24}},
      {"zarq-cn", {2, 146, 29, 35, 304, 276, 8, 20, 0}},
      {"zarq-us-gov", {2, 168, 51, 91, 804, 549, 225, 20, 10}},
      {"zarq-iso", {2, 70, 8, 9, 144, 133, 11, 0, 0}},
      {"zarq-iso-b", {1, 60, 11, 12, 74, 68, 6, 0, 0}},
      {"zarq-iso-e", {}},
      {"zarq-iso-f", {}},
  };
  std::map<std::string_view, size_t> partition_endpoints;
  std::map<boxedBool, size_t> regionalized;
  std::map<endpointVariant, size_t> default_variants;
  size_t deprecated = 0, partitions = 0;
  for (const partition& row : DefaultResolver().List()) {
    const partitionView p(row);
    ++partitions;
    Counts c;
    c.regions = p.Regions.size();
    c.services = p.Services.size();
    for (const serviceRow& srow : p.Services) {
      const service s = p.Service(srow);
      if (!s.PartitionEndpoint.empty()) ++partition_endpoints[s.PartitionEndpoint];
      ++regionalized[s.IsRegionalized];
      c.with_defaults += !s.Defaults.empty();
      c.defaults += s.Defaults.size();
      for (const defaultRow& d : s.Defaults) ++default_variants[VariantOf(d.Variant)];
      c.entries += s.Endpoints.size();
      for (const entryRow& e : s.Endpoints) {
        deprecated += p.Model->Body(e.Body).Deprecated == boxedTrue;
        switch (VariantOf(e.Variant)) {
          case 0:
            ++c.plain;
            break;
          case fipsVariant:
            ++c.fips;
            break;
          case dualStackVariant:
            ++c.dual;
            break;
          case fipsVariant | dualStackVariant:
            ++c.fips_dual;
            break;
          default:
            ADD_FAILURE() << "variant " << e.Variant;
        }
      }
    }
    ASSERT_TRUE(want.contains(p.ID)) << p.ID;
    EXPECT_EQ(c, want.at(p.ID)) << p.ID;
  }
  EXPECT_EQ(partitions, 7u);
  EXPECT_EQ(deprecated, 1100u);
  EXPECT_EQ(partition_endpoints, (std::map<std::string_view, size_t>{{"zarq-global", 19},
                                                                     {"zarq-cn-global", 9},
                                                                     {"zarq-us-gov-global", 5},
                                                                     {"zarq-iso-global", 3},
                                                                     {"zarq-iso-b-global", 3}}));
  EXPECT_EQ(regionalized,
            (std::map<boxedBool, size_t>{{boxedBoolUnset, 716}, {boxedFalse, 33}, {boxedTrue, 8}}));
  EXPECT_EQ(default_variants,
            (std::map<endpointVariant, size_t>{{0, 153},
                                               {dualStackVariant, 6},
                                               {fipsVariant, 56},
                                               {fipsVariant | dualStackVariant, 4}}));
}

TEST(ModelTest, Invariants) {
  std::vector<partitionView> all;
  for (const partition& p : DefaultResolver().List()) all.emplace_back(p);
  for (const partitionView& p : all) {
    SCOPED_TRACE(std::string(p.ID));
    const modelData& m = *p.Model;
    ASSERT_NE(p.RegionRegex, nullptr);
    ASSERT_TRUE(p.RegionRegex->Regexp().ok());
    EXPECT_TRUE(p.Name.starts_with("ZARQ"));
    // Defaults: plain and FIPS everywhere, dual-stack in the first three.
    const bool dual = p.ID == "zarq" || p.ID == "zarq-cn" || p.ID == "zarq-us-gov";
    EXPECT_EQ(p.Defaults.size(), dual ? 4u : 2u);
    for (const defaultRow& d : p.Defaults) {
      const endpoint e = m.Body(d.Body);
      EXPECT_EQ(std::vector<std::string_view>(e.Protocols.begin(), e.Protocols.end()),
                std::vector<std::string_view>{"https"});
      EXPECT_EQ(
          std::vector<std::string_view>(e.SignatureVersions.begin(), e.SignatureVersions.end()),
          std::vector<std::string_view>{"v4"});
      if (VariantOf(d.Variant) == fipsVariant) {
        EXPECT_EQ(e.DNSSuffix, p.DNSSuffix);
      }
    }
    // Each region matches its own pattern and no other.
    for (const regionRow& row : p.Regions) {
      const std::string_view id = p.Region(row).ID;
      for (const partitionView& q : all) {
        EXPECT_EQ(q.RegionRegex->MatchString(id), q.ID == p.ID) << id << " in " << q.ID;
      }
    }
    // Sorted tables without repeated keys: the lookups binary-search them.
    auto text = [&](textRef t) { return m.Text(t); };
    EXPECT_TRUE(std::adjacent_find(p.Services.begin(), p.Services.end(), [&](auto& a, auto& b) {
                  return text(a.ID) >= text(b.ID);
                }) == p.Services.end());
    EXPECT_TRUE(std::adjacent_find(p.Regions.begin(), p.Regions.end(), [&](auto& a, auto& b) {
                  return text(a.ID) >= text(b.ID);
                }) == p.Regions.end());
    for (const serviceRow& row : p.Services) {
      const service s = p.Service(row);
      EXPECT_TRUE(std::adjacent_find(s.Endpoints.begin(), s.Endpoints.end(),
                                     [&](const entryRow& a, const entryRow& b) {
                                       return text(a.Region) != text(b.Region)
                                                  ? text(a.Region) > text(b.Region)
                                                  : a.Variant >= b.Variant;
                                     }) == s.Endpoints.end())
          << s.ID;
      EXPECT_FALSE(s.Endpoints.empty()) << s.ID;
      const std::optional<service> found = FindService(p, s.ID);
      EXPECT_TRUE(found && found->ID == s.ID) << s.ID;
      if (!s.PartitionEndpoint.empty()) {
        const endpointRow* e = FindEndpoint(s, s.PartitionEndpoint, 0);
        ASSERT_NE(e, nullptr) << s.ID;
        EXPECT_NE(e->Hostname.Len, 0u) << s.ID;
      }
    }
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ModelTest, GeneratorWritesTheCommittedSources) {
  const std::filesystem::path src = std::filesystem::path(BX_SOURCE_DIR) / "zarqsdk/zarq/endpoints";
  const std::filesystem::path out =
      std::filesystem::path(BX_BINARY_DIR) / "zarqsdk/zarq/endpoints/gen_model_check";
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  const std::string cmd =
      BX_PYTHON3 " '" + (src / "gen_model.py").string() + "' --out '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::vector<std::string> written, committed;
  for (const auto& f : std::filesystem::directory_iterator(out)) {
    written.push_back(f.path().filename().string());
  }
  for (const auto& f : std::filesystem::directory_iterator(src)) {
    const std::string name = f.path().filename().string();
    if (name.starts_with("model_gen")) committed.push_back(name);
  }
  std::sort(written.begin(), written.end());
  std::sort(committed.begin(), committed.end());
  ASSERT_EQ(written, committed);
  for (const std::string& name : written) {
    EXPECT_TRUE(ReadFile(out / name) == ReadFile(src / name)) << name << " differs";
  }
}

}  // namespace
}  // namespace zarq::endpoints
