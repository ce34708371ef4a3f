// Event streams: length-prefixed, checksummed messages on an answer body.
//
// A message is: total length T (4 bytes), headers length H (4), the CRC-32 of
// those 8 bytes, H bytes of headers, T - H - 16 bytes of payload and the CRC-32
// of everything before it. All integers are big-endian. A header is a one-byte
// name length, the name, a type byte and the typed value.
//
// The system only reads such streams; the header encoders exist so that a
// decoded message can be written again for the debug dump (and for tests).
//
// Thread-safety: a Decoder and its payload storage belong to one thread.
// Headers and Message carry no locks; a message handed to another thread is
// cloned first or no longer touched by the reader.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/io.h"

namespace zarq {
class Logger;
}

namespace zarq::protocol::eventstream {

inline constexpr uint32_t kMaxHeaderValueLen = 32767;                             // when encoding
inline constexpr uint32_t kMaxHeadersLen = 128 * 1024;                            // H
inline constexpr uint32_t kMaxPayloadLen = 16 * 1024 * 1024;                      // P
inline constexpr uint32_t kMaxMessageLen = 16 + kMaxHeadersLen + kMaxPayloadLen;  // T
inline constexpr uint32_t kPreludeLen = 12;

enum class ValueType : uint8_t {
  kTrue = 0,
  kFalse = 1,
  kInt8 = 2,
  kInt16 = 3,
  kInt32 = 4,
  kInt64 = 5,
  kBytes = 6,
  kString = 7,
  kTimestamp = 8,
  kUUID = 9,
};
// "bool", "int8", ... or "unknown value type N".
std::string ValueTypeName(uint8_t code);

// Raw bytes, kept apart from text in the generic value.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};
using Timestamp = std::chrono::sys_time<std::chrono::milliseconds>;
using UUID = std::array<uint8_t, 16>;
// The generic value of a header (Value::Get).
using Generic =
    std::variant<bool, int8_t, int16_t, int32_t, int64_t, Bytes, std::string, Timestamp, UUID>;

// A header value. The concrete record fixes the type code.
class Value {
 public:
  virtual ~Value() = default;
  virtual Generic Get() const = 0;
  virtual std::string String() const = 0;
  // Appends the type byte and the value bytes.
  virtual zarq::base::Error Encode(std::string& out) const = 0;
  virtual ValueType Type() const = 0;
  // The record's type name, as "%T" prints it.
  virtual std::string TypeName() const = 0;
};
using ValuePtr = std::shared_ptr<const Value>;

ValuePtr BoolValue(bool v);
ValuePtr Int8Value(int8_t v);
ValuePtr Int16Value(int16_t v);
ValuePtr Int32Value(int32_t v);
ValuePtr Int64Value(int64_t v);
ValuePtr BytesValue(std::string v);
ValuePtr StringValue(std::string v);
ValuePtr TimestampValue(Timestamp v);
// A finer point in time is cut to milliseconds, toward zero.
ValuePtr TimestampValue(std::chrono::sys_time<std::chrono::nanoseconds> v);
ValuePtr UUIDValue(const UUID& v);

struct Header {
  std::string Name;
  ValuePtr Value;
};

// An ordered list of headers with unique names (compared byte for byte).
// Copies share one list until one of them changes (the change is made on a
// list of its own), so the messages of a stream that repeat a header block
// share its decoded headers.
class Headers {
 public:
  // Replaces the value of the header of that name in place, or appends.
  void Set(std::string_view name, ValuePtr value);
  // The value of the header of that name, or null.
  ValuePtr Get(std::string_view name) const;
  void Del(std::string_view name);
  // A new list of the same headers; the values are shared.
  Headers Clone() const { return *this; }

  const std::vector<Header>& list() const {
    static const std::vector<Header> kNone;
    return list_ ? *list_ : kNone;
  }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  void clear() { list_.reset(); }

 private:
  friend class HeaderBlocks;
  // The list, made or copied first unless this is its only holder.
  std::vector<Header>& Own();

  std::shared_ptr<std::vector<Header>> list_;
};

// Appends each header as name length, name, type and value; the first error
// stops it. Names longer than 255 bytes are refused.
zarq::base::Error EncodeHeaders(std::string& out, const Headers& headers);
zarq::base::Error EncodeHeaders(Writer& w, const Headers& headers);

struct Message {
  Headers headers;
  // Absent when the message has no payload.
  std::optional<std::string> payload;

