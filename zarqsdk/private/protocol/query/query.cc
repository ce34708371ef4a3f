/*
 * Encodes a request as form fields, and decodes the XML answer or XML error document into it. The
 * handlers share state through the request alone: UnmarshalMeta stores the request id from the
 * header, and Unmarshal and UnmarshalError put it into the failures they build, so it has to run
 * before them. Those two also close the response body on each of their paths.
 */
#include "zarqsdk/private/protocol/query/query.h"

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/decoding.h"
#include "zarqsdk/private/protocol/query/queryutil/queryutil.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::query {
namespace {

using xml::xmlutil::XMLNode;

constexpr char kSerialization[] = "SerializationError";

// Returns a view into `s`, valid only as long as the text behind it. Text with nothing but spaces
// needs the early return, since substr throws when it starts at npos. For " a " the first and last
// non-space are both at 1, so the length is 1 - 1 + 1 = 1.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

void CloseBody(request::Request& r) {
  if (r.HTTPResponse && r.HTTPResponse->Body) r.HTTPResponse->Body->Close();
}

int StatusOf(const request::Request& r) { return r.HTTPResponse ? r.HTTPResponse->StatusCode : 0; }

// The error document: ErrorResponse/Error/{Code,Message}, ErrorResponse/RequestId.
struct XMLErrorResponse {
  std::string Code;
  std::string Message;
  std::string RequestID;
};

// Elements are matched by local name, so a namespace makes no difference. An element that is
// absent leaves its field in `out` empty, which is not an error.
zarq::base::Error DecodeErrorResponse(const XMLNode& first, XMLErrorResponse& out) {
  const std::string_view name = first.Name.Local;
  if (name == "ErrorResponse") {
    // A repeated element leaves the last one.
    for (const auto& child : first.Children()) {
      if (child->Name.Local == "RequestId") {
        out.RequestID = child->Text;
      } else if (child->Name.Local == "Error") {
        for (const auto& e : child->Children()) {
          if (e->Name.Local == "Code") out.Code = e->Text;
          if (e->Name.Local == "Message") out.Message = e->Text;
        }
      }
    }
    return nullptr;
  }
  // The contents of this element are not read; code and message are fixed texts.
  if (name == "ServiceUnavailableException") {
    out.Code = "ServiceUnavailableException";
    out.Message = "service is unavailable";
    return nullptr;
  }
  return zarq::base::Errorf("unknown error response tag, %v",
                            xml::xmlutil::StartElementText(first.Name, first.Attr()));
}

}  // namespace

void Build(request::Request& r) {
  queryutil::Form form;
  // The fixed fields go in before the record is parsed, so an input member of the same name
  // replaces them.
  form.Set("Action", r.Operation.Name);
  form.Set("Version", r.ClientInfo.APIVersion);
  if (zarq::base::Error err = queryutil::Parse(form, r.Params.record(), false)) {
    r.Error = zarqerr::New(kSerialization, "failed encoding Query request", err);
    return;
  }
  // A presigned request has its whole form in the URL, so this branch leaves before a content type
  // or body is set.
  if (r.IsPresigned()) {
    r.HTTPRequest->Method = "GET";
    r.HTTPRequest->URL.RawQuery = form.Encode();
    return;
  }
  r.HTTPRequest->Method = "POST";
  r.HTTPRequest->Header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  r.SetBufferBody(form.Encode());
}

void Unmarshal(request::Request& r) {
  if (shape::Record* out = r.Data.record();
      out != nullptr && r.HTTPResponse && r.HTTPResponse->Body) {
    // For the operation GetCallerIdentity the members are looked for inside
    // GetCallerIdentityResult. A failure part-way leaves the members decoded so far in the output.
    if (zarq::base::Error err =
            xml::xmlutil::UnmarshalXML(*out, *r.HTTPResponse->Body, r.Operation.Name + "Result")) {
      r.Error = zarqerr::NewRequestFailure(
          zarqerr::New(kSerialization, "failed decoding Query response", err), StatusOf(r),
          r.RequestID);
    }
  }
  CloseBody(r);
}

void UnmarshalMeta(request::Request& r) {
  r.RequestID = r.HTTPResponse ? r.HTTPResponse->Header.Get("X-Qvon-Requestid") : "";
}

void UnmarshalError(request::Request& r) {
  if (IsDecodingFailure(r)) {
    CloseBody(r);
    return;
  }
  XMLErrorResponse resp;
  zarq::base::Error err;
  // With no body to read, `err` stays null and the request ends with a failure whose code and
  // message are empty.
  if (r.HTTPResponse && r.HTTPResponse->Body) {
    err = xml::xmlutil::UnmarshalXMLError(
        [&](const XMLNode& first) { return DecodeErrorResponse(first, resp); },
        *r.HTTPResponse->Body);
  }
  CloseBody(r);
  if (err) {
    r.Error = zarqerr::NewRequestFailure(
        zarqerr::New(kSerialization, "failed to unmarshal error message", err), StatusOf(r),
        r.RequestID);
    return;
  }
  std::string request_id = resp.RequestID.empty() ? r.RequestID : resp.RequestID;
  r.Error = zarqerr::NewRequestFailure(zarqerr::New(std::string(TrimSpace(resp.Code)),
                                                    std::string(TrimSpace(resp.Message)), nullptr),
                                       StatusOf(r), std::move(request_id));
}

// These const objects would be local to this source file by default; the extern declarations in
// query.h give them external linkage.
const request::NamedHandler BuildHandler{"zarqsdk.query.Build", Build};
const request::NamedHandler UnmarshalHandler{"zarqsdk.query.Unmarshal", Unmarshal};
const request::NamedHandler UnmarshalMetaHandler{"zarqsdk.query.UnmarshalMeta", UnmarshalMeta};
const request::NamedHandler UnmarshalErrorHandler{"zarqsdk.query.UnmarshalError", UnmarshalError};

}  // namespace zarq::protocol::query
