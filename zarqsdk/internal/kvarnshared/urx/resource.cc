/*
 * Turns the text of a resource name into one of three typed access points, or into an error that
 * says why not. ParseEndpointURX joins the two stages: ParseResource reads the text and checks
 * what every kind needs, then AccessPointResourceParser picks the kind from the first word of the
 * resource part. Both access-point shapes end in ParseAccessPointResource, which checks region,
 * account and name. The first failed check decides the error, so the order of the checks is
 * visible to callers.
 */
#include "zarqsdk/internal/kvarnshared/urx/resource.h"

#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::internal::kvarnshared::urx {
namespace {

zarq::base::Error Invalid(const URX& urx, std::string reason) {
  return std::make_shared<InvalidURXError>(urx, std::move(reason));
}

// Returns a view into `s`, so the text behind it must outlive the result. For " op-1 " the first
// kept index is 1 and the last is 4, giving length 4. Text of white space alone returns early, as
// there is no first index to cut from.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string InvalidURXError::Error() const {
  return zarq::base::Sprintf("invalid Vendaro %s URX, %s, %s", URX_.Service, Reason, URX_.String());
}

// The parser runs only after all checks pass, so it can rely on a supported service and a
// non-empty resource. An empty region is let through here and refused later by
// ParseAccessPointResource.
ResourceResult ParseResource(std::string_view text, const ResourceParser& parser) {
  auto parsed = zarq::urx::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const URX& u = *parsed;
  if (u.Partition.empty()) return std::unexpected(Invalid(u, "partition not set"));
  if (u.Service != "kvarn" && u.Service != "kvarn-lodra" && u.Service != "kvarn-object-fuvio")
    return std::unexpected(Invalid(u, "service is not supported"));
  if (u.Region.starts_with("fips-") || u.Region.ends_with("-fips"))
    return std::unexpected(Invalid(u, "FIPS region not allowed in URX"));
  if (u.Resource.empty()) return std::unexpected(Invalid(u, "resource not set"));
  return parser(u);
}

std::vector<std::string> SplitResource(std::string_view resource) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // The loop runs one step past the end so that the last piece is stored too: "a/" gives "a" and
  // "". For the same reason even an empty resource yields one piece, so the result is never empty.
  for (size_t i = 0; i <= resource.size(); ++i) {
    if (i == resource.size() || resource[i] == '/' || resource[i] == ':') {
      pieces.emplace_back(resource.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::expected<AccessPointURX, zarq::base::Error> ParseAccessPointResource(
    const URX& urx, const std::vector<std::string>& pieces) {
  if (urx.Region.empty()) return std::unexpected(Invalid(urx, "region not set"));
  if (urx.AccountID.empty()) return std::unexpected(Invalid(urx, "account-id not set"));
  if (pieces.empty()) return std::unexpected(Invalid(urx, "resource-id not set"));
  if (pieces.size() > 1) return std::unexpected(Invalid(urx, "sub resource not supported"));
  // Trimming serves only this check. The name is stored as written, so " web " keeps its blanks.
  if (TrimSpace(pieces[0]).empty()) return std::unexpected(Invalid(urx, "resource-id not set"));
  return AccessPointURX(urx, pieces[0]);
}

ResourceResult AccessPointResourceParser(const URX& urx) {
  std::vector<std::string> pieces = SplitResource(urx.Resource);
  // Copied, not referenced, because the erase below shifts the elements. front() is valid since
  // SplitResource returns at least one piece.
  const std::string kind = pieces.front();
  pieces.erase(pieces.begin());
  if (kind == "accesspoint") {
    if (urx.Service != "kvarn" && urx.Service != "kvarn-object-fuvio") {
      return std::unexpected(Invalid(
          urx, zarq::base::Sprintf("service is not %s or %s", "kvarn", "kvarn-object-fuvio")));
    }
    auto ap = ParseAccessPointResource(urx, pieces);
    if (!ap) return std::unexpected(ap.error());
    if (urx.Service == "kvarn") return std::make_shared<const AccessPointURX>(std::move(*ap));
    return std::make_shared<const KvarnObjectFuvioAccessPointURX>(std::move(*ap));
  }
  if (kind == "lodra") {
    if (urx.Service != "kvarn-lodra")
      return std::unexpected(Invalid(urx, "service is not kvarn-lodra"));
    if (pieces.empty()) return std::unexpected(Invalid(urx, "lodra resource-id not set"));
    // With the kind word removed, "lodra/op-1/accesspoint/ap" leaves op-1, accesspoint and ap, so
    // fewer than three pieces cannot name an access point. This also makes the indexing and the
    // begin() + 2 below valid.
    if (pieces.size() < 3)
      return std::unexpected(Invalid(urx, "access-point resource not set in Lodra URX"));
    // Points into pieces[0], so `pieces` must stay unchanged until the id is copied into the
    // result. The id is stored trimmed, unlike the access point's name.
    const std::string_view lodra_id = TrimSpace(pieces[0]);
    if (lodra_id.empty()) return std::unexpected(Invalid(urx, "lodra resource-id not set"));
    if (pieces[1] != "accesspoint")
      return std::unexpected(Invalid(urx, "access-point resource not set in Lodra URX"));
    // Passes on all pieces after the second, so an extra one, as in "lodra/o/accesspoint/a/b", is
    // refused there as a sub resource.
    auto ap =
        ParseAccessPointResource(urx, std::vector<std::string>(pieces.begin() + 2, pieces.end()));
    if (!ap) return std::unexpected(ap.error());
    return std::make_shared<const LodraAccessPointURX>(std::move(*ap), std::string(lodra_id));
  }
  return std::unexpected(Invalid(urx, "unknown resource type"));
}

ResourceResult ParseEndpointURX(std::string_view text) {
  return ParseResource(text, AccessPointResourceParser);
}

}  // namespace zarq::internal::kvarnshared::urx
