// Typed resource names of the object store: access points, object-transform
// access points and access points of the on-premises extension, parsed
// from a bucket given as a resource name ("urx:...").
//
// Thread-safety: plain immutable values and stateless functions.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/errors/error_base.h"
#include "zarqsdk/zarq/urx/urx.h"

namespace zarq::internal::kvarnshared::urx {

using zarq::urx::URX;

// What a resource name parses into.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual const URX& GetURX() const = 0;
  virtual std::string String() const { return GetURX().String(); }
};

class AccessPointURX : public Resource {
 public:
  AccessPointURX(URX urx, std::string name)
      : urx_(std::move(urx)), AccessPointName(std::move(name)) {}
  const URX& GetURX() const override { return urx_; }

 private:
  URX urx_;

 public:
  std::string AccessPointName;
};

class KvarnObjectFuvioAccessPointURX : public Resource {
 public:
  explicit KvarnObjectFuvioAccessPointURX(AccessPointURX ap) : AccessPoint(std::move(ap)) {}
  const URX& GetURX() const override { return AccessPoint.GetURX(); }
  AccessPointURX AccessPoint;
};

class LodraAccessPointURX : public Resource {
 public:
  LodraAccessPointURX(AccessPointURX ap, std::string lodra_id)
      : AccessPoint(std::move(ap)), LodraID(std::move(lodra_id)) {}
  const URX& GetURX() const override { return AccessPoint.GetURX(); }
  const std::string& GetLodraID() const { return LodraID; }
  AccessPointURX AccessPoint;
  std::string LodraID;
};

// A resource name that does not parse or check: "invalid Vendaro <service>
// URX, <reason>, <name>".
class InvalidURXError : public zarq::base::ErrorBase {
 public:
  InvalidURXError(URX urx, std::string reason) : URX_(std::move(urx)), Reason(std::move(reason)) {}
  std::string Error() const override;
  std::string TypeName() const override { return "urx.InvalidURXError"; }
  URX URX_;
  std::string Reason;
};

using ResourceResult = std::expected<std::shared_ptr<const Resource>, zarq::base::Error>;
using ResourceParser = std::function<ResourceResult(const URX&)>;

// Parses `text` as a resource name (its reader's errors unchanged), checks
// partition, service ("kvarn", "kvarn-lodra", "kvarn-object-fuvio"), region
// (no FIPS region) and resource, and hands the name to `parser`.
ResourceResult ParseResource(std::string_view text, const ResourceParser& parser);

// The resource part cut at every "/" and ":", empty pieces kept.
std::vector<std::string> SplitResource(std::string_view resource);

// An access point from the pieces after the kind word.
std::expected<AccessPointURX, zarq::base::Error> ParseAccessPointResource(
    const URX& urx, const std::vector<std::string>& pieces);

// The parser of access-point names of all three kinds.
ResourceResult AccessPointResourceParser(const URX& urx);

// ParseResource with AccessPointResourceParser: what an input record's
// getEndpointURX returns for its bucket.
ResourceResult ParseEndpointURX(std::string_view text);

}  // namespace zarq::internal::kvarnshared::urx
