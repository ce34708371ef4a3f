/*
 * Implements the file interface with POSIX calls and reports failures as PathError values made of
 * operation, path and errno. Open and Create wrap a new descriptor in an OsFile, which owns it
 * until Close or destruction; ReadFile and WriteFile are built on them. Exists is built on Stat
 * and uses IsNotExist to tell a missing path from a check that failed.
 */
#include "baxtrel/utils/osutil/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zarqsdk/base/errors/errno_text.h"

namespace baxtrel::osutil {
namespace {

zarq::base::Error Fail(std::string op, const std::string& path, int err) {
  return std::make_shared<PathError>(std::move(op), path, err);
}

// The path supplies only the name: "/a/b.txt" gives "b.txt", a path without a slash is taken
// whole, and one ending in a slash gives an empty name.
FileInfo InfoOf(const std::string& path, const struct stat& st) {
  FileInfo info;
  const size_t slash = path.find_last_of('/');
  info.name = slash == std::string::npos ? path : path.substr(slash + 1);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

class OsFile final : public File {
 public:
  OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OsFile() override {
    // The result of this close is lost; a writer that must know of a late failure has to call
    // Close.
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<size_t, zarq::base::Error> Read(char* buf, size_t size) override {
    // Repeats only when a signal interrupted the call. A short count is passed on as it is, and 0
    // means the end.
    for (;;) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(Fail("read", path_, errno));
    }
  }
  zarq::base::Error Write(std::string_view data) override {
    // The system may take only part: if 60 of 100 bytes are accepted, the next round offers the
    // other 40. After a failure, the bytes already written stay in the file.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return nullptr;
  }
  zarq::base::Error Sync() override {
    if (::fsync(fd_) != 0) return Fail("sync", path_, errno);
    return nullptr;
  }
  std::expected<FileInfo, zarq::base::Error> Stat() override {
    struct stat st;
    // Asks the descriptor, so the answer is about the open file even if its path has since been
    // renamed or replaced.
    if (::fstat(fd_, &st) != 0) return std::unexpected(Fail("stat", path_, errno));
    return InfoOf(path_, st);
  }
  zarq::base::Error Close() override {
    // A second Close fails here and does not close a number that may by now belong to another
    // file.
    if (fd_ < 0) return Fail("close", path_, EBADF);
    const int rc = ::close(fd_);
    // Cleared even when close failed, so that the destructor does not close the same number again.
    fd_ = -1;
    if (rc != 0) return Fail("close", path_, errno);
    return nullptr;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::string ErrnoText(int err) { return zarq::base::ErrnoText(err); }

PathError::PathError(std::string op, std::string path, int err)
    : op_(std::move(op)), path_(std::move(path)), err_(err) {}

std::string PathError::Error() const { return op_ + " " + path_ + ": " + ErrnoText(err_); }

// ENOTDIR counts too: if "/a/f" is a regular file, "/a/f/x" cannot exist.
bool PathError::NotExist() const { return err_ == ENOENT || err_ == ENOTDIR; }

bool IsNotExist(const zarq::base::Error& err) {
  auto pe = zarq::base::As<PathError>(err);
  return pe && pe->NotExist();
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }

std::expected<FileInfo, zarq::base::Error> OsFs::Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Fail("stat", path, errno));
  return InfoOf(path, st);
}

std::expected<bool, zarq::base::Error> OsFs::Exists(const std::string& path) {
  auto info = Stat(path);
  if (info) return true;
  if (IsNotExist(info.error())) return false;
  return std::unexpected(info.error());
}

zarq::base::Error OsFs::MkdirAll(const std::string& path, mode_t mode) {
  // Also keeps `end - 1` below from wrapping around at zero.
  if (path.empty()) return Fail("mkdir", path, ENOENT);
  struct stat st;
  // An existing folder ends the recursion; stat follows links, so a link to a folder will do.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return Fail("mkdir", path, ENOTDIR);
  }
  // Create the parents first, then this folder.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b//" the trailing slashes are cut, the slash before "b" is found and the parent is
  // "/a". For "/a" the slash is at 0, and no parent is created.
  const size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (zarq::base::Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat in the next check may overwrite errno.
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return Fail("mkdir", path, e);
  }
  return nullptr;
}

std::expected<std::string, zarq::base::Error> OsFs::ReadFile(const std::string& path) {
  auto file = Open(path);
  if (!file) return std::unexpected(file.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

zarq::base::Error OsFs::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto file = Create(path, mode);
  if (!file) return file.error();
  if (zarq::base::Error err = (*file)->Write(data)) return err;
  // Some file systems report a failed write only on closing, so this result counts. The data is
  // not synced.
  return (*file)->Close();
}

std::expected<std::unique_ptr<File>, zarq::base::Error> OsFs::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Fail("open", path, errno));
  return std::make_unique<OsFile>(fd, path);
}

std::expected<std::unique_ptr<File>, zarq::base::Error> OsFs::Create(const std::string& path,
                                                                     mode_t mode) {
  // `mode` matters only for a new file; an existing one keeps its permissions and loses its
  // content at once.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(Fail("open", path, errno));
  return std::make_unique<OsFile>(fd, path);
}

zarq::base::Error OsFs::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail("rename", from, errno);
  return nullptr;
}

zarq::base::Error OsFs::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return nullptr;
  // The first errno is kept: if rmdir fails as well, the caller gets the reason unlink gave.
  // Systems differ in whether unlink on a folder gives EISDIR or EPERM, and rmdir removes only
  // empty folders.
  const int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return nullptr;
  }
  return Fail("remove", path, e);
}

std::shared_ptr<FileSystem> NewOsFs() { return std::make_shared<OsFs>(); }

}  // namespace baxtrel::osutil
