// The operations service's request model, version V2019_11_11: the records
// the telemetry client writes its request bodies from, the service's
// exception records, and their registration in the shape registry.
//
// Records are plain values: a setter stores what it is given, a getter
// returns it (unset when never set). Not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarqsdk/base/json/json.h"

namespace baxtrel::opsclient::model {

inline constexpr const char* kServiceName = "ZARQMorvaneOpsService";
inline constexpr const char* kAssemblyName = "com.vendaro.morvaneops.V2019_11_11";

#define BX_OPS_MEMBER(Type, Name, member)                                     \
 public:                                                                      \
  const Type& Name() const { return member; }                                 \
  auto& Set##Name(Type v) {                                                   \
    member = std::move(v); /* NOLINT(bugprone-macro-parentheses): a member */ \
    return *this;                                                             \
  }                                                                           \
                                                                              \
 private:                                                                     \
  Type member

class Dimension {
  BX_OPS_MEMBER(std::optional<std::string>, Value, value_);
  BX_OPS_MEMBER(std::optional<std::string>, Name, name_);
};

class Metric {
  BX_OPS_MEMBER(std::optional<std::string>, MetricName, metric_name_);
  BX_OPS_MEMBER(std::optional<int32_t>, Value, value_);
  BX_OPS_MEMBER(std::optional<std::string>, Unit, unit_);
  BX_OPS_MEMBER(std::optional<std::string>, TimeStamp, time_stamp_);
  BX_OPS_MEMBER(std::vector<std::shared_ptr<Dimension>>, Dimensions, dimensions_);
};

class RequestMetadata {
  BX_OPS_MEMBER(std::optional<std::string>, Service, service_);
  BX_OPS_MEMBER(std::optional<std::string>, Token, token_);
  BX_OPS_MEMBER(std::optional<std::string>, Created, created_);
  BX_OPS_MEMBER(std::optional<std::string>, Namespace, namespace_);
  BX_OPS_MEMBER(std::optional<std::string>, Description, description_);
  BX_OPS_MEMBER(std::optional<std::string>, Version, version_);
};

class Log {
  BX_OPS_MEMBER(std::optional<std::string>, LogName, log_name_);
  // The raw bytes; written as standard base64.
  BX_OPS_MEMBER(std::string, LogData, log_data_);
  BX_OPS_MEMBER(std::optional<std::string>, TimeStamp, time_stamp_);
};

class PutMetricDataRequest {
  BX_OPS_MEMBER(std::shared_ptr<model::RequestMetadata>, RequestMetadata, request_metadata_);
  BX_OPS_MEMBER(std::vector<std::shared_ptr<Metric>>, Metrics, metrics_);
};

class PutLogDataRequest {
  BX_OPS_MEMBER(std::shared_ptr<model::RequestMetadata>, RequestMetadata, request_metadata_);
  BX_OPS_MEMBER(std::shared_ptr<model::Log>, Log, log_);
};

class PutMetricDataResponse {};
class PutLogDataResponse {};
class FuvioWarmupRequest {};
class FuvioWarmupResponse {};

#undef BX_OPS_MEMBER

// The exceptions of the service: an optional message and a fixed status.
class ExceptionBase {
 public:
  virtual ~ExceptionBase() = default;
  const std::optional<std::string>& Message() const { return message_; }
  void SetMessage(std::optional<std::string> m) { message_ = std::move(m); }
  virtual std::string TypeName() const = 0;
  virtual int HTTPResponseCode() const = 0;
  // ErrorMessage of itself.
  std::string Error() const;

 private:
  std::optional<std::string> message_;
};

#define BX_OPS_EXCEPTION(Name, status)                                \
  class Name final : public ExceptionBase {                           \
   public:                                                            \
    std::string TypeName() const override { return "*model." #Name; } \
    int HTTPResponseCode() const override { return status; }          \
  }
BX_OPS_EXCEPTION(AuthorizationErrorException, 400);
BX_OPS_EXCEPTION(DependencyException, 500);
BX_OPS_EXCEPTION(InvalidParameterException, 400);
BX_OPS_EXCEPTION(InvalidParameterValueException, 400);
BX_OPS_EXCEPTION(LimitExceededException, 429);
BX_OPS_EXCEPTION(MissingParameterValueException, 400);
BX_OPS_EXCEPTION(OperationNotPermittedException, 400);
BX_OPS_EXCEPTION(ResourceNotFoundException, 404);
BX_OPS_EXCEPTION(ServerInternalErrorException, 500);
BX_OPS_EXCEPTION(ServiceUnavailableException, 503);
#undef BX_OPS_EXCEPTION

// "nil" for no value; else the type name, and ": " and the message when
// one is set.
std::string ErrorMessage(const ExceptionBase* value);

// The bodies as the service reads them: compact JSON, members in model
// order, unset members as null.
zarq::base::json::Value ToJSON(const RequestMetadata& m);
zarq::base::json::Value ToJSON(const PutMetricDataRequest& r);
zarq::base::json::Value ToJSON(const PutLogDataRequest& r);

// Registers the service, its assembly, the converters and the 20 shapes,
// once per process (later calls do nothing).
void RegisterModel();

}  // namespace baxtrel::opsclient::model
