/*
 * Supplies the named steps that run around one HTTP exchange: checks on region, endpoint and
 * parameters, header filling, a signature age check, the send, a status check and the retry
 * decision. The steps share no state but the Request: a step reports failure by setting Error, and
 * a failed send still leaves an HTTPResponse for later steps to read. The age check has to run
 * before the send, which does nothing once Error is set. The retry step has to run last, since it
 * judges the outcome the others left and clears Error when another attempt follows.
 */
#include "zarqsdk/zarq/corehandlers/handlers.h"

#include <cstdlib>
#include <utility>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/request/retry.h"
#include "zarqsdk/zarq/version.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::corehandlers {
namespace {

std::string BuildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// Clang defines __GNUC__ as well, so it has to be tested first or it would be reported as gcc.
std::string RuntimeVersion() {
#if defined(__clang__)
  return "clang" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__);
#elif defined(__GNUC__)
  return "gcc" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__);
#else
  return "c++";
#endif
}

zarq::base::Error Canceled(const Context& ctx) {
  return zarqerr::New("RequestCanceled", "request context canceled", ctx.Err());
}

// Turns a failed send into request state. A response left from before has its body closed first,
// as it may be replaced below.
void HandleSendError(request::Request& r, const zarq::base::Error& err) {
  if (r.HTTPResponse && r.HTTPResponse->Body) r.HTTPResponse->Body->Close();
  if (auto url = std::dynamic_pointer_cast<const http::URLError>(err); url && url->Err()) {
    std::string inner = url->Err()->Error();
    // Inner text that starts with three digits is taken as a status: "301 response" gives a
    // response with StatusCode 301 and an empty body. Error is not set here;
    // ValidateResponseHandler then judges the status. The size test keeps the indexing within
    // short texts.
    if (inner.size() >= 3 && std::isdigit(static_cast<unsigned char>(inner[0])) &&
        std::isdigit(static_cast<unsigned char>(inner[1])) &&
        std::isdigit(static_cast<unsigned char>(inner[2]))) {
      int code = std::stoi(inner.substr(0, 3));
      auto resp = std::make_shared<http::Response>();
      resp->StatusCode = code;
      resp->Status = std::to_string(code) + " " + http::StatusText(code);
      resp->Body = std::make_shared<NopCloser>(std::make_shared<BytesReader>(""));
      r.HTTPResponse = resp;
      return;
    }
  }
  // A placeholder with an empty body, so that later steps can use HTTPResponse without a null
  // check. A response that is already there is kept.
  if (!r.HTTPResponse) {
    auto resp = std::make_shared<http::Response>();
    resp->Body = std::make_shared<NopCloser>(std::make_shared<BytesReader>(""));
    r.HTTPResponse = resp;
  }
  r.Error = zarqerr::New("RequestError", "send request failed", err);
  // Checked after the general error is set, so that an ended context replaces it: the caller sees
  // RequestCanceled, with the context's error as the cause.
  Context ctx = r.GetContext();
  if (ctx.Done()) {
    r.Error = Canceled(ctx);
    r.Retryable = false;
  }
}

// The request's HTTP request as the transport is to send it, for the length
// of the call: the empty-body marker is no body, and the context is the
// request's. What it changes is put back when it ends, so the request is
// as it was (copying it instead, its URL, header table and GetBody
// function, cost as much as the rest of the send around the transport).
class AsSent {
 public:
  AsSent(http::Request& req, const Context& ctx) : req_(req), ctx_(std::exchange(req.Ctx, ctx)) {
    // The marker is recognised by identity, not by being empty: another body of zero length stays
    // in place. GetBody goes with it, so the transport finds no trace of a body.
    if (req_.Body == request::NoBody()) {
      marker_ = std::exchange(req_.Body, nullptr);
      get_body_ = std::exchange(req_.GetBody, nullptr);
    }
  }
  ~AsSent() {
    req_.Ctx = std::move(ctx_);
    // A set marker_ also tells that the constructor took the two fields away; otherwise they were
    // left alone and need no restoring.
    if (marker_) {
      req_.Body = std::move(marker_);
      req_.GetBody = std::move(get_body_);
    }
  }
  AsSent(const AsSent&) = delete;
  AsSent& operator=(const AsSent&) = delete;

 private:
  http::Request& req_;
  Context ctx_;
  std::shared_ptr<Reader> marker_;
  std::function<std::expected<std::shared_ptr<Reader>, zarq::base::Error>()> get_body_;
};

}  // namespace

const std::string& SDKUserAgent() {
  // Built on the first call; initialisation of a local static is thread-safe, and the returned
  // reference stays good for later calls.
  static const std::string ua = std::string(SDKName) + "/" + SDKVersion + " (" + RuntimeVersion() +
                                "; " + BuildOS() + "; " + BuildArch() + ")";
  return ua;
}

const request::NamedHandler ValidateEndpointHandler{
    "core.ValidateEndpointHandler", [](request::Request& r) {
      // Either region is enough. With both region and endpoint missing, the region error is the
      // one reported.
      if (r.ClientInfo.SigningRegion.empty() && r.Config.Region.value_or("").empty()) {
        r.Error = MissingRegionError();
      } else if (r.ClientInfo.Endpoint.empty()) {
        r.Error = MissingEndpointError();
      }
    }};

const request::NamedHandler ValidateParametersHandler{
    "core.ValidateParametersHandler", [](request::Request& r) {
      if (!r.ParamsFilled()) return;
      if (const request::Validator* v = r.Params.validator()) {
        if (auto err = v->Validate()) r.Error = err;
      }
    }};

