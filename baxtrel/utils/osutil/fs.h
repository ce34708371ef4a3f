// The file-system layer: the few file operations the application performs,
// behind one small interface so that tests can inject faults (the test
// machines run as root, where permission bits do not stop anything).
//
// Paths are native paths. Modes are POSIX permission bits; the process's
// umask applies as usual.
//
// Thread-safety: OsFs has no state and may be used from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace baxtrel::osutil {

// A failure of a file-system call: the operation, the path and the errno
// text, as in "open /x/y: no such file or directory".
class PathError final : public zarq::base::ErrorBase {
 public:
  PathError(std::string op, std::string path, int err);
  std::string Error() const override;
  std::string TypeName() const override { return "*fs.PathError"; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int err() const { return err_; }
  // True when the failure says the file does not exist.
  bool NotExist() const;

 private:
  std::string op_;
  std::string path_;
  int err_;
};

// The text of an errno value as errors show it ("no such file or directory").
std::string ErrnoText(int err);

// True when `err` is or wraps a PathError that says "does not exist".
bool IsNotExist(const zarq::base::Error& err);

struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  dev_t dev = 0;
  ino_t ino = 0;
  bool IsDir() const;
  bool IsRegular() const;
};

// A source of bytes: files, pipes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes; 0 at the end of the stream.
  virtual std::expected<size_t, zarq::base::Error> Read(char* buf, size_t size) = 0;
};

// A sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`.
  virtual zarq::base::Error Write(std::string_view data) = 0;
};

// An open file. Closing happens in the destructor when Close was not called.
class File : public Reader, public Writer {
 public:
  virtual zarq::base::Error Sync() = 0;
  virtual std::expected<FileInfo, zarq::base::Error> Stat() = 0;
  virtual zarq::base::Error Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Follows links.
  virtual std::expected<FileInfo, zarq::base::Error> Stat(const std::string& path) = 0;
  // true, false for "does not exist", or the failure of the check.
  virtual std::expected<bool, zarq::base::Error> Exists(const std::string& path) = 0;
  // Creates a folder and its missing parents with `mode`; an existing folder
  // is no failure.
  virtual zarq::base::Error MkdirAll(const std::string& path, mode_t mode) = 0;
  virtual std::expected<std::string, zarq::base::Error> ReadFile(const std::string& path) = 0;
  // Creates or truncates the file with `mode` and writes `data`.
  virtual zarq::base::Error WriteFile(const std::string& path, std::string_view data,
                                      mode_t mode) = 0;
  virtual std::expected<std::unique_ptr<File>, zarq::base::Error> Open(const std::string& path) = 0;
  // Opens for writing, creating with `mode` or truncating an existing file.
  virtual std::expected<std::unique_ptr<File>, zarq::base::Error> Create(const std::string& path,
                                                                         mode_t mode) = 0;
  virtual zarq::base::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual zarq::base::Error Remove(const std::string& path) = 0;
};

// The operating system's file system.
class OsFs final : public FileSystem {
 public:
  std::expected<FileInfo, zarq::base::Error> Stat(const std::string& path) override;
  std::expected<bool, zarq::base::Error> Exists(const std::string& path) override;
  zarq::base::Error MkdirAll(const std::string& path, mode_t mode) override;
  std::expected<std::string, zarq::base::Error> ReadFile(const std::string& path) override;
  zarq::base::Error WriteFile(const std::string& path, std::string_view data, mode_t mode) override;
  std::expected<std::unique_ptr<File>, zarq::base::Error> Open(const std::string& path) override;
  std::expected<std::unique_ptr<File>, zarq::base::Error> Create(const std::string& path,
                                                                 mode_t mode) override;
  zarq::base::Error Rename(const std::string& from, const std::string& to) override;
  zarq::base::Error Remove(const std::string& path) override;
};

// A shared instance of OsFs.
std::shared_ptr<FileSystem> NewOsFs();

// The names of the entries of a folder ("." and ".." left out), in byte
// order; the PathError "open DIR: ..." or "readdirent DIR: ..." on failure.
std::expected<std::vector<std::string>, zarq::base::Error> ReadDirNames(const std::string& dir);

// Replaces the file at `path` with `data` so that a reader sees the old
// content or the new, never a part: the data goes to a new temporary file
// in the same folder ("<name>.tmp-<pid>-<hex>"), which is synced and renamed
// over `path` (the folder is synced afterwards). The file gets `mode`, less
// the umask. On failure the old file stays as it was, the temporary file is
// removed, and the error names `path` ("write /ws/inventory.json: no space
// left on device"). Temporary files of `path` that a killed writer left (its
// process is gone) are removed first; nothing else in the folder is touched.
zarq::base::Error ReplaceFile(FileSystem& fs, const std::string& path, std::string_view data,
                              mode_t mode);
// The same with the content written by `write` into the open temporary
// file: when `write` fails, the old file stays and the temporary file is
// removed, so what is renamed into place is only ever complete.
zarq::base::Error ReplaceFileWith(FileSystem& fs, const std::string& path, mode_t mode,
                                  const std::function<zarq::base::Error(File&)>& write);
// ReplaceFile for content that may take the place of the old only once
// something else has taken it (an upload of the file): `before` gets the
// path of the complete, synced temporary file before it is renamed into
// place. When `before` fails, the old file stays, the temporary file is
// removed and the failure is returned as it is. A process killed meanwhile
// leaves the old file and a temporary file that the next replacement of
// `path` removes.
zarq::base::Error ReplaceFileAfter(
    FileSystem& fs, const std::string& path, std::string_view data, mode_t mode,
    const std::function<zarq::base::Error(const std::string& temporary)>& before);

// The size limit of ReadBoundedFile for the files the program reads.
inline constexpr int64_t kMaxReadFileSize = int64_t{16} << 20;  // 16 MiB

// Reads a whole file that must be a regular file of at most `limit` bytes.
// Anything else is refused before a byte is read: "read PATH: not a regular
// file" for a folder, pipe or device, the PathError "read PATH: file too
// large" above the limit; other failures are those of Stat, Open and Read.
std::expected<std::string, zarq::base::Error> ReadBoundedFile(FileSystem& fs,
                                                              const std::string& path,
                                                              int64_t limit = kMaxReadFileSize);

}  // namespace baxtrel::osutil
