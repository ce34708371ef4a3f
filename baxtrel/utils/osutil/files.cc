// Whole-file replacement and bounded whole-file reads over the file-system
// layer.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/osutil/path.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::osutil {
namespace {

// A name next to `path` that no other run or thread picks: the process id,
// a counter and a random part.
std::string TemporaryName(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return zarq::base::Sprintf("%s.tmp-%d-%x", path, ::getpid(), salt ^ (n * 0x9E3779B97F4A7C15ULL));
}

// The failure of an operation on the temporary file, told as one on `path`.
zarq::base::Error OnTarget(const zarq::base::Error& err, const std::string& path) {
  if (auto pe = zarq::base::As<PathError>(err))
    return std::make_shared<PathError>(pe->op(), path, pe->err());
  return err;
}

}  // namespace

zarq::base::Error ReplaceFile(FileSystem& fs, const std::string& path, std::string_view data,
                              mode_t mode) {
  return ReplaceFileWith(fs, path, mode, [&](File& f) { return f.Write(data); });
}

zarq::base::Error ReplaceFileWith(FileSystem& fs, const std::string& path, mode_t mode,
                                  const std::function<zarq::base::Error(File&)>& write) {
  const std::string temp = TemporaryName(path);
  auto file = fs.Create(temp, mode);
  if (!file) return OnTarget(file.error(), path);
  zarq::base::Error err = write(**file);
  if (!err) err = (*file)->Sync();
  // Closed in any case before the file is removed or renamed.
  if (zarq::base::Error closed = (*file)->Close(); !err) err = closed;
  if (!err) err = fs.Rename(temp, path);
  if (err) {
    fs.Remove(temp);
    return OnTarget(err, path);
  }
  // The rename itself lasts once the folder is synced; a folder that cannot
  // be synced leaves the new content in place all the same.
  if (auto folder = fs.Open(DirName(path))) (*folder)->Sync();
  return nullptr;
}

std::expected<std::string, zarq::base::Error> ReadBoundedFile(FileSystem& fs,
                                                              const std::string& path,
                                                              int64_t limit) {
  auto not_regular = [&] { return zarq::base::Errorf("read %s: not a regular file", path); };
  auto too_large = [&] { return std::make_shared<PathError>("read", path, EFBIG); };
  // Checked before opening: opening a pipe waits for a writer.
  auto info = fs.Stat(path);
  if (!info) {
    // Told as the failure to open it, as a plain read tells it.
    if (auto pe = zarq::base::As<PathError>(info.error())) {
      return std::unexpected(std::make_shared<PathError>("open", path, pe->err()));
    }
    return std::unexpected(info.error());
  }
  if (!info->IsRegular()) return std::unexpected(not_regular());
  if (info->size > limit) return std::unexpected(too_large());
  auto file = fs.Open(path);
  if (!file) return std::unexpected(file.error());
  // The path may name another file by now.
  auto opened = (*file)->Stat();
  if (!opened) return std::unexpected(opened.error());
  if (!opened->IsRegular()) return std::unexpected(not_regular());
  std::string out;
  out.reserve(static_cast<size_t>(std::min(opened->size, limit)));
  char buf[65536];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (static_cast<int64_t>(out.size() + *n) > limit) return std::unexpected(too_large());
    out.append(buf, *n);
  }
  return out;
}

}  // namespace baxtrel::osutil
