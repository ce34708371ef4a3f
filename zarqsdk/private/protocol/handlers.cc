/*
 * Implements the protocol-independent steps around a request: adjusting and checking its host,
 * adding a body checksum, and turning an answer into an error, a filled record or nothing. The
 * handlers share no state of their own; each works on the Request it is given and reports failure
 * through r.Error. HandlerPayloadUnmarshal reverses that relation by building a request of its own
 * around a payload so that ordinary response handlers can decode it.
 */
#include "zarqsdk/private/protocol/handlers.h"

#include <array>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/decoding.h"
#include "zarqsdk/private/protocol/host.h"
#include "zarqsdk/zarq/crypto/digest.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again and the loop ends. The pattern must not be empty; Build always passes one with
// braces.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

void HostPrefixBuilder::Build(request::Request& r) const {
  if (r.Config.DisableEndpointHostPrefix.value_or(false)) return;
  std::string prefix = Prefix;
  // With prefix "data-{A}.", label A set to "x" and host "svc", the result is "data-x.svc". A
  // placeholder without a label stays in the text.
  if (LabelsFn) {
    for (const auto& [name, value] : LabelsFn()) ReplaceAll(prefix, "{" + name + "}", value);
  }
  r.HTTPRequest->URL.Host = prefix + r.HTTPRequest->URL.Host;
  // A separately set Host gets the same prefix to stay in step with the URL; an empty one stays
  // empty.
  if (!r.HTTPRequest->Host.empty()) r.HTTPRequest->Host = prefix + r.HTTPRequest->Host;
}

request::NamedHandler NewHostPrefixHandler(
    std::string prefix, std::function<std::map<std::string, std::string>()> labels) {
  HostPrefixBuilder b{std::move(prefix), std::move(labels)};
  return {"zarqsdk.endpoint.HostPrefixHandler",
          [b = std::move(b)](request::Request& r) { b.Build(r); }};
}

const request::NamedHandler ValidateEndpointHostHandler{
    "zarqsdk.protocol.ValidateEndpointHostHandler", [](request::Request& r) {
      // Assigns only on failure, so an error set earlier is not cleared by a valid host.
      if (auto err = ValidateEndpointHost(r.Operation.Name, r.HTTPRequest->URL.Host)) r.Error = err;
    }};

void UnmarshalErrorHandler::UnmarshalError(request::Request& r) const {
  // Taken before decoding, so the body closed at the end is the one held on entry even if the
  // unmarshaller replaces the response's body.
  const std::shared_ptr<ReadCloser> body = r.HTTPResponse ? r.HTTPResponse->Body : nullptr;
  const int status = r.HTTPResponse ? r.HTTPResponse->StatusCode : 0;
  // A success answer whose headers failed to decode holds no error document:
  // its decoding failure stays the request's error.
  if (IsDecodingFailure(r)) {
    if (body) body->Close();
    return;
  }
  auto decoded =
      unmarshaler_->UnmarshalError(*r.HTTPResponse, ResponseMetadata{status, r.RequestID});
  if (!decoded) {
    r.Error = zarqerr::NewRequestFailure(
        zarqerr::New("SerializationError", "failed to unmarshal response error", decoded.error()),
        status, r.RequestID);
  } else {
    r.Error = *decoded;
  }
  if (body) body->Close();
}

request::NamedHandler UnmarshalErrorHandler::NamedHandler() const {
  // Captures a copy that shares ownership of the unmarshaller, so the handler may outlive this
  // object.
  return {"zarqsdk.protocol.UnmarshalError",
          [self = *this](request::Request& r) { self.UnmarshalError(r); }};
}

std::shared_ptr<UnmarshalErrorHandler> NewUnmarshalErrorHandler(
    std::shared_ptr<ErrorUnmarshaler> u) {
  return std::make_shared<UnmarshalErrorHandler>(std::move(u));
}

// The handlers see a complete request, with the payload as its body and the caller's record as
// Data. The result is whatever error they leave in r.Error, or null.
zarq::base::Error HandlerPayloadUnmarshal::UnmarshalPayload(std::shared_ptr<Reader> payload,
                                                            request::AnyRecord value) {
  request::Request r;
  r.HTTPRequest = std::make_shared<http::Request>();
  r.HTTPResponse = std::make_shared<http::Response>();
  r.HTTPResponse->StatusCode = 200;
  r.HTTPResponse->Status = "200 OK";
  r.HTTPResponse->Body = std::make_shared<NopCloser>(std::move(payload));
  r.Data = std::move(value);
  Unmarshalers.Run(r);
  return r.Error;
}

void UnmarshalDiscardBody(request::Request& r) {
  if (!r.HTTPResponse || !r.HTTPResponse->Body) return;
  std::array<char, 8192> buf;
  for (;;) {
    const ReadResult res = r.HTTPResponse->Body->Read(buf);
    // An error and a zero-byte read both end the loop, and neither changes r.Error.
    if (res.err || res.value == 0) break;
  }
  r.HTTPResponse->Body->Close();
}

const request::NamedHandler UnmarshalDiscardBodyHandler{"zarqsdk.shared.UnmarshalDiscardBody",
                                                        &UnmarshalDiscardBody};

void AddBodyContentMD5Handler(request::Request& r) {
  if (!r.HTTPRequest->Header.Get("Content-Md5").empty()) return;
  if (r.Config.KvarnDisableContentMD5Validation.value_or(false)) return;
  if (r.IsPresigned()) return;
  // Tested last, so the log line appears only when a digest would otherwise have been set.
  if (!IsReaderSeekable(r.Body.get())) {
    if (r.Config.Logger) {
      r.Config.Logger->Log({zarq::base::Sprintf(
          "Unable to compute Content-MD5 for unseekable body, Kvarn.%s", r.Operation.Name)});
    }
    return;
  }
  crypto::Digest digest(crypto::Algorithm::kMD5);
  // A failed copy stops the request with an error and leaves the header unset.
  if (auto copied = CopySeekableBody(digest, *r.Body); !copied) {
    r.Error = zarqerr::New("ContentMD5", "failed to compute body MD5", copied.error());
    return;
  }
  r.HTTPRequest->Header.Set("Content-Md5", zarq::base::encoding::Base64Encode(digest.Sum()));
}

}  // namespace zarq::protocol
