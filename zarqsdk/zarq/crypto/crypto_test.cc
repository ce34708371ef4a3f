/*
 * Checks the digest functions against known answers, then the streaming Digest against the
 * one-call functions, and last the one-call functions under several threads. The streaming test
 * takes its expected values from the one-call results, so it relies on the known answers being
 * right.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/zarq/crypto/digest.h"

namespace zarq::crypto {
namespace {

using zarq::base::encoding::HexEncode;

TEST(DigestTest, KnownAnswers) {
  // RFC 1321, FIPS 180 and RFC 4231 (cases 2 and 6, a key longer than the
  // block is hashed first), and a key exactly one block long.
  EXPECT_EQ(HexEncode(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HexEncode(Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HexEncode(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Keys shorter than, exactly as long as and longer than a block.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256(std::string(64, 'k'), "x")),
            "f91c4c403625fb06910ef93999265bbd2d62baeaec6ff36455498cc124fe3e66");
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(DigestTest, StreamedEqualsOneCallAndStartsOver) {
  std::string data;
  // The cast keeps the low eight bits. As 7 is odd, the bytes run through all 256 values, NUL
  // included, before repeating.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
  for (Algorithm a : {Algorithm::kMD5, Algorithm::kSHA1, Algorithm::kSHA256}) {
    const std::string whole = a == Algorithm::kMD5    ? std::string(AsText(Md5(data)))
                              : a == Algorithm::kSHA1 ? std::string(AsText(Sha1(data)))
                                                      : std::string(AsText(Sha256(data)));
    Digest d(a);
    Writer& w = d;
    // Pieces grow as 1, 4, 13, 40 and so on, so they end at uneven places within a 64-byte block.
    // The last starts at 44281, and substr cuts it to the 55719 bytes left.
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1) {
      auto n = w.Write(std::string_view(data).substr(at, step));
      ASSERT_TRUE(n.has_value());
    }
    EXPECT_EQ(d.Sum(), whole);
    EXPECT_EQ(d.Sum().size(), SizeOf(a));
    // No reset is called after the two Sum calls, so matching `whole` again proves that Sum leaves
    // the digest ready for a new message.
    d.Update(data);
    std::string into(d.Size(), '\0');
    d.SumInto({reinterpret_cast<unsigned char*>(into.data()), into.size()});
    EXPECT_EQ(into, whole);
  }
}

TEST(DigestTest, OneCallContextsAreThreadLocal) {
  const std::string want = HexEncode(Sha256("abc"));
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The keyed call that follows runs on the same thread, so any state it left behind would
        // spoil the next plain hash.
        if (HexEncode(Sha256("abc")) != want) ++wrong;
        (void)HmacSha256("key", "data");
      }
    });
  }
  // The threads use `want` and `wrong` by reference, so they must end before the count is read and
  // those variables go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zarq::crypto
