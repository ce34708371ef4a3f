// Reads a whole file that comes from outside the program: it must be a
// regular file within a size limit, so that a folder, a pipe, a device or a
// huge file is refused before anything is read.
//
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "zarqsdk/base/errors/error.h"

namespace zarq::internal::sdkio {

inline constexpr int64_t kMaxFileSize = int64_t{16} << 20;  // 16 MiB

// The file's bytes. Failures read as the system's own: "open PATH: no such
// file or directory", "read PATH: not a regular file", "read PATH: file too
// large", "read PATH: <errno text>".
std::expected<std::string, zarq::base::Error> ReadFile(const std::string& path,
                                                       int64_t limit = kMaxFileSize);

// True when a ReadFile error says the file could not be opened at all (it
// is missing, or not ours to open), false when it was opened and refused or
// failed while being read.
bool IsOpenError(const zarq::base::Error& err);

}  // namespace zarq::internal::sdkio