  // A copy of the payload (absent stays absent) and a clone of the headers.
  Message Clone() const;
};

// A message in wire form.
struct RawMessage {
  uint32_t length = 0;
  uint32_t headers_len = 0;
  uint32_t prelude_crc = 0;
  std::string headers;
  std::string payload;
  uint32_t crc = 0;

  // The whole message as it travels.
  std::string Bytes() const;
};
// The wire form of a message.
std::expected<RawMessage, zarq::base::Error> ToRawMessage(const Message& m);
// Shorthand: the message's bytes as they travel.
std::expected<std::string, zarq::base::Error> EncodeMessage(const Message& m);

// A length beyond its limit: "%s length invalid, %d/%d, %v".
class LengthError final : public zarq::base::ErrorBase {
 public:
  struct Offending {
    std::string data;
    bool is_bytes = false;
  };
  LengthError(std::string part, uint64_t want, uint64_t have, std::optional<Offending> value = {})
      : part_(std::move(part)), want_(want), have_(have), value_(std::move(value)) {}
  std::string Error() const override;
  std::string TypeName() const override { return "eventstream.LengthError"; }
  const std::string& Part() const { return part_; }
  uint64_t Want() const { return want_; }
  uint64_t Have() const { return have_; }
  const std::optional<Offending>& Value() const { return value_; }

 private:
  std::string part_;
  uint64_t want_, have_;
  std::optional<Offending> value_;
};

// "message checksum mismatch".
class ChecksumError final : public zarq::base::ErrorBase {
 public:
  std::string Error() const override { return "message checksum mismatch"; }
  std::string TypeName() const override { return "eventstream.ChecksumError"; }
};

// Reads exactly one message. The payload goes into `payload_buf`, whose
// storage is reused when large enough; on success the message owns that
// storage (the caller gives it back, see EventReader) and `payload_buf` is
// left empty. An input that ends before the first byte of a message gives
// ErrEOF(); one that ends inside a message gives ErrUnexpectedEOF().
std::expected<Message, zarq::base::Error> Decode(Reader& r, std::string& payload_buf);

class Decoder {
 public:
  struct Options {
    // With a logger, every decoded message (or failure) is dumped to it.
    std::shared_ptr<Logger> logger;
  };
  explicit Decoder(std::shared_ptr<Reader> r, Options opts = {})
      : r_(std::move(r)), logger_(std::move(opts.logger)) {}

  std::expected<Message, zarq::base::Error> Decode(std::string& payload_buf);

 private:
  std::shared_ptr<Reader> r_;
  std::shared_ptr<Logger> logger_;
};

// NewDecoder(reader, DecodeWithLogger(logger)).
inline Decoder::Options DecodeWithLogger(std::shared_ptr<Logger> logger) {
  return Decoder::Options{std::move(logger)};
}
inline std::unique_ptr<Decoder> NewDecoder(std::shared_ptr<Reader> r, Decoder::Options opts = {}) {
  return std::make_unique<Decoder>(std::move(r), std::move(opts));
}

// A message as the debug dump shows it, read back from JSON: the wire
// fields and the decoded headers. The reading form of the headers differs
// from the written one:
//   {"total_length": N, "headers_length": N, "prelude_crc": N,
//    "headers": [{"name": "...", "type": <code>, "value": ...}, ...],
//    "payload": "<base64>", "message_crc": N}
// A value is ignored for the booleans, a decimal integer for the integer
// types and for a timestamp's milliseconds, base64 text for bytes, strings
// and uuids (a uuid takes the first 16 decoded bytes, zero-filled). Headers
// of one name keep the last value. Absent keys leave their fields zero.
struct DecodedMessage {
  RawMessage raw;
  Headers headers;

  // The message it describes: the headers and the raw payload.
  eventstream::Message Message() const;
};
std::expected<DecodedMessage, zarq::base::Error> UnmarshalDecodedMessage(std::string_view json);
// Just the header array of the reading form.
std::expected<Headers, zarq::base::Error> UnmarshalDecodedHeaders(std::string_view json);

// The text the debug dump hands to the logger for these bytes and this
// outcome of decoding them.
std::string DebugDump(std::string_view raw, const Message& m, const zarq::base::Error& err);

}  // namespace zarq::protocol::eventstream
