// The commands of the tree, each made by its constructor from its helper
// record. A helper record holds the command's collaborators as
// interface-typed members; the start-up code (NewRootCmd) binds them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "baxtrel/cmd/cli/command.h"
#include "baxtrel/cmd/err_handler.h"
#include "baxtrel/cmd/run_pattern.h"
#include "baxtrel/utils/interrupt/interrupt.h"
#include "baxtrel/utils/osutil/osutil.h"
#include "baxtrel/utils/powershell/powershell.h"
#include "baxtrel/utils/workspace/workspace.h"

namespace baxtrel::executil {
class ExecUtil;
}
namespace baxtrel::inventory {
class Inventory;
}
namespace baxtrel::upgrade {
class UpgradeChecker;
}
namespace baxtrel::analyze {
class AnalyzeRunner;
class analyzeAllUtil;
}  // namespace baxtrel::analyze
namespace baxtrel::extract {
class extractHelper;
class zarqProfileHelper;
struct extractAllHelper;
}  // namespace baxtrel::extract

namespace baxtrel::initconf {
class q2vInitHelper;
}

namespace baxtrel::cmd {

class extractPreReq;

// Option values of a command that are its own live in its helper record;
// values that several commands share live in GlobalOptions().
struct initCmdHelper {
  bool advanced = false;
  std::string init_json_file;
  std::string cli_output_json;
  bool generate_cli_skeleton = false;
  std::shared_ptr<initializeApp> init;
  std::shared_ptr<errorHandlerIFace> errHandler;
  // The run whose context init's cloud calls take.
  interrupt::RunContext runCtx;
  // Built for the run when absent (init.cc).
  std::shared_ptr<initconf::q2vInitHelper> q2vInitHelper;
};
// Binds the real settings loader and error handler of init, for `run`.
void BindInit(initCmdHelper& helper, const interrupt::RunContext& run);
// The collaborators of the standard run pattern (settings load and log
// start, error handler, upgrade check) and the run whose context every step
// of the command takes, bound by BindRunPattern before the command runs.
struct runPatternHelper {
  std::shared_ptr<initializeApp> initApp;
  std::shared_ptr<errorHandlerIFace> errHandler;
  std::shared_ptr<upgrade::UpgradeChecker> upgrade;
  interrupt::RunContext runCtx;
};
// The upgrade check of a run, when the loaded settings ask for it, under the
// run's context. Returns the run's error: a command goes on to its next step
// only when it is null.
zarq::base::Error CheckUpgradeIfAsked(const runPatternHelper& run);
struct inventoryCmdHelper {
  std::string type;
  bool nofilter = false;
  runPatternHelper run;
  std::shared_ptr<inventory::Inventory> inventoryHelper;
};
struct analyzeHelper {
  runPatternHelper run;
  std::shared_ptr<powershell::PSVersionCheck> psVersionCheck;
  std::shared_ptr<analyze::AnalyzeRunner> appAnalyzer;
};
struct analyzeAllHelper {
  runPatternHelper run;
  std::shared_ptr<powershell::PSVersionCheck> psVersionCheck;
  std::shared_ptr<inventory::Inventory> invHelper;
  std::shared_ptr<analyze::analyzeAllUtil> anaAllUtil;
  std::shared_ptr<analyzeAllMetrics> metrics;
};
// extract and extract-all (extract_cmds.cc).
struct extractCmdHelper {
  std::string os = "windows";
  bool force = false;
  std::string profile;
  runPatternHelper run;
  std::shared_ptr<powershell::PSVersionCheck> psVersionCheck;
  std::shared_ptr<osutil::FileSystem> fs;
  // Made by the first run that needs it, unless bound beforehand.
  std::shared_ptr<extract::extractHelper> extractClient;
  std::shared_ptr<extract::zarqProfileHelper> profileHelper;
  std::shared_ptr<extractPreReq> preReq;

  // The extraction steps of the command for the id.
  zarq::base::Error extractCmdImpl(const std::string& app_id);
};
struct extractAllHelper {
  runPatternHelper run;
  std::shared_ptr<extract::extractAllHelper> batch;
};
// Binds the real collaborators of extract and extract-all (after their run
// patterns are bound: they get the patterns' run).
void BindExtractWorkflows(extractCmdHelper& extract, extractAllHelper& extract_all,
                          std::shared_ptr<powershell::PSVersionCheck> ps_check);

// Binds the real run-pattern collaborators for `run`: each helper gets its
// own settings loader and error handler over the operating system's files.
void BindRunPattern(runPatternHelper& pattern, const interrupt::RunContext& run);
// Binds the real workflows of inventory, analyze and analyze-all (after
// their run patterns are bound: they get the patterns' run).
void BindWorkflows(inventoryCmdHelper& inventory, analyzeHelper& analyze,
                   analyzeAllHelper& analyze_all);
// Removal of folder trees for remote-system-setup --uninstall.
class treeRemover {
 public:
  virtual ~treeRemover() = default;
  // Removes the folder and everything below it; links are removed, never
  // followed. A missing folder is no failure.
  virtual zarq::base::Error RemoveAll(const std::string& path) = 0;
};

// The remote-system-setup command (remote_setup.cc): puts the settings and
// inventory files that were placed above the program's folder where every
// command looks for them, and with --uninstall removes what it set up.
struct remoteSetupCmdHelper {
  std::string application_id;
  bool uninstall = false;
  std::shared_ptr<osutil::OsHelper> osHelper;
  std::shared_ptr<initializeApp> init;
  std::shared_ptr<osutil::FileSystem> fs;
  std::shared_ptr<executil::ExecUtil> fileCopy;  // CopyFile
  std::shared_ptr<treeRemover> remover;
  // Bound to the workspace of the settings once they are loaded.
  std::optional<workspace::WorkspaceHelper> wsHelper;
  std::shared_ptr<workspace::AppDirectoryCreator> remoteFileIO;

  zarq::base::Error runRemoteSetup();
  zarq::base::Error runRemoteUninstall();
};
// Binds the real collaborators of remote-system-setup (its log rotates
// under `run`).
void BindRemoteSetup(remoteSetupCmdHelper& helper, const interrupt::RunContext& run);

std::unique_ptr<cli::Command> newInitCmd(initCmdHelper& helper);
std::unique_ptr<cli::Command> newInventoryCmd(inventoryCmdHelper& helper);
std::unique_ptr<cli::Command> newAnalyzeCmd(analyzeHelper& helper);
std::unique_ptr<cli::Command> newAnalyzeAllCmd(analyzeAllHelper& helper);
std::unique_ptr<cli::Command> newExtractCmd(extractCmdHelper& helper);
std::unique_ptr<cli::Command> newExtractAllCmd(extractAllHelper& helper);
std::unique_ptr<cli::Command> newRemoteSetupCmd(remoteSetupCmdHelper& helper);

// The run action of a command whose workflow is not built yet: it returns
// InvalidArguments.
zarq::base::Error NotYetAvailable(cli::Command& cmd, const std::vector<std::string>& args);

// Marks a command option required; a failure is fatal (status 255).
void MarkRequiredOrExit(cli::Command& cmd, const std::string& name);

}  // namespace baxtrel::cmd
