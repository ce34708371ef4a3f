// The log file of a workspace: start, rotation and flush.
//
// InitLog (of InitLogUtilsImpl) installs cliLogger as the process-wide
// logger and opens <folder>/<file> for appending (folder 0755, file 0644).
// Each line is written as
//   <LEVEL> [<command> <application id>] YYYY/MM/DD HH:MM:SS <message>\n
// with the local date and time; the message is written unchanged and always
// followed by a line feed. DEBUG lines are written only while DebugEnabled().
// The first line of a start is "Starting <command> <application id>".
//
// A log of 4 MiB (4194304 bytes) or more is rotated before it is opened:
// renamed to <path>-YYYY-MM-DDTHH-MM-SS (local time; "-1", "-2", ... is
// added when that name or its archive is taken), packed into that name plus
// ".zip" and deleted. Failures of the log itself are printed on the console,
// never logged: the start returns its error after printing the cause, and
// rotation failures only print a message. A rotation runs under the context
// of the start (the command's run): it does not begin once that is done, and
// one cut short gives the log its name back, so it is rotated at the next
// start; Flush rotates under the context of the latest start.
//
// Thread-safety: lines may be written from any thread; each line is written
// with one write call under the log file's lock, so lines never mix (a line
// of WriteNow, which takes no lock, is one write call too). InitLog
// and Flush run on the main thread; a background thread that logs across
// them writes into the file that was current when its line began.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "baxtrel/utils/compress/compress.h"
#include "baxtrel/utils/log/logger.h"
#include "zarqsdk/base/errors/error.h"

namespace baxtrel::log {

// Files of this size or larger are rotated.
inline constexpr int64_t kRotateSize = 4 * 1024 * 1024;

// The logger that InitLog installs. It has no state: it writes through the
// level writers of the latest successful start, and nowhere before one.
class cliLogger final : public Logger {
 public:
  void Debugf(std::string_view format, Args args) override;
  void Errorf(std::string_view format, Args args) override;
  void Infof(std::string_view format, Args args) override;
};

class SizeUtils {
 public:
  virtual ~SizeUtils() = default;
  // A file's size in bytes.
  virtual std::expected<int64_t, zarq::base::Error> Size(const std::string& path) = 0;
};

class sizeImpl final : public SizeUtils {
 public:
  std::expected<int64_t, zarq::base::Error> Size(const std::string& path) override;
};

class CheckAndRotateLogUtils {
 public:
  virtual ~CheckAndRotateLogUtils() = default;
  virtual void CheckAndRotateLog(const zarq::Context& ctx, const std::string& path) = 0;
};

class CheckAndRotateLogUtilsImpl final : public CheckAndRotateLogUtils {
 public:
  // Null arguments take the real implementations.
  explicit CheckAndRotateLogUtilsImpl(std::shared_ptr<compress::CompressUtils> compress = nullptr,
                                      std::shared_ptr<SizeUtils> size = nullptr);
  void CheckAndRotateLog(const zarq::Context& ctx, const std::string& path) override;

 private:
  std::shared_ptr<compress::CompressUtils> compress_;
  std::shared_ptr<SizeUtils> size_;
};

class InitLogUtils {
 public:
  virtual ~InitLogUtils() = default;
  // Starts (or restarts) the log in `folder`/`file_name` with the line
  // context of `command` and `app_id`; its rotations run under `ctx`.
  virtual zarq::base::Error InitLog(const zarq::Context& ctx, const std::string& folder,
                                    const std::string& file_name, const std::string& command,
                                    const std::string& app_id) = 0;
};

class InitLogUtilsImpl final : public InitLogUtils {
 public:
  // A null rotator takes CheckAndRotateLogUtilsImpl.
  explicit InitLogUtilsImpl(std::shared_ptr<CheckAndRotateLogUtils> rotator = nullptr);
  zarq::base::Error InitLog(const zarq::Context& ctx, const std::string& folder,
                            const std::string& file_name, const std::string& command,
                            const std::string& app_id) override;

 private:
  std::shared_ptr<CheckAndRotateLogUtils> rotator_;
};

// True once a start has succeeded (never cleared).
bool LogInitialised();

// Syncs and closes the log file and rotates it (under the context of the
// latest start). Lines logged afterwards are lost. Does nothing when no log
// was started.
void Flush();

// For an exit that cannot wait for other threads (the exit at once):
// writes `message` as an ERROR line of the latest start with one write call,
// taking no lock: the file is opened anew for appending (never created),
// written and closed, and the line's time is the local time with the zone
// offset of that start. A message too long for a line of 4 KiB is cut.
// Nothing before a start or after Flush.
void WriteNow(std::string_view message);

}  // namespace baxtrel::log
