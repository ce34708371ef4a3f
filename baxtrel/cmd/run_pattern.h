// The start of every command of the standard run pattern: load the settings
// (once per process) and start the log.
//
// Failures end the process with status 255 after printing: "Please run
// init before running other commands"
// (settings file missing or unreadable),
// "unable to read file at <path>, error = <error>" (--override-config file
// unreadable), "Error unmarshalling Init conf. Please run init with proper
// json" (not valid JSON, or null), or the log start's own message.
//
// Thread-safety: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "baxtrel/utils/interrupt/interrupt.h"
#include "baxtrel/utils/powershell/powershell.h"
#include "baxtrel/utils/types/types.h"
#include "zarqsdk/base/errors/error.h"

#include "baxtrel/utils/log/cli_logger.h"
#include "baxtrel/utils/osutil/fs.h"

namespace baxtrel::cmd {

class initializeApp {
 public:
  virtual ~initializeApp() = default;
  // InitAppWithLog with no log folder and no override.
  virtual void InitApp(const std::string& command, const std::string& app_id) = 0;
  // InitAppWithLog with no log folder.
  virtual void InitAppWithConf(const std::string& command, const std::string& app_id,
                               const std::string& override_path) = 0;
  // Loads the settings when none are loaded (from `override_path` when it
  // is not empty), sets the inventory paths, starts the log in `log_folder` (or
  // <workspace>/log) as baxtrel.log with the command and application id as
  // context, and turns colours and the spinner off when the settings say so.
  virtual void InitAppWithLog(const std::string& command, const std::string& app_id,
                              const std::string& log_folder, const std::string& override_path) = 0;
};

// The settings and the log of a run: the log's rotations run under the run's
// context.
class loggerInit final : public initializeApp {
 public:
  explicit loggerInit(
      interrupt::RunContext run, std::shared_ptr<osutil::FileSystem> fs = osutil::NewOsFs(),
      std::shared_ptr<log::InitLogUtils> logger_util = std::make_shared<log::InitLogUtilsImpl>())
      : run_(std::move(run)), fs_(std::move(fs)), loggerUtil_(std::move(logger_util)) {}

  void InitApp(const std::string& command, const std::string& app_id) override;
  void InitAppWithConf(const std::string& command, const std::string& app_id,
                       const std::string& override_path) override;
  void InitAppWithLog(const std::string& command, const std::string& app_id,
                      const std::string& log_folder, const std::string& override_path) override;

 private:
  interrupt::RunContext run_;
  std::shared_ptr<osutil::FileSystem> fs_;
  std::shared_ptr<log::InitLogUtils> loggerUtil_;
};

class errorHandlerIFace;

// One run of a command of the standard run pattern: loads the settings and
// starts the log (InitAppWithConf with `command`, `app_id` and
// `override_path`), fills a MetricInput (the application id, `metric_cmd`
// and the start time), and runs `work` with the error handler on every way
// out (RunWithErrorHandler). Returns the work's error, or the run's.
zarq::base::Error RunStandardCommand(
    const interrupt::RunContext& run, initializeApp& init, errorHandlerIFace& handler,
    const std::string& command, const std::string& metric_cmd, const std::string& app_id,
    const std::string& override_path,
    const std::function<zarq::base::Error(types::MetricInput&)>& work);

// The check that PowerShell (the start-up state's program) is version 5 or
// later, under the run's context; the run's error once it has stopped.
zarq::base::Error CheckPowerShellVersion(const interrupt::RunContext& run,
                                         powershell::PSVersionCheck& check);

// A new run request id of the batch commands: a random version-4 UUID in
// canonical lower-case form. Throws when the system's random source fails
// (a crash of the command).
std::string genUuid();

}  // namespace baxtrel::cmd
