#include "baxtrel/utils/log/cli_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "baxtrel/utils/term/term.h"
#include "zarqsdk/zarq/shape/time.h"

namespace baxtrel::log {
namespace {

using compress::SysError;

// The open log file, shared by the three level writers of one start. It is
// closed by Flush or when the last writer that refers to it goes away.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile() { Close(); }

  // Writes the line with one write call (more only after a short write);
  // failures are ignored.
  void Append(std::string_view line) {
    std::lock_guard lock(mu_);
    while (fd_ >= 0 && !line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

  zarq::base::Error Sync(const std::string& path) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && ::fsync(fd_) != 0) return SysError("sync", path, errno);
    return nullptr;
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

// One level's writer: the open file and the fixed prefix of its lines.
class LevelWriter {
 public:
  LevelWriter(std::shared_ptr<LogFile> file, std::string prefix)
      : file_(std::move(file)), prefix_(std::move(prefix)) {}

  void Write(std::string_view message) const {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line;
    line.reserve(prefix_.size() + n + message.size() + 1);
    line.append(prefix_).append(stamp, n).append(message).push_back('\n');
    file_->Append(line);
  }

 private:
  std::shared_ptr<LogFile> file_;
  std::string prefix_;
};

struct Started {
  std::string path;
  zarq::Context ctx;  // of the start, for the rotation at Flush
  std::shared_ptr<LogFile> file;
  LevelWriter info;
  LevelWriter error;
  LevelWriter debug;
};

std::mutex g_started_mu;
std::shared_ptr<const Started> g_started;  // guarded by g_started_mu
std::atomic<bool> g_initialised{false};

// What WriteNow needs of the latest start, published without a lock. Each
// start makes one; they are kept for the life of the process (a WriteNow
// may still read one that a later start replaced).
struct NowTarget {
  std::string path;
  std::string prefix;   // "ERROR [<command> <application id>] "
  long utc_offset = 0;  // seconds east of UTC at the start
};
std::vector<std::unique_ptr<const NowTarget>> g_now_kept;  // guarded by g_started_mu
std::atomic<const NowTarget*> g_now{nullptr};

// "YYYY/MM/DD HH:MM:SS " of `t` shifted by `offset` seconds, without the C
// library's time-zone lock.
std::string_view StampWithoutLocks(std::time_t t, long offset, char (&out)[32]) {
  const zarq::shape::CivilTime c =
      zarq::shape::Time::Unix(t).In(static_cast<int32_t>(offset), "").Civil();
  const int n =
      std::snprintf(out, sizeof out, "%04lld/%02d/%02d %02d:%02d:%02d ",
                    static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return std::string_view(out, n > 0 ? std::min(static_cast<size_t>(n), sizeof out - 1) : 0);
}

std::shared_ptr<const Started> Current() {
  std::lock_guard lock(g_started_mu);
  return g_started;
}

void Print(std::string_view text) { term::Stdout()->Write(text); }

// Creates the folder and its missing parents with `mode`.
zarq::base::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return SysError("mkdir", path, ENOTDIR);
  }
  size_t end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
      if (auto err = MkdirAll(path.substr(0, slash), mode)) return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return SysError("mkdir", path, err);
  }
  return nullptr;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// <path>-YYYY-MM-DDTHH-MM-SS, with a counter when that name or its archive
// already exists (two rotations within one second must not replace an
// archive).
std::string RotatedName(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "-%Y-%m-%dT%H-%M-%S", &tm);
  std::string name = path + stamp;
  for (int i = 1; Exists(name) || Exists(name + ".zip"); ++i) {
    name = path + stamp + "-" + std::to_string(i);
  }
  return name;
}

}  // namespace

// ---- cliLogger ----

void cliLogger::Debugf(std::string_view format, Args args) {
  if (!DebugEnabled()) return;
  if (auto s = Current()) s->debug.Write(MessageText(format, args));
}

void cliLogger::Errorf(std::string_view format, Args args) {
  if (auto s = Current()) s->error.Write(MessageText(format, args));
}

void cliLogger::Infof(std::string_view format, Args args) {
  if (auto s = Current()) s->info.Write(MessageText(format, args));
}

// ---- rotation ----

std::expected<int64_t, zarq::base::Error> sizeImpl::Size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

