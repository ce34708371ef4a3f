/*
 * Checks and reads go through one descriptor rather than the path, so a file renamed over the path
 * after opening cannot slip past the checks. Open takes the stamp that later sizes the buffer of
 * ReadAll, and ReadAll applies the limit again to the bytes that really arrive. Restat asks the
 * same descriptor, so it follows the opened file and not whatever stands at the path by then.
 */
#include "zarqsdk/internal/sdkio/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "zarqsdk/base/errors/errno_text.h"

namespace zarq::internal::sdkio {
namespace {

zarq::base::Error PathError(const char* op, const std::string& path, const std::string& text) {
  return zarq::base::NewError(std::string(op) + " " + path + ": " + text);
}

// A failure to open, told apart from the others by its kind alone.
class OpenError final : public zarq::base::ErrorBase {
 public:
  explicit OpenError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// One integer per time lets stamps compare with ==: 2 s and 5 ns give 2000000005.
int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileStamp StampOf(const struct stat& st) {
  return FileStamp{.device = static_cast<uint64_t>(st.st_dev),
                   .inode = static_cast<uint64_t>(st.st_ino),
                   .size = static_cast<int64_t>(st.st_size),
                   .modified_ns = Nanoseconds(st.st_mtim),
                   .changed_ns = Nanoseconds(st.st_ctim)};
}

}  // namespace

std::expected<OpenedFile, zarq::base::Error> OpenedFile::Open(const std::string& path,
                                                              int64_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(
        std::make_shared<OpenError>("open " + path + ": " + zarq::base::ErrnoText(errno)));
  }
  // From here the object owns fd, so each return below closes it through the destructor, after the
  // error text has been built from errno.
  OpenedFile file(fd, path, limit);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(PathError("read", path, zarq::base::ErrnoText(errno)));
  }
  // open accepts a folder for reading, and O_NONBLOCK lets a FIFO through, so the kind has to be
  // tested here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(PathError("read", path, "not a regular file"));
  // A size equal to the limit passes.
  if (st.st_size > limit) return std::unexpected(PathError("read", path, "file too large"));
  file.stamp_ = StampOf(st);
  return file;
}

// The source keeps -1, so its destructor closes nothing and the descriptor has one owner.
OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      limit_(other.limit_),
      stamp_(other.stamp_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten unclosed; the self-assignment
    // test keeps this from closing the one to be kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    limit_ = other.limit_;
    stamp_ = other.stamp_;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileStamp, zarq::base::Error> OpenedFile::Restat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return std::unexpected(PathError("read", path_, zarq::base::ErrnoText(errno)));
  }
  return StampOf(st);
}

std::expected<std::string, zarq::base::Error> OpenedFile::ReadAll() {
  // Straight into the result, sized by the stamp and a little more, so that
  // the end of a file that did not grow is seen without another buffer.
  std::string out(static_cast<size_t>(stamp_.size) + 4096, '\0');
  // Both the count of bytes read and the offset of the next pread, which leaves the descriptor's
  // own position alone, so a second ReadAll starts at 0 again.
  size_t used = 0;
  for (;;) {
    // A full buffer must grow before the read: a pread of 0 bytes returns 0 and would pass for the
    // end of the file. An empty stamp starts at 4096 bytes, then 8192.
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::pread(fd_, out.data() + used, out.size() - used, static_cast<off_t>(used));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path_, zarq::base::ErrnoText(errno)));
    }
    used += static_cast<size_t>(n);
    // Tested after each read, so a file that keeps growing cannot fill memory.
    if (static_cast<int64_t>(used) > limit_) {
      return std::unexpected(PathError("read", path_, "file too large"));
    }
  }
  out.resize(used);
  return out;
}

std::expected<std::string, zarq::base::Error> ReadFile(const std::string& path, int64_t limit) {
  auto file = OpenedFile::Open(path, limit);
  if (!file) return std::unexpected(file.error());
  return file->ReadAll();
}

// A null error gives false, as the cast of a null pointer is null.
bool IsOpenError(const zarq::base::Error& err) {
  return std::dynamic_pointer_cast<const OpenError>(err) != nullptr;
}

}  // namespace zarq::internal::sdkio
