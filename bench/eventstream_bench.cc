// Event-stream decoding throughput: messages of 1 MiB of payload decoded
// from memory, next to a bare CRC-32 pass over the same bytes (every byte
// of a message must go through the checksum once, so that pass is the
// limit of any decoder here).
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/median_reporter.h"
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

constexpr size_t kPayload = 1 << 20;
constexpr int kMessages = 16;

// A stream of kMessages record events as a query answer carries them.
const std::string& Stream() {
  static const std::string stream = [] {
    es::Message m;
    m.headers.Set(":message-type", es::StringValue("event"));
    m.headers.Set(":event-type", es::StringValue("Records"));
    m.headers.Set(":content-type", es::StringValue("application/octet-stream"));
    std::string payload(kPayload, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    m.payload = std::move(payload);
    std::string out;
    auto one = es::EncodeMessage(m);
    if (!one) std::abort();
    for (int i = 0; i < kMessages; ++i) out += *one;
    return out;
  }();
  return stream;
}

void BM_Decode(benchmark::State& state) {
  const std::string& s = Stream();
  std::string buf;
  for (auto _ : state) {
    ViewReader r(s);
    for (int i = 0; i < kMessages; ++i) {
      auto [m, err] = es::Decode(r, buf);
      if (err) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(m);
      // Give the payload's storage back, as the event reader does.
      if (m.payload) buf = std::move(*m.payload);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kMessages * kPayload);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareCrc32(benchmark::State& state) {
  const std::string& s = Stream();
  for (auto _ : state) {
    uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(s.data()), s.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kMessages * kPayload);
}
BENCHMARK(BM_BareCrc32)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::MedianReporter reporter([](const bench::MedianReporter& r) {
    const double decode = r.CpuTime("BM_Decode");
    const double crc = r.CpuTime("BM_BareCrc32");
    if (decode <= 0 || crc <= 0) return;
    // Both process the same bytes per iteration; times are in the same unit.
    const double unit_ns = 1e6;  // both run in milliseconds
    const double bytes = double(kMessages) * kPayload;
    std::printf("decode: %.2f GB/s of payload, bare CRC-32: %.2f GB/s, ratio %.2f\n",
                bytes / (decode * unit_ns), bytes / (crc * unit_ns), crc / decode);
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
