/*
 * Two handlers adapt requests to this service, one fixing the outgoing URL and one decoding a
 * failed answer. The hooks only place them in a handler list, and the work happens later, when
 * that list runs on a request. Both handlers report through the request's Error field rather than
 * a return value. In the error path, either XML document is first reduced to one xmlErrorResponse,
 * from which the final error is built.
 */
#include "zarqsdk/service/dornel/customizations.h"

#include <re2/re2.h>

#include "zarqsdk/private/protocol/restxml/restxml.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::service::dornel {
namespace {

void customizeClient(client::Client& c) { c.Handlers.Build.PushBack(sanitizeURL); }

void customizeRequest(request::Request& r) {
  if (r.Operation.Name == "ChangeResourceRecordSets") {
    // The stock reader comes out so that only the replacement reads the response body and sets the
    // error.
    r.Handlers.UnmarshalError.RemoveByName(protocol::restxml::UnmarshalErrorHandler.Name);
    r.Handlers.UnmarshalError.PushBack(unmarshalChangeResourceRecordSetsError);
  }
}

// constinit fixes both pointers before any dynamic initialisation, whereas the pattern below is
// built at run time, so sanitizeURL must not run before that.
constinit const RequestHook kInitRequest = customizeRequest;
constinit const ClientHook kInitClient = customizeClient;

// Compiled when the program starts.
const re2::RE2 reSanitizeURL(R"(\/%2F\w+%2F)");

// A missing element reads as an empty string, so an incomplete document still decodes.
std::string TextOf(const protocol::xml::xmlutil::XMLNode* n) {
  return n ? std::string(n->Text) : "";
}

}  // namespace

RequestHook initRequest() { return kInitRequest; }
ClientHook initClient() { return kInitClient; }

// Messages stays empty here, which later selects the single-error form.
void standardXMLErrorResponse::FillCommon(xmlErrorResponse& r) const {
  r.Code = Code;
  r.Message = Message;
  r.RequestID = RequestID;
}

void invalidChangeBatchXMLErrorResponse::FillCommon(xmlErrorResponse& r) const {
  r.Code = "InvalidChangeBatch";
  r.Message = "ChangeBatch errors occurred";
  r.Messages = Messages;
  r.RequestID = RequestID;
}

void sanitizeURL(request::Request& r) {
  if (!r.HTTPRequest) return;
  http::URL& url = r.HTTPRequest->URL;
  // The escaped form is needed because decoding would turn %2F into a plain slash.
  // "/x/%2Fhostedzone%2FZ1/y" becomes "/x/Z1/y", while "/x/Z1/y" has no match and stays as it is.
  std::string raw = url.EscapedPath();
  re2::RE2::GlobalReplace(&raw, reSanitizeURL, "/");
  auto parsed = http::URL::Parse(raw);
  if (!parsed) {
    r.Error = zarqerr::New("SerializationError", "failed to clean Dornel URL", parsed.error());
    return;
  }
  // Only the path fields are written back, so host and query keep their values.
  url.Path = parsed->Path;
  url.RawPath = parsed->RawPath;
}

void unmarshalChangeResourceRecordSetsError(request::Request& r) {
  if (!r.HTTPResponse) return;
  auto body = r.HTTPResponse->Body;
  xmlErrorResponse resp;
  zarq::base::Error err;
  if (body) {
    err = protocol::xml::xmlutil::UnmarshalXMLError(
        [&](const protocol::xml::xmlutil::XMLNode& root) -> zarq::base::Error {
          if (root.Name.Local == "ErrorResponse") {
            const auto* e = root.FirstChild("Error");
            standardXMLErrorResponse s;
            s.Code = TextOf(e ? e->FirstChild("Code") : nullptr);
            s.Message = TextOf(e ? e->FirstChild("Message") : nullptr);
            s.RequestID = TextOf(root.FirstChild("RequestId"));
            s.FillCommon(resp);
            return nullptr;
          }
          if (root.Name.Local == "InvalidChangeBatch") {
            invalidChangeBatchXMLErrorResponse b;
            if (const auto* messages = root.FirstChild("Messages")) {
              for (const auto* m : messages->ChildrenNamed("Message"))
                b.Messages.push_back(TextOf(m));
            }
            b.RequestID = TextOf(root.FirstChild("RequestId"));
            b.FillCommon(resp);
            return nullptr;
          }
          // An unknown root element ends up as a SerializationError below.
          return zarq::base::Errorf("unknown error message, %v", std::string(root.Name.Local));
        },
        *body);
  }
  const int status = r.HTTPResponse->StatusCode;
  if (err) {
    r.Error = zarqerr::NewRequestFailure(
        zarqerr::New("SerializationError", "failed to unmarshal error message", err), status,
        r.RequestID);
  } else {
    zarqerr::ErrorPtr coded;
    // Two messages give a batch of two errors under one code; an InvalidChangeBatch document
    // without messages becomes one plain error.
    if (!resp.Messages.empty()) {
      std::vector<zarq::base::Error> errs;
      for (const auto& m : resp.Messages)
        errs.push_back(zarqerr::New("InvalidChangeBatch", m, nullptr));
      coded = zarqerr::NewBatchError(resp.Code, resp.Message, std::move(errs));
    } else {
      coded = zarqerr::New(resp.Code, resp.Message, nullptr);
    }
    // The id from the document wins over the one already on the request.
    r.Error = zarqerr::NewRequestFailure(coded, status,
                                         resp.RequestID.empty() ? r.RequestID : resp.RequestID);
  }
  // Closing comes last, after decoding, and is reached on success and failure alike; its result is
  // dropped so r.Error stands.
  if (body) (void)body->Close();
}

}  // namespace zarq::service::dornel
