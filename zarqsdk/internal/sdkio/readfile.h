// Reads a whole file that comes from outside the program: it must be a
// regular file within a size limit, so that a folder, a pipe, a device or a
// huge file is refused before anything is read.
//
//   auto file = sdkio::OpenedFile::Open(path);   // checked, nothing read yet
//   if (!file) return file.error();
//   if (file->Stamp() == known) ...              // the same version as before
//   auto bytes = file->ReadAll();
//
// Thread-safety: reentrant; one OpenedFile belongs to one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "zarqsdk/base/errors/error.h"

namespace zarq::internal::sdkio {

inline constexpr int64_t kMaxFileSize = int64_t{16} << 20;  // 16 MiB

// What tells one version of a file from another: the file itself (device
// and inode), its size, and the times of its last change of content and of
// its inode. Any write changes the inode's time to the system's time of the
// write, which no caller can set back.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;  // since the epoch
  int64_t changed_ns = 0;   // since the epoch

  bool operator==(const FileStamp&) const = default;
};

// A file opened for reading with the checks of ReadFile (a regular file
// within the limit), not yet read. Closed when destroyed.
class OpenedFile {
 public:
  // Failures read as ReadFile's: "open PATH: ..." when the file could not be
  // opened (IsOpenError), "read PATH: not a regular file", "read PATH: file
  // too large", "read PATH: <errno text>".
  static std::expected<OpenedFile, zarq::base::Error> Open(const std::string& path,
                                                           int64_t limit = kMaxFileSize);

  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  // The file as it was when opened.
  const FileStamp& Stamp() const { return stamp_; }
  // The file as it is now (another stamp when it changed since it was
  // opened).
  std::expected<FileStamp, zarq::base::Error> Restat() const;
  // The whole content from the start; "file too large" when it grew past
  // the limit.
  std::expected<std::string, zarq::base::Error> ReadAll();

 private:
  OpenedFile(int fd, std::string path, int64_t limit)
      : fd_(fd), path_(std::move(path)), limit_(limit) {}

  int fd_ = -1;
  std::string path_;
  int64_t limit_ = 0;
  FileStamp stamp_;
};

// The file's bytes: OpenedFile::Open, then ReadAll.
std::expected<std::string, zarq::base::Error> ReadFile(const std::string& path,
                                                       int64_t limit = kMaxFileSize);

// True when a ReadFile error says the file could not be opened at all (it
// is missing, or not ours to open), false when it was opened and refused or
// failed while being read.
bool IsOpenError(const zarq::base::Error& err);

}  // namespace zarq::internal::sdkio
