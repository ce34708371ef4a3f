/*
 * Feeds scannerImpl from a string handed out in small reads, so that lines are put together across
 * reads, and compares the lines it yields. Lines runs a whole text through a new scanner; the last
 * test reuses one scanner on a second reader.
 */
#include "baxtrel/utils/executil/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace baxtrel::executil {
namespace {

// Hands out its text in reads of at most `step` bytes.
class StringReader final : public osutil::Reader {
 public:
  StringReader(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  std::expected<size_t, zarq::base::Error> Read(char* buf, size_t size) override {
    // At the end of the text this is 0, which scannerImpl takes as the end of the stream.
    const size_t n = std::min({size, step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

std::vector<std::string> Lines(const std::string& text, size_t step = 7) {
  StringReader reader(text, step);
  scannerImpl scanner;
  scanner.InitializeReaderScan(reader);
  std::vector<std::string> out;
  while (scanner.Scan()) out.push_back(scanner.Text());
  return out;
}

using V = std::vector<std::string>;

TEST(ScannerTest, SplitsLines) {
  EXPECT_EQ(Lines(""), V{});
  EXPECT_EQ(Lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(Lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(Lines("last without lf"), (V{"last without lf"}));
  EXPECT_EQ(Lines("x\r"), (V{"x"}));
  EXPECT_EQ(Lines("\n\nz"), (V{"", "", "z"}));
  EXPECT_EQ(Lines("in\rside\n"), (V{"in\rside"}));
}

TEST(ScannerTest, OverlongLinesComeInPiecesAndNothingIsLost) {
  const std::string exact(kMaxLineLength, 'a');
  EXPECT_EQ(Lines(exact + "\n" + "next\n", 4096), (V{exact, "next"}));
  // The carriage return does not count towards the limit, so this line is not split.
  EXPECT_EQ(Lines(exact + "\r\n" + "next\n", 4096), (V{exact, "next"}));
  EXPECT_EQ(Lines(exact, 4096), (V{exact}));

  const std::string longer = std::string(kMaxLineLength, 'b') + std::string(10, 'c');
  // 65546 bytes give one piece of 65536 and one of 10.
  EXPECT_EQ(Lines(longer + "\nnext", 5000),
            (V{std::string(kMaxLineLength, 'b'), std::string(10, 'c'), "next"}));

  // Three and a half pieces: joining the pieces gives the line back.
  const std::string huge(kMaxLineLength * 3 + kMaxLineLength / 2, 'h');
  V pieces = Lines(huge + "\n", 16384);
  ASSERT_EQ(pieces.size(), 4u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, huge);
}

TEST(ScannerTest, ReinitialisingStartsAfresh) {
  // Reads of 3 bytes give "one", then "\npa". After the first line "pa" is still buffered, and
  // without the reset the next line would be "patwo".
  StringReader first("one\npartial", 3);
  scannerImpl scanner;
  scanner.InitializeReaderScan(first);
  ASSERT_TRUE(scanner.Scan());
  EXPECT_EQ(scanner.Text(), "one");
  StringReader second("two\n", 3);
  scanner.InitializeReaderScan(second);
  ASSERT_TRUE(scanner.Scan());
  EXPECT_EQ(scanner.Text(), "two");
  EXPECT_FALSE(scanner.Scan());
}

}  // namespace
}  // namespace baxtrel::executil
