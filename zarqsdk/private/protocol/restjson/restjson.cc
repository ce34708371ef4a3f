/*
 * Layers JSON bodies over the REST binding, choosing between the two by the payload type of the
 * input or output record. Build runs the REST step first and goes on to JSON only when that step
 * left no error and the payload is a structure or absent; Unmarshal makes the same choice when
 * reading. For an error answer, UnmarshalErrorInfo finds a code and message and leaves the body
 * readable, and UnmarshalError then looks up a constructor by that code and fills its record from
 * the same answer.
 */
#include "zarqsdk/private/protocol/restjson/restjson.h"

#include <tuple>

#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/private/protocol/json/jsonutil/jsonutil.h"
#include "zarqsdk/private/protocol/jsonrpc/jsonrpc.h"
#include "zarqsdk/private/protocol/rest/rest.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::restjson {
namespace {

bool StructureOrNone(std::string_view payload_type) {
  return payload_type == "structure" || payload_type.empty();
}

struct ErrorInfo {
  std::string code;
  std::string message;
};

// The code and message of an error answer: the headers, else the body's
// document. The body is read at most once and replaced by a reader over what
// was read, so the typed error can read it again.
std::expected<ErrorInfo, zarq::base::Error> UnmarshalErrorInfo(http::Response& resp) {
  ErrorInfo info{SanitizeCode(resp.Header.Get("X-Qvon-Errortype")),
                 resp.Header.Get("X-Qvon-Errormessage")};
  // Both headers are needed to skip the body. A type header that cleans down to nothing, such as
  // ":x", counts as missing.
  if (!info.code.empty() && !info.message.empty()) return info;

  zarq::base::WithError<std::string> body;
  if (resp.Body) body = ReadAll(*resp.Body);
  std::string& bytes = body.value;
  const zarq::base::Error& read_err = body.err;
  // Installed before the read error is checked, so from here on the response has a body reader
  // even when the read failed or no body came.
  resp.Body = std::make_shared<NopCloser>(std::make_shared<BytesReader>(bytes));

  constexpr std::string_view kFailure = "failed to decode response body";
  if (read_err) {
    return std::unexpected(
        json::jsonutil::internal::NewUnmarshalError(read_err, kFailure, std::move(bytes)));
  }
  auto doc = json::jsonutil::internal::ParseErrorDocument(std::move(bytes), kFailure);
  if (!doc) return std::unexpected(doc.error());
  // An empty document is no failure: the caller gets what the headers gave, and both fields may be
  // empty.
  if (doc->empty) return info;
  jsonErrorResponse parsed;
  if (zarq::base::Error err = zarq::base::json::Decode(doc->value, parsed)) {
    return std::unexpected(
        json::jsonutil::internal::NewUnmarshalError(err, kFailure, std::move(doc->bytes)));
  }
  // Headers win field by field, so a header code can be paired with the body's message.
  if (info.code.empty()) info.code = parsed.SanitizedCode();
  if (info.message.empty()) info.message = parsed.Message;
  return info;
}

}  // namespace

void Build(request::Request& r) {
  rest::Build(r);
  if (r.Error) return;
  if (!StructureOrNone(rest::PayloadType(r.Params.record()))) return;
  if (r.HTTPRequest->Header.Get("Content-Type").empty()) {
    r.HTTPRequest->Header.Set("Content-Type", "application/json");
  }
  jsonrpc::Build(r);
}

void Unmarshal(request::Request& r) {
  if (StructureOrNone(rest::PayloadType(r.Data.record()))) {
    jsonrpc::Unmarshal(r);
  } else {
    rest::Unmarshal(r);
  }
}

void UnmarshalMeta(request::Request& r) { rest::UnmarshalMeta(r); }

const request::NamedHandler BuildHandler{"zarqsdk.restjson.Build", &Build};
const request::NamedHandler UnmarshalHandler{"zarqsdk.restjson.Unmarshal", &Unmarshal};
const request::NamedHandler UnmarshalMetaHandler{"zarqsdk.restjson.UnmarshalMeta", &UnmarshalMeta};

std::string SanitizeCode(std::string_view code) {
  // The colon is cut first, because the suffix may hold a "#" of its own: "Code:extra#tail" gives
  // "Code", while cutting at the hash first would give "tail".
  if (const size_t colon = code.find(':'); colon != std::string_view::npos) {
    code = code.substr(0, colon);
  }
  if (const size_t hash = code.find('#'); hash != std::string_view::npos) {
    code = code.substr(hash + 1);
  }
  return std::string(code);
}

std::string jsonErrorResponse::SanitizedCode() const {
  return SanitizeCode(Type.empty() ? Code : Type);
}

// The expected value is the service's error; the unexpected one says that the answer could not be
// turned into an error.
std::expected<zarq::base::Error, zarq::base::Error> UnmarshalTypedError::UnmarshalError(
    http::Response& response, const ResponseMetadata& meta) {
  auto info = UnmarshalErrorInfo(response);
  if (!info) return std::unexpected(info.error());
  // The lookup is exact, case included, and an empty code is looked up like any other.
  const auto known = exceptions_.find(info->code);
  if (known == exceptions_.end()) {
    return zarqerr::NewRequestFailure(zarqerr::New(info->code, info->message, nullptr),
                                      meta.StatusCode, meta.RequestID);
  }
  TypedError typed = known->second(meta);
  if (!typed.record || !typed.error) {
    return std::unexpected(
        zarq::base::Errorf("the error constructor of %s made no error", info->code));
  }
  if (response.Body) {
    if (zarq::base::Error err =
            json::jsonutil::UnmarshalJSONCaseInsensitive(*typed.record, *response.Body)) {
      return std::unexpected(err);
    }
  }
  if (zarq::base::Error err = rest::UnmarshalResponse(response, *typed.record, true)) {
    return std::unexpected(err);
  }
  // With TypedErrorOf this is the same object as the record, so it carries the members filled
  // above.
  return typed.error;
}

std::shared_ptr<UnmarshalTypedError> NewUnmarshalTypedError(
    std::map<std::string, ErrorConstructor> exceptions) {
  return std::make_shared<UnmarshalTypedError>(std::move(exceptions));
}

}  // namespace zarq::protocol::restjson
