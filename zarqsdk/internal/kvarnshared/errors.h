// The errors of resource names given as a bucket: a name that does not parse
// (InvalidURXError) and a name the client's configuration cannot serve
// (ConfigurationError), and the questions a resource name asks of the
// request it arrived in (ResourceRequest).
//
// Thread-safety: the errors are immutable values; a ResourceRequest only
// reads its request, on the request's thread.
#pragma once

#include <memory>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/internal/kvarnshared/urx/resource.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::request {
class Request;
}

namespace zarq::internal::kvarnshared {

using ResourcePtr = std::shared_ptr<const urx::Resource>;

// "InvalidURXError: <message>", then "URX: <name>" when a resource is known,
// then the cause.
class InvalidURXError final : public zarqerr::CodedError {
 public:
  InvalidURXError(std::string message, ResourcePtr resource, zarq::base::Error cause)
      : message_(std::move(message)), resource_(std::move(resource)), cause_(std::move(cause)) {}
  std::string Code() const override { return "InvalidURXError"; }
  std::string Message() const override { return message_; }
  zarq::base::Error OrigErr() const override { return cause_; }
  std::string Error() const override;
  std::string TypeName() const override { return "kvarnshared.InvalidURXError"; }
  // The resource name, or null.
  const ResourcePtr& Resource() const { return resource_; }

 private:
  std::string message_;
  ResourcePtr resource_;
  zarq::base::Error cause_;
};

// "ConfigurationError: <message>", then "URX: <name>, client partition: <id>,
// client region: <region>", then the cause.
class ConfigurationError final : public zarqerr::CodedError {
 public:
  ConfigurationError(std::string message, ResourcePtr resource, std::string client_partition_id,
                     std::string client_region, zarq::base::Error cause)
      : message_(std::move(message)),
        resource_(std::move(resource)),
        client_partition_id_(std::move(client_partition_id)),
        client_region_(std::move(client_region)),
        cause_(std::move(cause)) {}
  std::string Code() const override { return "ConfigurationError"; }
  std::string Message() const override { return message_; }
  zarq::base::Error OrigErr() const override { return cause_; }
  std::string Error() const override;
  std::string TypeName() const override { return "kvarnshared.ConfigurationError"; }
  const ResourcePtr& Resource() const { return resource_; }
  const std::string& ClientPartitionID() const { return client_partition_id_; }
  const std::string& ClientRegion() const { return client_region_; }

 private:
  std::string message_;
  ResourcePtr resource_;
  std::string client_partition_id_;
  std::string client_region_;
  zarq::base::Error cause_;
};

using InvalidURXErrorPtr = std::shared_ptr<const InvalidURXError>;
using ConfigurationErrorPtr = std::shared_ptr<const ConfigurationError>;

// "invalid URX".
InvalidURXErrorPtr NewInvalidURXError(ResourcePtr resource, zarq::base::Error cause);

// The refusals of a resource name by the client's configuration; the region
// is the configured one.
ConfigurationErrorPtr NewClientPartitionMismatchError(ResourcePtr resource,
                                                      std::string partition_id, std::string region);
ConfigurationErrorPtr NewClientRegionMismatchError(ResourcePtr resource, std::string partition_id,
                                                   std::string region);
ConfigurationErrorPtr NewFIPSConfigurationError(ResourcePtr resource, std::string partition_id,
                                                std::string region);
ConfigurationErrorPtr NewClientConfiguredForAccelerateError(ResourcePtr resource,
                                                            std::string partition_id,
                                                            std::string region);
ConfigurationErrorPtr NewClientConfiguredForDualStackError(ResourcePtr resource,
                                                           std::string partition_id,
                                                           std::string region);
// No endpoint for the resource name's region (`region`); `cause` is the
// resolver's error.
ConfigurationErrorPtr NewFailedToResolveEndpointError(ResourcePtr resource,
                                                      std::string partition_id, std::string region,
                                                      zarq::base::Error cause);

// A resource name and the request it addresses.
struct ResourceRequest {
  ResourcePtr Resource;
  const request::Request* Request = nullptr;

  // The client has a partition and it is not the resource name's.
  bool IsCrossPartition() const;
  // The request is signed for another region than the resource name's.
  bool IsCrossRegion() const;
  // The configuration lets the resource name's region win (KvarnUseURXRegion).
  bool AllowCrossRegion() const;
};

}  // namespace zarq::internal::kvarnshared
