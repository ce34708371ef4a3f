// Bodies that can be read and written at offsets, and a file that is both.
//
// The upload manager sends a part of a body that can be read at offsets as a
// view of that body (no copy); the download manager writes each range at its
// own offset of the target. `File` is the local file with both abilities.
//
// Thread-safety: ReadAt and WriteAt of a File may be called from any number
// of threads at once (they never use the file position); Read and Seek use
// the position and belong to one thread at a time. A SectionReader is used by
// one thread at a time; several may read the same body at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/io.h"

namespace zarq::service::kvarn::kvarnmanager {

// Reads at an offset without moving any position. Returns fewer bytes than
// asked only together with an error (ErrEOF() at the end of the data).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual ReadResult ReadAt(std::span<char> buf, int64_t offset) = 0;
};

// Writes all of `data` at an offset, or returns an error.
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual std::expected<size_t, zarq::base::Error> WriteAt(std::string_view data,
                                                           int64_t offset) = 0;
};

// A body that can be read at offsets and seeked (what the upload manager
// sends in parts without copying).
class ReaderAtSeeker : public virtual ReadSeeker, public virtual ReaderAt {};

// An open local file. The descriptor is closed by Close or the destructor.
class File final : public ReaderAtSeeker, public virtual Closer, public WriterAt, public Writer {
 public:
  // Opens for reading.
  static std::expected<std::shared_ptr<File>, zarq::base::Error> Open(const std::string& path);
  // Opens for reading and writing, created with `mode` or truncated.
  static std::expected<std::shared_ptr<File>, zarq::base::Error> Create(const std::string& path,
                                                                        mode_t mode = 0644);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  ReadResult Read(std::span<char> buf) override;
  std::expected<int64_t, zarq::base::Error> Seek(int64_t offset, Whence whence) override;
  ReadResult ReadAt(std::span<char> buf, int64_t offset) override;
  std::expected<size_t, zarq::base::Error> WriteAt(std::string_view data, int64_t offset) override;
  std::expected<size_t, zarq::base::Error> Write(std::string_view data) override;
  zarq::base::Error Close() override;
  // The file's size now.
  std::expected<int64_t, zarq::base::Error> Size() const;
  const std::string& Name() const { return path_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The bytes [offset, offset + length) of a body that reads at offsets, as a
// seekable reader of its own (positions count from the section's start).
class SectionReader final : public ReaderAtSeeker, public Lenner {
 public:
  SectionReader(std::shared_ptr<ReaderAt> body, int64_t offset, int64_t length)
      : body_(std::move(body)), base_(offset), off_(offset), limit_(offset + length) {}
  ReadResult Read(std::span<char> buf) override;
  std::expected<int64_t, zarq::base::Error> Seek(int64_t offset, Whence whence) override;
  ReadResult ReadAt(std::span<char> buf, int64_t offset) override;
  // The bytes left from the current position.
  int64_t Len() const override { return off_ < limit_ ? limit_ - off_ : 0; }
  int64_t Size() const { return limit_ - base_; }

 private:
  std::shared_ptr<ReaderAt> body_;
  int64_t base_, off_, limit_;
};

}  // namespace zarq::service::kvarn::kvarnmanager
