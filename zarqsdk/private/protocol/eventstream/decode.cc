// The decoder: one message at a time, lengths checked before anything else,
// the CRC computed while the bytes are read.
#include <zlib.h>

#include <cstring>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/private/protocol/eventstream/eventstream.h"
#include "zarqsdk/zarq/logger.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::eventstream {
namespace {

uint32_t GetBE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t GetBE(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads the message's bytes, feeding the running CRC, and tells the plain
// end of input (nothing of the message read yet) from a cut-off message.
class MessageReader {
 public:
  explicit MessageReader(Reader& r) : r_(r) {}

  // Fills exactly n bytes at p.
  zarq::base::Error Fill(char* p, size_t n, bool feed_crc = true) {
    size_t got = 0;
    int idle = 0;
    while (got < n) {
      ReadResult res = r_.Read(std::span<char>(p + got, n - got));
      if (res.n > n - got) res.n = n - got;  // a misbehaving reader never makes us overrun
      if (res.n > 0) {
        if (feed_crc) crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(p + got), res.n);
        got += res.n;
        started_ = true;
        idle = 0;
      }
      if (got == n) break;
      if (res.err) {
        if (IsEOF(res.err)) return started_ ? ErrUnexpectedEOF() : ErrEOF();
        return res.err;
      }
      if (res.n == 0 && ++idle >= 100) return ErrNoProgress();
    }
    return nullptr;
  }

  uint32_t crc() const { return static_cast<uint32_t>(crc_); }

 private:
  Reader& r_;
  uLong crc_ = crc32(0L, Z_NULL, 0);
  bool started_ = false;
};

// Sets the string's length to n without clearing what it already holds;
// the storage is reused when large enough.
void Resize(std::string& s, size_t n) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
#else
  s.resize(n);
#endif
}

// Parses the header block. A block that ends where a name length would be
// read, or right after the length of a non-empty name, ends the list; any
// other shortfall is a cut-off message.
zarq::base::Error ParseHeaders(std::string_view b, Headers& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const size_t n = b.size();
  size_t pos = 0;
  while (pos < n) {
    const size_t name_len = p[pos++];
    if (pos == n && name_len > 0) break;
    if (n - pos < name_len + 1) return ErrUnexpectedEOF();
    std::string_view name(b.data() + pos, name_len);
    pos += name_len;
    const uint8_t code = p[pos++];
    auto need = [&](size_t k) { return n - pos >= k; };
    ValuePtr value;
    switch (static_cast<ValueType>(code)) {
      case ValueType::kTrue:
        value = BoolValue(true);
        break;
      case ValueType::kFalse:
        value = BoolValue(false);
        break;
      case ValueType::kInt8:
        if (!need(1)) return ErrUnexpectedEOF();
        value = Int8Value(static_cast<int8_t>(p[pos]));
        pos += 1;
        break;
      case ValueType::kInt16:
        if (!need(2)) return ErrUnexpectedEOF();
        value = Int16Value(static_cast<int16_t>(GetBE(p + pos, 2)));
        pos += 2;
        break;
      case ValueType::kInt32:
        if (!need(4)) return ErrUnexpectedEOF();
        value = Int32Value(static_cast<int32_t>(GetBE(p + pos, 4)));
        pos += 4;
        break;
      case ValueType::kInt64:
        if (!need(8)) return ErrUnexpectedEOF();
        value = Int64Value(static_cast<int64_t>(GetBE(p + pos, 8)));
        pos += 8;
        break;
      case ValueType::kBytes:
      case ValueType::kString: {
        if (!need(2)) return ErrUnexpectedEOF();
        const size_t len = GetBE(p + pos, 2);
        pos += 2;
        if (!need(len)) return ErrUnexpectedEOF();
        std::string v(b.data() + pos, len);
        pos += len;
        value = code == uint8_t(ValueType::kBytes) ? BytesValue(std::move(v))
                                                   : StringValue(std::move(v));
        break;
      }
      case ValueType::kTimestamp:
        if (!need(8)) return ErrUnexpectedEOF();
        value = TimestampValue(
            Timestamp(std::chrono::milliseconds(static_cast<int64_t>(GetBE(p + pos, 8)))));
        pos += 8;
        break;
      case ValueType::kUUID: {
        if (!need(16)) return ErrUnexpectedEOF();
        UUID u;
        std::memcpy(u.data(), p + pos, 16);
        pos += 16;
        value = UUIDValue(u);
        break;
      }
      default:
        return zarq::base::NewError("unknown value type " + std::to_string(code));
    }
    out.Set(name, std::move(value));
  }
  return nullptr;
}

