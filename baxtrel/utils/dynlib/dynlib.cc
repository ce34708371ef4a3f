#include "baxtrel/utils/dynlib/dynlib.h"

#include <string_view>

#include "zarqsdk/base/strfmt/strfmt.h"

// One entry of the section the stand-ins fill (the layout of
// cmake/lazy_library.c.in); the linker marks the section's bounds.
struct bx_lazy_library_entry {
  const char* soname;
  const char* priority;
  // Gives null once the library is open, otherwise the reason it failed, which goes into the error
  // text.
  const char* (*open)(void);
};
extern "C" {
extern const bx_lazy_library_entry __start_bx_lazy_libraries[]
    __attribute__((weak, visibility("hidden")));
extern const bx_lazy_library_entry __stop_bx_lazy_libraries[]
    __attribute__((weak, visibility("hidden")));
}

namespace baxtrel::dynlib {
namespace {

template <class F>
void ForEach(F&& f) {
  if (__start_bx_lazy_libraries == nullptr) return;
  for (const bx_lazy_library_entry* e = __start_bx_lazy_libraries; e != __stop_bx_lazy_libraries;
       ++e) {
    f(*e);
  }
}

}  // namespace

std::vector<Library> Libraries() {
  std::vector<Library> out;
  ForEach([&](const bx_lazy_library_entry& e) { out.push_back({e.soname, e.priority}); });
  return out;
}

zarq::base::Error OpenRequired() {
  zarq::base::Error err;
  ForEach([&](const bx_lazy_library_entry& e) {
    // ForEach cannot be left early, so after the first failure the remaining entries are skipped
    // here and that error is kept.
    if (err || std::string_view(e.priority) != "required") return;
    if (const char* why = e.open()) {
      err = zarq::base::Errorf("cannot load %s: %s", e.soname, why);
    }
  });
  return err;
}

}  // namespace baxtrel::dynlib
