// The primitives the archive writer is built from: file information as a
// walk sees it, ZIP entry headers, a streaming ZIP writer (libarchive under
// the hood) and the folder walk.
//
// Thread-safety: zipHelperImpl has no state and may be shared. A ZipArchive
// and an InputFile belong to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

struct archive;

namespace baxtrel::compress {

// What the walk knows of one path. Symbolic links are described, not
// followed: `link_target` holds the link text and `mode` says S_IFLNK.
struct FileInfo {
  std::string name;  // the last path element
  mode_t mode = 0;   // type and permission bits
  int64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch
  std::string link_target;
};

enum class Method { kStore = 0, kDeflate = 8 };

// One archive entry before its data.
struct FileHeader {
  std::string name;
  Method method = Method::kStore;
  mode_t mode = 0;  // S_IFDIR, S_IFLNK or S_IFREG with the permission bits
  int64_t size = 0;
  int64_t mtime = 0;
  std::string link_target;
};

// A file opened for reading, closed when it goes away.
class InputFile {
 public:
  // Opens without blocking on FIFOs, and without following a final symbolic
  // link unless `follow_link`; refuses anything that is not a regular file.
  static std::expected<InputFile, zarq::base::Error> Open(const std::string& path,
                                                          bool follow_link = false);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();

  // Reads up to buf.size() bytes; 0 at the end.
  std::expected<size_t, zarq::base::Error> Read(std::span<char> buf);
  int64_t Size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  InputFile(int fd, std::string path, int64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
};

// A ZIP archive written front to back into a file. Entry data streams
// through; only the central directory (about 100 bytes an entry) stays in
// memory. ZIP64 records are written where an entry, the offsets or the entry
// count pass the 32-bit and 16-bit limits. Names are written as given; a
// non-ASCII name that is valid UTF-8 is marked as UTF-8.
class ZipArchive {
 public:
  // Creates the file (replacing an existing one, mode 0644) and starts an
  // archive on it through a write buffer of 4096 bytes.
  static std::expected<std::unique_ptr<ZipArchive>, zarq::base::Error> Create(
      const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Starts an entry; the previous one is finished first.
  zarq::base::Error AddEntry(const FileHeader& header);
  // Appends data to the current entry. Bytes past the size given in the
  // header are dropped.
  zarq::base::Error Write(std::span<const char> data);
  // Writes the central directory and closes the file. Only the first call
  // does anything; it returns the first failure of writing or closing.
  zarq::base::Error Finish();
  // Closes the file unfinished and removes it (unless Finish ran first).
  void Discard();

 private:
  ZipArchive(struct archive* a, int fd, std::string path);
  static ptrdiff_t WriteCallback(struct archive* a, void* self, const void* buf, size_t n);
  zarq::base::Error ArchiveError(std::string_view what) const;

  struct archive* a_;
  int fd_;
  std::string path_;
  int write_errno_ = 0;
  Method method_ = Method::kDeflate;
  bool finished_ = false;
  zarq::base::Error finish_error_;
};

// Called by Walk for each path: `info` is null when the path could not be
// examined, and `err` tells why (also when a folder could not be listed). A
// returned error stops the walk and becomes its result.
using WalkFunc = std::function<zarq::base::Error(const std::string& path, const FileInfo* info,
                                                 const zarq::base::Error& err)>;

// The primitive operations of the archive writer.
class zipHelper {
 public:
  virtual ~zipHelper() = default;
  // The entry header for a file: its last path element, mode, size and
  // modification time (method left to the caller).
  virtual FileHeader FileInfoHeader(const FileInfo& info) const = 0;
  // Adds an entry to the archive.
  virtual zarq::base::Error CreateHeader(ZipArchive& archive, const FileHeader& header) const = 0;
  virtual bool IsDir(const FileInfo& info) const = 0;
  // Copies the rest of the file into the archive's current entry; stops
  // with ctx.Err() before the next block once `ctx` is done.
  virtual zarq::base::Error Copy(ZipArchive& archive, InputFile& file,
                                 const zarq::Context& ctx) const = 0;
  // The root (following a link there), then folder by folder the entries of
  // each folder in byte order of their names, a folder's contents right after
  // the folder. Links below the root are reported, never followed.
  virtual zarq::base::Error Walk(const std::string& root, const WalkFunc& fn) const = 0;
};

class zipHelperImpl final : public zipHelper {
 public:
  FileHeader FileInfoHeader(const FileInfo& info) const override;
  zarq::base::Error CreateHeader(ZipArchive& archive, const FileHeader& header) const override;
  bool IsDir(const FileInfo& info) const override;
  zarq::base::Error Copy(ZipArchive& archive, InputFile& file,
                         const zarq::Context& ctx) const override;
  zarq::base::Error Walk(const std::string& root, const WalkFunc& fn) const override;
};

// The last element of a path, trailing slashes ignored ("." for "").
std::string BaseName(std::string_view path);

// A plain error for a failed system call: "<op> <path>: <reason>", the
// reason worded as everywhere ("permission denied").
zarq::base::Error SysError(std::string_view op, std::string_view path, int errnum);

}  // namespace baxtrel::compress
