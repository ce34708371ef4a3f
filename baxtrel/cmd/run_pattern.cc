/*
 * Brings a command from its name to running work: settings are loaded, the log is opened, and the
 * work runs under the shared error handler. InitApp and InitAppWithConf only fill in arguments for
 * InitAppWithLog, which stores the settings in process-wide state. A start-up failure there ends
 * the process with status 255 instead of returning an error, so code after it can count on loaded
 * settings.
 */
#include "baxtrel/cmd/run_pattern.h"

#include <iostream>
#include <optional>
#include <stdexcept>

#include "baxtrel/cmd/err_handler.h"
#include "baxtrel/utils/errors/unmarshal.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/term/term.h"
#include "baxtrel/utils/types/types.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/crypto/random.h"

namespace baxtrel::cmd {
namespace {

// Flushes std::cout first so that text already buffered there appears before this message. Callers
// go on to use their results unchecked, relying on this not returning.
[[noreturn]] void Fail(const std::string& text) {
  std::cout.flush();
  term::Stdout()->Write(text);
  ExitProcess(255);
}

}  // namespace

void loggerInit::InitApp(const std::string& command, const std::string& app_id) {
  InitAppWithLog(command, app_id, "", "");
}

void loggerInit::InitAppWithConf(const std::string& command, const std::string& app_id,
                                 const std::string& override_path) {
  InitAppWithLog(command, app_id, "", override_path);
}

void loggerInit::InitAppWithLog(const std::string& command, const std::string& app_id,
                                const std::string& log_folder, const std::string& override_path) {
  // Settings are loaded once per process: when a record is already set, neither file is read and
  // override_path has no effect.
  if (!states::CurrentInitConf()) {
    std::expected<std::string, zarq::base::Error> data;
    if (!override_path.empty()) {
      data = osutil::ReadBoundedFile(*fs_, override_path);
      if (!data) {
        Fail(zarq::base::Sprintf("unable to read file at %v, error = %v\n", override_path,
                                 data.error()));
      }
    } else {
      data = osutil::ReadBoundedFile(*fs_, states::Paths().ConfigFile);
      if (!data) Fail("Please run init before running other commands\n");
    }
    // The literal null gives no record at all.
    std::optional<types::InitConfTempl> record;
    if (errors::UnmarshalJson(&*data, &record) || !record) {
      Fail("Error unmarshalling Init conf. Please run init with proper json\n");
    }
    states::SetCurrentInitConf(std::make_shared<const types::InitConfTempl>(std::move(*record)));
  }
  states::SetInventoryPaths();
  auto conf = states::CurrentInitConf();
  // Without a given folder, a workspace of /srv/w puts the log in /srv/w/log.
  const std::string folder = log_folder.empty() ? osutil::JoinPath({conf->Ws, "log"}) : log_folder;
  if (loggerUtil_->InitLog(run_.Context(), folder, "baxtrel.log", command, app_id)) {
    ExitProcess(255);
  }
  if (conf->DisableTermNiceties) {
    term::SetColorsEnabled(false);
    term::SetTermNicetiesDisabled(true);
  }
}

// The start time is taken after initialisation, so loading the settings is not counted. The work
// receives the metric record by reference and can add to it.
zarq::base::Error RunStandardCommand(
    const interrupt::RunContext& run, initializeApp& init, errorHandlerIFace& handler,
    const std::string& command, const std::string& metric_cmd, const std::string& app_id,
    const std::string& override_path,
    const std::function<zarq::base::Error(types::MetricInput&)>& work) {
  init.InitAppWithConf(command, app_id, override_path);
  types::MetricInput input;
  input.AppId = app_id;
  input.Cmd = metric_cmd;
  input.StartTime = std::chrono::system_clock::now();
  return RunWithErrorHandler(run, handler, input, [&] { return work(input); });
}

zarq::base::Error CheckPowerShellVersion(const interrupt::RunContext& run,
                                         powershell::PSVersionCheck& check) {
  return run.Explain(
      check.PowerShellVersionCheck(run.Context(), states::Paths().PowershellPath, "5"));
}

// A failure is thrown, not returned; if nothing catches it lower down, Execute reports it as a
// crash with status 1.
std::string genUuid() {
  auto id = zarq::crypto::NewUUIDv4(zarq::base::encoding::HexCase::kLower);
  if (!id) throw std::runtime_error(id.error()->Error());
  return std::move(*id);
}

}  // namespace baxtrel::cmd
