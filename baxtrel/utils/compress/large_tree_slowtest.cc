// An archive with more entries than the classic ZIP end record can count,
// written with bounded memory and accepted by independent readers.
#include <gtest/gtest.h>

#include "baxtrel/utils/compress/compress.h"
#include "baxtrel/utils/compress/zip_testing.h"

namespace baxtrel::compress {
namespace {

using namespace baxtrel::compress::testing;

constexpr int kFolders = 70;
constexpr int kFilesPerFolder = 1000;  // 70,000 files, more than 65,535 entries

TEST(LargeTreeTest, SeventyThousandFilesWithBoundedMemory) {
  TempDir dir;
  std::string src = dir / "Artifacts";
  MakeSmallFilesTree(src, kFolders, kFilesPerFolder);
  ChildRun run = RunInChild([&] {
    return compressUtilsImpl().CompressWithNameWind(src, dir / "big.zip") == nullptr ? 0 : 1;
  });
  ASSERT_TRUE(run.ok);
  std::printf("archived %d files in %.2f s, peak RSS %ld KiB\n", kFolders * kFilesPerFolder,
              run.seconds, run.peak_rss_kib);
  EXPECT_LT(run.peak_rss_kib, 64 * 1024);

  std::string unzip_output;
  EXPECT_TRUE(UnzipAccepts(dir / "big.zip", &unzip_output)) << unzip_output;
  CommandResult count = RunCommand(
      "python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' " +
      ShellQuote(dir / "big.zip"));
  ASSERT_EQ(count.status, 0) << count.output;
  EXPECT_EQ(std::stoi(count.output), 1 + kFolders * (1 + kFilesPerFolder));
}

}  // namespace
}  // namespace baxtrel::compress
