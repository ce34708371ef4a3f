// Header values, header lists, messages in wire form and the length errors.
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/encoding/uuid.h"
#include "zarqsdk/private/protocol/eventstream/eventstream.h"

namespace zarq::protocol::eventstream {
namespace {

// Appends the value most significant byte first, in exactly sizeof(T) bytes: int16_t -2 becomes ff
// fe. The width follows from T, so callers cast when the wire field needs another type.
template <class T>
void PutBE(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  // The unsigned form keeps the two's complement bits, and the shifts below bring in zeros and not
  // copies of the sign.
  U u = static_cast<U>(v);
  char b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>(u >> (8 * (sizeof(T) - 1 - i)));
  out.append(b, sizeof(T));
}

// The signed value in lower-case hexadecimal, zero-padded to `width`
// characters after "0x"; a minus sign counts in the width.
std::string HexSigned(int64_t v, int width) {
  const bool neg = v < 0;
  // Subtracting in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63
  // has no signed counterpart; negating v itself would overflow.
  uint64_t mag = neg ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%" PRIx64, mag);
  std::string out = "0x";
  if (neg) out += '-';
  // HexSigned(-1, 4) has one digit and a sign, so two zeros are added: "0x-001". The width is a
  // minimum: -128 at width 2 needs no padding and gives "0x-80".
  for (int pad = width - n - (neg ? 1 : 0); pad > 0; --pad) out += '0';
  out.append(digits, n);
  return out;
}

// The truth value lives in the type byte itself, so the encoding is one byte with no body, and
// Type() depends on the value held.
class BoolVal final : public Value {
 public:
  explicit BoolVal(bool v) : v_(v) {}
  Generic Get() const override { return v_; }
  std::string String() const override { return v_ ? "true" : "false"; }
  zarq::base::Error Encode(std::string& out) const override {
    out += static_cast<char>(v_ ? ValueType::kTrue : ValueType::kFalse);
    return nullptr;
  }
  ValueType Type() const override { return v_ ? ValueType::kTrue : ValueType::kFalse; }
  std::string TypeName() const override { return "eventstream.BoolValue"; }

 private:
  bool v_;
};

// kType has to match T, since the type byte tells a decoder how many bytes follow. Int16Value(1)
// encodes as its type byte and then 00 01, and prints as "0x0001", two digits for each byte.
template <class T, ValueType kType>
class IntVal final : public Value {
 public:
  explicit IntVal(T v) : v_(v) {}
  Generic Get() const override { return v_; }
  std::string String() const override { return HexSigned(v_, 2 * sizeof(T)); }
  zarq::base::Error Encode(std::string& out) const override {
    out += static_cast<char>(kType);
    PutBE(out, v_);
    return nullptr;
  }
  ValueType Type() const override { return kType; }
  std::string TypeName() const override {
    switch (kType) {
      case ValueType::kInt8:
        return "eventstream.Int8Value";
      case ValueType::kInt16:
        return "eventstream.Int16Value";
      case ValueType::kInt32:
        return "eventstream.Int32Value";
      // The default stands for kInt64; another integer type needs its own case or it would carry
      // this name.
      default:
        return "eventstream.Int64Value";
    }
  }

 private:
  T v_;
};

// Text and raw bytes share storage and wire layout: type byte, two-byte length, data. They differ
// in the type code, in the Bytes wrapper that Get returns for raw data, and in String, which
// prints raw data as base64.
template <ValueType kType>
class TextVal final : public Value {
 public:
  explicit TextVal(std::string v) : v_(std::move(v)) {}
  Generic Get() const override {
    if constexpr (kType == ValueType::kBytes)
      return Bytes{v_};
    else
      return v_;
  }
  std::string String() const override {
    if constexpr (kType == ValueType::kBytes)
      return zarq::base::encoding::Base64Encode(v_);
    else
      return v_;
  }
  zarq::base::Error Encode(std::string& out) const override {
    // Checked before anything is appended, so a value that is too long leaves the output as it
    // was. It also has to precede the cast to uint16_t, which would silently cut a larger size.
    if (v_.size() > kMaxHeaderValueLen) {
      return std::make_shared<LengthError>("header value", kMaxHeaderValueLen, v_.size(),
                                           LengthError::Offending{v_, kType == ValueType::kBytes});
    }
    out += static_cast<char>(kType);
    PutBE(out, static_cast<uint16_t>(v_.size()));
    out += v_;
    return nullptr;
  }
  ValueType Type() const override { return kType; }
  std::string TypeName() const override {
    return kType == ValueType::kBytes ? "eventstream.BytesValue" : "eventstream.StringValue";
  }

