// Stack dumps for the log.
//
// DumpStackTrace (declared in logger.h) writes the calling thread's stack as
// one DEBUG line: a heading, then for each frame the function on one line
// and its location (the module file and the offset in it, which addr2line
// turns into a source line) on the next, indented by a tab. Function names
// come from the dynamic symbol table, so executables link with -rdynamic.
//
// Thread-safety: reentrant.
#pragma once

#include <string>
#include <string_view>

namespace baxtrel::log {

// The calling thread's stack, leaving out the innermost `skip` frames (this
// function's own frame is always left out).
std::string StackTrace(int skip = 0);

// The stack text with the build machine's folders taken out: on each line
// from the first "/" through the last "/src/", then every occurrence of the
// source tree's folder followed by "/".
std::string CleanStackTrace(std::string_view text);

}  // namespace baxtrel::log
