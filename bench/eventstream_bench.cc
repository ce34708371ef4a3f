// Event-stream decoding from memory through a reader, paired with a bare
// CRC-32 pass over the same bytes (every byte of a message goes through the
// checksum once, so that pass bounds any decoder here):
//   - 16 messages of 1 MiB of payload (goal: a speed of at least 0.9 of the
//     CRC pass). A decoder reads its bytes through a reader, whose copy into
//     the decoder's buffer the bare pass does not make; a second row pairs
//     the decode with that copy and the decoder's own CRC-32 over the copy
//     (which folds with carry-less multiplication where the processor can,
//     about three times zlib's rate here), what the decode adds beside those;
//   - 4,096 messages of 100 bytes of payload (goal: at most 3 times the CRC
//     pass), where what a message costs beside its bytes shows.
// Each message carries the headers of a query answer's record event.
//
//   eventstream_bench [--rounds=N] [--pairs=N] [--rows=TEXT]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/paired.h"
#include "zarqsdk/private/protocol/eventstream/crc32.h"
#include "zarqsdk/private/protocol/eventstream/eventstream.h"
#include "zarqsdk/zarq/io.h"

namespace es = zarq::protocol::eventstream;

namespace {

// Reads from bytes it does not own (BytesReader would copy the stream).
class ViewReader final : public zarq::Reader {
 public:
  explicit ViewReader(std::string_view s) : s_(s) {}
  zarq::ReadResult Read(std::span<char> buf) override {
    if (s_.empty()) return {0, zarq::ErrEOF()};
    const size_t n = std::min(buf.size(), s_.size());
    std::memcpy(buf.data(), s_.data(), n);
    s_.remove_prefix(n);
    return {n, nullptr};
  }

 private:
  std::string_view s_;
};

// `count` record events of `payload` bytes each, as a query answer carries
// them.
std::string Stream(size_t payload, int count) {
  es::Message m;
  m.headers.Set(":message-type", es::StringValue("event"));
  m.headers.Set(":event-type", es::StringValue("Records"));
  m.headers.Set(":content-type", es::StringValue("application/octet-stream"));
  std::string bytes(payload, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  m.payload = std::move(bytes);
  auto one = es::EncodeMessage(m);
  if (!one) std::abort();
  std::string out;
  for (int i = 0; i < count; ++i) out += *one;
  return out;
}

// Decodes every message of `stream`, giving each payload's storage back as
// the event reader does.
void DecodeAll(const std::string& stream, int count, std::string& buf) {
  ViewReader r(stream);
  for (int i = 0; i < count; ++i) {
    auto m = es::Decode(r, buf);
    if (!m) std::abort();
    benchmark::DoNotOptimize(*m);
    if (m->payload) buf = std::move(*m->payload);
  }
}

void BareCrc(const std::string& stream) {
  uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(stream.data()), stream.size());
  benchmark::DoNotOptimize(crc);
}

constexpr std::string_view kCrcPass =
    "zlib's crc32_z over all bytes of the same messages in memory, in one call";

// The bytes of `count` messages read through the same reader, each into one
// reused buffer of its size, and each checksummed with the decoder's own
// CRC-32: what a decoder that reads from a reader cannot avoid.
void ReadAndCrc(const std::string& stream, int count, std::string& buf) {
  ViewReader r(stream);
  const size_t size = stream.size() / count;
  buf.resize(size);
  for (int i = 0; i < count; ++i) {
    for (size_t got = 0; got < size;)
      got += r.Read(std::span<char>(buf.data() + got, size - got)).value;
    uint32_t crc = es::Crc32(0, buf.data(), size);
    benchmark::DoNotOptimize(crc);
  }
}

// A row against the bare checksum pass, or (`through_reader`) against
// reading the messages through the reader and checksumming them.
void Row(const char* name, size_t payload, int count, bench::Goal goal, bool through_reader) {
  if (!bench::Wanted(name)) return;
  const std::string stream = Stream(payload, count);
  std::string buf, ref_buf;
  auto decode = [&] { DecodeAll(stream, count, buf); };
  if (through_reader) {
    bench::PrintRow(name, "decode",
                    bench::Pair(1, decode, [&] { ReadAndCrc(stream, count, ref_buf); }), goal,
                    "each message read through the same reader into one reused buffer and "
                    "checksummed there with the decoder's own CRC-32");
  } else {
    bench::PrintRow(name, "decode", bench::Pair(1, decode, [&] { BareCrc(stream); }), goal,
                    kCrcPass);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::ParseFlags(&argc, argv);
  Row("eventstream decode, 16 messages of 1 MiB", 1 << 20, 16, {0.9, true}, false);
  Row("eventstream decode, 16 messages of 1 MiB, through the reader", 1 << 20, 16, {0.9, true},
      true);
  Row("eventstream decode, 4,096 messages of 100 bytes", 100, 4096, {3.0}, false);
  return 0;
}
