/*
 * Carries a request's input record out as a JSON body and its response body back into the output
 * record. Neither handler returns a result: failures are stored in the request's Error. Build adds
 * its headers only after the body is in place and Error is still null.
 */
#include "zarqsdk/private/protocol/jsonrpc/jsonrpc.h"

#include "zarqsdk/private/protocol/json/jsonutil/jsonutil.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::jsonrpc {
namespace {

// A record the codec cannot walk: only generated records can travel.
zarq::base::Error NotARecord(const char* what) {
  return zarq::base::Errorf("the %s is not a generated record", what);
}

}  // namespace

void Build(request::Request& r) {
  std::string body = "{}";
  if (r.ParamsFilled()) {
    // Starts out as the failure, so a filled input that gives no record pointer ends in the error
    // branch below without a separate test.
    std::expected<std::string, zarq::base::Error> text = std::unexpected(NotARecord("input"));
    if (const shape::Record* in = r.Params.record()) text = json::jsonutil::BuildJSON(in);
    if (!text) {
      r.Error =
          zarqerr::New("SerializationError", "failed encoding JSON RPC request", text.error());
      return;
    }
    body = std::move(*text);
  }
  r.SetStringBody(std::move(body));
  if (r.Error) return;
  if (!r.ClientInfo.TargetPrefix.empty()) {
    r.HTTPRequest->Header.Add("X-Qvo-Target", r.ClientInfo.TargetPrefix + "." + r.Operation.Name);
  }
  if (r.HTTPRequest->Header.Get("Content-Type").empty() && !r.ClientInfo.JSONVersion.empty()) {
    r.HTTPRequest->Header.Set("Content-Type", "application/x-qvo-json-" + r.ClientInfo.JSONVersion);
  }
}

void Unmarshal(request::Request& r) {
  // This copy of the pointer keeps the body alive through decoding and closing. It is null when
  // there is no response, and then nothing is read or closed.
  const std::shared_ptr<ReadCloser> body = r.HTTPResponse ? r.HTTPResponse->Body : nullptr;
  if (r.DataFilled() && body) {
    shape::Record* out = r.Data.record();
    zarq::base::Error err = out ? json::jsonutil::UnmarshalJSON(*out, *body) : NotARecord("output");
    if (err) {
      r.Error = zarqerr::NewRequestFailure(
          zarqerr::New("SerializationError", "failed decoding JSON RPC response", err),
          r.HTTPResponse->StatusCode, r.RequestID);
    }
  }
  if (body) body->Close();
}

}  // namespace zarq::protocol::jsonrpc
