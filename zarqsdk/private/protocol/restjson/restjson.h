// The REST-JSON protocol: the REST binding (path labels, query, headers,
// non-structure payloads) with the remaining body members sent as one JSON
// object, answers read the REST way (request id, header and status members)
// and as JSON, and error answers turned into typed service errors or
// generic request failures.
//
// A client pushes BuildHandler, UnmarshalMetaHandler and UnmarshalHandler
// to the back of its Build, UnmarshalMeta and Unmarshal lists, and the
// "zarqsdk.protocol.UnmarshalError" handler of an UnmarshalTypedError to the
// back of its UnmarshalError list:
//
//   handlers.UnmarshalError.PushBackNamed(
//       protocol::NewUnmarshalErrorHandler(
//           restjson::NewUnmarshalTypedError(exceptions))->NamedHandler());
//
// Error answers: the code comes from the header "X-Qvon-Errortype" and the
// message from "X-Qvon-Errormessage"; when either is missing the body is read
// as {"__type": ..., "code": ..., "message": ...} ("__type" before "code";
// the code is cleaned of a "namespace#" prefix and a ":..." suffix). The
// body stays readable afterwards for the typed error. A code the client
// knows gives its typed error, filled from the document (keys matched
// without regard to case) and from its header members; any other code a
// RequestFailure with that code and message.
//
// Thread-safety: the handlers are stateless; an UnmarshalTypedError is built
// once per client and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/shape/record.h"

namespace zarq::protocol::restjson {

// REST binding, then (for a structure payload or none) "Content-Type"
// "application/json" when the request has none and the JSON body. An input
// whose marker has `nopayload` sends no body.
void Build(request::Request& r);
// A structure output (or none) is read as JSON; a non-structure payload is
// handed over by the REST binding.
void Unmarshal(request::Request& r);
// The request id and the output's header and status members.
void UnmarshalMeta(request::Request& r);

extern const request::NamedHandler BuildHandler;          // "zarqsdk.restjson.Build"
extern const request::NamedHandler UnmarshalHandler;      // "zarqsdk.restjson.Unmarshal"
extern const request::NamedHandler UnmarshalMetaHandler;  // "zarqsdk.restjson.UnmarshalMeta"

// A typed service error as its constructor makes it: the record that the
// reader fills (from the error document and the answer's headers) and the
// error value returned for it. Both are normally the same object.
struct TypedError {
  std::shared_ptr<shape::Record> record;
  zarq::base::Error error;
};
using ErrorConstructor = std::function<TypedError(const ResponseMetadata&)>;

// A typed error of a record type that is also an error (derives from
// shape::Record and zarq::base::ErrorBase) and is made from the metadata.
template <class T>
ErrorConstructor TypedErrorOf() {
  return [](const ResponseMetadata& meta) {
    auto e = std::make_shared<T>(meta);
    return TypedError{e, e};
  };
}

class UnmarshalTypedError final : public ErrorUnmarshaler {
 public:
  explicit UnmarshalTypedError(std::map<std::string, ErrorConstructor> exceptions)
      : exceptions_(std::move(exceptions)) {}

  std::expected<zarq::base::Error, zarq::base::Error> UnmarshalError(
      http::Response& response, const ResponseMetadata& meta) override;

 private:
  std::map<std::string, ErrorConstructor> exceptions_;
};

std::shared_ptr<UnmarshalTypedError> NewUnmarshalTypedError(
    std::map<std::string, ErrorConstructor> exceptions);

// The error document of REST-JSON.
struct jsonErrorResponse {
  std::string Type;     // "__type"
  std::string Code;     // "code"
  std::string Message;  // "message"

  // SanitizeCode of Type when it is set, else of Code.
  std::string SanitizedCode() const;

  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("__type", &jsonErrorResponse::Type),
                      zarq::base::json::Field("code", &jsonErrorResponse::Code),
                      zarq::base::json::Field("message", &jsonErrorResponse::Message));
};

// The part before the first ":", and of that the part after the first "#".
std::string SanitizeCode(std::string_view code);

}  // namespace zarq::protocol::restjson
