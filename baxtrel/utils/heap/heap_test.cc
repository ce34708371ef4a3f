#include "baxtrel/utils/heap/heap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace baxtrel::heap {
namespace {

long Faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Allocates `count` blocks of `size` bytes, writes every byte and frees
// them, twice; the page faults of the second round.
long SecondRoundFaults(size_t size, int count) {
  long faults = 0;
  for (int round = 0; round < 2; ++round) {
    const long before = Faults();
    std::vector<void*> blocks;
    for (int i = 0; i < count; ++i) {
      blocks.push_back(std::malloc(size));
      std::memset(blocks.back(), 1, size);
    }
    for (void* b : blocks) std::free(b);
    faults = Faults() - before;
  }
  return faults;
}

// In a child process (the settings are the whole process's): the faults of
// the second round after KeepFreedMemory.
long FaultsInChild(size_t size, int count) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    KeepFreedMemory();
    const long faults = SecondRoundFaults(size, count);
    (void)!write(out[1], &faults, sizeof faults);
    _exit(0);
  }
  close(out[1]);
  long faults = -1;
  if (read(out[0], &faults, sizeof faults) != sizeof faults) faults = -1;
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return faults;
}

TEST(HeapTest, FreedMemoryIsReusedWithoutFaultingItInAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's, whose settings "
                  "these are";
#endif
  struct Case {
    const char* name;
    size_t size;
    int count;
  };
  // 16 MiB each: the nodes of a decoded tree, the buffers of a compressor
  // or of a large answer.
  for (const Case& c : {Case{"small blocks", 16 << 10, 1024}, Case{"large blocks", 1 << 20, 16},
                        Case{"blocks of 8 MiB", 8 << 20, 2}}) {
    const long pages = static_cast<long>(c.size * c.count / sysconf(_SC_PAGESIZE));
    const long faults = FaultsInChild(c.size, c.count);
    ASSERT_GE(faults, 0) << c.name;
    EXPECT_LT(faults, pages / 20) << c.name << ": " << faults << " faults for " << pages
                                  << " pages";
  }
}

}  // namespace
}  // namespace baxtrel::heap
