/*
 * Puts XML bodies on top of the REST binding, which runs first when building and takes over
 * reading when the output's payload is not a structure. Failures are stored in the request's Error
 * as request failures wrapping the cause, and error answers are handed to the query protocol's
 * reader.
 */
#include "zarqsdk/private/protocol/restxml/restxml.h"

#include "zarqsdk/private/protocol/query/query.h"
#include "zarqsdk/private/protocol/rest/rest.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::restxml {
namespace {

constexpr char kSerialization[] = "SerializationError";

bool IsStructurePayload(std::string_view type) { return type == "structure" || type.empty(); }

}  // namespace

void Build(request::Request& r) {
  rest::Build(r);
  if (r.Error) return;
  const shape::Record* params = r.Params.record();
  if (!IsStructurePayload(rest::PayloadType(params))) return;
  std::string body;
  // Without an input record the body stays empty but is still set below.
  if (params != nullptr) {
    xml::xmlutil::Encoder encoder(body);
    if (zarq::base::Error err = xml::xmlutil::BuildXML(*params, encoder, false)) {
      // The status is 0 because no answer exists yet; returning here leaves the body unset.
      r.Error = zarqerr::NewRequestFailure(
          zarqerr::New(kSerialization, "failed to encode rest XML request", err), 0, r.RequestID);
      return;
    }
  }
  r.SetBufferBody(std::move(body));
}

void Unmarshal(request::Request& r) {
  shape::Record* out = r.Data.record();
  if (!IsStructurePayload(rest::PayloadType(out))) {
    rest::Unmarshal(r);
    return;
  }
  // No body means nothing to decode and nothing to close, and it is not an error.
  if (!r.HTTPResponse || !r.HTTPResponse->Body) return;
  if (out != nullptr) {
    if (zarq::base::Error err = xml::xmlutil::UnmarshalXML(*out, *r.HTTPResponse->Body, "")) {
      r.Error = zarqerr::NewRequestFailure(
          zarqerr::New(kSerialization, "failed to decode REST XML response", err),
          r.HTTPResponse->StatusCode, r.RequestID);
    }
  }
  // Reached after a decoding failure too, so the body is closed either way.
  r.HTTPResponse->Body->Close();
}

void UnmarshalMeta(request::Request& r) { rest::UnmarshalMeta(r); }

void UnmarshalError(request::Request& r) { query::UnmarshalError(r); }

const request::NamedHandler BuildHandler{"zarqsdk.restxml.Build", Build};
const request::NamedHandler UnmarshalHandler{"zarqsdk.restxml.Unmarshal", Unmarshal};
const request::NamedHandler UnmarshalMetaHandler{"zarqsdk.restxml.UnmarshalMeta", UnmarshalMeta};
const request::NamedHandler UnmarshalErrorHandler{"zarqsdk.restxml.UnmarshalError", UnmarshalError};

}  // namespace zarq::protocol::restxml