 private:
  std::string v_;
};

// Both the text and the wire form are the signed tick count since the epoch, so times before it
// are negative. The text is plain decimal, unlike the hexadecimal of the integer values.
class TimestampVal final : public Value {
 public:
  explicit TimestampVal(Timestamp v) : v_(v) {}
  Generic Get() const override { return v_; }
  std::string String() const override { return std::to_string(v_.time_since_epoch().count()); }
  zarq::base::Error Encode(std::string& out) const override {
    out += static_cast<char>(ValueType::kTimestamp);
    PutBE(out, static_cast<int64_t>(v_.time_since_epoch().count()));
    return nullptr;
  }
  ValueType Type() const override { return ValueType::kTimestamp; }
  std::string TypeName() const override { return "eventstream.TimestampValue"; }

 private:
  Timestamp v_;
};

class UUIDVal final : public Value {
 public:
  explicit UUIDVal(const UUID& v) : v_(v) {}
  Generic Get() const override { return v_; }
  std::string String() const override {
    return zarq::base::encoding::FormatUUID(v_, zarq::base::encoding::HexCase::kUpper);
  }
  zarq::base::Error Encode(std::string& out) const override {
    out += static_cast<char>(ValueType::kUUID);
    // The size is fixed by the UUID type, so the bytes follow the type byte without a length
    // prefix.
    out.append(reinterpret_cast<const char*>(v_.data()), v_.size());
    return nullptr;
  }
  ValueType Type() const override { return ValueType::kUUID; }
  std::string TypeName() const override { return "eventstream.UUIDValue"; }

 private:
  UUID v_;
};

}  // namespace

// The code is the index into the table. Codes 0 and 1 both read "bool" because true and false have
// separate type codes; 10, the first past the end, gives "unknown value type 10".
std::string ValueTypeName(uint8_t code) {
  static constexpr const char* kNames[] = {"bool",  "bool",       "int8",   "int16",     "int32",
                                           "int64", "byte_array", "string", "timestamp", "uuid"};
  if (code < std::size(kNames)) return kNames[code];
  return "unknown value type " + std::to_string(code);
}

// Two shared instances serve every caller, which works because BoolVal has no method that changes
// it. Initialisation of function-local statics is thread-safe.
ValuePtr BoolValue(bool v) {
  static const ValuePtr kTrue = std::make_shared<BoolVal>(true);
  static const ValuePtr kFalse = std::make_shared<BoolVal>(false);
  return v ? kTrue : kFalse;
}
ValuePtr Int8Value(int8_t v) { return std::make_shared<IntVal<int8_t, ValueType::kInt8>>(v); }
ValuePtr Int16Value(int16_t v) { return std::make_shared<IntVal<int16_t, ValueType::kInt16>>(v); }
ValuePtr Int32Value(int32_t v) { return std::make_shared<IntVal<int32_t, ValueType::kInt32>>(v); }
ValuePtr Int64Value(int64_t v) { return std::make_shared<IntVal<int64_t, ValueType::kInt64>>(v); }
ValuePtr BytesValue(std::string v) {
  return std::make_shared<TextVal<ValueType::kBytes>>(std::move(v));
}
ValuePtr StringValue(std::string v) {
  return std::make_shared<TextVal<ValueType::kString>>(std::move(v));
}
ValuePtr TimestampValue(Timestamp v) { return std::make_shared<TimestampVal>(v); }
ValuePtr TimestampValue(std::chrono::sys_time<std::chrono::nanoseconds> v) {
  // The cast truncates toward zero: 1,999,999 ns becomes 1 ms, and -1 ns becomes 0.
  return TimestampValue(std::chrono::time_point_cast<std::chrono::milliseconds>(v));
}
ValuePtr UUIDValue(const UUID& v) { return std::make_shared<UUIDVal>(v); }

// Copy-on-write: a list with another owner is copied before it is changed, so the other owner's
// view stays as it was. Every change must go through here. The copy duplicates names and pointers,
// while the values themselves remain shared.
std::vector<Header>& Headers::Own() {
  if (!list_) {
    list_ = std::make_shared<std::vector<Header>>();
  } else if (list_.use_count() != 1) {
    list_ = std::make_shared<std::vector<Header>>(*list_);
  }
  return *list_;
}

// Replacing keeps the header's position, and a new name goes last, so the wire order is the order
// of first insertion. Names are compared exactly, including case.
void Headers::Set(std::string_view name, ValuePtr value) {
  std::vector<Header>& list = Own();
  for (auto& h : list) {
    if (h.Name == name) {
      h.Value = std::move(value);
      return;
    }
  }
  list.push_back(Header{std::string(name), std::move(value)});
}

// Null stands for a missing name, but also for a header stored with a null value.
ValuePtr Headers::Get(std::string_view name) const {
  for (const auto& h : list()) {
    if (h.Name == name) return h.Value;
  }
  return nullptr;
}

void Headers::Del(std::string_view name) {
  // Looks through the list before calling Own, so that deleting an absent name does not copy a
  // shared list.
  if (std::none_of(list().begin(), list().end(), [&](const Header& h) { return h.Name == name; })) {
    return;
  }
  std::vector<Header>& list = Own();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->Name == name) {
      list.erase(it);
      return;
    }
  }
}

