// Whole-file replacement and bounded whole-file reads over the file-system
// layer.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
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

// True for the name of a temporary file of TemporaryName for the file named
// `base` whose writer is gone: "<base>.tmp-<pid>-<hex>" with a process id
// that names no running process. A process that is alive but not ours (no
// right to signal it) counts as alive; so does this process.
bool IsStaleTemporary(std::string_view name, std::string_view base) {
  constexpr std::string_view kMark = ".tmp-";
  if (!name.starts_with(base) || !name.substr(base.size()).starts_with(kMark)) return false;
  name.remove_prefix(base.size() + kMark.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return false;
  const std::string_view digits = name.substr(0, dash), salt = name.substr(dash + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !std::all_of(salt.begin(), salt.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the temporary files that writers of `path` left when they were
// killed between creating and renaming them. Best effort: a folder that
// cannot be listed, or a file that cannot be removed, is left as it is.
void RemoveStaleTemporaries(FileSystem& fs, const std::string& path) {
  const std::string dir = DirName(path);
  const size_t slash = path.find_last_of('/');
  const std::string_view base = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  if (base.empty()) return;
  auto names = ReadDirNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!IsStaleTemporary(name, base)) continue;
    const std::string stale = JoinPath({dir, name});
    if (auto info = fs.Stat(stale); info && info->IsRegular()) fs.Remove(stale);
  }
}

// The failure of an operation on the temporary file, told as one on `path`.
zarq::base::Error OnTarget(const zarq::base::Error& err, const std::string& path) {
  if (auto pe = zarq::base::As<PathError>(err))
    return std::make_shared<PathError>(pe->op(), path, pe->err());
  return err;
}

}  // namespace

std::expected<std::vector<std::string>, zarq::base::Error> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(std::make_shared<PathError>("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(std::make_shared<PathError>("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// ReplaceFileWith, with `before` (when given) between the complete
// temporary file and its rename.
zarq::base::Error Replace(
    FileSystem& fs, const std::string& path, mode_t mode,
    const std::function<zarq::base::Error(File&)>& write,
    const std::function<zarq::base::Error(const std::string& temporary)>& before) {
  RemoveStaleTemporaries(fs, path);
  const std::string temp = TemporaryName(path);
  auto file = fs.Create(temp, mode);
  if (!file) return OnTarget(file.error(), path);
  zarq::base::Error err = write(**file);
  if (!err) err = (*file)->Sync();
  // Closed in any case before the file is removed or renamed.
  if (zarq::base::Error closed = (*file)->Close(); !err) err = closed;
  if (!err && before) {
    if (zarq::base::Error refused = before(temp)) {
      fs.Remove(temp);
      return refused;
    }
  }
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

}  // namespace

zarq::base::Error ReplaceFile(FileSystem& fs, const std::string& path, std::string_view data,
                              mode_t mode) {
  return ReplaceFileWith(fs, path, mode, [&](File& f) { return f.Write(data); });
}

zarq::base::Error ReplaceFileWith(FileSystem& fs, const std::string& path, mode_t mode,
                                  const std::function<zarq::base::Error(File&)>& write) {
  return Replace(fs, path, mode, write, nullptr);
}

zarq::base::Error ReplaceFileAfter(
    FileSystem& fs, const std::string& path, std::string_view data, mode_t mode,
    const std::function<zarq::base::Error(const std::string& temporary)>& before) {
  return Replace(
      fs, path, mode, [&](File& f) { return f.Write(data); }, before);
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
