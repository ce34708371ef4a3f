// The decoder: one message at a time, lengths checked before anything else,
// the CRC computed as the bytes come in (over a small message, in one pass
// once it is read).

#include <algorithm>
#include <cstring>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/private/protocol/eventstream/crc32.h"
#include "zarqsdk/private/protocol/eventstream/eventstream.h"
#include "zarqsdk/zarq/logger.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::eventstream {
namespace {

// Messages up to this size are read on the stack in two reads (the prelude,
// then the rest) and checksummed in one pass.
constexpr size_t kSmallMessage = 2048;

uint32_t GetBE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t GetBE(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads the message's bytes and tells the plain end of input (nothing of the
// message read yet) from a cut-off message.
class MessageReader {
 public:
  explicit MessageReader(Reader& r) : r_(r) {}

  // Reads into p[0, n) until at least `least` bytes are there (the reader may
  // give more, up to n); `got` counts them. With `crc`, each piece goes into
  // it as it arrives, while it is still in the processor's cache.
  zarq::base::Error Fill(char* p, size_t n, size_t least, size_t& got, uint32_t* crc) {
    got = 0;
    int idle = 0;
    while (got < least) {
      ReadResult res = r_.Read(std::span<char>(p + got, n - got));
      if (res.value > n - got) res.value = n - got;  // a misbehaving reader never makes us overrun
      if (res.value > 0) {
        if (crc) *crc = Crc32(*crc, p + got, res.value);
        got += res.value;
        started_ = true;
        idle = 0;
      }
      if (got >= least) break;
      if (res.err) {
        if (IsEOF(res.err)) return started_ ? ErrUnexpectedEOF() : ErrEOF();
        return res.err;
      }
      if (res.value == 0 && ++idle >= 100) return ErrNoProgress();
    }
    return nullptr;
  }

  // Reads exactly p[0, n).
  zarq::base::Error Fill(char* p, size_t n, uint32_t* crc = nullptr) {
    size_t got = 0;
    return Fill(p, n, n, got, crc);
  }

 private:
  Reader& r_;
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
// other shortfall is a cut-off message. A reading of one field after the
// other takes all of the block before it stops (a field that runs past the
// block's end reads the rest of it first), but for a value of an unknown
// type: then `used` becomes how much it takes, up to the type byte.
zarq::base::Error ParseBlock(std::string_view b, Headers& out, size_t& used) {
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
        used = pos;
        return zarq::base::NewError("unknown value type " + std::to_string(code));
    }
    out.Set(name, std::move(value));
  }
  return nullptr;
}

}  // namespace

// The header blocks of the last messages decoded on this thread and their
// headers: the messages of a stream mostly repeat a few blocks (the event
// type and content type of its records), each then read once. Only small
// blocks are kept.
class HeaderBlocks {
 public:
  zarq::base::Error Read(std::string_view block, Headers& out, size_t& used) {
    for (Entry& e : entries_) {
      if (e.list && e.bytes == block) {
        out.list_ = e.list;
        return nullptr;
      }
    }
    out.Own().reserve(4);
    if (zarq::base::Error err = ParseBlock(block, out, used)) return err;
    if (block.size() <= kLargest && out.list_) {
      Entry& e = entries_[next_++ % std::size(entries_)];
      e.bytes.assign(block);
      e.list = out.list_;
    }
    return nullptr;
  }

 private:
  static constexpr size_t kLargest = 512;
  struct Entry {
    std::string bytes;
    std::shared_ptr<std::vector<Header>> list;
  };
  Entry entries_[4];
  size_t next_ = 0;
};

