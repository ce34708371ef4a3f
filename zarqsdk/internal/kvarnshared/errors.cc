/*
 * Builds the errors for resource names that cannot be used and compares a resource name with the
 * request that carries it. The configuration refusals differ in their message and go through one
 * helper, which stores the resource, partition and region; the text is put together only when
 * Error() is called. The ResourceRequest questions only read the request and return a bool, so
 * raising a matching error is left to the caller.
 */
#include "zarqsdk/internal/kvarnshared/errors.h"

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::internal::kvarnshared {
namespace {

// A null resource gives an empty name, so an error can be printed without one.
std::string NameOf(const ResourcePtr& resource) { return resource ? resource->String() : ""; }

// Common constructor of the configuration refusals. It takes its arguments by value and moves them
// into the immutable error; the cause stays null unless a caller passes one.
ConfigurationErrorPtr Refusal(std::string message, ResourcePtr resource, std::string partition_id,
                              std::string region, zarq::base::Error cause = nullptr) {
  return std::make_shared<const ConfigurationError>(std::move(message), std::move(resource),
                                                    std::move(partition_id), std::move(region),
                                                    std::move(cause));
}

}  // namespace

// Without a resource the extra part is empty, so the "URX: " label is left out altogether.
std::string InvalidURXError::Error() const {
  const std::string extra = resource_ ? "URX: " + resource_->String() : "";
  return zarqerr::SprintError(Code(), message_, extra, cause_);
}

// The three labels are always written, even for empty fields: with a null resource, partition "p"
// and region "r" the extra part is "URX: , client partition: p, client region: r".
std::string ConfigurationError::Error() const {
  const std::string extra =
      zarq::base::Sprintf("URX: %s, client partition: %s, client region: %s", NameOf(resource_),
                          client_partition_id_, client_region_);
  return zarqerr::SprintError(Code(), message_, extra, cause_);
}

InvalidURXErrorPtr NewInvalidURXError(ResourcePtr resource, zarq::base::Error cause) {
  return std::make_shared<const InvalidURXError>("invalid URX", std::move(resource),
                                                 std::move(cause));
}

ConfigurationErrorPtr NewClientPartitionMismatchError(ResourcePtr resource,
                                                      std::string partition_id,
                                                      std::string region) {
  return Refusal("client partition does not match provided URX partition", std::move(resource),
                 std::move(partition_id), std::move(region));
}

ConfigurationErrorPtr NewClientRegionMismatchError(ResourcePtr resource, std::string partition_id,
                                                   std::string region) {
  return Refusal("client region does not match provided URX region", std::move(resource),
                 std::move(partition_id), std::move(region));
}

ConfigurationErrorPtr NewFIPSConfigurationError(ResourcePtr resource, std::string partition_id,
                                                std::string region) {
  return Refusal("use of URX is not supported when client or request is configured for FIPS",
                 std::move(resource), std::move(partition_id), std::move(region));
}

ConfigurationErrorPtr NewClientConfiguredForAccelerateError(ResourcePtr resource,
                                                            std::string partition_id,
                                                            std::string region) {
  return Refusal("client configured for Kvarn Accelerate but is not supported with resource URX",
                 std::move(resource), std::move(partition_id), std::move(region));
}

ConfigurationErrorPtr NewClientConfiguredForDualStackError(ResourcePtr resource,
                                                           std::string partition_id,
                                                           std::string region) {
  return Refusal("client configured for Kvarn Dual-stack but is not supported with resource URX",
                 std::move(resource), std::move(partition_id), std::move(region));
}

// Carries the resolver's error as its cause, which the other refusals here leave null. The region
// passed in is printed after "client region:" like theirs, although it is the one the lookup was
// made for.
ConfigurationErrorPtr NewFailedToResolveEndpointError(ResourcePtr resource,
                                                      std::string partition_id, std::string region,
                                                      zarq::base::Error cause) {
  return Refusal("endpoint resolver failed to find an endpoint for the provided URX region",
                 std::move(resource), std::move(partition_id), std::move(region), std::move(cause));
}

// A client without a partition never counts as crossing, since there is nothing to compare. The
// comparison is exact and case-sensitive. Request must be set before this or either question below
// is asked, because it is dereferenced without a check.
bool ResourceRequest::IsCrossPartition() const {
  const std::string& partition = Request->ClientInfo.PartitionID;
  return !partition.empty() && partition != Resource->GetURX().Partition;
}

// Compares with the signing region, and has no exception for an empty one: an empty signing region
// against a name in "r" counts as crossing. Resource and Request must both be set.
bool ResourceRequest::IsCrossRegion() const {
  return Request->ClientInfo.SigningRegion != Resource->GetURX().Region;
}

// An unset option counts as false, so crossing regions has to be switched on explicitly. This
// reports the setting alone and does not look at either region; combine it with IsCrossRegion.
bool ResourceRequest::AllowCrossRegion() const {
  return Request->Config.KvarnUseURXRegion.value_or(false);
}

}  // namespace zarq::internal::kvarnshared
