// A library that stands in for the C library's backtrace, as a sanitizer's
// runtime does: its own frame is on top of every stack it returns. Loaded
// with LD_PRELOAD by the stack trace tests.
#include <dlfcn.h>

extern "C" int backtrace(void** buffer, int size) {
  using Backtrace = int (*)(void**, int);
  static const auto next = reinterpret_cast<Backtrace>(dlsym(RTLD_NEXT, "backtrace"));
  return next != nullptr ? next(buffer, size) : 0;
}
