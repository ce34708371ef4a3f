// The answer of SelectObjectContent as a stream of typed events.
//
// The answer's body is a sequence of event-stream messages. After a
// successful SelectObjectContent the output's EventStream reads them on a
// thread of its own and hands the events over one at a time:
//
//   auto [out, err] = client->SelectObjectContent(input);
//   if (err) ...;
//   while (auto ev = out->EventStream->Events().Receive()) {
//     if (auto* rec = dynamic_cast<RecordsEvent*>(ev->get())) ...;
//   }
//   err = out->EventStream->Close();  // the first failure, or null
//
// The events are RecordsEvent, StatsEvent, ProgressEvent,
// ContinuationEvent, EndEvent and, for a name no record has,
// SelectObjectContentEventStreamUnknownEvent. A message of an unknown
// message type is skipped; a message that cannot be decoded, an "error"
// message or an "exception" message ends the stream with that failure, which
// Err (and Close) return once the queue has closed. A stream that ends
// inside a message is an error, never a clean end.
//
// Threads: the reader thread decodes and hands over (the queue has no room,
// so it is never more than one event ahead of the caller); the watcher closes
// the stream, and with it the answer's body, when the reader ends, and when
// the request's context ends ("RequestCanceled" then). Close may
// be called from any thread, any number of times; it stops the reader at its
// next hand-over or read, also while it waits for bytes from the network.
// Dropping the stream closes it and waits for both threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/private/protocol/eventstream/eventstreamapi/eventstreamapi.h"
#include "zarqsdk/service/kvarn/events.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/io.h"

namespace zarq::request {
class Request;
}

namespace zarq::service::kvarn {

using SelectObjectContentEventStreamEventPtr = std::shared_ptr<SelectObjectContentEventStreamEvent>;

// A queue of events without room: every hand-over waits for its taker.
// Thread-safe; one thread sends and closes, any thread receives.
class SelectObjectContentEventQueue {
 public:
  // The next event; none once the queue is closed.
  std::optional<SelectObjectContentEventStreamEventPtr> Receive();
  // Hands `event` over and waits until it is taken; false when `abort` is
  // raised (or the queue closed) first, and then the event is dropped.
  bool Send(SelectObjectContentEventStreamEventPtr event,
            const protocol::eventstream::eventstreamapi::Signal& abort);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SelectObjectContentEventStreamEventPtr> slot_;
  bool closed_ = false;
};

class SelectObjectContentEventStreamReader {
 public:
  virtual ~SelectObjectContentEventStreamReader() = default;
  virtual zarq::base::Error Close() = 0;
  virtual zarq::base::Error Err() = 0;
  virtual SelectObjectContentEventQueue& Events() = 0;
  // The signals a reader may offer: raised at its first error, and when it
  // is closed. Null when it offers none.
  virtual const protocol::eventstream::eventstreamapi::Signal* ErrorSet() const { return nullptr; }
  virtual const protocol::eventstream::eventstreamapi::Signal* Closed() const { return nullptr; }
};

// The reader over an EventReader: starts its reading thread when made and
// waits for it when destroyed (close the body it reads first).
class readSelectObjectContentEventStream final : public SelectObjectContentEventStreamReader {
 public:
  explicit readSelectObjectContentEventStream(
      std::unique_ptr<protocol::eventstream::eventstreamapi::EventReader> event_reader);
  ~readSelectObjectContentEventStream() override;

  // Stops the reader at its next hand-over (once); returns Err.
  zarq::base::Error Close() override;
  zarq::base::Error Err() override { return err_.Err(); }
  SelectObjectContentEventQueue& Events() override { return stream_; }
  const protocol::eventstream::eventstreamapi::Signal* ErrorSet() const override {
    return &err_.ErrorSet();
  }
  const protocol::eventstream::eventstreamapi::Signal* Closed() const override { return &done_; }

 private:
  void readEventStream();

  std::unique_ptr<protocol::eventstream::eventstreamapi::EventReader> eventReader_;
  SelectObjectContentEventQueue stream_;
  protocol::eventstream::eventstreamapi::OnceError err_;
  protocol::eventstream::eventstreamapi::Signal done_;
  std::once_flag closeOnce_;
  std::thread thread_;  // last: it starts once everything else is made
};

class SelectObjectContentEventStream {
 public:
  using Option = std::function<void(SelectObjectContentEventStream&)>;

  SelectObjectContentEventStream();
  SelectObjectContentEventStream(const SelectObjectContentEventStream&) = delete;
  SelectObjectContentEventStream& operator=(const SelectObjectContentEventStream&) = delete;
  ~SelectObjectContentEventStream();

  // The event reader; set when the answer's body is ready.
  std::shared_ptr<SelectObjectContentEventStreamReader> Reader;
  // The answer's body; closed last.
  std::shared_ptr<Closer> StreamCloser;

  // The reader's events (a closed, empty queue while there is no reader).
  SelectObjectContentEventQueue& Events();
  // Closes the stream (its steps run once) and returns Err.
  zarq::base::Error Close();
  // The stream's own first error, else the reader's, else null.
  zarq::base::Error Err();

 private:
  friend struct SelectObjectContentStreamEdits;
  void waitStreamPartClose();

  std::shared_ptr<ReadCloser> outputReader_;
  protocol::eventstream::eventstreamapi::Signal done_;
  std::once_flag closeOnce_;
  protocol::eventstream::eventstreamapi::OnceError err_;
  // The request's context, and the one the answer is read under (its
  // child, cancelled when the body closes).
  Context requestCtx_;
  Context readCtx_;
  CancelFunc cancelRead_;
  std::thread watcher_;
  std::unique_ptr<SelectObjectContentEventQueue> noEvents_;
};

// A new stream with the options applied in order.
std::shared_ptr<SelectObjectContentEventStream> NewSelectObjectContentEventStream(
    const std::vector<SelectObjectContentEventStream::Option>& options = {});

// The request edits of SelectObjectContent: the answer is left to a new
// stream, stored as the output's EventStream, whose threads start once a
// successful answer is in.
void EditSelectObjectContentRequest(request::Request& r);

}  // namespace zarq::service::kvarn
