/*
 * Turns decoded event stream messages into typed records or errors, and records back into
 * messages. EventReader decodes one message at a time into a buffer it reuses and picks the
 * outcome by the ":message-type" header: an event is returned as a value, while exceptions, errors
 * and unknown types come back as errors. UnmarshalEventRecord and MarshalEventRecord move the one
 * member that a record's descriptor names as its payload. Signal, WaitAny and OnceError let
 * threads wait for a condition or for the first error.
 */
#include "zarqsdk/private/protocol/eventstream/eventstreamapi/eventstreamapi.h"

#include <condition_variable>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "zarqsdk/zarq/shape/shape.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::eventstream::eventstreamapi {
namespace {

// A coded error from a message of type "error" (never has a cause).
class MessageError final : public zarqerr::CodedError {
 public:
  MessageError(std::string code, std::string msg) : code_(std::move(code)), msg_(std::move(msg)) {}
  std::string Code() const override { return code_; }
  std::string Message() const override { return msg_; }
  zarq::base::Error OrigErr() const override { return nullptr; }
  std::string Error() const override { return code_ + ": " + msg_; }
  std::string TypeName() const override { return "eventstreamapi.messageError"; }

 private:
  std::string code_, msg_;
};

}  // namespace

std::expected<std::string, zarq::base::Error> GetHeaderString(const Message& message,
                                                              std::string_view name) {
  ValuePtr v = message.headers.Get(name);
  if (!v)
    return std::unexpected(
        zarq::base::NewError("error header " + std::string(name) + " not present"));
  // The value is a local copy, so moving the string out of it leaves the message's header as it
  // was.
  Generic g = v->Get();
  if (auto* s = std::get_if<std::string>(&g)) return std::move(*s);
  return std::unexpected(
      zarq::base::NewError("error header value is not a string, " + v->TypeName()));
}

EventReader::EventReader(std::unique_ptr<Decoder> decoder,
                         std::shared_ptr<PayloadUnmarshaler> payload_unmarshaler,
                         UnmarshalerLookup lookup)
    : decoder_(std::move(decoder)),
      payload_unmarshaler_(std::move(payload_unmarshaler)),
      lookup_(std::move(lookup)) {
  payload_buf_.reserve(kInitialPayloadBuf);
}

std::expected<UnmarshalerPtr, zarq::base::Error> EventReader::ReadEvent() {
  auto msg = decoder_->Decode(payload_buf_);
  if (!msg) return std::unexpected(msg.error());
  // Dispatch has to finish before the payload is taken back below, since it reads the message.
  // What it returns must not point into the payload, which is why an unknown message is cloned.
  auto result = Dispatch(*msg);
  // Hand the payload's storage back for the next message.
  if (msg->payload) {
    payload_buf_ = std::move(*msg->payload);
    payload_buf_.clear();
  }
  return result;
}

std::expected<UnmarshalerPtr, zarq::base::Error> EventReader::Dispatch(const Message& msg) {
  auto type = GetHeaderString(msg, ":message-type");
  if (!type) return std::unexpected(type.error());

  if (*type == "event" || *type == "exception") {
    const bool is_event = *type == "event";
    auto name = GetHeaderString(msg, is_event ? ":event-type" : ":exception-type");
    if (!name) return std::unexpected(name.error());
    if (!lookup_)
      return std::unexpected(zarq::base::NewError("no event record lookup for " + *name));
    auto record = lookup_(*name);
    // Three outcomes are told apart: the lookup failed, it succeeded with a null record, or there
    // is a record to fill.
    if (!record) return std::unexpected(record.error());
    if (!*record) return std::unexpected(zarq::base::NewError("no event record for " + *name));
    if (auto uerr = (*record)->UnmarshalEvent(payload_unmarshaler_.get(), msg))
      return std::unexpected(uerr);
    if (is_event) return *record;
    // An exception's record must itself be an error type. The cast shares ownership of the record,
    // so the caller gets the filled record as the error; a record of another type gives null and
    // is reported as a SerializationError.
    if (auto as_err = std::dynamic_pointer_cast<const zarq::base::ErrorBase>(*record))
      return std::unexpected(as_err);
    return std::unexpected(std::make_shared<MessageError>(
        "SerializationError", "event stream exception " + *name + " mapped to non-error " +
                                  (*record)->TypeName() + ", " + (*record)->DefaultText()));
  }
  if (*type == "error") {
    auto code = GetHeaderString(msg, ":error-code");
    if (!code) return std::unexpected(code.error());
    auto text = GetHeaderString(msg, ":error-message");
    if (!text) return std::unexpected(text.error());
    return std::unexpected(std::make_shared<MessageError>(std::move(*code), std::move(*text)));
  }
  return std::unexpected(std::make_shared<UnknownMessageTypeError>(std::move(*type), msg.Clone()));
}

// A signal is a cancellable context: raise_ is the function that cancels it, and waiting for the
// signal is waiting for the cancellation.
Signal::Signal() { std::tie(ctx_, raise_) = WithCancel(Background()); }

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  return ctx_.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

