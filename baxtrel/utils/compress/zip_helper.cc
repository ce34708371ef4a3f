#include "baxtrel/utils/compress/zip_helper.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "zarqsdk/base/errors/errno_text.h"

namespace baxtrel::compress {
namespace {

constexpr int kWriteBufferSize = 4096;
constexpr size_t kCopyBufferSize = 64 * 1024;

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// libarchive's ZIP writer marks a non-ASCII name as UTF-8 when the calling
// thread's character set is UTF-8. The process keeps the "C" locale, so each
// header is written under a thread locale chosen by the name itself.
locale_t NameLocale(std::string_view name) {
  // POSIX's spelling of no locale: locale_t need not be a pointer.
  const locale_t none = static_cast<locale_t>(0);  // NOLINT(modernize-use-nullptr)
  static locale_t c_locale = newlocale(LC_CTYPE_MASK, "C", none);
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", none);
  if (!IsAscii(name) && IsValidUtf8(name) && utf8_locale != none) {
    return utf8_locale;
  }
  return c_locale;
}

FileInfo InfoFromStat(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.mode = st.st_mode;
  info.size = st.st_size;
  info.mtime = st.st_mtim.tv_sec;
  return info;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The names in a folder, in byte order.
std::expected<std::vector<std::string>, zarq::base::Error> ReadDirNames(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(SysError("open", path, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  closedir(dir);
  if (err != 0) return std::unexpected(SysError("readdirent", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

zarq::base::Error WalkTree(const zipHelper& helper, const std::string& path, const FileInfo& info,
                           const WalkFunc& fn) {
  if (!helper.IsDir(info)) return fn(path, &info, nullptr);
  auto names = ReadDirNames(path);
  if (!names) return fn(path, &info, names.error());
  if (auto err = fn(path, &info, nullptr)) return err;
  for (const auto& name : *names) {
    std::string child = JoinPath(path, name);
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) {
      if (auto err = fn(child, nullptr, SysError("lstat", child, errno))) return err;
      continue;
    }
    FileInfo child_info = InfoFromStat(name, st);
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> buf(static_cast<size_t>(std::max<off_t>(st.st_size, 255)) + 1);
      ssize_t n = readlink(child.c_str(), buf.data(), buf.size());
      if (n < 0) {
        if (auto err = fn(child, nullptr, SysError("readlink", child, errno))) return err;
        continue;
      }
      child_info.link_target.assign(buf.data(), static_cast<size_t>(n));
    }
    if (auto err = WalkTree(helper, child, child_info, fn)) return err;
  }
  return nullptr;
}

}  // namespace

std::string BaseName(std::string_view path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "." : "/";
  path = path.substr(0, end + 1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

zarq::base::Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text.append(path);
  text += ": ";
  text += zarq::base::ErrnoText(errnum);
  return zarq::base::NewError(std::move(text));
}

// ---- InputFile ----

std::expected<InputFile, zarq::base::Error> InputFile::Open(const std::string& path,
                                                            bool follow_link) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(SysError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(zarq::base::NewError("open " + path + ": not a regular file"));
  }
  return InputFile(fd, path, st.st_size);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, zarq::base::Error> InputFile::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(SysError("read", path_, errno));
  }
}

// ---- ZipArchive ----

ZipArchive::ZipArchive(struct archive* a, int fd, std::string path)
    : a_(a), fd_(fd), path_(std::move(path)) {}

std::expected<std::unique_ptr<ZipArchive>, zarq::base::Error> ZipArchive::Create(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  struct archive* a = archive_write_new();
  if (a == nullptr) {
    ::close(fd);
    return std::unexpected(zarq::base::NewError("zip: out of memory"));
  }
  std::unique_ptr<ZipArchive> zip(new ZipArchive(a, fd, path));
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, kWriteBufferSize) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open2(a, zip.get(), nullptr, &ZipArchive::WriteCallback, nullptr, nullptr) !=
          ARCHIVE_OK) {
    auto err = zip->ArchiveError("zip: cannot start archive");
    zip->Finish();
    return std::unexpected(err);
  }
  return zip;
}

ZipArchive::~ZipArchive() { Finish(); }

ptrdiff_t ZipArchive::WriteCallback(struct archive* a, void* self, const void* buf, size_t n) {
  auto* zip = static_cast<ZipArchive*>(self);
  // A discarded archive's file is closed already: what libarchive still
  // flushes while it ends the entry in hand goes nowhere.
  if (zip->fd_ < 0) return static_cast<ptrdiff_t>(n);
  const char* p = static_cast<const char*>(buf);
  size_t left = n;
  while (left > 0) {
    ssize_t w = ::write(zip->fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      zip->write_errno_ = w < 0 ? errno : EIO;
      archive_set_error(a, zip->write_errno_, "write failed");
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return static_cast<ptrdiff_t>(n);
}

zarq::base::Error ZipArchive::ArchiveError(std::string_view what) const {
  if (write_errno_ != 0) return SysError("write", path_, write_errno_);
  const char* detail = a_ != nullptr ? archive_error_string(a_) : nullptr;
  std::string text(what);
  if (detail != nullptr) {
    text += ": ";
    text += detail;
  }
  return zarq::base::NewError(std::move(text));
}

zarq::base::Error ZipArchive::AddEntry(const FileHeader& header) {
  if (finished_) return zarq::base::NewError("zip: archive already finished");
  if (header.method != method_ && !S_ISDIR(header.mode) && !S_ISLNK(header.mode)) {
    const char* value = header.method == Method::kStore ? "store" : "deflate";
    if (archive_write_set_format_option(a_, "zip", "compression", value) < ARCHIVE_WARN) {
      return ArchiveError("zip: cannot set the compression method");
    }
    method_ = header.method;
  }
  struct archive_entry* entry = archive_entry_new();
  archive_entry_copy_pathname(entry, header.name.c_str());
  archive_entry_set_mode(entry, header.mode);
  archive_entry_set_mtime(entry, header.mtime, 0);
  if (S_ISLNK(header.mode)) {
    archive_entry_copy_symlink(entry, header.link_target.c_str());
  } else {
    archive_entry_set_size(entry, S_ISDIR(header.mode) ? 0 : header.size);
  }
  locale_t previous = uselocale(NameLocale(header.name));
  int r = archive_write_header(a_, entry);
  uselocale(previous);
  archive_entry_free(entry);
  if (r < ARCHIVE_WARN) return ArchiveError("zip: cannot add entry " + header.name);
  return nullptr;
}

zarq::base::Error ZipArchive::Write(std::span<const char> data) {
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n < 0) return ArchiveError("zip: cannot write entry data");
    if (n == 0) return nullptr;  // the entry is full
    data = data.subspan(static_cast<size_t>(n));
  }
  return nullptr;
}

zarq::base::Error ZipArchive::Finish() {
  if (finished_) return finish_error_;
  finished_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK)
    finish_error_ = ArchiveError("zip: cannot finish archive");
  archive_write_free(a_);
  a_ = nullptr;
  if (::close(fd_) != 0 && !finish_error_) finish_error_ = SysError("close", path_, errno);
  fd_ = -1;
  return finish_error_;
}

void ZipArchive::Discard() {
  if (finished_) return;
  finished_ = true;
  // Closed first, so nothing more reaches the file. libarchive still ends the
  // entry in hand (and frees its compressor) into the write callback, which
  // drops it: a failing write would leave the compressor allocated.
  ::close(fd_);
  fd_ = -1;
  archive_write_free(a_);
  a_ = nullptr;
  ::unlink(path_.c_str());
}

// ---- zipHelperImpl ----

FileHeader zipHelperImpl::FileInfoHeader(const FileInfo& info) const {
  FileHeader h;
  h.name = info.name;
  h.mtime = info.mtime;
  h.size = info.size;
  mode_t type = S_ISDIR(info.mode) ? S_IFDIR : S_ISLNK(info.mode) ? S_IFLNK : S_IFREG;
  h.mode = type | (info.mode & 07777);
  h.link_target = info.link_target;
  if (type == S_IFDIR) h.size = 0;
  return h;
}

zarq::base::Error zipHelperImpl::CreateHeader(ZipArchive& archive, const FileHeader& header) const {
  return archive.AddEntry(header);
}

bool zipHelperImpl::IsDir(const FileInfo& info) const { return S_ISDIR(info.mode); }

zarq::base::Error zipHelperImpl::Copy(ZipArchive& archive, InputFile& file,
                                      const zarq::Context& ctx) const {
  // Left uninitialised: every byte used comes from a read. Clearing 64 KiB
  // for each file costs more than archiving a small one.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto n = file.Read(std::span<char>(buf.get(), kCopyBufferSize));
    if (!n) return n.error();
    if (*n == 0) return nullptr;
    if (auto err = archive.Write(std::span<const char>(buf.get(), *n))) return err;
  }
}

zarq::base::Error zipHelperImpl::Walk(const std::string& root, const WalkFunc& fn) const {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return fn(root, nullptr, SysError("stat", root, errno));
  return WalkTree(*this, root, InfoFromStat(BaseName(root), st), fn);
}

}  // namespace baxtrel::compress
