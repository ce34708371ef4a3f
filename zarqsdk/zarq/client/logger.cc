// Debug logging of HTTP exchanges. The transport's dumps mask secret header
// values, presigned-URL signatures and every header that a model compiled
// into the process marks sensitive (http/sensitive.h); on top of them every
// value of a member that the request's input or output record marks
// sensitive is masked (mask.h).
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/client/mask.h"
#include "zarqsdk/zarq/shape/record.h"

namespace zarq::client {
namespace {

constexpr char kReqFmt[] =
    "DEBUG: Request %s/%s Details:\n---[ REQUEST POST-SIGN ]-----------------------------\n%s\n"
    "-----------------------------------------------------";
constexpr char kReqErrFmt[] =
    "DEBUG ERROR: Request %s/%s:\n---[ REQUEST DUMP ERROR ]-----------------------------\n%s\n"
    "------------------------------------------------------";
constexpr char kRespFmt[] =
    "DEBUG: Response %s/%s Details:\n---[ RESPONSE ]--------------------------------------\n%s\n"
    "-----------------------------------------------------";
constexpr char kRespErrFmt[] =
    "DEBUG ERROR: Response %s/%s:\n---[ RESPONSE DUMP ERROR ]-----------------------------\n%s\n"
    "-----------------------------------------------------";

bool Wanted(const request::Request& r) {
  return r.Config.Logger && LogLevelAtLeast(r.Config.LogLevel, LogLevelDebug);
}

void Log(const request::Request& r, const char* fmt, const std::string& text) {
  r.Config.Logger->Log(
      {zarq::base::Sprintf(fmt, r.ClientInfo.ServiceName, r.Operation.Name, text)});
}

// The names of the sensitive members a request record carries.
SensitiveNames NamesOf(const request::AnyRecord& rec) {
  const shape::Record* r = rec.record();
  return SensitiveNamesOf(r ? &r->Descriptor() : nullptr);
}

// Collects what the unmarshallers read from the response body.
struct LogWriter {
  std::string buf;
};

// Hands reads through to the real body and keeps a copy in the shared LogWriter, so the body can
// be logged without being read twice. What the reader leaves unread does not reach the log.
class TeeReaderCloser final : public ReadCloser {
 public:
  TeeReaderCloser(std::shared_ptr<ReadCloser> source, std::shared_ptr<LogWriter> w)
      : source_(std::move(source)), w_(std::move(w)) {}
  ReadResult Read(std::span<char> buf) override {
    auto r = source_->Read(buf);
    // r.value is the count of bytes this read delivered; the rest of buf is not part of the body
    // and must not be copied.
    w_->buf.append(buf.data(), r.value);
    return r;
  }
  zarq::base::Error Close() override { return source_->Close(); }

 private:
  std::shared_ptr<ReadCloser> source_;
  std::shared_ptr<LogWriter> w_;
};

void LogRequest(request::Request& r) {
  if (!Wanted(r)) return;
  bool bodies = r.Config.LogLevel->Matches(LogLevelDebugHTTPBody);
  bool seekable = IsReaderSeekable(r.Body);
  http::Request copy = *r.HTTPRequest;
  // The change is made on the copy, so the request keeps its own body. With null here, an empty
  // body is neither dumped nor restored below.
  if (copy.Body == request::NoBody()) copy.Body = nullptr;
  auto dump = http::DumpRequest(copy, bodies && copy.Body);
  if (!dump) {
    Log(r, kReqErrFmt, dump.error()->Error());
    return;
  }
  // Dumping the body consumes it, and the request still has to be sent. A seekable body is rewound
  // by ResetBody; for another one the request takes over the body that the dump left in the copy.
  if (bodies && copy.Body) {
    if (!seekable) {
      r.SetReaderBody(ReadSeekCloserOf(copy.Body));
      // SetReaderBody reports failure through r.Error; the error text is then logged in place of
      // the dump.
      if (r.Error) {
        Log(r, kReqErrFmt, r.Error->Error());
        return;
      }
    } else {
      r.ResetBody();
    }
  }
  Log(r, kReqFmt, MaskDump(*dump, NamesOf(r.Params)));
}

void LogResponse(request::Request& r) {
  if (!Wanted(r)) return;
  // Shared by the tee and by the handler below, which runs after this function has returned; both
  // hold a reference, so the buffer outlives the call.
  auto w = std::make_shared<LogWriter>();
  if (!r.HTTPResponse) {
    Log(r, kRespErrFmt, "request's HTTPResponse is nil");
    return;
  }
  bool bodies = r.Config.LogLevel->Matches(LogLevelDebugHTTPBody);
  if (bodies && r.HTTPResponse->Body) {
    r.HTTPResponse->Body = std::make_shared<TeeReaderCloser>(r.HTTPResponse->Body, w);
  }
  // Logging waits for the unmarshalling because the buffer fills only while the body is being
  // read; logged from here it would still be empty.
  request::NamedHandler body_handler{
      "zarqdk.client.LogResponse.ResponseBody", [w, bodies](request::Request& rr) {
        if (!rr.HTTPResponse) return;
        const SensitiveNames names = NamesOf(rr.Data);
        Log(rr, kRespFmt, MaskDump(http::DumpResponseHead(*rr.HTTPResponse), names));
        // The buffer holds the bare body without a header block, hence MaskBody and not MaskDump.
        if (bodies) rr.Config.Logger->Log({MaskBody(w->buf, names)});
      }};
  r.Handlers.Unmarshal.SetBackNamed(body_handler);
  r.Handlers.UnmarshalError.SetBackNamed(body_handler);
}

// Logs the head alone and wraps nothing, so the body stays untouched.
void LogResponseHeader(request::Request& r) {
  if (!Wanted(r) || !r.HTTPResponse) return;
  Log(r, kRespFmt, MaskDump(http::DumpResponseHead(*r.HTTPResponse), NamesOf(r.Data)));
}

}  // namespace

const request::NamedHandler LogHTTPRequestHandler{"zarqsdk.client.LogRequest", LogRequest};
const request::NamedHandler LogHTTPResponseHandler{"zarqsdk.client.LogResponse", LogResponse};
const request::NamedHandler LogHTTPResponseHeaderHandler{"zarqsdk.client.LogResponseHeader",
                                                         LogResponseHeader};

}  // namespace zarq::client
