/*
 * Turns the body of a SelectObjectContent answer into typed events that a caller pulls one at a
 * time. Request handlers wrap the body so that it can be closed from another thread, put an event
 * decoder over it and start two threads. One thread decodes messages and passes them through a
 * one-slot queue to the caller; the other waits for the reader or the request's context to end and
 * then closes the stream. Shutdown depends on order: the stop signals are raised before the body
 * is closed, so a read that fails because of the close is not taken for a stream error.
 */
#include "zarqsdk/service/kvarn/select.h"

#include <vector>

#include "zarqsdk/private/protocol/eventstream/eventstream.h"
#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/private/protocol/rest/rest.h"
#include "zarqsdk/private/protocol/restxml/restxml.h"
#include "zarqsdk/service/kvarn/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::service::kvarn {

namespace es = protocol::eventstream;
namespace esapi = protocol::eventstream::eventstreamapi;

namespace {

// The answer's body as the stream reads and closes it. Close may come from
// any thread while the reader thread waits inside Read: it cancels the
// context the answer is read under (which wakes the transport), waits for
// that Read to return and then closes the body, so the body is never used
// by two threads at once.
class StreamBody final : public ReadCloser {
 public:
  StreamBody(std::shared_ptr<ReadCloser> body, CancelFunc cancel)
      : body_(std::move(body)), cancel_(std::move(cancel)) {}

  ReadResult Read(std::span<char> buf) override {
    // Held for the whole read, so Close cannot reach body_ until this call returns.
    std::lock_guard g(mu_);
    if (closed_) return {0, zarq::base::NewError("read on closed response body")};
    return body_->Read(buf);
  }

