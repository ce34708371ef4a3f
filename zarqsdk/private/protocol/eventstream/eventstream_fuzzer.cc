// libFuzzer target of the event-stream decoder (built only by scripts/fuzz,
// with clang and the sanitizers). The input is read as a stream of messages
// until the first error, with a one-byte-at-a-time reader every other run so
// that short reads reach every field boundary.
//
// Beyond the sanitizers it checks what must hold for any input: a decoded
// message that can be encoded again decodes from its own bytes to the same
// headers and payload; the debug dump is built for every outcome.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "zarqsdk/private/protocol/eventstream/eventstream.h"
#include "zarqsdk/zarq/io.h"

namespace {

namespace es = zarq::protocol::eventstream;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

class SliceReader final : public zarq::Reader {
 public:
  SliceReader(std::string_view s, size_t step) : s_(s), step_(step) {}
  zarq::ReadResult Read(std::span<char> buf) override {
    if (s_.empty()) return {0, zarq::ErrEOF()};
    const size_t n = std::min({buf.size(), s_.size(), step_});
    std::memcpy(buf.data(), s_.data(), n);
    s_.remove_prefix(n);
    return {n, nullptr};
  }
  size_t left() const { return s_.size(); }

 private:
  std::string_view s_;
  size_t step_;
};

bool SameHeaders(const es::Headers& a, const es::Headers& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const es::Header& x = a.list()[i];
    const es::Header& y = b.list()[i];
    if (x.Name != y.Name || x.Value->Type() != y.Value->Type() ||
        x.Value->Get() != y.Value->Get()) {
      return false;
    }
  }
  return true;
}

void CheckRoundTrip(const es::Message& m) {
  auto bytes = es::EncodeMessage(m);
  if (!bytes) return;  // e.g. a header value above the encoder's limit
  SliceReader r(*bytes, bytes->size());
  std::string buf;
  auto again = es::Decode(r, buf);
  Check(again.has_value(), "an encoded message decodes");
  Check(r.left() == 0, "decoding reads the whole encoded message");
  Check(SameHeaders(m.headers, again->headers), "headers survive a round trip");
  Check(m.payload.value_or("") == again->payload.value_or(""), "payload survives a round trip");
}

void Run(std::string_view input, size_t step) {
  SliceReader r(input, step);
  std::string buf;
  size_t consumed = 0;
  for (int i = 0; i < 64; ++i) {
    auto m = es::Decode(r, buf);
    const size_t now = input.size() - r.left();
    Check(now <= input.size(), "never reads past the input");
    (void)es::DebugDump(input.substr(consumed, now - consumed), m ? *m : es::Message{},
                        m ? nullptr : m.error());
    consumed = now;
    if (!m) return;
    CheckRoundTrip(*m);
    if (m->payload) buf = std::move(*m->payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Run(input, size == 0 ? 1 : size);
  if (size < 4096) Run(input, 1);
  return 0;
}
