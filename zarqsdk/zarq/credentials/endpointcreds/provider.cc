/*
 * Fetches credentials as a JSON document with a GET to a configured endpoint. NewProviderClient
 * builds the client and installs the handlers that validate the request and decode the answer.
 * RetrieveWithContext sends one request, whose handlers fill an output object it shares with them,
 * and turns that into a Value and an expiry. Handlers report failure by setting the request's
 * Error, which Send returns.
 */
#include "zarqsdk/zarq/credentials/endpointcreds/provider.h"

#include <optional>

#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/private/protocol/json/jsonutil/jsonutil.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials::endpointcreds {
namespace {

// Expiration is optional because its absence has a meaning: the keys are then treated as not
// expiring.
struct GetCredentialsOutput {
  std::optional<std::string> Expiration;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Token;
  static constexpr std::string_view kTypeName = "endpointcreds.getCredentialsOutput";
  static constexpr auto kJsonFields = std::make_tuple(
      zarq::base::json::Field("Expiration", &GetCredentialsOutput::Expiration),
      zarq::base::json::Field("AccessKeyID", &GetCredentialsOutput::AccessKeyID),
      zarq::base::json::Field("SecretAccessKey", &GetCredentialsOutput::SecretAccessKey),
      zarq::base::json::Field("Token", &GetCredentialsOutput::Token));
};

// The field names are lower case here, unlike those of a successful answer.
struct ErrorOutput {
  std::string Code;
  std::string Message;
  static constexpr std::string_view kTypeName = "endpointcreds.errorOutput";
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("code", &ErrorOutput::Code),
                      zarq::base::json::Field("message", &ErrorOutput::Message));
};

struct Input {};

std::string RequestID(const request::Request& r) { return r.RequestID; }

// The answer's body, closed in every case. A body longer than any document
// is not read to its end, which it may never reach.
zarq::base::WithError<std::string> ReadAnswer(request::Request& r) {
  auto body = r.HTTPResponse->Body;
  // Asks for one byte more than allowed, to tell an answer of exactly the limit, which is
  // accepted, from a longer one, which gives an error.
  auto read = ReadAtMost(*body, kMaxAnswerSize + 1);
  body->Close();
  // A read error is kept in preference to the size error.
  if (!read.err && read.value.size() > kMaxAnswerSize) {
    read.err = zarq::base::Errorf("answer larger than %d bytes", kMaxAnswerSize);
  }
  return read;
}

// Each step runs only if those before it succeeded, so the first error is the one wrapped at the
// end. The output is the object that RetrieveWithContext passed to NewRequest.
void UnmarshalHandler(request::Request& r) {
  auto out = r.Data.As<GetCredentialsOutput>();
  auto [text, rerr] = ReadAnswer(r);
  zarq::base::Error err = rerr;
  std::optional<zarq::base::json::Value> doc;
  if (!err) {
    auto v = zarq::base::json::ParseFirst(text);
    if (!v)
      err = v.error();
    else
      doc = std::move(*v);
  }
  if (!err) {
    // Arrays, strings and other non-object documents are refused here by kind, before any field is
    // decoded.
    if (!doc->is_object()) {
      err = zarq::base::NewError("json: cannot unmarshal " + std::string(doc->KindName()) +
                                 " into value of type endpointcreds.getCredentialsOutput");
    } else {
      err = zarq::base::json::Decode(*doc, *out);
    }
  }
  // The parsed time is dropped; this step only makes a malformed time fail the request.
  // RetrieveWithContext relies on it when it parses the same text again.
  if (!err && out->Expiration) {
    auto t = protocol::ParseTime(protocol::kISO8601TimeFormatName, *out->Expiration);
    if (!t) err = t.error();
  }
  if (err) {
    r.Error = zarqerr::New("SerializationError", "failed to decode endpoint credentials", err);
  }
}