  zarq::base::Error Close() override {
    // Must come before the lock: a blocked Read holds mu_, and taking the lock first would wait
    // for a read that nothing has woken.
    if (cancel_) cancel_();
    std::lock_guard g(mu_);
    // A second Close cancels again but does not close body_ twice.
    if (std::exchange(closed_, true)) return nullptr;
    return body_->Close();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ReadCloser> body_;
  const CancelFunc cancel_;
  bool closed_ = false;
};

}  // namespace

// The queue.

std::optional<SelectObjectContentEventStreamEventPtr> SelectObjectContentEventQueue::Receive() {
  std::unique_lock g(mu_);
  // A filled slot is looked at before closed_, so an event already placed is still delivered after
  // the queue closes.
  cv_.wait(g, [&] { return slot_.has_value() || closed_; });
  if (!slot_) return std::nullopt;
  auto event = std::move(*slot_);
  slot_.reset();
  // Sender and receivers share cv_; this wakes the Send that waits for the slot to empty.
  cv_.notify_all();
  return event;
}

bool SelectObjectContentEventQueue::Send(SelectObjectContentEventStreamEventPtr event,
                                         const esapi::Signal& abort) {
  // Registered before mu_ is taken below, because the callback locks mu_ itself. Without that lock
  // a raise could fall between the sender's check of its condition and its sleep, and the wake-up
  // would be lost.
  auto wake = abort.OnRaise([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock g(mu_);
  if (closed_ || abort.Raised()) return false;
  // For events A and B: Send(A) fills the slot and waits, Receive empties it, Send(A) returns
  // true, and only then can the reader decode and place B.
  slot_ = std::move(event);
  cv_.notify_all();
  cv_.wait(g, [&] { return !slot_.has_value() || abort.Raised(); });
  // The slot decides, not the signal: an event taken just as abort was raised still counts as
  // handed over.
  if (!slot_) return true;
  slot_.reset();
  return false;
}

void SelectObjectContentEventQueue::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  cv_.notify_all();
}

// The reader.

readSelectObjectContentEventStream::readSelectObjectContentEventStream(
    std::unique_ptr<esapi::EventReader> event_reader)
    : eventReader_(std::move(event_reader)) {
  thread_ = std::thread([this] { readEventStream(); });
}

readSelectObjectContentEventStream::~readSelectObjectContentEventStream() {
  Close();
  if (!thread_.joinable()) return;
  // The last reference may be dropped on the reading thread itself, and a thread cannot join
  // itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

zarq::base::Error readSelectObjectContentEventStream::Close() {
  // Only raises the signal and does not join, since the reading thread calls this too. It does not
  // wake a read waiting for bytes; closing the body does that.
  std::call_once(closeOnce_, [this] { done_.Raise(); });
  return Err();
}

void readSelectObjectContentEventStream::readEventStream() {
  for (;;) {
    auto event = eventReader_->ReadEvent();
    if (!event) {
      const zarq::base::Error& err = event.error();
      // Once done_ is raised, a failed read is the expected result of closing the body, so it ends
      // the loop without being recorded.
      if (IsEOF(err) || done_.Raised()) break;
      if (zarq::base::As<esapi::UnknownMessageTypeError>(err)) continue;
      err_.SetError(err);
      break;
    }
    auto typed = std::dynamic_pointer_cast<SelectObjectContentEventStreamEvent>(std::move(*event));
    if (!typed) continue;  // the mapping makes events of this stream only
    if (!stream_.Send(std::move(typed), done_)) break;
  }
  // Any failure is already in err_ here, so a caller whose Receive returns none finds it in Err.
  // The Close that follows raises done_, which tells the watcher that the reader has ended.
  stream_.Close();
  Close();
}

// The stream.

SelectObjectContentEventStream::SelectObjectContentEventStream()
    : noEvents_(std::make_unique<SelectObjectContentEventQueue>()) {
  // Closed from the start, so Receive returns none at once instead of blocking when there is no
  // reader.
  noEvents_->Close();
}

SelectObjectContentEventStream::~SelectObjectContentEventStream() {
  Close();
  // The watcher works through a raw pointer to this object and must finish before the members go.
  // Close has raised done_, so its wait ends.
  if (watcher_.joinable()) watcher_.join();
  // Also when the stream was closed before its answer arrived.
  if (Reader) Reader->Close();
  // Wakes a read in progress; otherwise the reader's destructor could wait on its thread without
  // end.
  if (outputReader_) outputReader_->Close();
  if (cancelRead_) cancelRead_();
}

SelectObjectContentEventQueue& SelectObjectContentEventStream::Events() {
  return Reader ? Reader->Events() : *noEvents_;
}

zarq::base::Error SelectObjectContentEventStream::Close() {
  // The reader is told to stop before its body is closed, so the resulting read failure stays out
  // of Err. Concurrent callers wait here until the first has run all the steps.
  std::call_once(closeOnce_, [this] {
    done_.Raise();
    if (Reader) Reader->Close();
    if (outputReader_) outputReader_->Close();
    if (StreamCloser) StreamCloser->Close();
  });
  return Err();
}

zarq::base::Error SelectObjectContentEventStream::Err() {
  if (zarq::base::Error err = err_.Err()) return err;
  return Reader ? Reader->Err() : nullptr;
}

void SelectObjectContentEventStream::waitStreamPartClose() {
  const esapi::Signal* error_set = Reader->ErrorSet();
  const esapi::Signal* closed = Reader->Closed();
  const esapi::Signal ctx_done;
  // Watches the request's own context, not readCtx_: closing the body cancels readCtx_, and an
  // ordinary close would then look like a cancelled request.
  auto on_ctx_done = requestCtx_.OnDone([ctx_done] { ctx_done.Raise(); });
  std::vector<const esapi::Signal*> signals{&done_, &ctx_done};
  if (error_set) signals.push_back(error_set);
  if (closed) signals.push_back(closed);
  const esapi::Signal* first = signals[esapi::WaitAny(signals)];
  // Close was called on the stream and does the remaining work itself, so there is nothing to
  // record.
  if (first == &done_) return;
  if (first == &ctx_done) {
    err_.SetError(zarqerr::New("RequestCanceled", "request context canceled", requestCtx_.Err()));
  } else if (first == error_set) {
    err_.SetError(Reader->Err());
  } else if (zarq::base::Error err = Reader->Err()) {
    err_.SetError(err);
  }
  Close();
}

std::shared_ptr<SelectObjectContentEventStream> NewSelectObjectContentEventStream(
    const std::vector<SelectObjectContentEventStream::Option>& options) {
  auto stream = std::make_shared<SelectObjectContentEventStream>();
  for (const auto& option : options) option(*stream);
  return stream;
}

// The request edits.

struct SelectObjectContentStreamEdits {
  using StreamPtr = std::shared_ptr<SelectObjectContentEventStream>;

  // Send, in front: the answer is read under a context of the stream's own
  // (a child of the request's), which closing the body cancels.
  static void readUnderOwnContext(const StreamPtr& s, request::Request& r) {
    // Derived once: if Send runs again for a retry, the same cancelRead_ still covers the new
    // attempt, and readCtx_ does not become its own parent.
    if (!s->cancelRead_) {
      s->requestCtx_ = r.GetContext();
      std::tie(s->readCtx_, s->cancelRead_) = WithCancel(s->requestCtx_);
    }
    if (!(r.GetContext() == s->readCtx_)) r.SetContext(s->readCtx_);
  }

  static void setStreamCloser(const StreamPtr& s, request::Request& r) {
    if (!r.HTTPResponse || !r.HTTPResponse->Body) return;
    // Needs the cancelRead_ set in readUnderOwnContext, which runs earlier, in Send.
    auto body = std::make_shared<StreamBody>(r.HTTPResponse->Body, s->cancelRead_);
    r.HTTPResponse->Body = body;
    s->StreamCloser = body;
  }

  static void runOutputStream(const StreamPtr& s, request::Request& r) {
    if (!r.HTTPResponse || !r.HTTPResponse->Body) return;
    es::Decoder::Options options;
    if (r.Config.Logger && LogLevelMatches(r.Config.LogLevel, LogLevelDebugEventStreamBody)) {
      options = es::DecodeWithLogger(r.Config.Logger);
    }
    const unmarshalerForSelectObjectContentEventStreamEvent names{r.HTTPResponse->StatusCode,
                                                                  r.RequestID};
    auto payloads = std::make_shared<protocol::HandlerPayloadUnmarshal>();
    payloads->Unmarshalers = r.Handlers.UnmarshalStream;
    std::shared_ptr<ReadCloser> body = r.HTTPResponse->Body;
    auto reader = esapi::NewEventReader(
        es::NewDecoder(body, std::move(options)), std::move(payloads),
        [names](std::string_view type) { return names.UnmarshalerForEventName(type); });
    // Stored before the reader is made, because its constructor starts reading at once. The
    // decoder was given its own reference above, so body can be moved.
    s->outputReader_ = std::move(body);
    s->Reader = std::make_shared<readSelectObjectContentEventStream>(std::move(reader));
  }

  static void runOnStreamPartClose(const StreamPtr& s, request::Request&) {
    // Assigning to a std::thread that is still joinable would terminate the program, so a second
    // watcher is not started.
    if (!s->Reader || s->watcher_.joinable()) return;
    // A raw pointer on purpose: a shared one would let the watcher keep the stream alive, and
    // dropping the stream would no longer close it. The destructor's join keeps the pointer valid.
    s->watcher_ = std::thread([p = s.get()] { p->waitStreamPartClose(); });
  }
};

void EditSelectObjectContentRequest(request::Request& r) {
  using E = SelectObjectContentStreamEdits;
  auto s = NewSelectObjectContentEventStream();
  // The three pushed Unmarshal handlers depend on their order: wrap the body, build the reader
  // over the wrapped body, then watch that reader. Each shares ownership of s, so the stream lives
  // at least as long as the handlers.
  r.Handlers.Unmarshal.PushBack([s](request::Request& rr) { E::setStreamCloser(s, rr); });
  if (auto out = r.Data.As<SelectObjectContentOutput>()) out->EventStream = s;
  r.Handlers.Send.Swap(client::LogHTTPResponseHandler.Name, client::LogHTTPResponseHeaderHandler);
  // The body has to stay unread for the event decoder, so the handler that would parse it as one
  // XML document is replaced.
  r.Handlers.Unmarshal.Swap(protocol::restxml::UnmarshalHandler.Name,
                            protocol::rest::UnmarshalHandler);
  r.Handlers.Unmarshal.PushBack([s](request::Request& rr) { E::runOutputStream(s, rr); });
  r.Handlers.Unmarshal.PushBack([s](request::Request& rr) { E::runOnStreamPartClose(s, rr); });
  r.Handlers.Send.PushFront([s](request::Request& rr) { E::readUnderOwnContext(s, rr); });
}

}  // namespace zarq::service::kvarn
