/*
 * Runs the stream wrappers and copy helpers over in-memory data, checking what they return and
 * where they leave the read position.
 */
#include "zarqsdk/zarq/io.h"

#include <gtest/gtest.h>

namespace zarq {
namespace {

// A reader that can neither seek nor report its length.
class PlainReader final : public Reader {
 public:
  explicit PlainReader(std::string s) : r_(std::move(s)) {}
  ReadResult Read(std::span<char> buf) override { return r_.Read(buf); }

 private:
  // Held as a member and not as a base, so a dynamic_cast on PlainReader finds neither Seeker nor
  // Lenner.
  BytesReader r_;
};

TEST(Io, SeekerLenKeepsPosition) {
  BytesReader r("0123456789");
  ASSERT_TRUE(r.Seek(4, Whence::kStart));
  EXPECT_EQ(*SeekerLen(&r), 6);
  EXPECT_EQ(*r.Seek(0, Whence::kCurrent), 4);
}

TEST(Io, ReaderSeekerCloserOverPlainReader) {
  auto inner = std::make_shared<PlainReader>("abc");
  ReaderSeekerCloser w(inner);
  EXPECT_FALSE(IsReaderSeekable(&w));
  EXPECT_EQ(*w.GetLen(), -1);
  // The 0 is no real move: ReadAll below still gets all of "abc".
  EXPECT_EQ(*w.Seek(2, Whence::kStart), 0);
  auto [text, err] = ReadAll(w);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(w.Close(), nullptr);

  ReaderSeekerCloser seekable(std::make_shared<BytesReader>("abcdef"));
  EXPECT_TRUE(IsReaderSeekable(&seekable));
  EXPECT_EQ(*SeekerLen(&seekable), 6);
  EXPECT_FALSE(IsReaderSeekable(inner.get()));

  ReaderSeekerCloser none(nullptr);
  char buf[4];
  auto res = none.Read(buf);
  EXPECT_EQ(res.value, 0u);
  EXPECT_EQ(res.err, nullptr);
}

TEST(Io, CopySeekableBodyRestoresPosition) {
  BytesReader r("0123456789");
  ASSERT_TRUE(r.Seek(3, Whence::kStart));
  StringWriter w;
  EXPECT_EQ(*CopySeekableBody(w, r), 7);
  EXPECT_EQ(w.str(), "3456789");
  EXPECT_EQ(*r.Seek(0, Whence::kCurrent), 3);
}

TEST(Io, StalledReaderIsReported) {
  ReaderSeekerCloser none(nullptr);
  // Without an inner reader every Read gives 0 bytes and no error, so ReadAll has to give up by
  // itself or it would loop forever.
  auto [text, err] = ReadAll(none);
  EXPECT_EQ(err, ErrNoProgress());
}

}  // namespace
}  // namespace zarq