namespace {

zarq::base::Error ReadHeaders(std::string_view block, Headers& out, size_t& used) {
  thread_local HeaderBlocks blocks;
  return blocks.Read(block, out, used);
}

// The first bytes of a header block that the input ended inside: the error
// that reading them in order meets before the end (a value of an unknown
// type, `used` as for ParseBlock), or null when the end comes first.
zarq::base::Error FailureBeforeTheEnd(std::string_view first_bytes, size_t& used) {
  Headers unused;
  zarq::base::Error err = ParseBlock(first_bytes, unused, used);
  return IsUnexpectedEOF(err) ? nullptr : err;
}

// Every byte that the input gave is taken when the decoding fails on the
// input itself (it never gives more than the message).
constexpr size_t kAllDelivered = std::string::npos;

// Decodes one message into `m`. On a failure `taken` is how many of the
// message's bytes a reading of one field after the other in the message's
// order has taken when it stops: the two lengths when they break a limit,
// the prelude when its checksum differs, the headers up to a bad value type,
// the whole message when its checksum differs, and kAllDelivered when the
// input fails. The message is read ahead in blocks; `taken` says where the
// reading order has got.
zarq::base::Error DecodeInto(Reader& r, std::string& payload_buf, Message& m, size_t& taken) {
  taken = kAllDelivered;
  MessageReader in(r);
  // The prelude and its checksum, usually in one read; the lengths are
  // checked as soon as they are in, before the checksum and before anything
  // more is waited for.
  char small[kSmallMessage];
  const auto* prelude = reinterpret_cast<const unsigned char*>(small);
  size_t got = 0;
  if (auto err = in.Fill(small, kPreludeLen, 8, got, nullptr)) return err;
  const uint32_t total = GetBE32(prelude);
  const uint32_t headers_len = GetBE32(prelude + 4);
  const uint32_t payload_len = total - headers_len - 16;  // wraps when T < H + 16
  if (total == 0 || total > kMaxMessageLen || headers_len > kMaxHeadersLen ||
      payload_len > kMaxPayloadLen) {
    taken = 8;
    if (total == 0 || total > kMaxMessageLen) {
      return std::make_shared<LengthError>("message prelude", kMaxMessageLen, total);
    }
    if (headers_len > kMaxHeadersLen) {
      return std::make_shared<LengthError>("message headers", kMaxHeadersLen, headers_len);
    }
    return std::make_shared<LengthError>("message payload", kMaxPayloadLen, payload_len);
  }
  if (got < kPreludeLen) {
    if (auto err = in.Fill(small + got, kPreludeLen - got)) return err;
  }
  uint32_t crc = Crc32(0, prelude, 8);
  if (GetBE32(prelude + 8) != crc) {
    taken = kPreludeLen;
    return std::make_shared<ChecksumError>();
  }

  unsigned char sum[4];
  if (total <= kSmallMessage) {
    // The rest of a small message in one read behind the prelude, and one
    // checksum pass. When the read falls short, a header that does not
    // parse ahead of the shortfall is still the error, as if the message
    // had been read one field after the other.
    char* const rest = small + kPreludeLen;
    const size_t want = total - kPreludeLen;
    size_t in_rest = 0;
    zarq::base::Error err = in.Fill(rest, want, want, in_rest, nullptr);
    if (headers_len > 0) {
      size_t used = headers_len;
      zarq::base::Error bad =
          err && in_rest < headers_len
              ? FailureBeforeTheEnd(std::string_view(rest, in_rest), used)
              : ReadHeaders(std::string_view(rest, headers_len), m.headers, used);
      if (bad) {
        taken = kPreludeLen + used;
        return bad;
      }
    }
    if (err) return err;
    crc = Crc32(crc, small + 8, want);
    std::memcpy(sum, rest + want - sizeof sum, sizeof sum);
    if (payload_len > 0) {
      Resize(payload_buf, payload_len);
      std::memcpy(payload_buf.data(), rest + headers_len, payload_len);
    }
  } else {
    crc = Crc32(crc, prelude + 8, 4);
    if (headers_len > 0) {
      std::string block;
      Resize(block, headers_len);
      size_t in_block = 0;
      size_t used = headers_len;
      if (auto err = in.Fill(block.data(), headers_len, headers_len, in_block, nullptr)) {
        if (auto bad = FailureBeforeTheEnd(std::string_view(block.data(), in_block), used)) {
          taken = kPreludeLen + used;
          return bad;
        }
        return err;
      }
      if (auto err = ReadHeaders(block, m.headers, used)) {
        taken = kPreludeLen + used;
        return err;
      }
      crc = Crc32(crc, block.data(), headers_len);
    }
    // A long payload is checksummed piece by piece as it arrives, while the
    // piece is still in the processor's cache.
    Resize(payload_buf, payload_len);
    if (auto err = in.Fill(payload_buf.data(), payload_len, &crc)) return err;
    if (auto err = in.Fill(reinterpret_cast<char*>(sum), sizeof sum)) return err;
  }
  if (GetBE32(sum) != crc) {
    taken = total;
    return std::make_shared<ChecksumError>();
  }
  if (payload_len > 0) {
    m.payload = std::move(payload_buf);
    payload_buf = std::string();
  }
  return nullptr;
}

// Copies every byte read into a buffer, for the debug dump, which keeps those
// that the decoding had taken (see DecodeInto).
class TeeReader final : public Reader {
 public:
  TeeReader(Reader& r, std::string& copy) : r_(r), copy_(copy) {}
  ReadResult Read(std::span<char> buf) override {
    ReadResult res = r_.Read(buf);
    copy_.append(buf.data(), std::min(res.value, buf.size()));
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

std::expected<Message, zarq::base::Error> Decode(Reader& r, std::string& payload_buf) {
  Message m;
  size_t taken = 0;
  if (auto err = DecodeInto(r, payload_buf, m, taken)) return std::unexpected(err);
  return m;
}

std::expected<Message, zarq::base::Error> Decoder::Decode(std::string& payload_buf) {
  if (!logger_) return eventstream::Decode(*r_, payload_buf);
  std::string raw;
  TeeReader tee(*r_, raw);
  Message m;
  size_t taken = 0;
  zarq::base::Error err = DecodeInto(tee, payload_buf, m, taken);
  // What was read ahead of the point where the decoding stopped is left out.
  if (taken < raw.size()) raw.resize(taken);
  logger_->Log({DebugDump(raw, err ? Message{} : m, err)});
  if (err) return std::unexpected(std::move(err));
  return m;
}

std::string DebugDump(std::string_view raw, const Message& m, const zarq::base::Error& err) {
  std::string out = "Raw message:\n" + zarqerr::HexDump(raw) + "\n";
  if (err) return out + "Decode error: " + err->Error() + "\n";
  auto wire = ToRawMessage(m);
  if (!wire) return out + "failed to create raw message, " + wire.error()->Error() + "\n";
  return out + "Decoded message:\n" + JSONForm(*wire, m.headers) + "\n";
}

}  // namespace zarq::protocol::eventstream