zarq::base::Error DecodeInto(Reader& r, std::string& payload_buf, Message& m) {
  MessageReader in(r);
  unsigned char prelude[12];
  if (auto err = in.Fill(reinterpret_cast<char*>(prelude), 8)) return err;
  const uint32_t total = GetBE32(prelude);
  const uint32_t headers_len = GetBE32(prelude + 4);
  if (total == 0 || total > kMaxMessageLen) {
    return std::make_shared<LengthError>("message prelude", kMaxMessageLen, total);
  }
  if (headers_len > kMaxHeadersLen) {
    return std::make_shared<LengthError>("message headers", kMaxHeadersLen, headers_len);
  }
  const uint32_t payload_len = total - headers_len - 16;  // wraps when T < H + 16
  if (payload_len > kMaxPayloadLen) {
    return std::make_shared<LengthError>("message payload", kMaxPayloadLen, payload_len);
  }
  const uint32_t prelude_crc = in.crc();
  if (auto err = in.Fill(reinterpret_cast<char*>(prelude + 8), 4)) return err;
  if (GetBE32(prelude + 8) != prelude_crc) return std::make_shared<ChecksumError>();

  if (headers_len > 0) {
    std::string block;
    Resize(block, headers_len);
    if (auto err = in.Fill(block.data(), headers_len)) return err;
    if (auto err = ParseHeaders(block, m.headers)) return err;
  }
  if (payload_len > 0) {
    Resize(payload_buf, payload_len);
    if (auto err = in.Fill(payload_buf.data(), payload_len)) return err;
  }
  const uint32_t crc = in.crc();
  unsigned char sum[4];
  if (auto err = in.Fill(reinterpret_cast<char*>(sum), 4, /*feed_crc=*/false)) return err;
  if (GetBE32(sum) != crc) return std::make_shared<ChecksumError>();
  if (payload_len > 0) {
    m.payload = std::move(payload_buf);
    payload_buf = std::string();
  }
  return nullptr;
}

// Copies every byte read into a buffer, for the debug dump.
class TeeReader final : public Reader {
 public:
  TeeReader(Reader& r, std::string& copy) : r_(r), copy_(copy) {}
  ReadResult Read(std::span<char> buf) override {
    ReadResult res = r_.Read(buf);
    copy_.append(buf.data(), std::min(res.n, buf.size()));
    return res;
  }

 private:
  Reader& r_;
  std::string& copy_;
};

void JSONQuote(std::string& out, std::string_view s) { out += zarq::base::json::QuoteString(s); }

std::string JSONForm(const RawMessage& raw, const Headers& headers) {
  std::string out = "{\"total_length\":" + std::to_string(raw.length) +
                    ",\"headers_length\":" + std::to_string(raw.headers_len) +
                    ",\"prelude_crc\":" + std::to_string(raw.prelude_crc) + ",\"headers\":[";
  bool first = true;
  for (const auto& h : headers.list()) {
    if (!first) out += ',';
    first = false;
    out += "{\"Name\":";
    JSONQuote(out, h.Name);
    out += ",\"Value\":";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_integral_v<T>) {
            out += std::to_string(static_cast<int64_t>(v));
          } else if constexpr (std::is_same_v<T, Bytes>) {
            JSONQuote(out, zarq::base::encoding::Base64Encode(v.data));
          } else if constexpr (std::is_same_v<T, std::string>) {
            JSONQuote(out, v);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            out += std::to_string(v.time_since_epoch().count());
          } else {
            out += '[';
            for (size_t i = 0; i < v.size(); ++i) {
              if (i) out += ',';
              out += std::to_string(v[i]);
            }
            out += ']';
          }
        },
        h.Value->Get());
    out += '}';
  }
  out += "],\"payload\":";
  JSONQuote(out, zarq::base::encoding::Base64Encode(raw.payload));
  out += ",\"message_crc\":" + std::to_string(raw.crc) + "}";
  return out;
}

}  // namespace

std::pair<Message, zarq::base::Error> Decode(Reader& r, std::string& payload_buf) {
  Message m;
  if (auto err = DecodeInto(r, payload_buf, m)) return {Message{}, err};
  return {std::move(m), nullptr};
}

std::pair<Message, zarq::base::Error> Decoder::Decode(std::string& payload_buf) {
  if (!logger_) return eventstream::Decode(*r_, payload_buf);
  std::string raw;
  TeeReader tee(*r_, raw);
  auto result = eventstream::Decode(tee, payload_buf);
  logger_->Log({DebugDump(raw, result.first, result.second)});
  return result;
}

std::string DebugDump(std::string_view raw, const Message& m, const zarq::base::Error& err) {
  std::string out = "Raw message:\n" + zarqerr::HexDump(raw) + "\n";
  if (err) return out + "Decode error: " + err->Error() + "\n";
  auto wire = ToRawMessage(m);
  if (!wire) return out + "failed to create raw message, " + wire.error()->Error() + "\n";
  return out + "Decoded message:\n" + JSONForm(*wire, m.headers) + "\n";
}

}  // namespace zarq::protocol::eventstream
