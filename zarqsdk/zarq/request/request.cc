/*
 * Carries one API call from construction through building, signing, sending and retrying, with the
 * real work done by the handler lists. Steps report failure through the shared Error member, which
 * the code checks between lists, so a handler stops the call by setting it. The payload stays in
 * Body; each attempt gets a new OffsetReader over it, and the previous view is closed first. Send
 * loops over Sign and SendAttempt, and PrepareRetry renews the HTTP request and its body between
 * rounds. Presigning runs the same Sign path on a copy of the request.
 */
#include "zarqsdk/zarq/request/request.h"

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/shape/shape.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::request {
namespace {

// Each seek answers 0, so measuring this body by seeking to its end gives length 0. It has no
// state, which lets one instance serve all requests.
class EmptyBody final : public ReadSeeker {
 public:
  ReadResult Read(std::span<char>) override { return {0, ErrEOF()}; }
  std::expected<int64_t, zarq::base::Error> Seek(int64_t, Whence) override { return 0; }
};

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for a negative char other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// Goes by what the AnyRecord constructor found out about the type. A type that is neither a
// generated record nor default constructible and move assignable has no reset function and is left
// as it is.
void AnyRecord::Reset() const {
  if (!ptr_) return;
  if (record_ != nullptr) {
    for (const shape::Member& m : std::span<const shape::Member>(record_->Descriptor().members)) {
      shape::MemberValue(*record_, m).Reset();
    }
  } else if (reset_ != nullptr) {
    reset_(ptr_.get());
  }
}

// Callers recognise the marker by comparing pointers, so it must stay a single object; another
// empty reader would not count as "no body".
const std::shared_ptr<Reader>& NoBody() {
  static const std::shared_ptr<Reader> body = std::make_shared<EmptyBody>();
  return body;
}

ReadResult OffsetReader::Read(std::span<char> p) {
  std::lock_guard lock(lock_);
  if (closed_) return {0, ErrEOF()};
  return buf_->Read(p);
}

std::expected<int64_t, zarq::base::Error> OffsetReader::Seek(int64_t offset, Whence whence) {
  std::lock_guard lock(lock_);
  if (seeker_ != nullptr) return seeker_->Seek(offset, whence);
  return std::unexpected(zarq::base::NewError("body is not seekable"));
}

// Takes the same lock as Read, so it waits for a read in progress on this view; once it returns,
// no later read through the view reaches the body. The body itself stays open for the next view.
zarq::base::Error OffsetReader::Close() {
  std::lock_guard lock(lock_);
  closed_ = true;
  return nullptr;
}

// This view stays closed even when the seek fails and no new view is returned.
std::expected<std::shared_ptr<OffsetReader>, zarq::base::Error> OffsetReader::CloseAndCopy(
    int64_t offset) {
  Close();
  auto next = std::make_shared<OffsetReader>(buf_);
  if (auto r = next->Seek(offset, Whence::kStart); !r) return std::unexpected(r.error());
  return next;
}

namespace {

// The parsed form of the endpoint a thread's requests were made for last:
// the requests of one client parse the same text over and over.
std::expected<http::URL, zarq::base::Error> ParseEndpoint(const std::string& endpoint) {
  struct Last {
    std::string text;
    http::URL url;
    bool valid = false;
  };
  // One entry per thread needs no lock. Failed parses are not kept, and callers get a copy of the
  // URL that they may change.
  thread_local Last last;
  if (last.valid && last.text == endpoint) return last.url;
  auto url = http::URL::Parse(endpoint);
  if (url) {
    // Lowered while the fields change: should a copy throw, the old text cannot be matched with
    // the new URL or the reverse.
    last.valid = false;
    last.text = endpoint;
    last.url = *url;
    last.valid = true;
  }
  return url;
}

// True when escaping `s` as a path leaves it as it is.
bool PlainPath(std::string_view s) {
  for (unsigned char c : s) {
    if (http::ShouldEscape(c, http::Encoding::kPath)) return false;
  }
  return true;
}

// Appends the operation's path (and takes its query) to the endpoint's URL.
void JoinOperationPath(http::URL& url, std::string_view path) {
  std::string_view query;
  // "/{Bucket}?location" splits into the path "/{Bucket}" and the query "location".
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  // Avoids a doubled slash: "/base/" joined with "/x" gives "/base/x".
  if (!url.Path.empty() && url.Path.back() == '/' && !path.empty() && path[0] == '/') {
    path.remove_prefix(1);
  }
  if (url.RawPath.empty() && PlainPath(url.Path) && PlainPath(path)) {
    // The escaped form is the path itself, before and after the join.
    url.Path += path;
  } else {
    // The raw form is joined alongside the decoded one and kept only when it differs from the
    // default escaping of the joined path, so an unusual escaping in the endpoint survives.
    std::string raw = url.EscapedPath();
    raw += path;
    url.Path += path;
    if (raw == http::Escape(url.Path, http::Encoding::kPath)) {
      url.RawPath.clear();
    } else {
      url.RawPath = std::move(raw);
    }
  }
  // Replaces the endpoint's own query, also when the operation's path has none.
  url.RawQuery = query;
  url.ForceQuery = false;
}

}  // namespace

// A bad endpoint does not cut construction short: the request is filled in completely and carries
// the error, which Send returns before any attempt while still running the Complete list.
std::shared_ptr<Request> New(const zarq::Config& cfg, const ClientInfo& info,
                             const Handlers& handlers, std::shared_ptr<Retryer> retryer,
                             const Operation& op, AnyRecord params, AnyRecord data) {
  auto r = std::make_shared<Request>();
  auto hreq = std::make_shared<http::Request>();
  hreq->Method = op.HTTPMethod.empty() ? "POST" : op.HTTPMethod;
  zarq::base::Error err;
  auto url = ParseEndpoint(info.Endpoint);
  if (!url) {
    err = zarqerr::New("InvalidEndpointURL", "invalid endpoint uri", url.error());
  } else {
    hreq->URL = std::move(*url);
    if (!op.HTTPPath.empty()) JoinOperationPath(hreq->URL, op.HTTPPath);
  }
  r->Config = cfg;
  r->ClientInfo = info;
  r->Handlers = handlers.Copy();
  if (retryer) {
    r->Retryer = std::move(retryer);
  } else {
    // The policy has no state: one serves every request made without one.
    static const std::shared_ptr<Retryer> no_retries = std::make_shared<NoOpRetryer>();
    r->Retryer = no_retries;
  }
  r->Time = std::chrono::system_clock::now();
  r->ExpireTime = Duration::zero();
  r->Operation = op;
  r->HTTPRequest = std::move(hreq);
  r->Params = std::move(params);
  r->Data = std::move(data);
  r->Error = err;
  // Needs HTTPRequest to be set already, since installing the body writes to it. From here on the
  // signer has a view to read, even if no body is ever given.
  r->SetBufferBody("");
  return r;
}

void Request::ApplyOptions(const std::vector<Option>& options) {
  for (const auto& o : options) o(*this);
}

// Works on a copy because others may hold the same HTTP request, such as a presigning copy of this
// request; their context does not change.
void Request::SetContext(const Context& ctx) {
  context_ = ctx;
  auto copy = std::make_shared<http::Request>(*HTTPRequest);
  copy->Ctx = ctx;
  HTTPRequest = std::move(copy);
}

int Request::MaxRetries() { return Retryer->MaxRetries(); }
Duration Request::RetryRules() { return Retryer->RetryRules(*this); }
bool Request::ShouldRetry() { return Retryer->ShouldRetry(*this); }

void Request::SetBufferBody(std::string bytes) {
  auto buffer = std::make_shared<BytesReader>(std::move(bytes));
  if (streaming_body_) {
    SetReaderBody(std::move(buffer));
    return;
  }
  // What SetReaderBody finds out by asking the body is known of a fresh
  // buffer: it seeks, starts at 0 and holds its size.
  const int64_t size = buffer->Size();
  Body = std::move(buffer);
  BodyStart = 0;
  if (safe_body_) safe_body_->Close();
  safe_body_ = std::make_shared<OffsetReader>(Body);
  // An empty buffer is sent as the marker, yet safe_body_ still views the buffer, so GetBody gives
  // the signer a reader and not null.
  InstallBody(size == 0 ? NoBody() : std::shared_ptr<Reader>(safe_body_));
}

void Request::SetReaderBody(std::shared_ptr<Reader> reader) {
  Body = std::move(reader);
  if (IsReaderSeekable(Body)) {
    auto pos = dynamic_cast<Seeker*>(Body.get())->Seek(0, Whence::kCurrent);
    if (!pos) {
      Error = zarqerr::New("SerializationError", "failed to determine start of request body",
                           pos.error());
      return;
    }
    // A reader handed over part-way is sent from there: at position 5 of 20, each rewind goes back
    // to 5, not to 0.
    BodyStart = *pos;
  }
  ResetBody();
}

void Request::SetStreamingBody(std::shared_ptr<Reader> reader) {
  // Must be set before SetReaderBody, whose call to NextBody looks at it to choose the streaming
  // path.
  streaming_body_ = reader;
  SetReaderBody(ReadSeekCloserOf(std::move(reader)));
}

// Makes the view for the next attempt and picks what the transport is given. The old view is
// closed before the seek, since both views read through the same Body and a late read would shift
// its position.
std::expected<std::shared_ptr<Reader>, zarq::base::Error> Request::NextBody() {
  if (safe_body_) safe_body_->Close();
  if (streaming_body_) {
    // Sent as it is; the signer still sees, through this view, a payload that
    // cannot be rewound instead of an earlier attempt's body.
    safe_body_ = std::make_shared<OffsetReader>(Body);
    return streaming_body_;
  }
  if (auto s = dynamic_cast<Seeker*>(Body.get()); s && IsReaderSeekable(Body)) {
    if (auto r = s->Seek(BodyStart, Whence::kStart); !r) {
      return std::unexpected(
          zarqerr::New("SerializationError", "failed to get next request body reader", r.error()));
    }
  }
  safe_body_ = std::make_shared<OffsetReader>(Body);
  auto len = SeekerLen(Body.get());
  if (!len)
    return std::unexpected(
        zarqerr::New("SerializationError", "failed to compute request body size", len.error()));
  if (*len == 0) return NoBody();
  if (*len > 0) return std::shared_ptr<Reader>(safe_body_);
  // Reached with a negative length, when the size is not known. These three methods then go out
  // without a body; others send the view and let reading find the end.
  const std::string& m = Operation.HTTPMethod;
  if (m == "GET" || m == "HEAD" || m == "DELETE") return NoBody();
  return std::shared_ptr<Reader>(safe_body_);
}

void Request::ResetBody() {
  auto body = NextBody();
  if (!body) {
    Error = zarqerr::New("SerializationError", "failed to reset request body", body.error());
    return;
  }
  InstallBody(std::move(*body));
}

void Request::InstallBody(std::shared_ptr<Reader> body) {
  HTTPRequest->Body = body;
  // The transport asks for a further body when it must send it again.
  if (!streaming_body_ && body == NoBody()) {
    HTTPRequest->GetBody = []() -> std::expected<std::shared_ptr<Reader>, zarq::base::Error> {
      return NoBody();
    };
    return;
  }
  auto self_body = Body;
  auto start = BodyStart;
  auto streaming = streaming_body_;
  // Captures the body and start position by value instead of the request, so the function keeps
  // working after the request has gone or been given another body. Each call makes a new view
  // rewound to the start.
  HTTPRequest->GetBody = [self_body, start, streaming,
                          body]() -> std::expected<std::shared_ptr<Reader>, zarq::base::Error> {
    if (streaming) return streaming;
    if (body == NoBody()) return NoBody();
    auto next = std::make_shared<OffsetReader>(self_body);
    if (auto r = next->Seek(start, Whence::kStart); !r) return std::unexpected(r.error());
    return std::shared_ptr<Reader>(next);
  };
}

void Request::DebugLogRequestError(const std::string& stage, bool retrying,
                                   const zarq::base::Error& err) {
  if (!Config.Logger || !LogLevelMatches(Config.LogLevel, LogLevelDebugRequestErrors)) return;
  std::string retry_text =
      retrying ? zarq::base::Sprintf("attempt %v/%v", RetryCount, MaxRetries()) : "not retrying";
  std::string line =
      zarq::base::Sprintf("DEBUG: %s %s/%s failed, %s, error %v", stage, ClientInfo.ServiceName,
                          Operation.Name, retry_text, zarq::base::ErrorText(err));
  Config.Logger->Log({line});
}

// built_ is set only after both lists succeed, so a failed build runs Validate again on the next
// call. Once built, the lists are skipped and the current Error is the answer, which is how later
// attempts pass through Sign without building twice.
zarq::base::Error Request::Build() {
  if (built_) return Error;
  Handlers.Validate.Run(*this);
  if (Error) {
    DebugLogRequestError("Validate Request", false, Error);
    return Error;
  }
  Handlers.Build.Run(*this);
  if (Error) {
    DebugLogRequestError("Build Request", false, Error);
    return Error;
  }
  built_ = true;
  return nullptr;
}

zarq::base::Error Request::Sign() {
  if (auto err = Build()) {
    DebugLogRequestError("Build Request", false, err);
    return err;
  }
  // Done before the Sign list, so its handlers see the Host value without a default port.
  SanitizeHostForHeader(*HTTPRequest);
  Handlers.Sign.Run(*this);
  return Error;
}

zarq::base::Error Request::SendAttempt() {
  // Runs CompleteAttempt on each way out. The return value is already made by then, so an Error
  // set by that list does not change what SendAttempt returns.
  struct CompleteOnExit {
    Request& r;
    ~CompleteOnExit() { r.Handlers.CompleteAttempt.Run(r); }
  } complete{*this};
  // Clears the verdict of the attempt before, so only handlers of this attempt decide whether to
  // retry.
  Retryable.reset();
  attempted_ = true;
  Handlers.Send.Run(*this);
  if (Error) {
    DebugLogRequestError("Send Request", true, Error);
    return Error;
  }
  // There is no check between these two lists: ValidateResponse runs even if UnmarshalMeta set an
  // error, and either error leads to UnmarshalError.
  Handlers.UnmarshalMeta.Run(*this);
  Handlers.ValidateResponse.Run(*this);
  if (Error) {
    Handlers.UnmarshalError.Run(*this);
    DebugLogRequestError("Validate Response", true, Error);
    return Error;
  }
  Handlers.Unmarshal.Run(*this);
  if (Error) {
    DebugLogRequestError("Unmarshal Response", true, Error);
    return Error;
  }
  return nullptr;
}

// Returns null once an attempt succeeds. The Complete list runs on each exit, after the result is
// fixed, and finds a response in place: an empty one is made when no attempt produced any.
zarq::base::Error Request::Send() {
  struct CompleteOnExit {
    Request& r;
    ~CompleteOnExit() {
      if (!r.HTTPResponse) {
        auto resp = std::make_shared<http::Response>();
        resp->Body = std::make_shared<NopCloser>(std::make_shared<BytesReader>(""));
        r.HTTPResponse = resp;
      }
      r.Handlers.Complete.Run(r);
    }
  } complete{*this};
  // Must come before the loop, which clears Error and would lose a failure from construction.
  if (Error) return Error;
  while (true) {
    Error = nullptr;
    AttemptTime = std::chrono::system_clock::now();
    // Each attempt decodes into an empty output: the decoders add to lists
    // and maps and leave alone what an answer lacks, so nothing an earlier
    // attempt decoded may stay for this one's answer to join. It is emptied
    // before signing, so an attempt whose signing fails leaves nothing of
    // the one before either.
    if (attempted_) Data.Reset();
    if (auto err = Sign()) {
      DebugLogRequestError("Sign Request", false, err);
      return err;
    }
    if (!SendAttempt()) return nullptr;
    Handlers.Retry.Run(*this);
    Handlers.AfterRetry.Run(*this);
    // Another round needs both a cleared Error and Retryable set to true, so the handlers that
    // grant a retry must also clear the error. An unset Retryable counts as no. If they clear
    // Error without granting a retry, Send returns null.
    if (Error || Retryable != true) return Error;
    if (auto err = PrepareRetry()) {
      Error = err;
      return err;
    }
  }
}

zarq::base::Error Request::PrepareRetry() {
  if (Config.Logger && LogLevelMatches(Config.LogLevel, LogLevelDebugRetries)) {
    Config.Logger->Log({zarq::base::Sprintf("DEBUG: Retrying Request %s/%s, attempt %d",
                                            ClientInfo.ServiceName, Operation.Name, RetryCount)});
  }
  // The transport may still hold the old HTTP request; it is left untouched.
  HTTPRequest = CopyHTTPRequest(*HTTPRequest);
  // The copied HTTP request has no body until this call. Error was null on entry, so one found
  // afterwards comes from the reset.
  ResetBody();
  if (Error) return zarqerr::New("SerializationError", "failed to prepare body for retry", Error);
  if (HTTPResponse && HTTPResponse->Body) HTTPResponse->Body->Close();
  return nullptr;
}

// A body that cannot be rewound rules out a retry unless nothing was sent from it. With MaxRetries
// 3, the counts 0, 1 and 2 still allow one.
bool Request::WillRetry() {
  if (!IsReaderSeekable(Body) && HTTPRequest->Body != NoBody()) return false;
  return Error && Retryable == true && RetryCount < MaxRetries();
}

std::shared_ptr<Request> Request::CopyForPresign() const {
  // Copying the request copies its handler lists (Handlers::Copy is a plain
  // copy), so the copy's lists are its own.
  return std::make_shared<Request>(*this);
}

// Signs a copy, so the expiry and the error of presigning stay off this request. Sign also builds
// the copy, unless this request was built before, since built_ is copied too.
std::expected<Request::PresignResult, zarq::base::Error> Request::DoPresign(Duration expire,
                                                                            bool keep_not_hoist) {
  auto r = CopyForPresign();
  if (!keep_not_hoist) r->NotHoist = false;
  if (expire <= Duration::zero()) {
    return std::unexpected(zarqerr::New("InvalidPresignExpireError",
                                        "presigned URL requires an expire duration greater than 0",
                                        nullptr));
  }
  // Set before the hook and the Sign list run, because a nonzero expiry is what makes IsPresigned
  // true for them.
  r->ExpireTime = expire;
  if (r->Operation.BeforePresignFn) {
    if (auto err = r->Operation.BeforePresignFn(*r)) return std::unexpected(err);
  }
  if (auto err = r->Sign()) return std::unexpected(err);
  // The copy shares the HTTP request, so this request carries the result too.
  return PresignResult{r->HTTPRequest->URL.String(), r->SignedHeaderVals};
}

std::expected<std::string, zarq::base::Error> Request::Presign(Duration expire) {
  auto res = DoPresign(expire, false);
  if (!res) return std::unexpected(res.error());
  return std::move(res->URL);
}

std::expected<Request::PresignResult, zarq::base::Error> Request::PresignRequest(Duration expire) {
  return DoPresign(expire, true);
}

void AddToUserAgent(Request& r, const std::string& text) {
  std::string ua = r.HTTPRequest->Header.Get("User-Agent");
  r.HTTPRequest->Header.Set("User-Agent", ua.empty() ? text : ua + " " + text);
}

// The text is put together once, here: name "x", version "1" and extras "a", "b" give "x/1 (a;
// b)"; without extras the parentheses are left out.
HandlerFn MakeAddToUserAgentHandler(const std::string& name, const std::string& version,
                                    const std::vector<std::string>& extra) {
  std::string ua = name + "/" + version;
  if (!extra.empty()) {
    ua += " (";
    for (size_t i = 0; i < extra.size(); ++i) ua += (i ? "; " : "") + extra[i];
    ua += ")";
  }
  return [ua](Request& r) { AddToUserAgent(r, ua); };
}

HandlerFn MakeAddToUserAgentFreeFormHandler(const std::string& text) {
  return [text](Request& r) { AddToUserAgent(r, text); };
}

// Takes effect through the Build list, so the option must be applied before the request is built.
Option WithAppendUserAgent(const std::string& text) {
  return [text](Request& r) {
    r.Handlers.Build.PushBack([text](Request& rr) { AddToUserAgent(rr, text); });
  };
}

// With https, "h:443" becomes "h" while "h:8080" stays; with http, "[::1]:80" becomes "[::1]". The
// result goes to r.Host even when the name came from the URL.
void SanitizeHostForHeader(http::Request& r) {
  std::string_view host = !r.Host.empty() ? r.Host : r.URL.Host;
  std::string_view port;
  if (size_t c = host.find(':'); c != std::string_view::npos) {
    // In a bracketed address only a colon right after the bracket starts a port; "[::1]" has none
    // and is left alone.
    if (size_t b = host.find("]:"); b != std::string_view::npos) {
      port = host.substr(b + 2);
    } else if (host.find(']') == std::string_view::npos) {
      port = host.substr(c + 1);
    }
  }
  if (port.empty()) return;
  bool is_default = (IEquals(r.URL.Scheme, "http") && port == "80") ||
                    (IEquals(r.URL.Scheme, "https") && port == "443");
  if (!is_default) return;
  // `host` may view r.Host itself: the new value is made before it is stored.
  if (size_t b = host.find(']'); b != std::string_view::npos) {
    r.Host = std::string(host.substr(0, b + 1));
  } else {
    r.Host = std::string(host.substr(0, host.find(':')));
  }
}

std::shared_ptr<http::Request> CopyHTTPRequest(const http::Request& r) {
  auto out = std::make_shared<http::Request>(r);
  out->Header = r.Header.Canonicalized();
  // Both are dropped so that the copy cannot read through an earlier attempt's view; the caller
  // has to install a body before sending.
  out->Body = nullptr;
  out->GetBody = nullptr;
  return out;
}

}  // namespace zarq::request
