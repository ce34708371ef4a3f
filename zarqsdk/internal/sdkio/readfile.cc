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

}  // namespace

std::expected<std::string, zarq::base::Error> ReadFile(const std::string& path, int64_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(
        std::make_shared<OpenError>("open " + path + ": " + zarq::base::ErrnoText(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(PathError("read", path, zarq::base::ErrnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(PathError("read", path, "not a regular file"));
  if (st.st_size > limit) return std::unexpected(PathError("read", path, "file too large"));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, zarq::base::ErrnoText(errno)));
    }
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > limit) {
      return std::unexpected(PathError("read", path, "file too large"));
    }
  }
  return out;
}

bool IsOpenError(const zarq::base::Error& err) {
  return std::dynamic_pointer_cast<const OpenError>(err) != nullptr;
}

}  // namespace zarq::internal::sdkio
