// The endpoint resolver: for a service id and a region, the URL of the
// service and the region and name to sign requests for.
//
// The built-in resolver (DefaultResolver) works over the built-in partition
// model (model.h); DecodeModel (decode.h) gives a resolver over a model
// document. The resolver tries the partitions in order: the first that lists
// the service's entry for the region, or whose region pattern matches, answers.
//
//   auto ep = endpoints::DefaultResolver().EndpointFor("kvarn", "eu-west-1");
//   if (ep) use(ep->URL, ep->SigningRegion);
//
// Thread-safety: resolvers and views are immutable; any number of threads may
// resolve at once. Each resolution builds its own Options.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/logger.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::endpoints {

struct partition;
using endpointVariant = uint64_t;

// The state values; zero means unset. The first four are shared with the
// SDK configuration record.
using ::zarq::DualStackEndpointState;
using ::zarq::FIPSEndpointState;
using ::zarq::IvrixRegionalEndpoint;
using ::zarq::KvarnUsEast1RegionalEndpoint;
enum class NodraIMDSEndpointModeState : int { kUnset = 0, kIPv4 = 1, kIPv6 = 2 };

// "" for unset, "legacy", "regional", and "unknown" for any other number.
std::string_view String(IvrixRegionalEndpoint v);
std::string_view String(KvarnUsEast1RegionalEndpoint v);

// Sets `state` from a text: white space at both ends is ignored, an empty
// text gives unset, "IPv4" and "IPv6" (in any case) their modes. Anything
// else leaves `state` alone and fails with "unknown Nodra IMDS endpoint mode,
// must be either IPv6 or IPv4".
zarq::base::Error SetFromString(NodraIMDSEndpointModeState& state, std::string_view text);

// "legacy" or "regional" in any case (not trimmed); anything else, the empty
// text included, fails with "unable to resolve the value of
// IvrixRegionalEndpoint for %v" (KvarnUsEast1RegionalEndpoint for the second).
std::expected<IvrixRegionalEndpoint, zarq::base::Error> GetIvrixRegionalEndpoint(
    std::string_view text);
std::expected<KvarnUsEast1RegionalEndpoint, zarq::base::Error> GetKvarnUsEast1RegionalEndpoint(
    std::string_view text);

// The result of a resolution. Every member has a default, so that a
// designated initialiser names only what it sets.
struct ResolvedEndpoint {
  std::string URL{};
  std::string PartitionID{};
  std::string SigningRegion{};
  std::string SigningName{};
  bool SigningNameDerived = false;
  std::string SigningMethod{};

  friend bool operator==(const ResolvedEndpoint&, const ResolvedEndpoint&) = default;
};

struct Options;
// An option function sets fields of the options of one resolution.
using OptionFn = std::function<void(Options&)>;

// The switches of one resolution; every field starts at its zero value.
struct Options {
  bool DisableSSL = false;
  // Honoured only for "kvarn" and "kvarn-control" while UseDualStackEndpoint
  // is unset.
  bool UseDualStack = false;
  DualStackEndpointState UseDualStackEndpoint = DualStackEndpointState::kUnset;
  FIPSEndpointState UseFIPSEndpoint = FIPSEndpointState::kUnset;
  bool StrictMatching = false;
  bool ResolveUnknownService = false;
  NodraIMDSEndpointModeState NodraMetadataEndpointMode = NodraIMDSEndpointModeState::kUnset;
  ::zarq::IvrixRegionalEndpoint IvrixRegionalEndpoint = ::zarq::IvrixRegionalEndpoint::kUnset;
  ::zarq::KvarnUsEast1RegionalEndpoint KvarnUsEast1RegionalEndpoint =
      ::zarq::KvarnUsEast1RegionalEndpoint::kUnset;
  // When non-empty, the region resolved in place of the caller's.
  std::string ResolvedRegion;
  std::shared_ptr<::zarq::Logger> Logger;
  bool LogDeprecated = false;

  // Applies the functions in order; a later one overrides an earlier one.
  void Set(std::span<const OptionFn> opts);
  // The endpoint variant these options ask for `service`.
  endpointVariant getEndpointVariant(std::string_view service) const;
};

// Resolves a service id and a region to an endpoint. A failed resolution
// returns its error and no endpoint.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::expected<ResolvedEndpoint, zarq::base::Error> EndpointFor(
      std::string_view service, std::string_view region, std::span<const OptionFn> opts) const = 0;
  std::expected<ResolvedEndpoint, zarq::base::Error> EndpointFor(
      std::string_view service, std::string_view region,
      std::initializer_list<OptionFn> opts = {}) const {
    return EndpointFor(service, region, std::span<const OptionFn>(opts.begin(), opts.size()));
  }
};

// A function that is a Resolver.
class ResolverFunc final : public Resolver {
 public:
  using Fn = std::function<std::expected<ResolvedEndpoint, zarq::base::Error>(
      std::string_view, std::string_view, std::span<const OptionFn>)>;
  explicit ResolverFunc(Fn fn) : fn_(std::move(fn)) {}
  using Resolver::EndpointFor;
  std::expected<ResolvedEndpoint, zarq::base::Error> EndpointFor(
      std::string_view service, std::string_view region,
      std::span<const OptionFn> opts) const override {
    return fn_(service, region, opts);
  }