CheckAndRotateLogUtilsImpl::CheckAndRotateLogUtilsImpl(
    std::shared_ptr<compress::CompressUtils> compress, std::shared_ptr<SizeUtils> size)
    : compress_(compress ? std::move(compress) : std::make_shared<compress::compressUtilsImpl>()),
      size_(size ? std::move(size) : std::make_shared<sizeImpl>()) {}

void CheckAndRotateLogUtilsImpl::CheckAndRotateLog(const zarq::Context& ctx,
                                                   const std::string& path) {
  // The run has stopped: the next start rotates the log.
  if (ctx.Done()) return;
  auto size = size_->Size(path);
  if (!size || *size < kRotateSize) return;
  std::string rotated = RotatedName(path);
  if (::rename(path.c_str(), rotated.c_str()) != 0) {
    Print(zarq::base::Sprintf("Log rotation failed to initialize: %v",
                              SysError("rename", path + " " + rotated, errno)));
    return;
  }
  if (auto err = compress_->CompressWind(ctx, rotated)) {
    // Cut short by the run's end: the log keeps its name and its lines.
    if (ctx.Done() && ::rename(rotated.c_str(), path.c_str()) == 0) return;
    Print(zarq::base::Sprintf("Error compressing log file at size limit: %v", err));
    return;
  }
  if (::unlink(rotated.c_str()) != 0) {
    Print("Error deleting old uncompressed log file after compressing into archive\n");
  }
}

// ---- start ----

InitLogUtilsImpl::InitLogUtilsImpl(std::shared_ptr<CheckAndRotateLogUtils> rotator)
    : rotator_(rotator ? std::move(rotator) : std::make_shared<CheckAndRotateLogUtilsImpl>()) {}

zarq::base::Error InitLogUtilsImpl::InitLog(const zarq::Context& ctx, const std::string& folder,
                                            const std::string& file_name,
                                            const std::string& command, const std::string& app_id) {
  Install(std::make_shared<cliLogger>());

  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = MkdirAll(folder, 0755)) {
      Print(zarq::base::Sprintf("Failed to create log folder with error:%v\n", err));
      Print("Logging failed to initialize\n");
      return err;
    }
  }

  std::string path =
      folder.empty() || folder.back() == '/' ? folder + file_name : folder + "/" + file_name;
  SetCurrentLogPath(path);
  rotator_->CheckAndRotateLog(ctx, path);

  // O_NONBLOCK makes a FIFO without a reader fail instead of hanging the
  // program; it is cleared again for the writes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    auto err = SysError("open", path, errno);
    Print(zarq::base::Sprintf("Failed to open log file %v with error:%v\n", path, err));
    Print("Logging failed to initialize\n");
    return err;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  auto file = std::make_shared<LogFile>(fd);
  std::string context = "[" + command + " " + app_id + "] ";
  auto started = std::make_shared<const Started>(
      Started{path, ctx, file, LevelWriter(file, "INFO " + context),
              LevelWriter(file, "ERROR " + context), LevelWriter(file, "DEBUG " + context)});
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  auto target =
      std::make_unique<const NowTarget>(NowTarget{path, "ERROR " + context, tm.tm_gmtoff});
  {
    std::lock_guard lock(g_started_mu);
    g_started = std::move(started);
    g_now.store(target.get());
    g_now_kept.push_back(std::move(target));
  }
  g_initialised.store(true);
  Infof("Starting %v %v", command, app_id);
  return nullptr;
}

bool LogInitialised() { return g_initialised.load(); }

void Flush() {
  g_now.store(nullptr);
  auto s = Current();
  if (!s) return;
  if (auto err = s->file->Sync(s->path)) {
    s->error.Write(zarq::base::Sprintf("Failed to sync log file with error:%v", err));
  }
  s->file->Close();
  CheckAndRotateLogUtilsImpl().CheckAndRotateLog(s->ctx, CurrentLogPath());
}

void WriteNow(std::string_view message) {
  const NowTarget* target = g_now.load();
  if (target == nullptr) return;
  char line[4096];
  size_t n = 0;
  auto add = [&](std::string_view text) {
    const size_t room = sizeof line - 1 - n;
    const size_t take = text.size() < room ? text.size() : room;
    std::memcpy(line + n, text.data(), take);
    n += take;
  };
  char stamp[32];
  add(target->prefix);
  add(StampWithoutLocks(std::time(nullptr), target->utc_offset, stamp));
  add(message);
  line[n++] = '\n';
  // Never created: a log that is not there any more gets no stray file.
  const int fd = ::open(target->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(fd, line + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

}  // namespace baxtrel::log
