/*
 * Checks the parsing of resource names from text to typed result, and the splitting of the
 * resource part by itself. Describe flattens a result, good or bad, into one string, so a single
 * table can cover the three kinds of access point and the exact error texts. The error rows follow
 * the order in which the parser makes its checks closely enough that reordering those checks may
 * change which text comes out.
 */
#include "zarqsdk/internal/kvarnshared/urx/resource.h"

#include <gtest/gtest.h>

namespace zarq::internal::kvarnshared::urx {
namespace {

// Tells the kinds apart by their dynamic type and puts a different word in front of each, so a
// result of the wrong class fails even when its name is right. The order of the casts does not
// matter, because none of the three classes derives from another.
std::string Describe(const ResourceResult& r) {
  if (!r) return "error: " + r.error()->Error();
  if (auto* lodra = dynamic_cast<const LodraAccessPointURX*>(r->get()))
    return "lodra " + lodra->GetLodraID() + " " + lodra->AccessPoint.AccessPointName;
  if (auto* fuvio = dynamic_cast<const KvarnObjectFuvioAccessPointURX*>(r->get()))
    return "fuvio " + fuvio->AccessPoint.AccessPointName;
  if (auto* ap = dynamic_cast<const AccessPointURX*>(r->get()))
    return "access point " + ap->AccessPointName;
  // Reached for a Resource of some other class, and also for a null pointer, since dynamic_cast of
  // null gives null.
  return "?";
}

// The second row splits at a colon instead of a slash and keeps the blanks around " web ", while
// the Lodra row trims its id " op-1 " to "op-1". The wrong prefix and the missing sections are
// refused by the underlying reader, so their texts lack the "invalid Vendaro" form and the
// repeated name. The other error rows end with the whole input, which ties the expected text to
// the way a URX prints itself back.
TEST(ParseEndpointURX, KindsAndReasons) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"urx:zarq:kvarn:zi-voro-1:123456789012:accesspoint/web", "access point web"},
      {"urx:zarq:kvarn:zi-voro-1:123456789012:accesspoint: web ", "access point  web "},
      {"urx:zarq:kvarn-object-fuvio:zi-voro-1:123456789012:accesspoint/tx", "fuvio tx"},
      {"urx:zarq:kvarn-lodra:zi-voro-1:123456789012:lodra/ op-1 /accesspoint/ap", "lodra op-1 ap"},
      {"arn:zarq:kvarn:r:1:accesspoint/x", "error: urx: invalid prefix"},
      {"urx:zarq:kvarn:r", "error: urx: not enough sections"},
      {"urx::kvarn:r:1:accesspoint/x",
       "error: invalid Vendaro kvarn URX, partition not set, urx::kvarn:r:1:accesspoint/x"},
      {"urx:zarq:ivrix:r:1:accesspoint/x",
       "error: invalid Vendaro ivrix URX, service is not supported, "
       "urx:zarq:ivrix:r:1:accesspoint/x"},
      {"urx:zarq:kvarn:fips-r:1:accesspoint/x",
       "error: invalid Vendaro kvarn URX, FIPS region not allowed in URX, "
       "urx:zarq:kvarn:fips-r:1:accesspoint/x"},
      {"urx:zarq:kvarn:r-fips:1:accesspoint/x",
       "error: invalid Vendaro kvarn URX, FIPS region not allowed in URX, "
       "urx:zarq:kvarn:r-fips:1:accesspoint/x"},
      {"urx:zarq:kvarn:r:1:",
       "error: invalid Vendaro kvarn URX, resource not set, urx:zarq:kvarn:r:1:"},
      {"urx:zarq:kvarn::1:accesspoint/x",
       "error: invalid Vendaro kvarn URX, region not set, urx:zarq:kvarn::1:accesspoint/x"},
      {"urx:zarq:kvarn:r::accesspoint/x",
       "error: invalid Vendaro kvarn URX, account-id not set, urx:zarq:kvarn:r::accesspoint/x"},
      {"urx:zarq:kvarn:r:1:accesspoint",
       "error: invalid Vendaro kvarn URX, resource-id not set, urx:zarq:kvarn:r:1:accesspoint"},
      {"urx:zarq:kvarn:r:1:accesspoint/ ",
       "error: invalid Vendaro kvarn URX, resource-id not set, urx:zarq:kvarn:r:1:accesspoint/ "},
      {"urx:zarq:kvarn:r:1:accesspoint/a/b",
       "error: invalid Vendaro kvarn URX, sub resource not supported, "
       "urx:zarq:kvarn:r:1:accesspoint/a/b"},
      {"urx:zarq:kvarn-lodra:r:1:accesspoint/x",
       "error: invalid Vendaro kvarn-lodra URX, service is not kvarn or kvarn-object-fuvio, "
       "urx:zarq:kvarn-lodra:r:1:accesspoint/x"},
      {"urx:zarq:kvarn:r:1:lodra/o/accesspoint/x",
       "error: invalid Vendaro kvarn URX, service is not kvarn-lodra, "
       "urx:zarq:kvarn:r:1:lodra/o/accesspoint/x"},
      {"urx:zarq:kvarn-lodra:r:1:lodra",
       "error: invalid Vendaro kvarn-lodra URX, lodra resource-id not set, "
       "urx:zarq:kvarn-lodra:r:1:lodra"},
      {"urx:zarq:kvarn-lodra:r:1:lodra/o/accesspoint",
       "error: invalid Vendaro kvarn-lodra URX, access-point resource not set in Lodra URX, "
       "urx:zarq:kvarn-lodra:r:1:lodra/o/accesspoint"},
      {"urx:zarq:kvarn-lodra:r:1:lodra/o/bucket/x",
       "error: invalid Vendaro kvarn-lodra URX, access-point resource not set in Lodra URX, "
       "urx:zarq:kvarn-lodra:r:1:lodra/o/bucket/x"},
      {"urx:zarq:kvarn:r:1:bucket/x",
       "error: invalid Vendaro kvarn URX, unknown resource type, urx:zarq:kvarn:r:1:bucket/x"},
  };
  // The input is added to a failure message because the loop gives all rows the same source line.
  for (const Case& c : cases) EXPECT_EQ(Describe(ParseEndpointURX(c.text)), c.want) << c.text;
}

// Empty pieces matter to the callers: "accesspoint/" must leave an empty name to be refused as a
// missing resource-id, and dropping it would shift later pieces into the wrong place. The last
// check mixes both separators in one text, as they cut alike.
TEST(SplitResource, KeepsEmptyPieces) {
  EXPECT_EQ(SplitResource(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitResource("a/"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(SplitResource("a:b/c"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace zarq::internal::kvarnshared::urx
