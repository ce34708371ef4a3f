// Child processes and the small process and file utilities behind them.
//
// A child is described by a program path and its arguments and is started
// directly, never through a command interpreter, by the children's guardian
// (zarqsdk/base/process): it inherits the environment and the working
// folder, leads a process group of its own, and it and everything it
// starts end with this program, however the program ends
// (StopRunningChildren and KillRunningChildren reach everything the
// children started, also after a child itself has ended, and also what
// left its group or session). A program name without a "/" is looked up in
// the folders of PATH. Standard input is the null device unless its pipe is
// requested; an output that is not requested goes to the null device.
//
// Thread-safety: a CmdOutput belongs to one thread at a time (its pipe ends
// may be handed to reader threads). The helpers without fields may be used
// from any thread. Pipe descriptors are close-on-exec, so children started
// concurrently never inherit each other's pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baxtrel/utils/osutil/fs.h"
#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/process/process.h"

namespace baxtrel::executil {

// The parent's end of a pipe to a child; closed when destroyed.
class PipeReader final : public osutil::Reader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  std::expected<size_t, zarq::base::Error> Read(char* buf, size_t size) override;
  void Close();

 private:
  int fd_;
};

class PipeWriter final : public osutil::Writer {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  zarq::base::Error Write(std::string_view data) override;
  void Close();

 private:
  int fd_;
};

// A child that ended with a status other than zero: "exit status N", or
// "signal: <name>" for a child ended by a signal.
class ExitError final : public zarq::base::ErrorBase {
 public:
  ExitError(int exit_code, int signal) : exit_code_(exit_code), signal_(signal) {}
  std::string Error() const override;
  std::string TypeName() const override { return "*exec.ExitError"; }
  int exit_code() const { return exit_code_; }  // -1 when ended by a signal
  int signal() const { return signal_; }

 private:
  int exit_code_;
  int signal_;
};

// Merged output and the outcome of a child run to its end.
struct CombinedResult {
  std::string output;
  zarq::base::Error err;
};

// One child-process description.
class CmdOutput {
 public:
  virtual ~CmdOutput() = default;
  // Runs the child to its end with standard output and error merged in the
  // order written. `err` is set when it could not start or its status was not 0.
  virtual CombinedResult CombinedOutput() = 0;
  // The exit code of a finished child; -1 before it has finished.
  virtual int GetProcessExitCode() = 0;
  virtual zarq::base::Error Start() = 0;
  // The parent's ends of pipes to the child's standard error, input and
  // output; ask for them before Start.
  virtual std::expected<std::unique_ptr<PipeReader>, zarq::base::Error> StderrPipe() = 0;
  virtual std::expected<std::unique_ptr<PipeWriter>, zarq::base::Error> StdinPipe() = 0;
  virtual std::expected<std::unique_ptr<PipeReader>, zarq::base::Error> StdoutPipe() = 0;
  // Waits for the end of a started child; an error for a status other than 0.
  virtual zarq::base::Error Wait() = 0;
};

// The implementation over the guardian. A child that was started and not
// waited for is waited for by the destructor.
class cmdOutputImpl final : public CmdOutput {
 public:
  cmdOutputImpl(std::string program, std::vector<std::string> args);
  ~cmdOutputImpl() override;
  cmdOutputImpl(const cmdOutputImpl&) = delete;
  cmdOutputImpl& operator=(const cmdOutputImpl&) = delete;

  CombinedResult CombinedOutput() override;
  int GetProcessExitCode() override;
  zarq::base::Error Start() override;
  std::expected<std::unique_ptr<PipeReader>, zarq::base::Error> StderrPipe() override;
  std::expected<std::unique_ptr<PipeWriter>, zarq::base::Error> StdinPipe() override;
  std::expected<std::unique_ptr<PipeReader>, zarq::base::Error> StdoutPipe() override;
  zarq::base::Error Wait() override;

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  // The child's ends of the requested pipes (-1: none), closed once spawned.
  int child_stdin_ = -1;
  int child_stdout_ = -1;
  int child_stderr_ = -1;
  std::optional<zarq::base::process::Child> child_;
  bool started_ = false;
  bool waited_ = false;
  int exit_code_ = -1;
  void CloseChildEnds();
  // A pipe whose other end goes to the child as `child_end`; the parent's end.
  std::expected<int, zarq::base::Error> NewPipe(int& child_end, bool child_reads,
                                                std::string_view stream);
};

// Stops the children and everything they started (the program's
// interrupts stop them: a child does not share the program's group, so a
// terminal's Ctrl-C does not reach it itself): SIGTERM now, and to every
// child started later; SIGKILL to what still runs `grace` after its
// SIGTERM, so neither a child nor what it started holds the program or
// outlives it by ignoring SIGTERM. It reaches the children of the SDK too
// (a credential process). The first call alone has an effect.
void StopRunningChildren(std::chrono::milliseconds grace);

