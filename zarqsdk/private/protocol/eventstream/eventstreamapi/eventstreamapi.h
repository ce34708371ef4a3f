// The event reader: turns the messages of an event stream into typed event
// records, modelled exceptions and plain errors; and OnceError, which keeps
// the first failure of a reader thread for its consumers.
//
// Each message names its kind in ":message-type" ("event", "exception" or
// "error"); an event or exception names its record type in ":event-type" or
// ":exception-type", and the service client's lookup function makes the
// record, which fills itself from the message.
//
// Thread-safety: ReadEvent belongs to one reader thread (it reuses one
// payload buffer). OnceError is shared between threads.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "zarqsdk/private/protocol/eventstream/eventstream.h"
#include "zarqsdk/private/protocol/eventstream/eventstreamapi/unmarshaler.h"
#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/zarq/context.h"

namespace zarq::protocol::eventstream::eventstreamapi {

using UnmarshalerLookup =
    std::function<std::expected<UnmarshalerPtr, zarq::base::Error>(std::string_view type)>;

// "unknown eventstream message type, <type>"; the message is a clone.
class UnknownMessageTypeError final : public zarq::base::ErrorBase {
 public:
  UnknownMessageTypeError(std::string type, Message message)
      : type_(std::move(type)), message_(std::move(message)) {}
  std::string Error() const override { return "unknown eventstream message type, " + type_; }
  std::string TypeName() const override { return "eventstreamapi.UnknownMessageTypeError"; }
  const std::string& Type() const { return type_; }
  const Message& GetMessage() const { return message_; }

 private:
  std::string type_;
  Message message_;
};

// The text of the named header; an error when it is missing or not text.
std::expected<std::string, zarq::base::Error> GetHeaderString(const Message& message,
                                                              std::string_view name);

class EventReader {
 public:
  static constexpr size_t kInitialPayloadBuf = 10240;

  EventReader(std::unique_ptr<Decoder> decoder,
              std::shared_ptr<PayloadUnmarshaler> payload_unmarshaler, UnmarshalerLookup lookup);

  // The next event record. ErrEOF() marks the normal end of the stream.
  std::expected<UnmarshalerPtr, zarq::base::Error> ReadEvent();

 private:
  std::expected<UnmarshalerPtr, zarq::base::Error> Dispatch(const Message& msg);

  std::unique_ptr<Decoder> decoder_;
  std::shared_ptr<PayloadUnmarshaler> payload_unmarshaler_;
  UnmarshalerLookup lookup_;
  std::string payload_buf_;
};

inline std::unique_ptr<EventReader> NewEventReader(
    std::unique_ptr<Decoder> decoder, std::shared_ptr<PayloadUnmarshaler> payload_unmarshaler,
    UnmarshalerLookup lookup) {
  return std::make_unique<EventReader>(std::move(decoder), std::move(payload_unmarshaler),
                                       std::move(lookup));
}

// A signal that is raised once and then stays raised; copies share it.
// Threads wait for it, or have a function called when it is raised.
class Signal {
 public:
  Signal();
  // Raises the signal (any number of times, from any thread).
  void Raise() const { raise_(); }
  bool Raised() const { return ctx_.Done(); }
  void Wait() const { ctx_.Wait(); }
  // Waits at most `timeout`; true when raised.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Calls `fn` once when the signal is raised (at once when it is).
  [[nodiscard]] Context::Registration OnRaise(std::function<void()> fn) const {
    return ctx_.OnDone(std::move(fn));
  }

 private:
  Context ctx_;
  CancelFunc raise_;
};

// Waits until one of the signals is raised; returns the index of one that is.
size_t WaitAny(std::span<const Signal* const> signals);

// The first error of a reader thread, with a signal raised once it is set.
class OnceError {
 public:
  zarq::base::Error Err() const;
  // Stores `err` when it is the first non-empty one and raises the signal;
  // later errors are dropped.
  void SetError(zarq::base::Error err);
  // The signal, raised once an error is stored.
  const Signal& ErrorSet() const { return set_; }

 private:
  mutable std::shared_mutex mu_;
  zarq::base::Error err_;
  Signal set_;
};

inline std::shared_ptr<OnceError> NewOnceError() { return std::make_shared<OnceError>(); }

// The codecs of the generated event records, led by their descriptors: the
// record's payload member says what the message's payload holds. Bytes are
// copied out of (and into) the payload; a record is read by the payload
// unmarshaler (and written by the payload marshaler) as the whole event;
// a record without payload member reads nothing. The message of an event
// has ":message-type" "event", and ":content-type"
// "application/octet-stream" when its payload is raw bytes.
zarq::base::Error UnmarshalEventRecord(shape::Record& event,
                                       PayloadUnmarshaler* payload_unmarshaler,
                                       const Message& message);
std::expected<Message, zarq::base::Error> MarshalEventRecord(const shape::Record& event,
                                                             PayloadMarshaler* payload_marshaler);
// The default text of an event that matched no record: its name, headers
// and payload bytes, "&{Name {[{:h v} ...] [b b ...]}}".
std::string UnknownEventText(const std::string& type, const Message& message);

}  // namespace zarq::protocol::eventstream::eventstreamapi
