#include "baxtrel/utils/log/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <type_traits>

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

// The parts of libdw (elfutils) that map code addresses to functions and
// source lines. The library is opened on the first stack dump, never at
// start-up; when it cannot be opened, dumps show modules and offsets.
class LineLibrary {
 public:
  static const LineLibrary* Get() {
    static const LineLibrary* const lib = Open();
    return lib;
  }

  decltype(&dwfl_begin) begin;
  decltype(&dwfl_end) end;
  decltype(&dwfl_linux_proc_report) proc_report;
  decltype(&dwfl_report_end) report_end;
  decltype(&dwfl_addrmodule) addrmodule;
  decltype(&dwfl_module_addrname) addrname;
  decltype(&dwfl_module_getsrc) getsrc;
  decltype(&dwfl_lineinfo) lineinfo;
  decltype(&dwfl_linecu) linecu;
  decltype(&dwarf_attr) attr;
  decltype(&dwarf_formstring) formstring;
  Dwfl_Callbacks callbacks{};

 private:
  static const LineLibrary* Open() {
    void* handle = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto lib = std::make_unique<LineLibrary>();
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      ok = ok && fn != nullptr;
    };
    bind(lib->begin, "dwfl_begin");
    bind(lib->end, "dwfl_end");
    bind(lib->proc_report, "dwfl_linux_proc_report");
    bind(lib->report_end, "dwfl_report_end");
    bind(lib->addrmodule, "dwfl_addrmodule");
    bind(lib->addrname, "dwfl_module_addrname");
    bind(lib->getsrc, "dwfl_module_getsrc");
    bind(lib->lineinfo, "dwfl_lineinfo");
    bind(lib->linecu, "dwfl_linecu");
    bind(lib->attr, "dwarf_attr");
    bind(lib->formstring, "dwarf_formstring");
    bind(lib->callbacks.find_elf, "dwfl_linux_proc_find_elf");
    bind(lib->callbacks.find_debuginfo, "dwfl_standard_find_debuginfo");
    if (!ok) {
      dlclose(handle);
      return nullptr;
    }
    // Kept open for the rest of the process.
    return lib.release();
  }
};

// This process's modules as libdw sees them, for one dump.
class ProcessLines {
 public:
  ProcessLines() : lib_(LineLibrary::Get()) {
    if (lib_ == nullptr) return;
    dwfl_ = lib_->begin(&lib_->callbacks);
    if (dwfl_ != nullptr && (lib_->proc_report(dwfl_, ::getpid()) != 0 ||
                             lib_->report_end(dwfl_, nullptr, nullptr) != 0)) {
      lib_->end(dwfl_);
      dwfl_ = nullptr;
    }
  }
  ~ProcessLines() {
    if (dwfl_ != nullptr) lib_->end(dwfl_);
  }
  ProcessLines(const ProcessLines&) = delete;
  ProcessLines& operator=(const ProcessLines&) = delete;

  // The function holding `pc` from the full symbol table ("" when unknown).
  std::string Function(uintptr_t pc) const {
    Dwfl_Module* mod = Module(pc);
    const char* name = mod ? lib_->addrname(mod, pc) : nullptr;
    return name ? Demangle(name) : std::string();
  }

  // "file:line" of `pc` ("" when unknown).
  std::string Location(uintptr_t pc) const {
    Dwfl_Module* mod = Module(pc);
    Dwfl_Line* line = mod ? lib_->getsrc(mod, pc) : nullptr;
    int lineno = 0;
    const char* file =
        line ? lib_->lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr) : nullptr;
    if (file == nullptr) return "";
    std::filesystem::path path(file);
    // A relative name is relative to the folder the unit was compiled in.
    if (path.is_relative()) {
      Dwarf_Die* cu = lib_->linecu(line);
      Dwarf_Attribute attr;
      const char* dir =
          cu && lib_->attr(cu, DW_AT_comp_dir, &attr) ? lib_->formstring(&attr) : nullptr;
      if (dir != nullptr) path = (std::filesystem::path(dir) / path).lexically_normal();
    }
    return path.string() + ":" + std::to_string(lineno);
  }

 private:
  Dwfl_Module* Module(uintptr_t pc) const { return dwfl_ ? lib_->addrmodule(dwfl_, pc) : nullptr; }

  const LineLibrary* lib_;
  Dwfl* dwfl_ = nullptr;
};

}  // namespace

// Not inlined: its own frame is the one that returns to its caller.
[[gnu::noinline]] std::string StackTrace(int skip) {
  void* const caller = __builtin_return_address(0);
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // The caller's frame comes first. It is found by its address: a library
  // that stands in for backtrace (a sanitizer's, say) adds frames of its own
  // on top.
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  ProcessLines lines;
  std::string out = "thread " + std::to_string(::syscall(SYS_gettid)) + " [running]:\n";
  char hex[32];
  for (int i = first + skip; i < n; ++i) {
    // A frame's address is where its call returns to: the call itself is
    // the byte before.
    const uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]) - 1;
    Dl_info info{};
    bool found = dladdr(frames[i], &info) != 0;
    std::string function =
        found && info.dli_sname != nullptr ? Demangle(info.dli_sname) : lines.Function(pc);
    out += function.empty() ? std::string("??") : function;
    out += "\n\t";
    if (std::string location = lines.Location(pc); !location.empty()) {
      out += location;
    } else if (found && info.dli_fname != nullptr) {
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
