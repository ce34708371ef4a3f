// What a program declares in its ELF note section ".note.dlopen" about the
// libraries it opens with dlopen (owner "FDO", type 0x407c0c0a, a JSON array
// of {"soname": [...], "feature", "description", "priority"}), read from the
// file with a reader of its own.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace e2e {

struct DlopenEntry {
  std::vector<std::string> sonames;
  std::string feature;
  std::string description;
  std::string priority;
};

// Every entry of every such note of the program, in file order; an error
// text when the file is no 64-bit ELF file, has no such section, or a note
// or its payload is malformed.
std::expected<std::vector<DlopenEntry>, std::string> ReadDlopenNotes(const std::string& path);

// Where the dynamic loader finds the library `soname` for this process
// (the file itself, links followed); empty when it finds none.
std::string LibraryFile(const std::string& soname);

}  // namespace e2e
