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
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "zarqsdk/private/protocol/eventstream/eventstream.h"
#include "zarqsdk/private/protocol/handlers.h"

namespace zarq::protocol::eventstream::eventstreamapi {

// An event or exception record of a service; it fills itself from a message.
// Bytes of the message's payload that it keeps beyond the call are copied:
// the reader reuses the payload's storage for the next message.
class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual base::Error UnmarshalEvent(PayloadUnmarshaler* payload_unmarshaler, const Message& message) = 0;
  // The record's type name and default text form (for the exception that
  // maps to a record that is not an error).
  virtual std::string TypeName() const = 0;
  virtual std::string String() const = 0;
};
using UnmarshalerPtr = std::shared_ptr<Unmarshaler>;
using UnmarshalerLookup = std::function<std::expected<UnmarshalerPtr, base::Error>(std::string_view type)>;

// "unknown eventstream message type, <type>"; the message is a clone.
class UnknownMessageTypeError final : public base::ErrorBase {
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
std::expected<std::string, base::Error> GetHeaderString(const Message& message, std::string_view name);

class EventReader {
 public:
  static constexpr size_t kInitialPayloadBuf = 10240;

  EventReader(std::unique_ptr<Decoder> decoder, std::shared_ptr<PayloadUnmarshaler> payload_unmarshaler,
              UnmarshalerLookup lookup);

  // The next event record. ErrEOF() marks the normal end of the stream.
  std::expected<UnmarshalerPtr, base::Error> ReadEvent();

 private:
  std::expected<UnmarshalerPtr, base::Error> Dispatch(const Message& msg);

  std::unique_ptr<Decoder> decoder_;
  std::shared_ptr<PayloadUnmarshaler> payload_unmarshaler_;
  UnmarshalerLookup lookup_;
  std::string payload_buf_;
};

inline std::unique_ptr<EventReader> NewEventReader(std::unique_ptr<Decoder> decoder,
                                                   std::shared_ptr<PayloadUnmarshaler> payload_unmarshaler,
                                                   UnmarshalerLookup lookup) {
  return std::make_unique<EventReader>(std::move(decoder), std::move(payload_unmarshaler), std::move(lookup));
}

// The first error of a reader thread, with a signal raised once it is set.
class OnceError {
 public:
  base::Error Err() const;
  // Stores `err` when it is the first non-empty one; later errors are dropped.
  void SetError(base::Error err);
  // The signal: true once an error is stored. Wait blocks until then.
  bool ErrorSet() const;
  void Wait() const;
  // Waits at most `timeout`; true when the error is set.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::shared_mutex mu_;
  base::Error err_;
  mutable std::mutex ch_mu_;
  mutable std::condition_variable ch_;
  bool raised_ = false;  // guarded by ch_mu_
};

inline std::shared_ptr<OnceError> NewOnceError() { return std::make_shared<OnceError>(); }

}  // namespace zarq::protocol::eventstream::eventstreamapi
