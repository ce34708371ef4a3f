#include "zarqsdk/private/protocol/eventstream/eventstreamapi/eventstreamapi.h"

#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::eventstream::eventstreamapi {
namespace {

// A coded error from a message of type "error" (never has a cause).
class MessageError final : public zarqerr::CodedError {
 public:
  MessageError(std::string code, std::string msg) : code_(std::move(code)), msg_(std::move(msg)) {}
  std::string Code() const override { return code_; }
  std::string Message() const override { return msg_; }
  base::Error OrigErr() const override { return nullptr; }
  std::string Error() const override { return code_ + ": " + msg_; }
  std::string TypeName() const override { return "eventstreamapi.messageError"; }

 private:
  std::string code_, msg_;
};

}  // namespace

std::expected<std::string, base::Error> GetHeaderString(const Message& message, std::string_view name) {
  ValuePtr v = message.headers.Get(name);
  if (!v) return std::unexpected(base::NewError("error header " + std::string(name) + " not present"));
  Generic g = v->Get();
  if (auto* s = std::get_if<std::string>(&g)) return std::move(*s);
  return std::unexpected(base::NewError("error header value is not a string, " + v->TypeName()));
}

EventReader::EventReader(std::unique_ptr<Decoder> decoder, std::shared_ptr<PayloadUnmarshaler> payload_unmarshaler,
                         UnmarshalerLookup lookup)
    : decoder_(std::move(decoder)),
      payload_unmarshaler_(std::move(payload_unmarshaler)),
      lookup_(std::move(lookup)) {
  payload_buf_.reserve(kInitialPayloadBuf);
}

std::expected<UnmarshalerPtr, base::Error> EventReader::ReadEvent() {
  auto [msg, err] = decoder_->Decode(payload_buf_);
  if (err) return std::unexpected(err);
  auto result = Dispatch(msg);
  // Hand the payload's storage back for the next message.
  if (msg.payload) {
    payload_buf_ = std::move(*msg.payload);
    payload_buf_.clear();
  }
  return result;
}

std::expected<UnmarshalerPtr, base::Error> EventReader::Dispatch(const Message& msg) {
  auto type = GetHeaderString(msg, ":message-type");
  if (!type) return std::unexpected(type.error());

  if (*type == "event" || *type == "exception") {
    const bool is_event = *type == "event";
    auto name = GetHeaderString(msg, is_event ? ":event-type" : ":exception-type");
    if (!name) return std::unexpected(name.error());
    if (!lookup_) return std::unexpected(base::NewError("no event record lookup for " + *name));
    auto record = lookup_(*name);
    if (!record) return std::unexpected(record.error());
    if (!*record) return std::unexpected(base::NewError("no event record for " + *name));
    if (auto uerr = (*record)->UnmarshalEvent(payload_unmarshaler_.get(), msg)) return std::unexpected(uerr);
    if (is_event) return *record;
    if (auto as_err = std::dynamic_pointer_cast<const base::ErrorBase>(*record)) return std::unexpected(as_err);
    return std::unexpected(std::make_shared<MessageError>(
        "SerializationError", "event stream exception " + *name + " mapped to non-error " +
                                  (*record)->TypeName() + ", " + (*record)->String()));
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

base::Error OnceError::Err() const {
  std::shared_lock lock(mu_);
  return err_;
}

void OnceError::SetError(base::Error err) {
  if (!err) return;
  std::unique_lock lock(mu_);
  if (err_) return;
  err_ = std::move(err);
  {
    std::lock_guard g(ch_mu_);
    raised_ = true;
  }
  ch_.notify_all();
}

bool OnceError::ErrorSet() const {
  std::lock_guard g(ch_mu_);
  return raised_;
}

void OnceError::Wait() const {
  std::unique_lock g(ch_mu_);
  ch_.wait(g, [&] { return raised_; });
}

bool OnceError::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock g(ch_mu_);
  return ch_.wait_for(g, timeout, [&] { return raised_; });
}

}  // namespace zarq::protocol::eventstream::eventstreamapi
