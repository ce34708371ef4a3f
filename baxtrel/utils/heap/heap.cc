#include "baxtrel/utils/heap/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace baxtrel::heap {

void KeepFreedMemory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapFrom));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeepFree));
#endif
}

}  // namespace baxtrel::heap
