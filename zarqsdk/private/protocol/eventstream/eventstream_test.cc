/*
 * Checks the event stream codec from both ends: bytes given in hexadecimal or assembled by hand
 * are decoded, and the outcome is compared with known values, encoded again or matched to an error
 * text. Prelude and WithChecksum add checksums computed by zlib, so a test can break one rule
 * while the others hold, and ChunkReader serves the input in pieces of a chosen size. DecodeBytes
 * handles single messages; tests of several messages keep one reader and one buffer across the
 * calls. Further tests cover the checksum routines, value texts and limits, the debug dump and the
 * JSON form.
 */
#include "zarqsdk/private/protocol/eventstream/eventstream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/private/protocol/eventstream/crc32.h"
#include "zarqsdk/zarq/logger.h"

namespace zarq::protocol::eventstream {
namespace {

// Takes two digits at a time, so a last odd digit is dropped; std::stoi throws when a pair does
// not start with a hexadecimal digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// T = 16: no headers, no payload.
const std::string kEmpty = Unhex("000000100000000005c248eb7d98c8ff");
// One header of every type (t, f, i8=-1, i16=-32768, i32=0x00010203,
// i64=-2, b=[1 2 3], s="hi", ts=1700000000123 ms, u=00..0f, and an empty
// name with an empty string), then the payload "payload".
const std::string kAllTypes = Unhex(
    "000000710000005a2a2eaefc01740001660102693802ff036931360380000369333204000102030369363405ffffff"
    "ff"
    "fffffffe016206000301020301730700026869027473080000018bcfe5687b017509000102030405060708090a0b0c"
    "0d"
    "0e0f000700007061796c6f61646d476358");
// Headers a="x", b=int8 1, a="y".
const std::string kDupNames =
    Unhex("0000002000000010b954e00901610700017801620201016107000179d9c3d48d");
// A header of type code 10.
const std::string kBadType = Unhex("0000001300000003db6b638101780a64ab3f3a");

// Hands out at most `step` bytes per read.
class ChunkReader final : public Reader {
 public:
  // The step must be above zero: with 0, Read would return no bytes and no error for ever, without
  // moving on.
  ChunkReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  ReadResult Read(std::span<char> buf) override {
    // The end is reported by a call of its own, after the one that gave the last byte, so data and
    // the end never come together.
    if (pos_ == data_.size()) return {0, ErrEOF()};
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// The decoded message, or an empty one with the error.
std::pair<Message, zarq::base::Error> DecodeBytes(std::string bytes, size_t step = 1 << 20) {
  // The default step of 1,048,576 is larger than any input passed here, so the reader then cuts
  // nothing short except at the size asked for or the end of the data. The buffer is local, but
  // the returned message owns its payload and outlives it.
  ChunkReader r(std::move(bytes), step);
  std::string buf;
  auto m = Decode(r, buf);
  if (!m) return {Message{}, m.error()};
  return {std::move(*m), nullptr};
}

// The test comes first because error() may only be called on an expected that holds no value.
zarq::base::Error ErrorOf(const std::expected<Message, zarq::base::Error>& m) {
  return m ? nullptr : m.error();
}

// Most significant byte first, the order of every length and checksum in the format: 0x00000010
// gives 00 00 00 10. Each cast keeps the low eight bits.
std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A message with a correct prelude checksum for any T and H, then `rest`.
std::string Prelude(uint32_t total, uint32_t headers_len) {
  // The checksum covers just the two lengths, 8 bytes. Nothing ties the numbers to the data that
  // follows, which lets a test announce more than it supplies. Prelude(16, 0) gives the first 12
  // bytes of kEmpty.
  std::string p = BE32(total) + BE32(headers_len);
  return p + BE32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(p.data()), 8)));
}

// The body must already start with the prelude and its checksum, because the message checksum runs
// over those 12 bytes too.
std::string WithChecksum(std::string body) {
  return body + BE32(static_cast<uint32_t>(
                    crc32_z(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A message of 16 bytes yields an absent payload, not an empty string; the two stay distinct in
// Message.
TEST(EventStreamDecode, EmptyMessage) {
  auto [m, err] = DecodeBytes(kEmpty);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_TRUE(m.headers.empty());
  EXPECT_FALSE(m.payload.has_value());
}

TEST(EventStreamDecode, EveryValueTypeReadOneByteAtATimeAndEncodedBack) {
  // kAllTypes is 113 bytes long: a step of 1 splits every field longer than a byte, 7 lets reads
  // end in the middle of fields, and 4096 never limits a read.
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
    auto [m, err] = DecodeBytes(kAllTypes, step);
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    // An assertion that stops the test, since the loop below indexes the list by the position of
    // each case.
    ASSERT_EQ(m.headers.size(), 11u);
    // Integer texts are hexadecimal, padded with zeros to the width of the type, and a minus sign
    // takes one place of that width. So int8 1 reads 0x01 but -1 reads 0x-1, while -32768 needs
    // five places and is not cut.
    struct Case {
      const char* name;
      Generic want;
      const char* text;
      const char* type_name;
    } cases[] = {
        {"t", true, "true", "eventstream.BoolValue"},
        {"f", false, "false", "eventstream.BoolValue"},
        {"i8", int8_t{-1}, "0x-1", "eventstream.Int8Value"},
        {"i16", int16_t{-32768}, "0x-8000", "eventstream.Int16Value"},
        {"i32", int32_t{0x00010203}, "0x00010203", "eventstream.Int32Value"},
        {"i64", int64_t{-2}, "0x-000000000000002", "eventstream.Int64Value"},
        {"b", Bytes{"\x01\x02\x03"}, "AQID", "eventstream.BytesValue"},
        {"s", std::string("hi"), "hi", "eventstream.StringValue"},
        {"ts", Timestamp(std::chrono::milliseconds(1700000000123)), "1700000000123",
         "eventstream.TimestampValue"},
        {"u", UUID{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         "00010203-0405-0607-0809-0A0B0C0D0E0F", "eventstream.UUIDValue"},
        {"", std::string(), "", "eventstream.StringValue"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      EXPECT_EQ(m.headers.list()[i].Name, c.name);
      // Position and lookup are checked apart: the line above proves the order of arrival, this
      // one that each name, the empty one included, finds its value.
      ValuePtr v = m.headers.Get(c.name);
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_EQ(v->Get(), c.want) << c.name;
      EXPECT_EQ(v->String(), c.text) << c.name;
      EXPECT_EQ(v->TypeName(), c.type_name) << c.name;
    }
    EXPECT_EQ(m.payload, "payload");
    // Encoding gives the same bytes only because the headers keep their order and no name occurs
    // twice; kDupNames would come back shorter.
    auto again = EncodeMessage(m);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, kAllTypes);
  }
}

// The input a="x", b=1, a="y" becomes a="y", b=1: the later value replaces the earlier one in
// place instead of being appended.
TEST(EventStreamDecode, RepeatedNameKeepsFirstPositionWithLastValue) {
  auto [m, err] = DecodeBytes(kDupNames);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  ASSERT_EQ(m.headers.size(), 2u);
  EXPECT_EQ(m.headers.list()[0].Name, "a");
  EXPECT_EQ(m.headers.list()[0].Value->String(), "y");
  EXPECT_EQ(m.headers.list()[1].Name, "b");
}

TEST(EventStreamDecode, Failures) {
  std::string flipped_prelude = kEmpty;
  flipped_prelude[3] ^= 1;  // T = 17: still within the limits
  std::string flipped_payload = kAllTypes;
  // The last four bytes are the checksum, so six from the end is the next to last payload byte:
  // "a" (0x61) turns into "q" (0x71), and only the message checksum can notice.
  flipped_payload[kAllTypes.size() - 6] ^= 0x10;
  std::string flipped_crc = kAllTypes;
  flipped_crc.back() ^= static_cast<char>(0x80);
  std::string huge_total = kEmpty;
  huge_total[0] = '\xff';  // breaks a limit: a length error before any checksum
  // The largest total is 16 + 131072 + 16777216 = 16908304. The payload length is computed in 32
  // unsigned bits, so a total of 20 with 10 header bytes gives 20 - 10 - 16 = -6, reported as
  // 4294967290. Some inputs stop after the two lengths and still get a length error, which shows
  // that the limits are checked before the prelude checksum is read. Likewise an unknown type wins
  // over a message checksum that is cut short.
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"T zero", BE32(0) + BE32(0) + BE32(0), "message prelude length invalid, 16908304/0, <nil>"},
      {"T over limit", BE32(16908305) + BE32(0),
       "message prelude length invalid, 16908304/16908305, <nil>"},
      {"H over limit", BE32(200000) + BE32(131073),
       "message headers length invalid, 131072/131073, <nil>"},
      {"T below H+16", BE32(20) + BE32(10),
       "message payload length invalid, 16777216/4294967290, <nil>"},
      {"corrupt length", huge_total, "message prelude length invalid, 16908304/4278190096, <nil>"},
      {"prelude bit", flipped_prelude, "message checksum mismatch"},
      {"payload bit", flipped_payload, "message checksum mismatch"},
      {"message checksum bit", flipped_crc, "message checksum mismatch"},
      {"type code 10", kBadType, "unknown value type 10"},
      {"type code 10, cut after the headers", kBadType.substr(0, kBadType.size() - 2),
       "unknown value type 10"},
      {"length beyond the data", Prelude(16 + (1u << 24), 0) + "only a few bytes",
       "unexpected EOF"},
      {"headers beyond the data", Prelude(16 + 100, 100) + "\x01", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto [m, err] = DecodeBytes(c.bytes);
    ASSERT_NE(err, nullptr) << c.what;
    EXPECT_EQ(err->Error(), c.want) << c.what;
    EXPECT_TRUE(m.headers.empty() && !m.payload) << c.what;
  }
  // The same failures are looked up by type, as a caller would do who needs the numbers and not
  // the text.
  auto length_err = zarq::base::As<LengthError>(DecodeBytes(BE32(20) + BE32(10)).second);
  ASSERT_NE(length_err, nullptr);
  EXPECT_EQ(length_err->Part(), "message payload");
  EXPECT_EQ(length_err->Have(), 4294967290u);
  EXPECT_NE(zarq::base::As<ChecksumError>(DecodeBytes(flipped_prelude).second), nullptr);
}

TEST(EventStreamDecode, EndOnlyAtABoundaryIsThePlainEnd) {
  // Two messages, then the end.
  ChunkReader r(kAllTypes + kEmpty, 5);
  std::string buf;
  // One reader serves all three calls, so the second succeeds only if the first took its own 113
  // bytes and no more.
  EXPECT_EQ(ErrorOf(Decode(r, buf)), nullptr);
  EXPECT_EQ(ErrorOf(Decode(r, buf)), nullptr);
  // With no byte of a further message read, the end of input is the ordinary end of the stream.
  EXPECT_TRUE(IsEOF(ErrorOf(Decode(r, buf))));
  // Cut anywhere inside a message: never the plain end, never a message.
  for (size_t cut = 1; cut < kAllTypes.size(); ++cut) {
    auto [m, err] = DecodeBytes(kAllTypes.substr(0, cut));
    ASSERT_NE(err, nullptr) << cut;
    EXPECT_EQ(err, ErrUnexpectedEOF()) << "cut at " << cut << ": " << err->Error();
  }
}

TEST(EventStreamDecode, LargestHeadersAndValues) {
  // A header block of exactly 131,072 bytes: a string of 65,535 bytes (the
  // longest the decoder reads) and a filler string.
  std::string block;
  // Builds a string header by hand: name length, name, type 7, two length bytes, then the text,
  // which makes 4 bytes plus name and text. Encode refuses strings above 32,767 bytes, so it could
  // not produce these. A length above 65,535 would not fit the two bytes.
  auto add = [&](std::string name, size_t len) {
    block += static_cast<char>(name.size());
    block += name;
    block += '\x07';
    block += static_cast<char>(len >> 8);
    block += static_cast<char>(len & 0xff);
    block += std::string(len, 'v');
  };
  add("a", 65535);
  // The first header takes 65,540 bytes. The 5 is the cost of the second one besides its text (1 +
  // 1 + 1 + 2), so its text gets 131072 - 65540 - 5 = 65527 bytes and the block ends exactly at
  // the limit.
  add("c", kMaxHeadersLen - block.size() - 5);
  ASSERT_EQ(block.size(), kMaxHeadersLen);
  std::string payload(1 << 16, 'p');
  auto bytes =
      WithChecksum(Prelude(16 + kMaxHeadersLen + payload.size(), kMaxHeadersLen) + block + payload);
  auto [m, err] = DecodeBytes(bytes, 3000);
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(m.headers.Get("a")->String().size(), 65535u);
  EXPECT_EQ(m.headers.Get("c")->String().size(), 65527u);
  EXPECT_EQ(m.payload->size(), payload.size());
}

TEST(EventStreamDecode, HeaderBlockEndingAfterANameLengthEndsTheList) {
  // The block's last byte is the length of a name that never comes.
  std::string block = std::string("\x01s\x07\x00\x01x", 6) + "\x05";
  // The block is 6 bytes for s="x" plus the stray 05, hence 7 in both lengths. The lone length
  // byte ends the list without an error; once part of the name follows, as in the dump test below,
  // the result is an unexpected end.
  auto [m, err] = DecodeBytes(WithChecksum(Prelude(16 + 7, 7) + block));
  ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
  ASSERT_EQ(m.headers.size(), 1u);
  EXPECT_EQ(m.headers.Get("s")->String(), "x");
}

TEST(EventStreamDecode, MessagesOfOneHeaderBlockChangeOnlyTheirOwnHeaders) {
  // Two messages with the same header block, then a third: changing the
  // headers of one (or of a copy) leaves the others as they were decoded.
  ChunkReader r(kDupNames + kDupNames + kDupNames, 1 << 20);
  std::string buf;
  // Both messages are decoded before either is changed, so header storage shared between them
  // would show up in the checks.
  auto d1 = Decode(r, buf);
  auto d2 = Decode(r, buf);
  ASSERT_TRUE(d1.has_value());
  ASSERT_TRUE(d2.has_value());
  Message& first = *d1;
  Message& second = *d2;
  first.headers.Set("a", StringValue("changed"));
  first.headers.Del("b");
  Headers copy = second.headers;
  copy.Set("c", Int8Value(3));
  copy.Del("a");
  // Decoded after the edits: if the decoder kept anything from the earlier, identical blocks, a
  // change made through a message must not have reached it.
  auto d3 = Decode(r, buf);
  ASSERT_TRUE(d3.has_value());
  Message& third = *d3;
  for (const Message* m : {&second, &third}) {
    ASSERT_EQ(m->headers.size(), 2u);
    EXPECT_EQ(m->headers.Get("a")->String(), "y");
    EXPECT_EQ(m->headers.Get("b")->String(), "0x01");
    EXPECT_EQ(m->headers.Get("c"), nullptr);
  }
  EXPECT_EQ(first.headers.size(), 1u);
  EXPECT_EQ(first.headers.Get("a")->String(), "changed");
  // The copy held a and b, gained c and lost a, so b has moved up to the front.
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.list()[0].Name, "b");
}

TEST(EventStreamDecode, PayloadStorageIsReusedWhenLargeEnough) {
  std::string buf;
  // The payload is only 7 bytes and could sit inside a std::string object itself. Reserving this
  // much first forces heap storage, whose address survives a move and can be compared.
  buf.reserve(10240);
  const char* storage = buf.data();
  ChunkReader r(kAllTypes, 1 << 20);
  auto m = Decode(r, buf);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload->data(), storage);
}

TEST(EventStreamChecksum, IsZlibsAtEveryLengthAndSplit) {
  std::string bytes(3000, '\0');
  // The product alone repeats every 256 bytes; the added i >> 7 breaks that. Byte 0 is 0, while
  // byte 256 is the low byte of 33536 + 2, which is 2. Data mixed up between blocks would thus
  // change the checksum.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 7));
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  // The code the processor takes (folding where it can) and the code for
  // processors that cannot fold.
  using Way = uint32_t (*)(uint32_t, const void*, size_t);
  // The lambda only adapts the pointer type, so that both routines fit the one signature.
  const std::pair<const char*, Way> ways[] = {
      {"as taken", &Crc32}, {"portable", [](uint32_t crc, const void* data, size_t n) {
                               return crc32_internal::Portable(
                                   crc, static_cast<const unsigned char*>(data), n);
                             }}};
  // Inside the loop the name crc32 means the routine under test and hides zlib's function, so the
  // reference values come from crc32_z.
  for (const auto& [name, crc32] : ways) {
    for (size_t n = 0; n <= 700; ++n) {
      // This check starts at offset 1 and the split check at 0, so each length is run from two
      // different alignments.
      ASSERT_EQ(crc32(0, bytes.data() + 1, n), crc32_z(0, p + 1, n)) << name << " " << n;
      // Taking the remainder by n + 1 keeps the cut within 0..n and avoids dividing by zero when n
      // is 0. From n = 6 on it leaves 6 bytes for the second call: n = 700 gives 4900 % 701 = 694.
      const size_t cut = n * 7 % (n + 1);
      // The checksum of the first part is the starting value for the second, and the result must
      // equal one pass over both.
      ASSERT_EQ(crc32(crc32(0, bytes.data(), cut), bytes.data() + cut, n - cut), crc32_z(0, p, n))
          << name << " " << n << " cut at " << cut;
    }
    EXPECT_EQ(crc32(0, bytes.data(), bytes.size()), crc32_z(0, p, bytes.size())) << name;
  }
}

// The encoder stops at 32,767 bytes for a string or byte value, although the decoder accepts up to
// 65,535. The error carries the limit, the actual length and, if there is one, the offending value
// as a list of byte numbers.
TEST(EventStreamValues, EncodingLimitsAndTexts) {
  std::string out;
  EXPECT_EQ(StringValue(std::string(32767, 'x'))->Encode(out), nullptr);
  auto err = StringValue(std::string(32768, 'x'))->Encode(out);
  auto le = zarq::base::As<LengthError>(err);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Part(), "header value");
  EXPECT_EQ(le->Want(), 32767u);
  EXPECT_EQ(le->Have(), 32768u);
  EXPECT_EQ(std::make_shared<LengthError>("header value", 32767, 3,
                                          LengthError::Offending{"\x01\x02\x03", true})
                ->Error(),
            "header value length invalid, 32767/3, [1 2 3]");
  EXPECT_NE(BytesValue(std::string(32768, 'x'))->Encode(out), nullptr);
  // Four places for an int16, the sign being one of them: a minus and 001.
  EXPECT_EQ(Int16Value(-1)->String(), "0x-001");
  EXPECT_EQ(Int64Value(INT64_MIN)->String(), "0x-8000000000000000");
  EXPECT_EQ(ValueTypeName(6), "byte_array");
  EXPECT_EQ(ValueTypeName(12), "unknown value type 12");
  // A timestamp keeps whole milliseconds, cut toward zero.
  using std::chrono::nanoseconds;
  // -1,500,000 ns is -1.5 ms; rounding down would give -2.
  EXPECT_EQ(TimestampValue(std::chrono::sys_time<nanoseconds>(nanoseconds(-1500000)))->String(),
            "-1");
  Headers h;
  // Set accepts any name; the limit shows only on encoding, because a name's length is written as
  // one byte and 256 does not fit.
  h.Set(std::string(256, 'n'), BoolValue(true));
  EXPECT_NE(EncodeHeaders(out, h), nullptr);
}

TEST(EventStreamValues, HeaderListAndClones) {
  Headers h;
  h.Set("a", Int8Value(1));
  h.Set("b", Int8Value(2));
  h.Set("c", Int8Value(3));
  // Removing the middle header closes the gap, so c moves from index 2 to index 1.
  h.Del("b");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.list()[1].Name, "c");
  EXPECT_EQ(h.Get("b"), nullptr);
  // Names are matched with regard to case.
  EXPECT_EQ(h.Get("A"), nullptr);
  // Clone must keep an absent payload apart from a present but empty one.
  Message absent{h, std::nullopt};
  EXPECT_FALSE(absent.Clone().payload.has_value());
  Message empty{h, std::string()};
  auto c = empty.Clone();
  ASSERT_TRUE(c.payload.has_value());
  EXPECT_TRUE(c.payload->empty());
  EXPECT_EQ(c.headers.Get("c"), h.Get("c"));  // values are shared
}

