/*
 * Answers two questions about shared libraries: one by parsing readelf's text for a program file,
 * the other by asking the loader of this process.
 */
#include "tests/e2e/support/elf.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <string_view>

#include "tests/e2e/support/process.h"

namespace e2e {

std::expected<std::vector<std::string>, std::string> NeededLibraries(const std::string& path) {
  const Result r = RunProcess({"readelf", "-d", "-W", path});
  if (r.status != 0) return std::unexpected("readelf -d " + path + ": " + r.err);
  // 0x0000000000000001 (NEEDED)             Shared library: [libc.so.6]
  constexpr std::string_view kEntry = "(NEEDED)";
  constexpr std::string_view kName = "Shared library: [";
  std::vector<std::string> out;
  for (size_t at = r.out.find(kEntry); at != std::string::npos; at = r.out.find(kEntry, at + 1)) {
    const size_t line_end = r.out.find('\n', at);
    const size_t name = r.out.find(kName, at);
    const size_t name_end = r.out.find(']', name);
    // Both searches run on through the whole output, so a hit beyond this line's end belongs to a
    // later entry and is refused.
    if (name == std::string::npos || name > line_end || name_end > line_end) {
      return std::unexpected("readelf -d: a NEEDED entry without its name");
    }
    out.push_back(r.out.substr(name + kName.size(), name_end - name - kName.size()));
  }
  if (out.empty()) return std::unexpected(path + " needs no library");
  return out;
}

std::string LibraryFile(const std::string& soname) {
  void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return "";
  link_map* map = nullptr;
  std::string file;
  // The link map belongs to the loader, so its path is copied out before dlclose. When canonical
  // fails it returns an empty path, which gives the same empty result as a library not found.
  if (dlinfo(handle, RTLD_DI_LINKMAP, static_cast<void*>(&map)) == 0 && map != nullptr &&
      map->l_name != nullptr) {
    std::error_code ec;
    file = std::filesystem::canonical(map->l_name, ec).string();
  }
  dlclose(handle);
  return file;
}

}  // namespace e2e
