// The request handlers that every protocol shares: host prefixes and the
// endpoint host check, the generic error handler with its response metadata,
// the payload unmarshaller of event streams, the body-discarding handler and
// the Content-MD5 handler of the object-storage operations with a
// checksummed body.
//
// Thread-safety: the named handlers are fixed values; a HostPrefixBuilder or
// UnmarshalErrorHandler is made per operation or client and not changed.
// Handlers run on the thread that sends their request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "zarqsdk/zarq/request/request.h"

namespace zarq::protocol {

// Puts a host-name template in front of the request's host: "{" name "}"
// marks a place for the value of a label. Nothing changes when the
// configuration's DisableEndpointHostPrefix is true.
struct HostPrefixBuilder {
  std::string Prefix;
  std::function<std::map<std::string, std::string>()> LabelsFn;

  void Build(request::Request& r) const;
};

// The named handler "zarqsdk.endpoint.HostPrefixHandler" of a builder.
request::NamedHandler NewHostPrefixHandler(
    std::string prefix, std::function<std::map<std::string, std::string>()> labels);

// "zarqsdk.protocol.ValidateEndpointHostHandler": ValidateEndpointHost with
// the operation's name and the URL's host; a failure becomes the request's
// error.
extern const request::NamedHandler ValidateEndpointHostHandler;

// What an error unmarshaller gets to know of the answer.
struct ResponseMetadata {
  int StatusCode = 0;
  std::string RequestID;
};

class ErrorUnmarshaler {
 public:
  virtual ~ErrorUnmarshaler() = default;
  // The service error decoded from an error answer, or (as the unexpected
  // value) the failure of the decoding itself.
  virtual std::expected<zarq::base::Error, zarq::base::Error> UnmarshalError(
      http::Response& response, const ResponseMetadata& meta) = 0;
};

class UnmarshalErrorHandler {
 public:
  explicit UnmarshalErrorHandler(std::shared_ptr<ErrorUnmarshaler> u)
      : unmarshaler_(std::move(u)) {}

  // Sets the request's error to the decoded service error, or to the request
  // failure "SerializationError" "failed to unmarshal response error" when
  // the decoding failed; then closes the body the response held on entry.
  void UnmarshalError(request::Request& r) const;
  // "zarqsdk.protocol.UnmarshalError", running UnmarshalError.
  request::NamedHandler NamedHandler() const;

 private:
  std::shared_ptr<ErrorUnmarshaler> unmarshaler_;
};

std::shared_ptr<UnmarshalErrorHandler> NewUnmarshalErrorHandler(
    std::shared_ptr<ErrorUnmarshaler> u);

class PayloadUnmarshaler {
 public:
  virtual ~PayloadUnmarshaler() = default;
  virtual zarq::base::Error UnmarshalPayload(std::shared_ptr<Reader> payload,
                                             request::AnyRecord value) = 0;
};

// Writes a record as the payload of an event-stream message.
class PayloadMarshaler {
 public:
  virtual ~PayloadMarshaler() = default;
  virtual zarq::base::Error MarshalPayload(Writer& payload, request::AnyRecord value) = 0;
};

// Runs a handler list (the UnmarshalStream list of a request) on a payload
// as if it were the body of a 200 answer, filling `value`.
class HandlerPayloadUnmarshal final : public PayloadUnmarshaler {
 public:
  request::HandlerList Unmarshalers;

  zarq::base::Error UnmarshalPayload(std::shared_ptr<Reader> payload,
                                     request::AnyRecord value) override;
};

// Reads the answer's body to its end and closes it (operations whose output
// has no members).
void UnmarshalDiscardBody(request::Request& r);
extern const request::NamedHandler
    UnmarshalDiscardBodyHandler;  // "zarqsdk.shared.UnmarshalDiscardBody"

// Sets "Content-Md5" to the base64 MD5 digest of the body from its current
// position (which is kept), unless the request already has one, the
// configuration turns it off (KvarnDisableContentMD5Validation), the request
// is presigned, or the body cannot seek (logged).
void AddBodyContentMD5Handler(request::Request& r);

}  // namespace zarq::protocol