// Each Decode call logs one entry. The raw part shows the input as it came, 32 bytes with a header
// block of 16, while the decoded part shows the message encoded anew: a="y" takes 6 bytes and b=1
// takes 4, so the lengths there read 26 and 10.
TEST(EventStreamDecoder, DebugDumpOnSuccessAndFailure) {
  std::vector<std::string> logged;
  auto logger = std::make_shared<LoggerFunc>(
      [&](std::span<const zarq::base::strfmt::Arg> v) { logged.push_back(JoinLogValues(v)); });
  std::string bad = kEmpty;
  // Byte 9 lies in the prelude checksum (bytes 8 to 11), so the lengths stay valid and the
  // checksum comparison is what fails.
  bad[9] ^= 1;
  Decoder d(std::make_shared<BytesReader>(kDupNames + bad), DecodeWithLogger(logger));
  std::string buf;
  EXPECT_EQ(ErrorOf(d.Decode(buf)), nullptr);
  EXPECT_NE(ErrorOf(d.Decode(buf)), nullptr);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].rfind(
                "Raw message:\n00000000  00 00 00 20 00 00 00 10  b9 54 e0 09 01 61 07 00  |", 0),
            0u)
      << logged[0];
  // The decoded message is written again: the repeated name is gone.
  EXPECT_NE(
      logged[0].find(
          "Decoded message:\n{\"total_length\":26,\"headers_length\":10,\"prelude_crc\":2947004756,"
          "\"headers\":[{\"Name\":\"a\",\"Value\":\"y\"},{\"Name\":\"b\",\"Value\":1}],"
          "\"payload\":\"\",\"message_crc\":3521832649}\n"),
      std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find("\nDecode error: message checksum mismatch\n"), std::string::npos)
      << logged[1];
  EXPECT_EQ(logged[1].find("Decoded message"), std::string::npos);
}