// Returns the index of the signal whose callback ran first and blocks until there is one, so the
// span must not be empty. The shared state belongs to the callbacks as well, which keeps it valid
// for one that is still running when this function returns.
size_t WaitAny(std::span<const Signal* const> signals) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<size_t> first;
  };
  auto shared = std::make_shared<Shared>();
  std::vector<Context::Registration> regs;
  regs.reserve(signals.size());
  size_t i = 0;
  for (const Signal* s : signals) {
    // The mutex is not held while registering, so a callback that runs at once for a signal
    // already raised can lock it.
    regs.push_back(s->OnRaise([shared, i] {
      std::lock_guard g(shared->mu);
      if (!shared->first) shared->first = i;
      shared->cv.notify_all();
    }));
    ++i;
  }
  // Declared after regs, so on return the lock is released before the registrations are dropped.
  // The predicate covers a signal raised before the wait begins as well as spurious wake-ups.
  std::unique_lock g(shared->mu);
  shared->cv.wait(g, [&] { return shared->first.has_value(); });
  return *shared->first;
}

zarq::base::Error OnceError::Err() const {
  std::shared_lock lock(mu_);
  return err_;
}

// The first error stays; null and later errors are ignored. The error is stored before the signal
// is raised, so whoever sees the signal and then calls Err() gets it.
void OnceError::SetError(zarq::base::Error err) {
  if (!err) return;
  std::unique_lock lock(mu_);
  if (err_) return;
  err_ = std::move(err);
  set_.Raise();
}

zarq::base::Error UnmarshalEventRecord(shape::Record& event,
                                       PayloadUnmarshaler* payload_unmarshaler,
                                       const Message& message) {
  const shape::RecordDesc& desc = event.Descriptor();
  const shape::Member* m = desc.payload().empty() ? nullptr : desc.Find(desc.payload());
  if (m == nullptr) return nullptr;
  const std::string_view payload =
      message.payload ? std::string_view(*message.payload) : std::string_view();
  shape::Value v = shape::MemberValue(event, *m);
  if (v.kind() == shape::Kind::kBytes) {
    // An absent payload is treated as zero bytes, so the member ends up set but empty.
    shape::AsBytes(v) = std::vector<uint8_t>(payload.begin(), payload.end());
    return nullptr;
  }
  // Checked only here because a payload of plain bytes needs no unmarshaler.
  if (payload_unmarshaler == nullptr)
    return zarq::base::NewError("no payload unmarshaler for " + std::string(desc.name));
  // The record is only lent for the call.
  std::shared_ptr<shape::Record> lent(std::shared_ptr<void>(), &event);
  // The shared pointer has an empty owner: it counts no references and deletes nothing, so it must
  // not be kept beyond the call.
  return payload_unmarshaler->UnmarshalPayload(std::make_shared<BytesReader>(std::string(payload)),
                                               request::AnyRecord(lent));
}

std::expected<Message, zarq::base::Error> MarshalEventRecord(const shape::Record& event,
                                                             PayloadMarshaler* payload_marshaler) {
  Message msg;
  msg.headers.Set(":message-type", StringValue("event"));
  const shape::RecordDesc& desc = event.Descriptor();
  const shape::Member* m = desc.payload().empty() ? nullptr : desc.Find(desc.payload());
  if (m == nullptr) return msg;
  shape::ConstValue v = shape::MemberValue(event, *m);
  if (v.kind() == shape::Kind::kBytes) {
    msg.headers.Set(":content-type", StringValue("application/octet-stream"));
    // Unset bytes leave the payload absent, while a set but empty value gives an empty payload.
    if (const auto& bytes = shape::AsBytes(v))
      msg.payload = std::string(bytes->begin(), bytes->end());
    return msg;
  }
  if (payload_marshaler == nullptr) {
    return std::unexpected(
        zarq::base::NewError("no payload marshaler for " + std::string(desc.name)));
  }
  StringWriter w;
  // The marshaler only reads the record, and only during the call.
  std::shared_ptr<shape::Record> lent(std::shared_ptr<void>(), const_cast<shape::Record*>(&event));
  if (zarq::base::Error err = payload_marshaler->MarshalPayload(w, request::AnyRecord(lent)))
    return std::unexpected(err);
  msg.payload = w.Take();
  return msg;
}

// Type "x" with the header a="y" and the payload "hi" gives &{x {[{a y}] [104 105]}}. An absent
// and an empty payload both print as [].
std::string UnknownEventText(const std::string& type, const Message& message) {
  std::string out = "&{" + type + " {[";
  bool first = true;
  for (const Header& h : message.headers.list()) {
    out += first ? "{" : " {";
    first = false;
    out += h.Name + " " + (h.Value ? h.Value->String() : "<nil>") + "}";
  }
  out += "] [";
  if (message.payload) {
    first = true;
    // Unsigned, so that the byte 0xff prints as 255 and not as -1.
    for (unsigned char c : *message.payload) {
      if (!std::exchange(first, false)) out += ' ';
      out += std::to_string(c);
    }
  }
  return out + "]}}";
}

}  // namespace zarq::protocol::eventstream::eventstreamapi
