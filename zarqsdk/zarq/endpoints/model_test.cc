// The built-in model: its numbers, its invariants, and that the generator
// writes exactly the committed sources.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/endpoints/model.h"

namespace zarq::endpoints {
namespace {

// The field order is part of the contract: the table in the Counts test fills these by position.
// The last four split the entries by variant and add up to them, as for "zarq" 5963 + 762 + 187 +
// 24 = 6936.
struct Counts {
  size_t regions = 0, services = 0, with_defaults = 0, defaults = 0, entries = 0;
  size_t plain = 0, fips = 0, dual = 0, fips_dual = 0;
  bool operator==(const Counts&) const = default;
};

// Lets gtest print both sides of a failed comparison as readable figures. It must stay in the
// namespace of Counts to be found.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "regions " << c.regions << ", services " << c.services << ", with defaults "
            << c.with_defaults << ", defaults " << c.defaults << ", entries " << c.entries << " ("
            << c.plain << "/" << c.fips << "/" << c.dual << "/" << c.fips_dual << ")";
}

TEST(ModelTest, Counts) {
  // An empty brace list means all zeros: the partition must still be in the model, but with no
  // regions, services or entries.
  const std::map<std::string_view, Counts> want = {
      {"zarq", {28, 313, 54, 72, 6936, 5963, 762, 187, 24}},
      {"zarq-cn", {2, 146, 29, 35, 304, 276, 8, 20, 0}},
      {"zarq-us-gov", {2, 168, 51, 91, 804, 549, 225, 20, 10}},
      {"zarq-iso", {2, 70, 8, 9, 144, 133, 11, 0, 0}},
      {"zarq-iso-b", {1, 60, 11, 12, 74, 68, 6, 0, 0}},
      {"zarq-iso-e", {}},
      {"zarq-iso-f", {}},
  };
  // These tallies run over all partitions, unlike the Counts made afresh for each one.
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
      // Adds one for a service that has any defaults, while the next line adds the number of its
      // rows.
      c.with_defaults += !s.Defaults.empty();
      c.defaults += s.Defaults.size();
      for (const defaultRow& d : s.Defaults) ++default_variants[VariantOf(d.Variant)];
      c.entries += s.Endpoints.size();
      for (const entryRow& e : s.Endpoints) {
        deprecated += p.Model->Body(e.Body).Deprecated == boxedTrue;
        // The row holds a two-bit code, which VariantOf shifts up by 62 before the comparison: 0
        // is plain, 1 dual-stack, 2 FIPS and 3 both.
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
    // Ends the test on an unexpected partition, since at() below would throw for a missing key.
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
  // The three values add up to 757, the number of services in all partitions (313 + 146 + 168 + 70
  // + 60).
  EXPECT_EQ(regionalized,
            (std::map<boxedBool, size_t>{{boxedBoolUnset, 716}, {boxedFalse, 33}, {boxedTrue, 8}}));
  // The 153 plain rows equal the number of services with defaults (54 + 29 + 51 + 8 + 11), and the
  // four values add up to the 219 default rows of the table above.
  EXPECT_EQ(default_variants,
            (std::map<endpointVariant, size_t>{{0, 153},
                                               {dualStackVariant, 6},
                                               {fipsVariant, 56},
                                               {fipsVariant | dualStackVariant, 4}}));
}

TEST(ModelTest, Invariants) {
  // All views are gathered first because the region check below tries each region against the
  // pattern of every partition, later ones included.
  std::vector<partitionView> all;
  for (const partition& p : DefaultResolver().List()) all.emplace_back(p);
  for (const partitionView& p : all) {
    SCOPED_TRACE(std::string(p.ID));
    const modelData& m = *p.Model;
    // Fatal, since the next lines dereference the pattern. Regexp() compiles it on first use, and
    // ok() has to hold before the matches below mean anything.
    ASSERT_NE(p.RegionRegex, nullptr);
    ASSERT_TRUE(p.RegionRegex->Regexp().ok());
    EXPECT_TRUE(p.Name.starts_with("ZARQ"));
    // Defaults: plain and FIPS everywhere, dual-stack in the first three.
    const bool dual = p.ID == "zarq" || p.ID == "zarq-cn" || p.ID == "zarq-us-gov";
    // Four rows are plain, FIPS, dual-stack and both together; two rows are plain and FIPS.
    EXPECT_EQ(p.Defaults.size(), dual ? 4u : 2u);
    for (const defaultRow& d : p.Defaults) {
      const endpoint e = m.Body(d.Body);
      // The lists are spans, which have no equality operator, so they are copied into vectors to
      // be compared.
      EXPECT_EQ(std::vector<std::string_view>(e.Protocols.begin(), e.Protocols.end()),
                std::vector<std::string_view>{"https"});
      EXPECT_EQ(
          std::vector<std::string_view>(e.SignatureVersions.begin(), e.SignatureVersions.end()),
          std::vector<std::string_view>{"v4"});
      // The FIPS default row must spell out the partition's own suffix; an empty suffix here would
      // fail.
      if (VariantOf(d.Variant) == fipsVariant) {
        EXPECT_EQ(e.DNSSuffix, p.DNSSuffix);
      }
    }
    // Each region matches its own pattern and no other.
    for (const regionRow& row : p.Regions) {
      const std::string_view id = p.Region(row).ID;
      for (const partitionView& q : all) {
        // Resolution takes the first partition whose pattern matches, so a pattern that also
        // matched a region of another partition would make the answer depend on the partition
        // order.
        EXPECT_EQ(q.RegionRegex->MatchString(id), q.ID == p.ID) << id << " in " << q.ID;
      }
    }
    // Sorted tables without repeated keys: the lookups binary-search them.
    auto text = [&](textRef t) { return m.Text(t); };
    // adjacent_find looks for a neighbouring pair that is not strictly ascending, so reaching the
    // end proves both the order and the absence of duplicates: "a", "a" is found just as "b", "a"
    // is.
    EXPECT_TRUE(std::adjacent_find(p.Services.begin(), p.Services.end(), [&](auto& a, auto& b) {
                  return text(a.ID) >= text(b.ID);
                }) == p.Services.end());
    EXPECT_TRUE(std::adjacent_find(p.Regions.begin(), p.Regions.end(), [&](auto& a, auto& b) {
                  return text(a.ID) >= text(b.ID);
                }) == p.Regions.end());
    for (const serviceRow& row : p.Services) {
      const service s = p.Service(row);
      // The key is the pair of region and variant code. Rows of the same region must go up by
      // code, so a plain row (0) stands before a dual-stack row (1) and that before a FIPS row
      // (2).
      EXPECT_TRUE(std::adjacent_find(s.Endpoints.begin(), s.Endpoints.end(),
                                     [&](const entryRow& a, const entryRow& b) {
                                       return text(a.Region) != text(b.Region)
                                                  ? text(a.Region) > text(b.Region)
                                                  : a.Variant >= b.Variant;
                                     }) == s.Endpoints.end())
          << s.ID;
      EXPECT_FALSE(s.Endpoints.empty()) << s.ID;
      // FindService goes through the hash slots rather than the sorted table, so this shows that
      // the index leads from each id back to its own row.
      const std::optional<service> found = FindService(p, s.ID);
      EXPECT_TRUE(found && found->ID == s.ID) << s.ID;
      if (!s.PartitionEndpoint.empty()) {
        // A service that names a partition endpoint must have a plain entry under that key, and
        // the row itself must carry the host. The null check is fatal because the next line reads
        // through the pointer.
        const endpointRow* e = FindEndpoint(s, s.PartitionEndpoint, 0);
        ASSERT_NE(e, nullptr) << s.ID;
        EXPECT_NE(e->Hostname.Len, 0u) << s.ID;
      }
    }
  }
}

// What the model holds, counted by name: every figure the model is known
// to have is one name here (see the tables of the tests below).
using Census = std::map<std::string, size_t, std::less<>>;

// The words used in the figure names, so a change here breaks the expected tables. The default
// branch stands for both bits set, the one combination left over.
std::string VariantName(endpointVariant v) {
  switch (v) {
    case 0:
      return "plain";
    case fipsVariant:
      return "fips";
    case dualStackVariant:
      return "dual-stack";
    default:
      return "fips+dual-stack";
  }
}

// Keeps the order of the list, so {"http", "https"} gives "http,https" and would not match a
// figure written the other way round.
std::string Join(textList list) {
  std::string out;
  for (std::string_view s : list) out += (out.empty() ? "" : ",") + std::string(s);
  return out;
}

// The fields an endpoint sets, in a fixed order.
std::string Fields(const endpoint& e) {
  std::string out;
  // The order of the calls below fixes the names: an entry with a host, a signing region and the
  // deprecated flag always gives "host+region+deprecated". An entry that sets none gives "nothing"
  // and takes everything from lower layers.
  auto add = [&](bool set, const char* name) {
    if (set) out += (out.empty() ? "" : "+") + std::string(name);
  };
  add(!e.Hostname.empty(), "host");
  add(!e.Protocols.empty(), "protocols");
  add(!e.CredentialScope.Region.empty(), "region");
  add(!e.CredentialScope.Service.empty(), "service");
  add(!e.DNSSuffix.empty(), "dns");
  add(!e.SignatureVersions.empty(), "signatures");
  add(!e.SSLCommonName.empty(), "ssl");
  // An explicit false counts as set too; TakeCensus counts that case separately.
  add(e.Deprecated != boxedBoolUnset, "deprecated");
  return out.empty() ? "nothing" : out;
}

// What KeyKind and HostShape need to know of a partition. TakeCensus fills one per partition
// before it looks at the services. The transparent comparison lets a string_view be looked up
// without building a string.
struct PartitionFacts {
  std::set<std::string, std::less<>> regions;
  std::string global_key;  // "<partition>-global"
  // The partition's own suffix, and the one of its dual-stack default, which stays empty when the
  // partition has no such default.
  std::string own, dual;   // DNS suffixes
};

// The kind of a region key.
std::string KeyKind(std::string_view key, const PartitionFacts& f) {
  // The tests go from the narrowest to the widest and the first that holds decides. A key made of
  // "fips-" and a listed region is "fips-region"; with an unlisted rest it falls through to
  // "other-fips".
  if (f.regions.contains(key)) return "listed";
  if (key == f.global_key) return "global";
  if (key.starts_with("fips-") && f.regions.contains(key.substr(5))) return "fips-region";
  // Both affixes are five characters long. ends_with has already shown that the key is at least
  // that long, so the subtraction cannot wrap.
  if (key.ends_with("-fips") && f.regions.contains(key.substr(0, key.size() - 5)))
    return "region-fips";
  // The search for "fips" ignores case. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("fips") != std::string::npos) return "other-fips";
  if (key.find('.') != std::string_view::npos) return "dotted";
  // Reached when the key holds neither "fips" nor a dot. The hyphen is part of the match, so a
  // listed "zi-voro-1" does not claim a key "zi-voro-12".
  for (const std::string& r : f.regions) {
    if (key.starts_with(r + "-") || key.ends_with("-" + r)) return "hyphenated";
  }
  return "word";
}

// The shape of an entry's host name: what stands before the region (or the
// suffix), and which suffix it ends in.
std::string HostShape(std::string_view host, std::string_view id, const PartitionFacts& f) {
  // A colon anywhere in the host decides this, before any suffix is looked at.
  if (host.find(':') != std::string_view::npos) return "loopback";
  std::string_view stem;
  std::string suffix;
  // The dual-stack suffix goes first, so that it wins even if it should itself end in the
  // partition's own suffix. Without the emptiness test, a partition with no dual-stack default
  // would match any host that ends in a dot.
  if (!f.dual.empty() && host.ends_with("." + f.dual)) {
    // The extra one takes off the dot before the suffix.
    stem = host.substr(0, host.size() - f.dual.size() - 1);
    suffix = "dual";
  } else if (host.ends_with("." + f.own)) {
    stem = host.substr(0, host.size() - f.own.size() - 1);
    suffix = "own";
  } else {
    return "other:" + std::string(host);
  }
  // Assumes a region and takes it back below if none was cut off. For id "svc", a host of
  // "svc-fips.zi-voro-1" plus the own suffix leaves the stem "svc-fips.zi-voro-1", then "svc-fips"
  // before the region, and the result is "id-fips.region own".
  std::string region = ".region";
  std::string_view before = stem;
  for (const std::string& r : f.regions) {
    if (stem.ends_with("." + r)) {
      before = stem.substr(0, stem.size() - r.size() - 1);
      break;
    }
  }
  // Equal sizes mean that the loop removed no region.
  if (before.size() == stem.size()) region = "";
  const std::string sid(id);
  // Stays "stem" when the text before the region is none of the four forms built from the service
  // id.
  std::string what = "stem";
  if (before == sid) {
    what = "id";
  } else if (before == sid + "-fips") {
    what = "id-fips";
  } else if (before == sid + ".dualstack") {
    what = "id.dualstack";
  } else if (before == sid + "-fips.dualstack") {
    what = "id-fips.dualstack";
  }
  return what + region + " " + suffix;
}

// Walks every partition, service, default and entry once and adds to named counters. A name that
// begins with a partition id counts in that partition; other names sum over all of them. The
// expected tables use these texts literally, so a name must change in both places.
Census TakeCensus() {
  Census c;
  for (const partition& row : DefaultResolver().List()) {
    const partitionView p(row);
    const modelData& m = *p.Model;
    const std::string pid(p.ID);
    PartitionFacts f;
    // Every region has to be in the set before the first call of KeyKind or HostShape, since both
    // compare against the whole list.
    for (const regionRow& r : p.Regions) f.regions.emplace(p.Region(r).ID);
    f.global_key = pid + "-global";
    f.own = p.DNSSuffix;
    // Null where the partition has no dual-stack default; the suffix then stays empty and
    // HostShape skips it.
    if (const endpointRow* d = FindDefault(m, p.Defaults, dualStackVariant))
      f.dual = m.Text(d->DNSSuffix);
    for (const serviceRow& srow : p.Services) {
      const service s = p.Service(srow);
      // Kind of record.
      std::string kind = "regional";
      // The partition endpoint is looked at first, then the regionalized flag, then the defaults.
      // A service that has a partition endpoint as well as defaults is therefore not "regional
      // with defaults".
      if (!s.PartitionEndpoint.empty()) {
        kind = s.IsRegionalized == boxedFalse  ? "global"
               : s.IsRegionalized == boxedTrue ? "partition endpoint, regionalized"
                                               : "partition endpoint";
      } else if (s.IsRegionalized == boxedTrue) {
        kind = "marked regionalized";
      } else if (s.IsRegionalized == boxedFalse) {
        kind = "not regionalized";
      } else if (!s.Defaults.empty()) {
        kind = "regional with defaults";
      }
      ++c[pid + " kind " + kind];
      // Keeps the services with defaults visible whatever their kind: 142 regional, 6 marked
      // regionalized, 4 global and 1 with a regionalized partition endpoint make the 153 of the
      // Counts test.
      if (!s.Defaults.empty()) ++c["with defaults, kind " + kind];
      const size_t n = s.Endpoints.size();
      const std::string lo = pid + " fewest entries", hi = pid + " most entries";
      // The right side of an assignment is evaluated first, so contains() still sees whether the
      // name is new. Were c[lo] created before that, it would start at 0 and the minimum would
      // stay 0.
      c[lo] = c.contains(lo) ? std::min(c[lo], n) : n;
      // A maximum may start from the 0 of a new counter, so no such check is needed.
      c[hi] = std::max(c[hi], n);
      // Defaults.
      std::string default_variants;
      for (const defaultRow& d : s.Defaults) {
        const endpoint e = m.Body(d.Body);
        const std::string v = VariantName(VariantOf(d.Variant));
        // Joined in row order, unlike the variants of the entries below, which are put into a
        // fixed order.
        default_variants += (default_variants.empty() ? "" : "+") + v;
        ++c["default " + v + " " + Fields(e)];
        if (!e.Protocols.empty()) ++c["default protocols " + Join(e.Protocols)];
        if (!e.SignatureVersions.empty()) ++c["default signatures " + Join(e.SignatureVersions)];
        if (!e.CredentialScope.Service.empty()) {
          ++c["default signing names"];
          // Set to 1 rather than counted up, so each distinct name leaves one key; the loop at the
          // end counts the keys.
          c["default signing name " + std::string(e.CredentialScope.Service)] = 1;
        }
        if (!e.SSLCommonName.empty()) {
          // A common name without a placeholder is counted as "fixed"; a template is counted under
          // its own text.
          const bool fixed = e.SSLCommonName.find('{') == std::string_view::npos;
          ++c["default ssl " + (fixed ? std::string("fixed") : std::string(e.SSLCommonName))];
        }
        // Any suffix other than the partition's own is counted as the dual-stack one.
        if (!e.DNSSuffix.empty())
          ++c["default dns " + std::string(e.DNSSuffix == f.own ? "own" : "dual")];
        if (VariantOf(d.Variant) == fipsVariant) {
          const std::string_view h = e.Hostname;
          const std::string sid(s.ID);
          // The shape when none of the tests below holds: a host that still has placeholders but
          // is neither the general template nor the id followed by region and suffix.
          std::string shape = "id or fips written into it";
          if (h == "{service}-fips.{region}.{dnsSuffix}") {
            shape = "template";
          } else if (h == sid + ".{region}.{dnsSuffix}") {
            // For an id "ivrix" this is "ivrix.{region}.{dnsSuffix}": a FIPS default that leads to
            // an ordinary host name.
            shape = "ordinary, id written out";
          } else if (h.find('{') == std::string_view::npos) {
            shape = "fixed";
          }
          ++c["fips default host " + shape];
          if (shape == "ordinary, id written out") ++c[pid + " fips default host ordinary"];
        }
      }
      if (!default_variants.empty()) ++c["defaults " + default_variants];
      // Entries.
      std::set<std::string> variants, alias_forms;
      for (const entryRow& er : s.Endpoints) {
        const endpoint e = m.Body(er.Body);
        const std::string_view key = m.Text(er.Region);
        const endpointVariant variant = VariantOf(er.Variant);
        const std::string v = VariantName(variant);
        const std::string k = KeyKind(key, f);
        variants.insert(v);
        ++c[pid + " key " + k];
        ++c["key " + k + " " + v];
        if (e.Deprecated == boxedTrue) ++c["key " + k + " deprecated"];
        if (e.Deprecated == boxedFalse) ++c["deprecated false"];
        // Neither plain nor FIPS alone, so the dual-stack bit is set, with or without FIPS.
        if (e.Deprecated == boxedTrue && variant != 0 && variant != fipsVariant)
          ++c["deprecated dual-stack"];
        const std::string fields = Fields(e);
        // Every entry counts under exactly one combination, while the "field" counters below may
        // count the same entry several times.
        ++c["combination " + fields];
        if (!e.Hostname.empty()) ++c["field host"];
        if (!e.Protocols.empty()) ++c["field protocols"];
        if (!e.CredentialScope.Region.empty()) {
          ++c["field region"];
          // Looks for a signing region that the partition does not list; the expected figure is 0.
          if (!f.regions.contains(e.CredentialScope.Region)) ++c["region not of the partition"];
          if (variant == 0 && e.CredentialScope.Region == key) ++c["region repeats its key"];
        }
        if (!e.CredentialScope.Service.empty()) ++c["field service"];
        if (!e.DNSSuffix.empty()) ++c["field dns"];
        if (!e.SignatureVersions.empty()) {
          ++c["field signatures"];
          ++c["signatures " + Join(e.SignatureVersions)];
        }
        if (!e.SSLCommonName.empty()) {
          ++c["field ssl"];
          ++c["ssl " + std::string(e.SSLCommonName)];
        }
        if (e.Deprecated == boxedTrue) ++c["field deprecated"];
        if (!e.Protocols.empty()) ++c["protocols " + Join(e.Protocols)];
        if (!e.Hostname.empty()) {
          ++c["host " + HostShape(e.Hostname, s.ID, f) + " " + v];
        } else if (variant != 0) {
          // Counted for the variants alone. A plain entry without a host is the common case and
          // shows up in the combinations instead.
          ++c["no host " + v];
        }
        // Keys such as "fips-zi-voro-1" or "zi-voro-1-fips" are aliases: they ask for FIPS through
        // the region name instead of through an option.
        if (k == "fips-region" || k == "region-fips") {
          alias_forms.insert(k);
          if (!e.CredentialScope.Region.empty()) ++c["alias with signing region"];
          if (!e.CredentialScope.Service.empty()) ++c["alias with signing name"];
          // The alias stands for the FIPS entry of its region: the same host.
          const std::string_view r =
              k == "fips-region" ? key.substr(5) : key.substr(0, key.size() - 5);
          // Resolves within this partition, so no other partition can answer for the alias. The
          // view points at the built-in row, which outlives it.
          const Partition view(&row);
          const auto a = view.EndpointFor(s.ID, key);
          const OptionFn fips[] = {
              [](Options& o) { o.UseFIPSEndpoint = FIPSEndpointState::kEnabled; }};
          // The bare region with FIPS switched on; the alias above is resolved with no options at
          // all.
          const auto want = view.EndpointFor(s.ID, r, fips);
          // Both must resolve and the URLs must agree. The signing region and name are not
          // compared.
          if (a && want && a->URL == want->URL) {
            ++c["alias resolves as its FIPS entry"];
          } else {
            // ADD_FAILURE rather than a fatal assertion, because those need a function that
            // returns void.
            ADD_FAILURE() << pid << " " << s.ID << " " << key;
          }
        }
        // Considers a FIPS entry only where the service also has a plain entry for the same
        // region.
        if (k == "listed" && variant == fipsVariant && FindEndpoint(s, key, 0) != nullptr) {
          const std::string prefix = "fips-" + std::string(key),
                            suffix = std::string(key) + "-fips";
          // Either spelling of the alias will do. The 949 entries with one and the 13 without make
          // up the 962 FIPS entries under listed regions.
          if (FindEndpoint(s, prefix, 0) || FindEndpoint(s, suffix, 0)) {
            ++c["fips entry with alias"];
          } else {
            ++c[pid + " fips entry without alias"];
            // The name has no partition in it, so a service counts once however many of its
            // entries or partitions lack an alias.
            c["fips entries without alias, services " + std::string(s.ID)] = 1;
          }
        }
        if (k == "other-fips" && !e.Hostname.empty() && !e.CredentialScope.Region.empty())
          ++c["other fips key with host and signing region"];
        if (k == "global") {
          // Looks at the partition's global key whether or not the service names it as its
          // partition endpoint.
          if (!e.CredentialScope.Region.empty()) ++c["global entry with signing region"];
          if (pid == "zarq" && !e.CredentialScope.Region.empty() &&
              e.CredentialScope.Region != "zi-voro-1")
            ++c["zarq global entry not signing for zi-voro-1"];
        }
      }
      for (const std::string& form : alias_forms) ++c["services with aliases " + form];
      // The set can hold two forms at most; more than one would mean that a service mixes the
      // spellings. The expected figure is 0.
      if (alias_forms.size() > 1) ++c["services with both alias forms"];
      std::string vs;
      // The list gives the order of the names. The set itself would sort "dual-stack" first and
      // "plain" last.
      for (const char* v : {"plain", "fips", "dual-stack", "fips+dual-stack"})
        if (variants.contains(v)) vs += (vs.empty() ? "" : "+") + std::string(v);
      ++c["variants " + vs];
      if (!s.PartitionEndpoint.empty()) {
        const endpointRow* e = FindEndpoint(s, s.PartitionEndpoint, 0);
        // A length of 0 in the row means that the field is not set.
        if (e && e->Hostname.Len) ++c["partition endpoint with host"];
        if (e && e->CredentialScopeRegion.Len) ++c["partition endpoint with signing region"];
        if (FindEndpoint(s, s.PartitionEndpoint, fipsVariant))
          ++c[pid + " partition endpoint fips"];
      } else if (FindEndpoint(s, f.global_key, 0)) {
        ++c[pid + " global entry without partition endpoint"];
      }
    }
  }
  // These figures count how many names exist, not what they add up to, so they can be taken only
  // once all partitions are done.
  size_t combinations = 0, names = 0, without_alias = 0;
  for (const auto& [name, n] : c) {
    // The space at the end of each prefix matters: without it, "default signing name" would also
    // match the total "default signing names".
    combinations += name.starts_with("combination ");
    names += name.starts_with("default signing name ");
    without_alias += name.starts_with("fips entries without alias, services ");
  }
  c["combinations"] = combinations;
  c["distinct default signing names"] = names;
  c["services without alias"] = without_alias;
  return c;
}

// One expected counter; the name must equal the census name letter for letter.
struct Figure {
  const char* name;
  size_t want;
};

// A name the census never counted stands for 0, which is how figures such as {"deprecated false",
// 0} hold. The lookup uses find because the census is const and must not gain names. Each failure
// prints its name and the rest are still checked.
void ExpectFigures(const Census& c, std::initializer_list<Figure> figures) {
  for (const Figure& f : figures) {
    auto it = c.find(f.name);
    EXPECT_EQ(it == c.end() ? 0 : it->second, f.want) << f.name;
  }
}

TEST(ModelTest, ServiceKindsAndEntryCountsPerPartition) {
  const Census c = TakeCensus();
  // The groups can be checked by adding. The "zarq" kinds give 243 + 48 + 2 + 1 + 16 + 2 + 1 = 313
  // services and its key kinds give 6936 entries, both as in the Counts test. The variants per
  // service add up to 757. In the last of them, the name with two "fips" and two "dual-stack"
  // reads as plain, fips, dual-stack and fips+dual-stack.
  ExpectFigures(c, {
                       {"zarq kind regional", 243},
                       {"zarq-cn kind regional", 108},
                       {"zarq-us-gov kind regional", 112},
                       {"zarq-iso kind regional", 59},
                       {"zarq-iso-b kind regional", 46},
                       {"zarq kind regional with defaults", 48},
                       {"zarq-cn kind regional with defaults", 26},
                       {"zarq-us-gov kind regional with defaults", 49},
                       {"zarq-iso kind regional with defaults", 8},
                       {"zarq-iso-b kind regional with defaults", 11},
                       {"zarq kind marked regionalized", 2},
                       {"zarq-cn kind marked regionalized", 3},
                       {"zarq-us-gov kind marked regionalized", 2},
                       {"with defaults, kind marked regionalized", 6},
                       {"zarq kind not regionalized", 1},
                       {"zarq kind global", 16},
                       {"zarq-cn kind global", 8},
                       {"zarq-us-gov kind global", 4},
                       {"zarq-iso kind global", 2},
                       {"zarq-iso-b kind global", 2},
                       {"with defaults, kind global", 4},
                       {"zarq kind partition endpoint", 2},
                       {"zarq-cn kind partition endpoint", 1},
                       {"zarq-us-gov kind partition endpoint", 1},
                       {"zarq-iso kind partition endpoint", 1},
                       {"zarq-iso-b kind partition endpoint", 1},
                       {"zarq kind partition endpoint, regionalized", 1},
                       {"with defaults, kind partition endpoint, regionalized", 1},
                       {"zarq fewest entries", 1},
                       {"zarq most entries", 85},
                       {"zarq-cn fewest entries", 1},
                       {"zarq-cn most entries", 6},
                       {"zarq-us-gov fewest entries", 1},
                       {"zarq-us-gov most entries", 13},
                       {"zarq-iso fewest entries", 1},
                       {"zarq-iso most entries", 9},
                       {"zarq-iso-b fewest entries", 1},
                       {"zarq-iso-b most entries", 6},
                       // Region keys by kind.
                       {"zarq key listed", 6051},
                       {"zarq-cn key listed", 287},
                       {"zarq-us-gov key listed", 537},
                       {"zarq-iso key listed", 127},
                       {"zarq-iso-b key listed", 62},
                       {"zarq key global", 26},
                       {"zarq-cn key global", 9},
                       {"zarq-us-gov key global", 9},
                       {"zarq-iso key global", 3},
                       {"zarq-iso-b key global", 3},
                       {"zarq key fips-region", 565},
                       {"zarq-cn key fips-region", 8},
                       {"zarq-us-gov key fips-region", 143},
                       {"zarq-iso key fips-region", 6},
                       {"zarq-iso-b key fips-region", 3},
                       {"zarq key region-fips", 149},
                       {"zarq-us-gov key region-fips", 69},
                       {"zarq-iso key region-fips", 4},
                       {"zarq-iso-b key region-fips", 2},
                       {"zarq key other-fips", 49},
                       {"zarq-us-gov key other-fips", 21},
                       {"zarq-iso key other-fips", 2},
                       {"zarq-iso-b key other-fips", 2},
                       {"zarq key hyphenated", 66},
                       {"zarq-us-gov key hyphenated", 14},
                       {"zarq key dotted", 20},
                       {"zarq-us-gov key dotted", 4},
                       {"zarq key word", 10},
                       {"zarq-us-gov key word", 7},
                       {"zarq-iso key word", 2},
                       {"zarq-iso-b key word", 2},
                       // Partition endpoints and global entries.
                       {"partition endpoint with host", 39},
                       {"partition endpoint with signing region", 38},
                       {"zarq partition endpoint fips", 6},
                       {"zarq-us-gov partition endpoint fips", 4},
                       {"zarq global entry without partition endpoint", 1},
                       {"global entry with signing region", 49},
                       {"zarq global entry not signing for zi-voro-1", 2},
                       // Variants per service.
                       {"variants plain", 446},
                       {"variants plain+fips", 282},
                       {"variants plain+dual-stack", 11},
                       {"variants plain+fips+dual-stack", 8},
                       {"variants plain+fips+dual-stack+fips+dual-stack", 10},
                   });
}

TEST(ModelTest, EntryKeysFieldsHostsAndLists) {
  const Census c = TakeCensus();
  // Totals to keep in step when the model changes: the plain keys add up to 6989, the FIPS keys to
  // 1012 and the deprecated ones to 1100. The host shapes add up to the 2822 of "field host", so
  // no host falls outside the listed shapes. The 949 aliases are the 725 of one spelling and the
  // 224 of the other.
  ExpectFigures(c, {
                       // Keys by kind, variant and deprecation.
                       {"key listed plain", 5841},
                       {"key listed fips", 962},
                       {"key listed dual-stack", 227},
                       {"key listed fips+dual-stack", 34},
                       {"key listed deprecated", 6},
                       {"key global plain", 40},
                       {"key global fips", 10},
                       {"key global deprecated", 0},
                       {"key fips-region plain", 725},
                       {"key fips-region deprecated", 725},
                       {"key region-fips plain", 224},
                       {"key region-fips deprecated", 224},
                       {"key other-fips plain", 74},
                       {"key other-fips deprecated", 63},
                       {"key hyphenated plain", 59},
                       {"key hyphenated fips", 21},
                       {"key hyphenated deprecated", 42},
                       {"key dotted plain", 13},
                       {"key dotted fips", 11},
                       {"key dotted deprecated", 24},
                       {"key word plain", 13},
                       {"key word fips", 8},
                       {"key word deprecated", 16},
                       {"deprecated false", 0},
                       {"deprecated dual-stack", 0},
                       // Aliases of FIPS entries.
                       {"fips entry with alias", 949},
                       {"zarq fips entry without alias", 13},
                       {"services without alias", 3},
                       {"alias with signing region", 913},
                       {"alias with signing name", 7},
                       {"alias resolves as its FIPS entry", 949},
                       {"services with aliases fips-region", 209},
                       {"services with aliases region-fips", 76},
                       {"services with both alias forms", 0},
                       {"other fips key with host and signing region", 74},
                       // Fields.
                       {"field host", 2822},
                       {"field region", 1624},
                       {"region not of the partition", 0},
                       {"region repeats its key", 333},
                       {"field deprecated", 1100},
                       {"field signatures", 89},
                       {"field protocols", 66},
                       {"field service", 8},
                       {"field ssl", 8},
                       {"field dns", 0},
                       {"combination nothing", 5336},
                       {"combination host", 1179},
                       {"combination host+region+deprecated", 1014},
                       {"combination host+region", 495},
                       {"combination host+region+signatures", 58},
                       {"combinations", 20},
                       // Host shapes by variant.
                       {"host id-fips.region own plain", 833},
                       {"host id-fips.region own fips", 825},
                       {"host id.region own plain", 421},
                       {"host id.region own fips", 96},
                       {"host id.region dual plain", 125},
                       {"host id.region dual dual-stack", 142},
                       {"host id-fips.region dual fips", 4},
                       {"host id-fips.region dual fips+dual-stack", 22},
                       {"host id.dualstack.region own dual-stack", 53},
                       {"host id-fips.dualstack.region own fips+dual-stack", 12},
                       {"host id own plain", 14},
                       {"host id-fips own plain", 5},
                       {"host id-fips own fips", 5},
                       {"host stem.region own plain", 158},
                       {"host stem.region own fips", 61},
                       {"host stem.region dual dual-stack", 32},
                       {"host stem own plain", 6},
                       {"host stem dual plain", 3},
                       {"host stem own fips", 2},
                       {"host stem dual fips", 1},
                       {"host loopback plain", 2},
                       {"no host fips", 18},
                       {"no host dual-stack", 0},
                       {"no host fips+dual-stack", 0},
                       // Lists and names.
                       {"protocols https", 34},
                       {"protocols http,https", 30},
                       {"protocols http", 2},
                       {"signatures kvarnv4", 64},
                       {"signatures kvarn,kvarnv4", 24},
                       {"signatures v2,v4", 1},
                       {"ssl {service}.{region}.{dnsSuffix}", 3},
                       {"ssl {service}.{dnsSuffix}", 2},
                       {"ssl queue.{dnsSuffix}", 2},
                       {"ssl {region}.queue.{dnsSuffix}", 1},
                   });
}

TEST(ModelTest, ServiceDefaults) {
  const Census c = TakeCensus();
  // The name "plain+dual-stack+fips+dual-stack" stands for three rows: plain, dual-stack, and FIPS
  // with dual-stack. The field sets of the plain rows add up to 153 and those of the FIPS rows to
  // 56. The four FIPS host shapes give 12 + 26 + 17 + 1 = 56 as well, and the 24 + 10 suffixes
  // cover the 34 rows that set one.
  ExpectFigures(c, {
                       {"defaults plain", 91},
                       {"defaults plain+fips", 56},
                       {"defaults plain+dual-stack+fips+dual-stack", 4},
                       {"defaults plain+dual-stack", 2},
                       {"default plain protocols", 67},
                       {"default plain nothing", 32},
                       {"default plain service", 17},
                       {"default plain dns", 12},
                       {"default plain protocols+service", 8},
                       {"default plain protocols+ssl", 7},
                       {"default plain protocols+signatures", 7},
                       {"default plain signatures", 2},
                       {"default plain host+protocols+service", 1},
                       {"default fips host", 32},
                       {"default fips host+dns", 12},
                       {"default fips host+protocols", 7},
                       {"default fips host+service", 5},
                       {"default dual-stack host+protocols+dns+signatures", 5},
                       {"default dual-stack host+dns+signatures", 1},
                       {"default fips+dual-stack host+protocols+dns+signatures", 3},
                       {"default fips+dual-stack host+dns+signatures", 1},
                       {"fips default host template", 12},
                       {"fips default host ordinary, id written out", 26},
                       {"zarq-us-gov fips default host ordinary", 24},
                       {"zarq-iso fips default host ordinary", 1},
                       {"zarq-iso-b fips default host ordinary", 1},
                       {"fips default host id or fips written into it", 17},
                       {"fips default host fixed", 1},
                       {"default protocols https", 61},
                       {"default protocols http,https", 44},
                       {"default signatures kvarnv4", 15},
                       {"default signatures kvarn,kvarnv4", 3},
                       {"default signatures v2", 1},
                       {"default signing names", 31},
                       {"distinct default signing names", 10},
                       {"default ssl {region}.queue.{dnsSuffix}", 3},
                       {"default ssl {region}.{service}.{dnsSuffix}", 1},
                       {"default ssl fixed", 3},
                       {"default dns dual", 24},
                       {"default dns own", 10},
                   });
}

// Binary mode keeps line ends as they are, so the comparison is byte for byte. A file that cannot
// be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the generator into a scratch directory under the build tree, then compares names and
// contents with the source directory. The sources themselves are never written to.
TEST(ModelTest, GeneratorWritesTheCommittedSources) {
  const std::filesystem::path src = std::filesystem::path(BX_SOURCE_DIR) / "zarqsdk/zarq/endpoints";
  const std::filesystem::path out =
      std::filesystem::path(BX_BINARY_DIR) / "zarqsdk/zarq/endpoints/gen_model_check";
  // Clears what an earlier run left behind; an old file would otherwise count as written by this
  // one.
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  // The macro is a string literal that joins with the text after it. The single quotes keep paths
  // with spaces whole in the shell.
  const std::string cmd =
      BX_PYTHON3 " '" + (src / "gen_model.py").string() + "' --out '" + out.string() + "'";
  // Fatal, since comparing the files makes no sense after a failed run.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::vector<std::string> written, committed;
  for (const auto& f : std::filesystem::directory_iterator(out)) {
    written.push_back(f.path().filename().string());
  }
  for (const auto& f : std::filesystem::directory_iterator(src)) {
    const std::string name = f.path().filename().string();
    // The source directory holds other files too, so it is filtered by prefix. The output
    // directory is not, so an extra file from the generator fails the comparison of names.
    if (name.starts_with("model_gen")) committed.push_back(name);
  }
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(written.begin(), written.end());
  std::sort(committed.begin(), committed.end());
  // Fatal: the loop below takes its names from one list and relies on the other having the same.
  ASSERT_EQ(written, committed);
  for (const std::string& name : written) {
    // Compared inside EXPECT_TRUE so that a difference prints the file name and not the contents
    // of both files.
    EXPECT_TRUE(ReadFile(out / name) == ReadFile(src / name)) << name << " differs";
  }
}

// The generated sources build in a project that adds the SDK with its own
// strict warnings: clang's -Wpedantic also holds every string literal to
// the length all compilers must take (-Woverlength-strings), which GCC
// does not check in C++.
TEST(ModelTest, GeneratedSourcesCompileUnderPedanticClang) {
  const char* env = std::getenv("CLANG_CXX");
  // An unset and an empty CLANG_CXX both fall back to the default name.
  const std::string clang = env && *env ? env : "clang++-19";
  // The shell's own lookup returns non-zero when the compiler cannot be found; its output is
  // thrown away.
  if (std::system(("command -v '" + clang + "' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << clang << " is not installed";
  }
  const std::filesystem::path src = std::filesystem::path(BX_SOURCE_DIR) / "zarqsdk/zarq/endpoints";
  const std::filesystem::path log =
      std::filesystem::path(BX_BINARY_DIR) / "zarqsdk/zarq/endpoints/pedantic_clang.log";
  // With -fsyntax-only the compiler checks the sources and writes no objects, and -Werror turns
  // any warning into a non-zero exit status. The source root is on the include path because the
  // project includes its headers from there.
  std::string cmd = "'" + clang +
                    "' -std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I'" +
                    std::string(BX_SOURCE_DIR) + "'";
  for (const auto& f : std::filesystem::directory_iterator(src)) {
    const std::string name = f.path().filename().string();
    // Adds every generated source to a single command, so one exit status covers them all.
    if (name.starts_with("model_gen") && name.ends_with(".cc"))
      cmd += " '" + f.path().string() + "'";
  }
  // Sends standard output to the log first and then standard error to the same place; in the other
  // order the diagnostics would miss the log.
  cmd += " >'" + log.string() + "' 2>&1";
  // The log is read only when the check fails, so that the compiler's messages appear in the test
  // output.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd << "\n" << ReadFile(log);
}

}  // namespace
}  // namespace zarq::endpoints