// The bytes a debug dump shows, read back from its hexadecimal cells.
std::string DumpedBytes(std::string_view dump) {
  std::string out;
  size_t pos = dump.find('\n') + 1;  // past "Raw message:"
  // Each row ends with a newline, and an empty line closes the dump.
  while (pos < dump.size() && dump[pos] != '\n') {
    const size_t end = dump.find('\n', pos);
    std::string_view line = dump.substr(pos, end - pos);
    // A row starts with 8 offset digits and two spaces, 10 characters in all. The first bar opens
    // the text column, so cutting there keeps that text from being read as digits.
    std::string_view cells = line.substr(10, line.find('|') - 10);  // past the offset
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      // Looking for two neighbouring non-blank characters copes with the wider gap in the middle
      // of a row and the padding of a short last row. The extra step of i below skips the second
      // digit.
      if (cells[i] != ' ' && cells[i + 1] != ' ') {
        out += static_cast<char>(std::stoi(std::string(cells.substr(i, 2)), nullptr, 16));
        ++i;
      }
    }
    pos = end + 1;
  }
  return out;
}

// The dump of a failed message holds every byte read for it, one field after
// the other, up to the point of failure, and nothing the decoder read ahead:
//   lengths   T (4), H (4): checked before anything more is read;
//   prelude   its checksum (4);
//   headers   within the next H bytes, for each: name length (1), name,
//             type (1), value; a field running past the H bytes reads the
//             rest of them;
//   payload   P bytes, then the message checksum (4).
// An input that ends early has given all it had.
TEST(EventStreamDecoder, TheDumpOfAFailedMessageHoldsTheBytesReadUpToTheFailure) {
  const std::string str_a = Unhex("016107000178");  // a = "x"
  // Lengths and both checksums are right whatever the block holds, so the failure comes from the
  // block's contents or from what the test cuts or flips afterwards.
  auto message = [](std::string block, std::string payload) {
    return WithChecksum(Prelude(16 + block.size() + payload.size(), block.size()) + block +
                        payload);
  };
  const std::string payload_cut = message(str_a, "0123456789");
  std::string bad_prelude = kEmpty;
  bad_prelude[9] ^= 1;
  std::string bad_crc = payload_cut;
  bad_crc.back() ^= 1;
  const std::string big(3000, 'p');  // beyond what the decoder reads on the stack
  std::string big_bad_crc = message(str_a, big);
  big_bad_crc.back() ^= 1;
  const std::string unexpected = "unexpected EOF";
  // The counts in read are sums of fields: 12 for the lengths and the prelude checksum, then the
  // header bytes consumed. For the string that runs past the block, 01 61 07 00 09 78 79 announces
  // 9 bytes and has 2, so all 7 are consumed: 12 + 7. Bytes placed after the point of failure,
  // such as a second message, must not appear in the dump.
  struct Case {
    const char* what;
    std::string bytes;
    size_t read;  // bytes read up to the failure
    std::string error;
  } cases[] = {
      {"T = 0", BE32(0) + BE32(0) + BE32(0) + kEmpty, 8,
       "message prelude length invalid, 16908304/0, <nil>"},
      {"T over the limit", Prelude(16908305, 0) + kEmpty, 8,
       "message prelude length invalid, 16908304/16908305, <nil>"},
      {"H over the limit", Prelude(200000, 131073) + std::string(100, 'h'), 8,
       "message headers length invalid, 131072/131073, <nil>"},
      {"T below H + 16", Prelude(20, 10) + std::string(8, 'h'), 8,
       "message payload length invalid, 16777216/4294967290, <nil>"},
      {"prelude checksum", bad_prelude, 12, "message checksum mismatch"},
      {"type 10 in the first header", message(Unhex("01780a000000"), "pay"), 12 + 3,
       "unknown value type 10"},
      {"type 11 in the second header", message(str_a + Unhex("0262620b0000"), ""), 12 + 6 + 4,
       "unknown value type 11"},
      {"int32 value past the header block", message(Unhex("0161040001"), "pay"), 12 + 5,
       unexpected},
      {"name past the header block", message(str_a + Unhex("056162"), "pay"), 12 + 9, unexpected},
      {"string past the header block", message(Unhex("01610700097879"), "zzzzzzz"), 12 + 7,
       unexpected},
      {"input ends in the header block after type 10", Prelude(16 + 20, 20) + Unhex("01780a00"),
       12 + 3, "unknown value type 10"},
      {"input ends in the header block", Prelude(16 + 20, 20) + str_a, 12 + 6, unexpected},
      {"input ends in the lengths", kEmpty.substr(0, 6), 6, unexpected},
      {"input ends in the prelude checksum", kEmpty.substr(0, 10), 10, unexpected},
      {"input ends in the payload", payload_cut.substr(0, 12 + 6 + 4), 12 + 6 + 4, unexpected},
      {"input ends in the message checksum", payload_cut.substr(0, payload_cut.size() - 2),
       payload_cut.size() - 2, unexpected},
      {"message checksum", bad_crc, bad_crc.size(), "message checksum mismatch"},
      {"large: type 10", message(Unhex("01780a00"), big), 12 + 3, "unknown value type 10"},
      {"large: int32 value past the header block", message(Unhex("0161040001"), big), 12 + 5,
       unexpected},
      {"large: input ends in the header block after type 10",
       Prelude(16 + 2500 + 100, 2500) + Unhex("01780a") + std::string(50, 'h'), 12 + 3,
       "unknown value type 10"},
      {"large: input ends in the payload", message(str_a, big).substr(0, 1000), 1000, unexpected},
      {"large: message checksum", big_bad_crc, big_bad_crc.size(), "message checksum mismatch"},
  };
  for (const auto& c : cases) {
    // The dump must not depend on how the input arrives, so each case runs with single bytes, with
    // small pieces and with reads as large as the decoder asks for.
    for (size_t step : {size_t{1}, size_t{5}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(step));
      std::vector<std::string> logged;
      auto logger = std::make_shared<LoggerFunc>(
          [&](std::span<const zarq::base::strfmt::Arg> v) { logged.push_back(JoinLogValues(v)); });
      Decoder d(std::make_shared<ChunkReader>(c.bytes, step), DecodeWithLogger(logger));
      std::string buf;
      auto m = d.Decode(buf);
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error()->Error(), c.error);
      ASSERT_EQ(logged.size(), 1u);
      ASSERT_TRUE(logged[0].starts_with("Raw message:\n")) << logged[0];
      EXPECT_EQ(DumpedBytes(logged[0]), c.bytes.substr(0, c.read)) << logged[0];
      // The blank line before the error text is also where DumpedBytes stops.
      EXPECT_TRUE(logged[0].ends_with("\n\nDecode error: " + c.error + "\n")) << logged[0];
    }
  }
}

