// An archive with more entries than the classic ZIP end record can count,
// written with bounded memory and accepted by independent readers.
//
// Making and removing 70,000 ordinary files costs far more than archiving
// them, so the tree is 1,000 small files and hard links to them, made with
// the *at calls in a memory-backed folder when the machine has one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "baxtrel/utils/compress/compress.h"
#include "baxtrel/utils/compress/zip_testing.h"
#include "baxtrel/utils/heap/heap.h"

#if defined(__SANITIZE_ADDRESS__)
// Freed memory would otherwise stay resident in the quarantine and count as
// the writer's.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
#endif

namespace baxtrel::compress {
namespace {

using namespace baxtrel::compress::testing;

constexpr int kFolders = 70;
constexpr int kFilesPerFolder = 1000;  // 70,000 files, more than 65,535 entries
constexpr long kMemoryBoundKiB = 32 * 1024;

// A fresh folder in /dev/shm when that is a writable tmpfs, else in the
// temporary folder; removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string base = std::filesystem::temp_directory_path().string();
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994 /* TMPFS_MAGIC */ &&
        access("/dev/shm", W_OK) == 0) {
      base = "/dev/shm";
    }
    std::string tmpl = base + "/bxtest-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// `root`/d<k>/f<i>.txt for every folder k and file i: the files of d0 hold
// distinct texts, the other folders link to them.
bool MakeLinkedTree(const std::string& root, int folders, int files) {
  if (mkdir(root.c_str(), 0755) != 0) return false;
  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return false;
  bool ok = true;
  for (int d = 0; d < folders && ok; ++d) {
    std::string folder = "d" + std::to_string(d);
    ok = mkdirat(root_fd, folder.c_str(), 0755) == 0;
    int dir_fd = ok ? openat(root_fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ok = dir_fd >= 0;
    for (int f = 0; f < files && ok; ++f) {
      std::string name = "f" + std::to_string(f) + ".txt";
      if (d == 0) {
        int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        std::string text = "file " + std::to_string(f) + "\n";
        ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ok = close(fd) == 0 && ok;
      } else {
        ok = linkat(root_fd, ("d0/" + name).c_str(), dir_fd, name.c_str(), 0) == 0;
      }
    }
    if (dir_fd >= 0) close(dir_fd);
  }
  close(root_fd);
  return ok;
}

TEST(LargeTreeTest, SeventyThousandFilesWithBoundedMemory) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string src = dir / "Artifacts";
  ASSERT_TRUE(MakeLinkedTree(src, kFolders, kFilesPerFolder));

  // The child starts with the resident pages of this process; what an idle
  // child shows is the base line.
  ChildRun idle = RunInChild([] { return 0; });
  ASSERT_TRUE(idle.ok);
  ChildRun run = RunInChild([&] {
    // The allocator as the program sets it: the compressor of a few
    // hundred KiB that the writer sets up per entry is not handed back to
    // the system after every entry and faulted in again, which on some
    // virtual machines costs more than all the rest.
    baxtrel::heap::KeepFreedMemory();
    return compressUtilsImpl().CompressWithNameWind(zarq::Background(), src, dir / "big.zip") ==
                   nullptr
               ? 0
               : 1;
  });
  ASSERT_TRUE(run.ok);
  std::printf("archived %d files in %.2f s, peak RSS %ld KiB (idle child %ld KiB)\n",
              kFolders * kFilesPerFolder, run.seconds, run.peak_rss_kib, idle.peak_rss_kib);
#if !defined(__SANITIZE_THREAD__)
  // Under a thread sanitizer the shadow of every page the writer touches is
  // resident too, several times the page itself: the figure says nothing of
  // the writer's own memory there.
  EXPECT_LT(run.peak_rss_kib - idle.peak_rss_kib, kMemoryBoundKiB);
#endif

  std::string unzip_output;
  EXPECT_TRUE(UnzipAccepts(dir / "big.zip", &unzip_output)) << unzip_output;
  CommandResult count = RunCommand(BX_PYTHON3
                                   " -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                   "print(len(z.infolist()), z.read(sys.argv[2]).decode())' " +
                                   ShellQuote(dir / "big.zip") + " 'Artifacts\\d69\\f999.txt'");
  ASSERT_EQ(count.status, 0) << count.output;
  EXPECT_EQ(count.output, std::to_string(1 + kFolders * (1 + kFilesPerFolder)) + " file 999\n\n");
}

}  // namespace
}  // namespace baxtrel::compress
