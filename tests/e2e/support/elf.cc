#include "tests/e2e/support/elf.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <filesystem>

#include "tests/e2e/support/process.h"
#include "zarqsdk/base/json/json.h"

namespace e2e {
namespace {

constexpr uint32_t kDlopenNoteType = 0x407c0c0a;

template <class T>
bool At(const std::string& data, uint64_t offset, T* out) {
  if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
  std::memcpy(out, data.data() + offset, sizeof(T));
  return true;
}

std::expected<std::vector<DlopenEntry>, std::string> ParsePayload(const std::string& json) {
  auto doc = zarq::base::json::Parse(json);
  if (!doc || !doc->is_array()) return std::unexpected("payload is no JSON array: " + json);
  std::vector<DlopenEntry> out;
  for (const auto& item : doc->items()) {
    DlopenEntry e;
    const auto* sonames = item.Find("soname");
    if (sonames == nullptr || !sonames->is_array()) return std::unexpected("no soname list");
    for (const auto& s : sonames->items()) e.sonames.push_back(s.text());
    for (auto [key, field] : {std::pair{"feature", &e.feature},
                              {"description", &e.description},
                              {"priority", &e.priority}}) {
      if (const auto* v = item.Find(key); v != nullptr && v->is_string()) *field = v->text();
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::expected<std::vector<DlopenEntry>, std::string> ReadDlopenNotes(const std::string& path) {
  const std::string data = ReadFile(path);
  Elf64_Ehdr eh;
  if (!At(data, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return std::unexpected(path + ": no 64-bit ELF file");
  }
  Elf64_Shdr names;
  if (!At(data, eh.e_shoff + uint64_t{eh.e_shstrndx} * sizeof(Elf64_Shdr), &names)) {
    return std::unexpected("no section names");
  }
  std::vector<DlopenEntry> out;
  bool found = false;
  for (uint64_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!At(data, eh.e_shoff + i * sizeof(Elf64_Shdr), &sh)) return std::unexpected("bad section");
    const uint64_t name_at = names.sh_offset + sh.sh_name;
    if (name_at >= data.size() || std::strcmp(data.c_str() + name_at, ".note.dlopen") != 0) {
      continue;
    }
    if (sh.sh_type != SHT_NOTE || (sh.sh_flags & SHF_ALLOC) == 0) {
      return std::unexpected(".note.dlopen is no allocated note section");
    }
    found = true;
    for (uint64_t at = sh.sh_offset; at < sh.sh_offset + sh.sh_size;) {
      Elf64_Nhdr nh;
      if (!At(data, at, &nh)) return std::unexpected("truncated note");
      const uint64_t name_pos = at + sizeof nh;
      const uint64_t desc_pos = name_pos + (nh.n_namesz + 3) / 4 * 4;
      at = desc_pos + (nh.n_descsz + 3) / 4 * 4;
      if (at > sh.sh_offset + sh.sh_size) return std::unexpected("note beyond its section");
      if (nh.n_namesz != 4 || data.compare(name_pos, 4, std::string("FDO\0", 4)) != 0 ||
          nh.n_type != kDlopenNoteType) {
        return std::unexpected("a note of another owner or type");
      }
      // The payload is NUL-terminated.
      if (nh.n_descsz == 0 || data[desc_pos + nh.n_descsz - 1] != '\0') {
        return std::unexpected("payload without its NUL");
      }
      auto entries = ParsePayload(data.substr(desc_pos, nh.n_descsz - 1));
      if (!entries) return entries;
      out.insert(out.end(), entries->begin(), entries->end());
    }
  }
  if (!found) return std::unexpected(path + " has no .note.dlopen section");
  return out;
}

std::string LibraryFile(const std::string& soname) {
  void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return "";
  link_map* map = nullptr;
  std::string file;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
    std::error_code ec;
    file = std::filesystem::canonical(map->l_name, ec).string();
  }
  dlclose(handle);
  return file;
}

}  // namespace e2e