TEST(EventStreamDecodedJSON, ReadsEveryTypeAndGivesTheMessage) {
  // The reading form of kAllTypes' headers, with two of one name.
  auto d = UnmarshalDecodedMessage(R"({
    "total_length": 113, "headers_length": 90, "prelude_crc": 707702524,
    "headers": [
      {"name": "t", "type": 0}, {"name": "f", "type": 1, "value": "ignored"},
      {"name": "i8", "type": 2, "value": 255}, {"name": "i16", "type": 3, "value": -32768},
      {"name": "i32", "type": 4, "value": 66051}, {"name": "i64", "type": 5, "value": -2},
      {"name": "b", "type": 6, "value": "AQID"}, {"name": "s", "type": 7, "value": "aGk="},
      {"name": "ts", "type": 8, "value": 1700000000123},
      {"name": "u", "type": 9, "value": "AAECAwQFBgcICQoLDA0ODw=="},
      {"name": "", "type": 7, "value": ""}, {"name": "s", "type": 7, "value": "aGk="}],
    "payload": "cGF5bG9hZA==", "message_crc": 1833067352})");
  // Twelve entries give eleven headers, as the second s replaces the first. Strings, byte arrays
  // and UUIDs arrive as base64, and the two booleans follow from the type code alone, whatever
  // their value says.
  ASSERT_TRUE(d.has_value()) << d.error()->Error();
  EXPECT_EQ(d->raw.length, 113u);
  EXPECT_EQ(d->raw.crc, 1833067352u);
  // Encoded again, the message is kAllTypes byte for byte: every value was
  // read with its type and width (i8 255 cut to -1).
  auto bytes = EncodeMessage(d->Message());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, kAllTypes);

  // Two decoded bytes fill the front of the UUID and the other fourteen stay zero; a short value
  // is not an error.
  auto short_uuid = UnmarshalDecodedHeaders(R"([{"name":"u","type":9,"value":"AQI="}])");
  ASSERT_TRUE(short_uuid.has_value());
  EXPECT_EQ(short_uuid->Get("u")->String(), "01020000-0000-0000-0000-000000000000");
}

TEST(EventStreamDecodedJSON, Errors) {
  // Numbers must be whole and fit an int64, whose maximum is 9223372036854775807, and a value's
  // JSON kind must suit its type code. Errors about a header's value name the header.
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"total_length": 1.5})",
       "failed to get int64 json number, strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {R"({"message_crc": 99999999999999999999})",
       "failed to get int64 json number, strconv.ParseInt: parsing \"99999999999999999999\": value "
       "out of range"},
      {R"({"headers": [{"name": "x", "type": 10, "value": "a"}]})",
       "unknown type, unknown value type 10, string"},
      {R"({"headers": [{"name": "x", "type": 4, "value": "1"}]})",
       "header \"x\": number value expected, got string"},
      {R"({"headers": [{"name": "x", "type": 7, "value": 1}]})",
       "header \"x\": base64 string value expected, got number"},
      {R"({"payload": "***"})", "payload: illegal base64 data"},
  };
  for (const auto& c : cases) {
    auto d = UnmarshalDecodedMessage(c.json);
    ASSERT_FALSE(d.has_value()) << c.json;
    EXPECT_EQ(d.error()->Error(), c.want) << c.json;
  }
}

}  // namespace
}  // namespace zarq::protocol::eventstream