// Appends each header as a one-byte name length, the name and the encoded value. On failure the
// output may already hold earlier headers and this header's name, so callers must discard it.
zarq::base::Error EncodeHeaders(std::string& out, const Headers& headers) {
  for (const auto& h : headers.list()) {
    // The length goes into a single byte; 256 would be written as 0.
    if (h.Name.size() > 255) {
      return std::make_shared<LengthError>("header name", 255, h.Name.size(),
                                           LengthError::Offending{h.Name, false});
    }
    if (!h.Value) return zarq::base::NewError("header " + h.Name + " has no value");
    out += static_cast<char>(h.Name.size());
    out += h.Name;
    if (auto err = h.Value->Encode(out)) return err;
  }
  return nullptr;
}

// Encodes into a local buffer first, so an encoding failure sends nothing to the writer.
zarq::base::Error EncodeHeaders(Writer& w, const Headers& headers) {
  std::string buf;
  if (auto err = EncodeHeaders(buf, headers)) return err;
  if (buf.empty()) return nullptr;
  auto n = w.Write(buf);
  return n ? nullptr : n.error();
}

Message Message::Clone() const { return Message{headers.Clone(), payload}; }

// Three four-byte fields, the headers, the payload and a four-byte checksum add up to length,
// which must already be filled in, as ToRawMessage does.
std::string RawMessage::Bytes() const {
  std::string out;
  out.reserve(length);
  PutBE(out, length);
  PutBE(out, headers_len);
  PutBE(out, prelude_crc);
  out += headers;
  out += payload;
  PutBE(out, crc);
  return out;
}

std::expected<RawMessage, zarq::base::Error> ToRawMessage(const Message& m) {
  RawMessage raw;
  if (auto err = EncodeHeaders(raw.headers, m.headers)) return std::unexpected(err);
  if (m.payload) raw.payload = *m.payload;
  // The 16 is the 12-byte prelude plus the trailing checksum: 22 header bytes and 5 payload bytes
  // give 43. The sum is 64-bit and is narrowed only after both limits have been checked.
  const uint64_t total = uint64_t{16} + raw.headers.size() + raw.payload.size();
  if (raw.headers.size() > kMaxHeadersLen) {
    return std::unexpected(
        std::make_shared<LengthError>("message headers", kMaxHeadersLen, raw.headers.size()));
  }
  if (raw.payload.size() > kMaxPayloadLen) {
    return std::unexpected(
        std::make_shared<LengthError>("message payload", kMaxPayloadLen, raw.payload.size()));
  }
  raw.headers_len = static_cast<uint32_t>(raw.headers.size());
  raw.length = static_cast<uint32_t>(total);
  std::string prelude;
  PutBE(prelude, raw.length);
  PutBE(prelude, raw.headers_len);
  // Covers only the two length fields, so they can be verified before the rest of the message is
  // read.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(prelude.data()), 8);
  raw.prelude_crc = static_cast<uint32_t>(crc);
  // The message checksum carries on from the prelude's and takes in the prelude checksum's own
  // four bytes, then headers and payload. This order must match the order in Bytes().
  std::string pc;
  PutBE(pc, raw.prelude_crc);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(pc.data()), 4);
  // crc32_z takes a size_t length where crc32 takes a uInt. An empty part leaves the running value
  // unchanged, because std::string's data() is never null; zlib would restart the checksum on a
  // null buffer.
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(raw.headers.data()), raw.headers.size());
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(raw.payload.data()), raw.payload.size());
  raw.crc = static_cast<uint32_t>(crc);
  return raw;
}

std::expected<std::string, zarq::base::Error> EncodeMessage(const Message& m) {
  auto raw = ToRawMessage(m);
  if (!raw) return std::unexpected(raw.error());
  return raw->Bytes();
}

// The limit comes before the actual size, as in "header name length invalid, 255/300, ...". Raw
// bytes print as decimal numbers, "[1 255]", and a missing value prints as "<nil>".
std::string LengthError::Error() const {
  std::string v = "<nil>";
  if (value_ && value_->is_bytes) {
    v = "[";
    for (size_t i = 0; i < value_->data.size(); ++i) {
      if (i) v += ' ';
      // Without the cast, a byte of 0xff would print as -1 where char is signed.
      v += std::to_string(static_cast<unsigned char>(value_->data[i]));
    }
    v += ']';
  } else if (value_) {
    v = value_->data;
  }
  return part_ + " length invalid, " + std::to_string(want_) + "/" + std::to_string(have_) + ", " +
         v;
}

}  // namespace zarq::protocol::eventstream
