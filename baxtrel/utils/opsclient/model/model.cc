/*
 * Turns request objects into JSON trees, formats exception texts, and enters the model's types in
 * a registry. The two request overloads of ToJSON build the outer object and reach their parts
 * through Nested, which calls the overload for the part's type. Unset parts keep their key with a
 * default json::Value, so the set of keys doesn't depend on what the caller filled in.
 * RegisterModel is separate from this and does its work once per process.
 */
#include "baxtrel/utils/opsclient/model/model.h"

#include <chrono>
#include <map>
#include <mutex>
#include <typeindex>

#include "baxtrel/utils/opsclient/model/registry.h"
#include "zarqsdk/base/encoding/base64.h"

namespace baxtrel::opsclient::model {
namespace {

namespace json = zarq::base::json;

// Keeps unset and empty apart: an unset text gives a default json::Value, an empty one a JSON
// string of length zero.
json::Value Text(const std::optional<std::string>& s) {
  return s ? json::Value::String(*s) : json::Value();
}

// The keys here start with capitals, unlike those of the other objects; they are part of the
// output and can't be changed to match.
json::Value ToJSON(const Dimension& d) {
  json::Value o = json::Value::Object();
  o.Set("Value", Text(d.Value()));
  o.Set("Name", Text(d.Name()));
  return o;
}

json::Value ToJSON(const Metric& m) {
  json::Value o = json::Value::Object();
  o.Set("metricName", Text(m.MetricName()));
  // The test is for presence, not for zero, so a value set to 0 is written as 0.
  o.Set("value", m.Value() ? json::Value::Int(*m.Value()) : json::Value());
  o.Set("unit", Text(m.Unit()));
  o.Set("timeStamp", Text(m.TimeStamp()));
  json::Value dims = json::Value::Array();
  // A null entry is appended as a default value rather than skipped, so the array keeps the length
  // and order of Dimensions().
  for (const auto& d : m.Dimensions()) dims.Append(d ? ToJSON(*d) : json::Value());
  o.Set("dimensions", std::move(dims));
  return o;
}

json::Value ToJSON(const Log& l) {
  json::Value o = json::Value::Object();
  o.Set("logName", Text(l.LogName()));
  // The data is encoded because a JSON string can't carry arbitrary bytes; the bytes "abc" become
  // "YWJj".
  o.Set("logData", json::Value::String(zarq::base::encoding::Base64Encode(l.LogData())));
  o.Set("timeStamp", Text(l.TimeStamp()));
  return o;
}

// The ToJSON overloads for Metric and Log must stay above this template. They sit in the unnamed
// namespace, where argument-dependent lookup doesn't find them for types declared outside it, so
// only names visible at this point count.
template <class T>
json::Value Nested(const std::shared_ptr<T>& p) {
  return p ? ToJSON(*p) : json::Value();
}

// Registers T under its name and type with a factory that makes a new object per call. T needs a
// default constructor, and the std::any holds a std::shared_ptr<T>, so a std::any_cast must ask
// for that type and not for T.
template <class T>
void AddShape(Assembly& a, const char* name) {
  (void)a.RegisterShape(name, std::type_index(typeid(T)),
                        [] { return std::any(std::make_shared<T>()); });
}

}  // namespace

std::string ExceptionBase::Error() const { return ErrorMessage(this); }

// With type name T, a null pointer gives "nil", an unset message "T", the message "m" gives "T:
// m", and a message that is set but empty gives "T: ".
std::string ErrorMessage(const ExceptionBase* value) {
  if (!value) return "nil";
  if (!value->Message()) return value->TypeName();
  return value->TypeName() + ": " + *value->Message();
}

json::Value ToJSON(const RequestMetadata& m) {
  json::Value o = json::Value::Object();
  o.Set("service", Text(m.Service()));
  o.Set("token", Text(m.Token()));
  o.Set("created", Text(m.Created()));
  o.Set("namespace", Text(m.Namespace()));
  o.Set("description", Text(m.Description()));
  o.Set("version", Text(m.Version()));
  return o;
}

// With no metrics, "metrics" is still written, as an empty array.
json::Value ToJSON(const PutMetricDataRequest& r) {
  json::Value o = json::Value::Object();
  o.Set("requestMetadata", Nested(r.RequestMetadata()));
  json::Value metrics = json::Value::Array();
  for (const auto& m : r.Metrics()) metrics.Append(Nested(m));
  o.Set("metrics", std::move(metrics));
  return o;
}

json::Value ToJSON(const PutLogDataRequest& r) {
  json::Value o = json::Value::Object();
  o.Set("requestMetadata", Nested(r.RequestMetadata()));
  o.Set("log", Nested(r.Log()));
  return o;
}

// Concurrent callers wait in call_once until the first has finished, so on return the registration
// is complete. If it throws, the flag stays unset and the next call runs the whole list again.
void RegisterModel() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto assembly = [] { return GetOrCreateService(kServiceName)->GetAssembly(kAssemblyName); };
    // Value converters: the seven for text replace each other, the last stays.
    RegisterConverter(typeid(std::string), "LogData");
    RegisterConverter(typeid(std::shared_ptr<bool>), "Boolean");
    RegisterConverter(typeid(std::shared_ptr<std::chrono::system_clock::time_point>), "TimeStamp");
    RegisterConverter(typeid(std::shared_ptr<int32_t>), "Integer");
    // Order matters: these names share one type key, so "Unit", the last, is the one that stays.
    // std::string above is a different key and keeps "LogData".
    for (const char* name :
         {"LogName", "ErrorMessage", "String", "TimeInSeconds", "Token", "MetricName", "Unit"}) {
      RegisterConverter(typeid(std::shared_ptr<std::string>), name);
    }
    // Looked up again before every shape, as the registration always does.
    AddShape<DependencyException>(*assembly(), "DependencyException");
    AddShape<OperationNotPermittedException>(*assembly(), "OperationNotPermittedException");
    AddShape<ResourceNotFoundException>(*assembly(), "ResourceNotFoundException");
    AddShape<Metric>(*assembly(), "Metric");
    AddShape<PutMetricDataRequest>(*assembly(), "PutMetricDataRequest");
    AddShape<PutLogDataRequest>(*assembly(), "PutLogDataRequest");
    AddShape<InvalidParameterValueException>(*assembly(), "InvalidParameterValueException");
    AddShape<Log>(*assembly(), "Log");
    AddShape<RequestMetadata>(*assembly(), "RequestMetadata");
    AddShape<FuvioWarmupResponse>(*assembly(), "FuvioWarmupResponse");
    AddShape<ServerInternalErrorException>(*assembly(), "ServerInternalErrorException");
    AddShape<InvalidParameterException>(*assembly(), "InvalidParameterException");
    AddShape<LimitExceededException>(*assembly(), "LimitExceededException");
    AddShape<PutMetricDataResponse>(*assembly(), "PutMetricDataResponse");
    AddShape<PutLogDataResponse>(*assembly(), "PutLogDataResponse");
    AddShape<AuthorizationErrorException>(*assembly(), "AuthorizationErrorException");
    AddShape<MissingParameterValueException>(*assembly(), "MissingParameterValueException");
    AddShape<ServiceUnavailableException>(*assembly(), "ServiceUnavailableException");
    AddShape<Dimension>(*assembly(), "Dimension");
    AddShape<FuvioWarmupRequest>(*assembly(), "FuvioWarmupRequest");
    // These three container types are distinct keys, so none of them replaces another or a
    // converter registered above.
    RegisterConverter(typeid(std::map<std::string, std::shared_ptr<std::string>>), "HashMap");
    RegisterConverter(typeid(std::vector<std::shared_ptr<Dimension>>), "Dimensions");
    RegisterConverter(typeid(std::vector<std::shared_ptr<Metric>>), "Metrics");
  });
}

}  // namespace baxtrel::opsclient::model
