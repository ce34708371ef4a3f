// The program's allocator settings, set once at start (and by the benchmarks
// that measure the program's decoders, so that they run as it does).
//
// Left to itself the C library gives freed memory at the top of a heap back
// to the system as soon as more than 128 KiB of it is free, and maps every
// block of 128 KiB or more on its own (raising both limits only after such a
// block was freed). A decode of a large listing or an archive entry's
// compressor then hands its pages back when it ends and the next one faults
// them in again, one page at a time: on the virtual machines the program
// runs on a page fault costs tens of microseconds, more than the decode of
// the page's bytes. With these settings the allocator starts where its own
// rules end up after the first large free: blocks up to 32 MiB come from its
// heaps, and up to 64 MiB of free memory stays with each heap, where its
// next allocations reuse it before the heap grows.
//
// Thread-safety: call once, before other threads allocate.
#pragma once

#include <cstddef>

namespace baxtrel::heap {

// Blocks at least this large are mapped on their own (and unmapped when
// freed).
inline constexpr size_t kMapFrom = size_t{32} << 20;
// Free memory at the top of a heap beyond this much goes back to the system.
inline constexpr size_t kKeepFree = size_t{64} << 20;

// Applies the settings; elsewhere than with the GNU C library the platform's
// allocator keeps its own.
void KeepFreedMemory();

}  // namespace baxtrel::heap
