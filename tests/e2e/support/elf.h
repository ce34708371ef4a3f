// What a program asks of the dynamic loader: the libraries it needs at start
// (its DT_NEEDED entries) and where the loader finds one.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace e2e {

// The sonames the program at `path` needs, in the order of its dynamic
// section (as `readelf -d` lists them); an error text when readelf fails or
// lists none.
std::expected<std::vector<std::string>, std::string> NeededLibraries(const std::string& path);

// Where the dynamic loader finds the library `soname` for this process
// (the file itself, links followed); empty when it finds none.
std::string LibraryFile(const std::string& soname);

}  // namespace e2e
