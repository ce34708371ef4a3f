// The PowerShell runner with the script error contract, and the PowerShell
// version check.
//
// A script writes text lines on standard output, which go to the log at
// INFO; when it fails it exits with a status other than zero and writes a
// JSON record {"ErrorType": ..., "ErrorMessage": ...} on standard error,
// which becomes the catalogue error that the record names.
//
// A script starts only while the caller's context is not done: once the run
// has stopped, nothing is started and the answer is the context's error. A
// script running when it stops is stopped by the program's interrupt
// handling, which reaches every child's process group
// (executil::StopRunningChildren).
//
// Thread-safety: a PowershellExec runs one script at a time (its line
// readers are re-initialised per call); each call starts two reader threads
// and joins both before it returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "baxtrel/utils/executil/executil.h"
#include "baxtrel/utils/executil/scanner.h"
#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace baxtrel::powershell {

class PowershellExec {
 public:
  explicit PowershellExec(
      std::shared_ptr<executil::CmdExecutor> executor =
          std::make_shared<executil::cmdExecutorImpl>(),
      std::unique_ptr<executil::Scanner> stdout_scanner = std::make_unique<executil::scannerImpl>(),
      std::unique_ptr<executil::Scanner> stderr_scanner =
          std::make_unique<executil::scannerImpl>());

  // Runs argv[0] (the PowerShell program) with the rest as arguments, unless
  // `ctx` is done. None on exit status 0, whatever standard error held;
  // otherwise the catalogue error of the failure record (ExecFailed when the
  // child could not be started, PSUnknownException when there is no valid
  // record).
  zarq::base::Error ExecAndPipeOutput(const zarq::Context& ctx,
                                      const std::vector<std::string>& argv);

 private:
  std::shared_ptr<executil::CmdExecutor> executor_;
  std::unique_ptr<executil::Scanner> stdout_scanner_;
  std::unique_ptr<executil::Scanner> stderr_scanner_;
};

// The catalogue error for a failure record already joined into one text
// (steps after a non-zero exit). Exposed for the tests.
zarq::base::Error ScriptFailureError(const std::vector<std::string>& argv,
                                     const std::string& stderr_text);

// The check that PowerShell is recent enough.
class PSVersionCheck {
 public:
  virtual ~PSVersionCheck() = default;
  // PowerShell is asked only while `ctx` is not done.
  virtual zarq::base::Error PowerShellVersionCheck(const zarq::Context& ctx,
                                                   const std::string& powershell_path,
                                                   std::string_view required) = 0;
};

// Asks PowerShell for $PSVersionTable.PSVersion's major and minor numbers.
// `os_name` is the platform the checker serves; the check runs only for
// "windows", which the start-up code always sets.
class psVersionChecker final : public PSVersionCheck {
 public:
  explicit psVersionChecker(
      std::shared_ptr<executil::execHelper> exec = std::make_shared<executil::execHelperImpl>(),
      std::string os_name = "windows")
      : exec_(std::move(exec)), os_name_(std::move(os_name)) {}

  // None, PSVersionCheckError when PowerShell is older than `required`, or
  // the failure to run it or to read its answer.
  zarq::base::Error PowerShellVersionCheck(const zarq::Context& ctx,
                                           const std::string& powershell_path,
                                           std::string_view required) override;

 private:
  std::shared_ptr<executil::execHelper> exec_;
  std::string os_name_;
};

}  // namespace baxtrel::powershell