// For the end of the process after StopRunningChildren (at once without
// it): waits until nothing the children started runs, at most a few
// seconds past the grace.
void AwaitStoppedChildren();

// SIGKILL to everything the children started, because the process is
// ending: a thread that waits for a child then waits for that end instead
// of going on.
void KillRunningChildren();

// Looks a program up in the folders of PATH (a name with "/" is checked as
// it is); the error reads: exec: "<name>": executable file not found in $PATH.
std::expected<std::string, zarq::base::Error> LookPathIn(std::string_view name);

class execHelper {
 public:
  virtual ~execHelper() = default;
  virtual CombinedResult CombinedOutput(CmdOutput& process) = 0;
  virtual std::unique_ptr<CmdOutput> Command(const std::string& program,
                                             const std::vector<std::string>& args) = 0;
  virtual std::expected<std::string, zarq::base::Error> LookPath(std::string_view name) = 0;
};

class execHelperImpl final : public execHelper {
 public:
  CombinedResult CombinedOutput(CmdOutput& process) override { return process.CombinedOutput(); }
  std::unique_ptr<CmdOutput> Command(const std::string& program,
                                     const std::vector<std::string>& args) override {
    return std::make_unique<cmdOutputImpl>(program, args);
  }
  std::expected<std::string, zarq::base::Error> LookPath(std::string_view name) override {
    return LookPathIn(name);
  }
};

class CmdExecutor {
 public:
  virtual ~CmdExecutor() = default;
  virtual std::unique_ptr<CmdOutput> Command(const std::string& program,
                                             const std::vector<std::string>& args) = 0;
};

class cmdExecutorImpl final : public CmdExecutor {
 public:
  explicit cmdExecutorImpl(std::shared_ptr<execHelper> helper = std::make_shared<execHelperImpl>())
      : helper_(std::move(helper)) {}
  std::unique_ptr<CmdOutput> Command(const std::string& program,
                                     const std::vector<std::string>& args) override {
    return helper_->Command(program, args);
  }

 private:
  std::shared_ptr<execHelper> helper_;
};

class ioHelper {
 public:
  virtual ~ioHelper() = default;
  // Copies until the end of `reader`; returns the byte count.
  virtual std::expected<int64_t, zarq::base::Error> Copy(osutil::Writer& writer,
                                                         osutil::Reader& reader) = 0;
};

class ioHelperImpl final : public ioHelper {
 public:
  std::expected<int64_t, zarq::base::Error> Copy(osutil::Writer& writer,
                                                 osutil::Reader& reader) override;
};

class ExecUtil {
 public:
  virtual ~ExecUtil() = default;
  // Copies a file, replacing an existing target (the flag does not change
  // that). The copy gets `mode` (less the umask); it is written to a
  // temporary file in the target's folder and renamed over the target, so a
  // failure leaves the old target as it was. Failures are
  // FileOperationFailed; a failing existence check is returned as it is. A
  // source that is not a regular file, and a target that is the source file
  // itself, are refused.
  virtual zarq::base::Error CopyFile(const std::string& source, const std::string& target,
                                     bool overwrite, mode_t mode) = 0;
  // Runs argv[0] with the rest as arguments and returns its merged output
  // without leading and trailing CR, LF, '"' and '\''.
  virtual std::expected<std::string, zarq::base::Error> ExecCmd(
      const std::vector<std::string>& argv) = 0;
  virtual std::expected<std::string, zarq::base::Error> LookPath(std::string_view name) = 0;
};

class execUtilImpl final : public ExecUtil {
 public:
  explicit execUtilImpl(std::shared_ptr<execHelper> exec = std::make_shared<execHelperImpl>(),
                        std::shared_ptr<ioHelper> io = std::make_shared<ioHelperImpl>(),
                        std::shared_ptr<osutil::FileSystem> fs = osutil::NewOsFs())
      : exec_(std::move(exec)), io_(std::move(io)), fs_(std::move(fs)) {}

  zarq::base::Error CopyFile(const std::string& source, const std::string& target, bool overwrite,
                             mode_t mode) override;
  std::expected<std::string, zarq::base::Error> ExecCmd(
      const std::vector<std::string>& argv) override;
  std::expected<std::string, zarq::base::Error> LookPath(std::string_view name) override {
    return exec_->LookPath(name);
  }

 private:
  std::shared_ptr<execHelper> exec_;
  std::shared_ptr<ioHelper> io_;
  std::shared_ptr<osutil::FileSystem> fs_;
};

}  // namespace baxtrel::executil
