// The shared libraries the program opens itself: those it links through
// bx_lazy_library stand-ins (cmake/lazy_library.cmake), which load their
// library on the first call into it. Each stand-in linked into the program
// enters its library here; a program that links the libraries directly
// has none.
//
// Thread-safety: Libraries and OpenRequired may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace baxtrel::dynlib {

struct Library {
  std::string soname;
  // "required", "recommended" or "suggested" (what the program's ELF note
  // says of it).
  std::string priority;
};

// The libraries the program opens itself, in link order.
std::vector<Library> Libraries();

// Opens every required library that is not open yet (the stand-ins then
// use it). The first that cannot be opened gives the error
// "cannot load <soname>: <reason>".
zarq::base::Error OpenRequired();

}  // namespace baxtrel::dynlib