void UnmarshalErrorHandler(request::Request& r) {
  ErrorOutput doc;
  auto [text, err] = ReadAnswer(r);
  if (!err) {
    BytesReader body(std::move(text));
    err = protocol::json::jsonutil::UnmarshalJSONError(doc, body);
  }
  if (err) {
    // Without a readable document the HTTP status and request ID are what is left to identify the
    // failure, so they go with the error.
    r.Error = zarqerr::NewRequestFailure(
        zarqerr::New("SerializationError", "failed to decode error message", err),
        r.HTTPResponse->StatusCode, RequestID(r));
    return;
  }
  r.Error = zarqerr::New(doc.Code, doc.Message, nullptr);
}

}  // namespace

std::shared_ptr<Provider> NewProviderClient(const zarq::Config& cfg,
                                            const request::Handlers& handlers, std::string endpoint,
                                            const std::vector<Option>& options) {
  auto p = std::make_shared<Provider>();
  client::ClientInfo info{.ServiceName = "CredentialsEndpoint", .Endpoint = std::move(endpoint)};
  p->Client = client::New(cfg, info, handlers);
  // The answer is the credentials themselves and has no record whose marks
  // could mask it in a dump: this client never logs bodies.
  if (auto& level = p->Client->Config.LogLevel) {
    // Clears only the bits that body logging adds to plain debug logging, so debug output stays on
    // if it was set.
    level->value &= ~(LogLevelDebugHTTPBody.value & ~LogLevelDebug.value);
  }
  p->Client->Handlers.Unmarshal.PushBack(UnmarshalHandler);
  p->Client->Handlers.UnmarshalError.PushBack(UnmarshalErrorHandler);
  // Drops the validators that came with the given handlers; the check for an empty endpoint is the
  // only one installed here.
  p->Client->Handlers.Validate.Clear();
  p->Client->Handlers.Validate.PushBack([](request::Request& r) {
    if (r.ClientInfo.Endpoint.empty()) r.Error = MissingEndpointError();
  });
  // Options run last, so they see the finished client and can override what was set above.
  for (const auto& o : options) o(*p);
  return p;
}

zarq::base::WithError<Value> Provider::RetrieveWithContext(const Context& ctx) {
  auto out = std::make_shared<GetCredentialsOutput>();
  auto req = Client->NewRequest(request::Operation{.Name = "GetCredentials", .HTTPMethod = "GET"},
                                std::make_shared<Input>(), out);
  // Bounded as a whole: an endpoint that stalls would otherwise hold every
  // caller waiting for credentials (the cache runs one retrieval for them
  // all, however long it takes).
  auto [bounded, stop] = WithTimeout(ctx, kRetrieveTimeout);
  // Calls stop on every way out, including the error return, so the timeout does not outlive the
  // call.
  struct Stop {
    CancelFunc stop;
    ~Stop() { stop(); }
  } stop_on_return{stop};
  req->SetContext(bounded);
  req->HTTPRequest->Header.Set("Accept", "application/json");
  // Without a token the header is left out entirely instead of being sent empty.
  if (!AuthorizationToken.empty())
    req->HTTPRequest->Header.Set("Authorization", AuthorizationToken);
  if (zarq::base::Error err = req->Send()) {
    return {Value{.ProviderName = kProviderName},
            zarqerr::New("CredentialsEndpointError", "failed to load credentials", err)};
  }
  // Reached only after a successful Send, so the output has been decoded.
  if (!out->Expiration) {
    static_creds_ = true;
  } else {
    auto t = protocol::ParseTime(protocol::kISO8601TimeFormatName, *out->Expiration);
    // The dereference depends on UnmarshalHandler having refused any time that does not parse. A
    // positive ExpiryWindow moves the expiry forward: with 5 minutes, keys that end at 12:00 count
    // as expired after 11:55.
    expiry_.SetExpiration(t->ToTimePoint(), ExpiryWindow);
  }
  return {Value{.AccessKeyID = out->AccessKeyID,
                .SecretAccessKey = out->SecretAccessKey,
                .SessionToken = out->Token,
                .ProviderName = kProviderName},
          nullptr};
}

}  // namespace zarq::credentials::endpointcreds