 private:
  Fn fn_;
};

// The endpoint unchanged when it begins with a scheme and "://", otherwise
// "https://" (or "http://" when `disable_ssl`) before it.
std::string AddScheme(std::string_view endpoint, bool disable_ssl);

// The service id is empty or not in the partition.
class UnknownServiceError final : public zarqerr::CodedError {
 public:
  UnknownServiceError(std::string partition, std::string service, std::vector<std::string> known)
      : Partition(std::move(partition)), Service(std::move(service)), Known(std::move(known)) {}
  std::string Code() const override { return "UnknownServiceError"; }
  std::string Message() const override { return "could not resolve endpoint for unknown service"; }
  zarq::base::Error OrigErr() const override { return nullptr; }
  std::string Error() const override;
  std::string TypeName() const override { return "endpoints.UnknownServiceError"; }

  const std::string Partition;
  const std::string Service;
  const std::vector<std::string> Known;
};

// No endpoint for the region.
class UnknownEndpointError final : public zarqerr::CodedError {
 public:
  UnknownEndpointError(std::string partition, std::string service, std::string region,
                       std::vector<std::string> known)
      : Partition(std::move(partition)),
        Service(std::move(service)),
        Region(std::move(region)),
        Known(std::move(known)) {}
  std::string Code() const override { return "UnknownEndpointError"; }
  std::string Message() const override { return "could not resolve endpoint"; }
  zarq::base::Error OrigErr() const override { return nullptr; }
  std::string Error() const override;
  std::string TypeName() const override { return "endpoints.UnknownEndpointError"; }

  const std::string Partition;
  const std::string Service;
  const std::string Region;
  const std::vector<std::string> Known;
};

class Region;
class Service;
class Endpoint;

// Views of a model. A view refers to its partition record and never changes
// it; views of the built-in model stay valid for the whole run, views of a
// decoded model as long as that model.
class Partition {
 public:
  explicit Partition(const partition* p) : p_(p) {}
  std::string ID() const;
  std::string DNSSuffix() const;
  // Resolution in this partition only.
  std::expected<ResolvedEndpoint, zarq::base::Error> EndpointFor(
      std::string_view service, std::string_view region, std::span<const OptionFn> opts = {}) const;
  // Every region of the partition.
  std::map<std::string, Region> Regions() const;
  // Every service of the partition, and "nodrametadata" when it lacks it.
  std::map<std::string, Service> Services() const;

 private:
  const partition* p_;
};

class Region {
 public:
  Region(std::string_view id, std::string_view desc, const partition* p)
      : id_(id), desc_(desc), p_(p) {}
  std::string ID() const { return std::string(id_); }
  std::string Description() const { return std::string(desc_); }
  std::expected<ResolvedEndpoint, zarq::base::Error> ResolveEndpoint(
      std::string_view service, std::span<const OptionFn> opts = {}) const;
  // The services with a plain endpoint keyed by this region.
  std::map<std::string, Service> Services() const;

 private:
  std::string_view id_;
  std::string_view desc_;
  const partition* p_;
};

class Service {
 public:
  Service(std::string_view id, const partition* p) : id_(id), p_(p) {}
  std::string ID() const { return std::string(id_); }
  std::expected<ResolvedEndpoint, zarq::base::Error> ResolveEndpoint(
      std::string_view region, std::span<const OptionFn> opts = {}) const;
  // The partition's regions for which the service has a plain endpoint.
  std::map<std::string, Region> Regions() const;
  // Every plain endpoint key of the service, pseudo-regions included.
  std::map<std::string, Endpoint> Endpoints() const;

 private:
  std::string_view id_;
  const partition* p_;
};

class Endpoint {
 public:
  Endpoint(std::string_view id, std::string_view service_id, const partition* p)
      : id_(id), service_id_(service_id), p_(p) {}
  std::string ID() const { return std::string(id_); }
  std::string ServiceID() const { return std::string(service_id_); }
  std::expected<ResolvedEndpoint, zarq::base::Error> ResolveEndpoint(
      std::span<const OptionFn> opts = {}) const;

 private:
  std::string_view id_;
  std::string_view service_id_;
  const partition* p_;
};

// Lists the partitions of a model.
class EnumPartitions {
 public:
  virtual ~EnumPartitions() = default;
  virtual std::vector<Partition> Partitions() const = 0;
};

// An ordered list of partitions: a resolver over all of them.
class partitions final : public Resolver, public EnumPartitions {
 public:
  // `keep` owns the storage of a decoded model; null for the built-in one.
  explicit partitions(std::span<const partition> list, std::shared_ptr<const void> keep = nullptr)
      : list_(list), keep_(std::move(keep)) {}

  using Resolver::EndpointFor;
  std::expected<ResolvedEndpoint, zarq::base::Error> EndpointFor(
      std::string_view service, std::string_view region,
      std::span<const OptionFn> opts) const override;
  std::vector<Partition> Partitions() const override;
  std::span<const partition> List() const { return list_; }

 private:
  std::span<const partition> list_;
  std::shared_ptr<const void> keep_;
};

// The built-in partition list.
const partitions& DefaultResolver();
// The same as a shared Resolver, for configuration records.
std::shared_ptr<partitions> DefaultResolverPtr();

}  // namespace zarq::endpoints
