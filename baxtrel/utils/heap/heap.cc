#include "baxtrel/utils/heap/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace baxtrel::heap {

void KeepFreedMemory() {
#if defined(__GLIBC__)
  // Once, before other threads allocate (heap.h).
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapFrom));   // NOLINT(concurrency-mt-unsafe)
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeepFree));  // NOLINT(concurrency-mt-unsafe)
#endif
}

}  // namespace baxtrel::heap
