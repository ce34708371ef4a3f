/*
 * Wraps POSIX file calls as readers and writers that return failures as error values, and cuts
 * bodies that read at offsets into windows. File repeats interrupted and short transfers, so
 * ReadAt, WriteAt and Write handle the whole buffer or return an error, while Read may return
 * less. SectionReader holds no data of its own: it shares the body, translates its positions into
 * the body's and clips reads at its end.
 */
#include "zarqsdk/service/kvarn/kvarnmanager/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zarqsdk/base/errors/errno_text.h"

namespace zarq::service::kvarn::kvarnmanager {
namespace {

zarq::base::Error PathError(const char* op, const std::string& path, int err) {
  return zarq::base::Errorf("%s %s: %s", op, path, zarq::base::ErrnoText(err));
}

}  // namespace

std::expected<std::shared_ptr<File>, zarq::base::Error> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  return std::shared_ptr<File>(new File(fd, path));
}

std::expected<std::shared_ptr<File>, zarq::base::Error> File::Create(const std::string& path,
                                                                     mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  return std::shared_ptr<File>(new File(fd, path));
}

File::~File() { (void)Close(); }

zarq::base::Error File::Close() {
  if (fd_ < 0) return zarq::base::Errorf("close %s: file already closed", path_);
  int fd = fd_;
  // Cleared before the close, so neither a second Close nor the destructor can close a number the
  // system has since given to another file.
  fd_ = -1;
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return nullptr;
}

ReadResult File::Read(std::span<char> buf) {
  // A read of zero bytes returns 0, which the loop below would take for the end of the file.
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), nullptr};
    if (n == 0) return {0, ErrEOF()};
    if (errno != EINTR) return {0, PathError("read", path_, errno)};
  }
}

// For a 10-byte file, 8 bytes at offset 6 give 4 and ErrEOF(), while 4 bytes at offset 6 give 4
// and no error, as the loop stops once the buffer is full.
ReadResult File::ReadAt(std::span<char> buf, int64_t offset) {
  if (offset < 0) return {0, zarq::base::Errorf("readat %s: negative offset", path_)};
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n =
        ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return {done, ErrEOF()};
    } else if (errno != EINTR) {
      return {done, PathError("read", path_, errno)};
    }
  }
  return {done, nullptr};
}

// An error hides how much was already written, so after one the target must be taken as partly
// changed.
std::expected<size_t, zarq::base::Error> File::WriteAt(std::string_view data, int64_t offset) {
  if (offset < 0) return std::unexpected(zarq::base::Errorf("writeat %s: negative offset", path_));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, offset + static_cast<int64_t>(done));
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return std::unexpected(PathError("write", path_, errno));
    }
  }
  return done;
}

std::expected<size_t, zarq::base::Error> File::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return std::unexpected(PathError("write", path_, errno));
    }
  }
  return done;
}

std::expected<int64_t, zarq::base::Error> File::Seek(int64_t offset, Whence whence) {
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, offset, w);
  if (pos < 0) return std::unexpected(PathError("seek", path_, errno));
  return static_cast<int64_t>(pos);
}

std::expected<int64_t, zarq::base::Error> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(PathError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

ReadResult SectionReader::Read(std::span<char> buf) {
  if (off_ >= limit_) return {0, ErrEOF()};
  if (static_cast<int64_t>(buf.size()) > limit_ - off_)
    buf = buf.first(static_cast<size_t>(limit_ - off_));
  ReadResult r = body_->ReadAt(buf, off_);
  off_ += static_cast<int64_t>(r.value);
  // A full read that met the end of the body is no error for this call.
  if (r.value == buf.size() && IsEOF(r.err)) r.err = nullptr;
  return r;
}

// Positions are kept in the body's terms and returned in the section's: with base_ 100 and limit_
// 110, -3 from the end stores 107 and returns 7. A position past the end is allowed and makes Read
// return ErrEOF(); one before the start fails and leaves off_ as it was.
std::expected<int64_t, zarq::base::Error> SectionReader::Seek(int64_t offset, Whence whence) {
  int64_t pos = 0;
  switch (whence) {
    case Whence::kStart:
      pos = base_ + offset;
      break;
    case Whence::kCurrent:
      pos = off_ + offset;
      break;
    case Whence::kEnd:
      pos = limit_ + offset;
      break;
  }
  if (pos < base_) return std::unexpected(zarq::base::NewError("Seek: invalid offset"));
  off_ = pos;
  return pos - base_;
}

ReadResult SectionReader::ReadAt(std::span<char> buf, int64_t offset) {
  if (offset < 0 || offset >= limit_ - base_) return {0, ErrEOF()};
  int64_t at = base_ + offset;
  bool cut = false;
  if (static_cast<int64_t>(buf.size()) > limit_ - at) {
    buf = buf.first(static_cast<size_t>(limit_ - at));
    cut = true;
  }
  ReadResult r = body_->ReadAt(buf, at);
  // A clipped read must still report the end, since the caller got less than it asked for: 8 bytes
  // at offset 7 of a 10-byte section give 3 and ErrEOF().
  if (cut && r.value == buf.size() && !r.err) r.err = ErrEOF();
  return r;
}

}  // namespace zarq::service::kvarn::kvarnmanager
