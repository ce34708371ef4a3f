#include "baxtrel/utils/log/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "baxtrel/utils/log/logger.h"

#ifndef BX_SOURCE_ROOT
#define BX_SOURCE_ROOT ""
#endif

namespace baxtrel::log {
namespace {

constexpr int kMaxFrames = 128;

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void EraseAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, what.size());
  }
}

}  // namespace

std::string StackTrace(int skip) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::string out = "thread " + std::to_string(::syscall(SYS_gettid)) + " [running]:\n";
  char hex[32];
  for (int i = 1 + skip; i < n; ++i) {
    Dl_info info{};
    bool found = dladdr(frames[i], &info) != 0;
    out += found && info.dli_sname != nullptr ? Demangle(info.dli_sname) : std::string("??");
    out += "\n\t";
    if (found && info.dli_fname != nullptr) {
      auto offset =
          reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      std::snprintf(hex, sizeof hex, "+0x%jx", static_cast<uintmax_t>(offset));
      out += info.dli_fname;
      out += hex;
    } else {
      std::snprintf(hex, sizeof hex, "%p", frames[i]);
      out += hex;
    }
    out += '\n';
  }
  return out;
}

std::string CleanStackTrace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line(text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1));
    text.remove_prefix(line.size());
    size_t first = line.find('/');
    size_t src = line.rfind("/src/");
    if (first != std::string::npos && src != std::string::npos && first < src) {
      line.erase(first, src + 5 - first);
    }
    out += line;
  }
  std::string root = BX_SOURCE_ROOT;
  if (!root.empty()) EraseAll(out, root + "/");
  return out;
}

void DumpStackTrace() {
  if (!DebugEnabled()) return;
  auto logger = Installed();
  if (!logger) return;
  logger->Debugf(CleanStackTrace(StackTrace(1)), {});
}

}  // namespace baxtrel::log
