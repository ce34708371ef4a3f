// Stack dumps for the log.
//
// DumpStackTrace (declared in logger.h) writes the calling thread's stack as
// one DEBUG line: a heading, then for each frame the function on one line
// and its source location ("file:line") on the next, indented by a tab.
// Functions and lines come from the program's symbol tables and debug
// information, read through elfutils' libdw. libdw is opened on the first
// dump, so it costs nothing at start-up; without it a frame shows the
// function from the dynamic symbol table (executables link with -rdynamic)
// and the module file with the offset in it.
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