const request::NamedHandler SDKVersionUserAgentHandler{
    "core.SDKVersionUserAgentHandler",
    [](request::Request& r) { request::AddToUserAgent(r, SDKUserAgent()); }};

// Does nothing to the request; what it adds to a handler list is its name.
const request::NamedHandler AddZarqInternal{"core.AddZarqInternal", [](request::Request&) {}};

const request::NamedHandler AddHostExecEnvUserAgentHander{
    "core.AddHostExecEnvUserAgentHander", [](request::Request& r) {
      const char* env = std::getenv("ZARQ_EXECUTION_ENV");
      // An unset and an empty variable are treated alike and add no entry.
      if (env && *env) request::AddToUserAgent(r, std::string("exec-env/") + env);
    }};

const request::NamedHandler BuildContentLengthHandler{
    "core.BuildContentLengthHandler", [](request::Request& r) {
      int64_t length = 0;
      // A header that is already set wins over measuring the body. "12" gives 12, while "12a"
      // leaves text after the number and counts as 0, which removes the header below.
      std::string header = r.HTTPRequest->Header.Get("Content-Length");
      if (!header.empty()) {
        char* end = nullptr;
        long long v = std::strtoll(header.c_str(), &end, 10);
        length = (end && *end == '\0') ? v : 0;
      } else if (r.Body) {
        auto len = SeekerLen(r.Body.get());
        if (!len) {
          r.Error = zarqerr::New("SerializationError", "failed to get request body's length",
                                 len.error());
          return;
        }
        length = *len;
      }
      // The field and the header are changed together so that they agree. Zero or a negative
      // length drops the header.
      if (length > 0) {
        r.HTTPRequest->ContentLength = length;
        r.HTTPRequest->Header.Set("Content-Length", std::to_string(length));
      } else {
        r.HTTPRequest->ContentLength = 0;
        r.HTTPRequest->Header.Del("Content-Length");
      }
    }};

const request::NamedHandler ValidateReqSigHandler{
    "core.ValidateReqSigHandler", [](request::Request& r) {
      // Compared by pointer with the one shared object that stands for unsigned requests; they
      // have no signature that could grow old.
      if (r.Config.Credentials == credentials::UnsignedCredentials()) return;
      request::TimePoint signed_at =
          r.LastSignedAt != request::TimePoint{} ? r.LastSignedAt : r.Time;
      // A signature of 10:00 is still used at 10:04 and replaced from 10:05:00 on. Without a
      // recorded signing time, the request's own time counts.
      if (signed_at + std::chrono::minutes(5) > std::chrono::system_clock::now()) return;
      // Standard output belongs to the program that uses the SDK: the note
      // goes to the SDK's own log, when debugging is on.
      if (r.Config.Logger && LogLevelAtLeast(r.Config.LogLevel, LogLevelDebug)) {
        r.Config.Logger->Log({"request expired, resigning"});
      }
      // A failure shows up in r.Error, which SendHandler checks before it sends.
      r.Sign();
    }};

const request::NamedHandler SendHandler{
    "core.SendHandler", [](request::Request& r) {
      // A request whose signing failed is not sent.
      if (r.Error) return;
      auto client = r.Config.HTTPClient ? r.Config.HTTPClient : http::DefaultClient();
      std::expected<std::shared_ptr<http::Response>, zarq::base::Error> resp;
      {
        // Held here, so that what AsSent puts back goes to the object it
        // was taken from.
        const std::shared_ptr<http::Request> out = r.HTTPRequest;
        // The scope ends before the result is looked at, so body and context are back in place
        // when error handling or a retry reads them.
        AsSent sent(*out, r.GetContext());
        resp = r.DisableFollowRedirects ? client->RoundTrip(*out) : client->Do(*out);
      }
      if (resp) {
        r.HTTPResponse = *resp;
        return;
      }
      HandleSendError(r, resp.error());
    }};

const request::NamedHandler ValidateResponseHandler{
    "core.ValidateResponseHandler", [](request::Request& r) {
      // Status 0 stands for no response and for the placeholder of a failed send. 204 passes, 300
      // does not. The error set earlier becomes the cause of the new one.
      int status = r.HTTPResponse ? r.HTTPResponse->StatusCode : 0;
      if (status == 0 || status >= 300)
        r.Error = zarqerr::New("UnknownError", "unknown error", r.Error);
    }};

const request::NamedHandler AfterRetryHandler{
    "core.AfterRetryHandler", [](request::Request& r) {
      // A Retryable that is already true is kept without asking ShouldRetry, unless
      // EnforceShouldRetryCheck is on.
      if (!r.Retryable || r.Config.EnforceShouldRetryCheck.value_or(false))
        r.Retryable = r.ShouldRetry();
      if (!r.WillRetry()) return;
      r.RetryDelay = r.RetryRules();
      // A configured SleepDelay takes the place of the real wait; the context is then not looked
      // at here. The real wait ends early with the context, which ends the retries too.
      if (r.Config.SleepDelay) {
        r.Config.SleepDelay(r.RetryDelay);
      } else if (auto err = SleepWithContext(r.GetContext(), r.RetryDelay)) {
        r.Error = Canceled(r.GetContext());
        r.Retryable = false;
        return;
      }
      // Has to come before Error is cleared, as the test reads it. Expire empties the cached keys,
      // so the next Get retrieves them again.
      if (r.IsErrorExpired() && r.Config.Credentials) r.Config.Credentials->Expire();
      ++r.RetryCount;
      // Left set, it would make SendHandler skip the next attempt.
      r.Error = nullptr;
    }};

}  // namespace zarq::corehandlers
