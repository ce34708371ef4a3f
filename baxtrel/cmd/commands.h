// The commands of the tree, each made by its constructor from its helper
// record. A helper record holds the command's collaborators as
// interface-typed members; the start-up code (NewRootCmd) binds them.
#pragma once

#include <memory>
#include <string>

#include "baxtrel/cmd/cli/command.h"

namespace baxtrel::cmd {

// Option values of a command that are its own live in its helper record;
// values that several commands share live in GlobalOptions().
struct initCmdHelper {
  bool advanced = false;
  std::string init_json_file;
  std::string cli_output_json;
  bool generate_cli_skeleton = false;
};
struct inventoryCmdHelper {
  std::string type;
  bool nofilter = false;
};
struct analyzeHelper {};
struct analyzeAllHelper {};
struct extractCmdHelper {
  bool force = false;
  std::string profile;
};
struct extractAllHelper {
  bool separate_files = false;
};
struct remoteSetupCmdHelper {
  std::string application_id;
  bool uninstall = false;
};

std::unique_ptr<cli::Command> newInitCmd(initCmdHelper& helper);
std::unique_ptr<cli::Command> newInventoryCmd(inventoryCmdHelper& helper);
std::unique_ptr<cli::Command> newAnalyzeCmd(analyzeHelper& helper);
std::unique_ptr<cli::Command> newAnalyzeAllCmd(analyzeAllHelper& helper);
std::unique_ptr<cli::Command> newExtractCmd(extractCmdHelper& helper);
std::unique_ptr<cli::Command> newExtractAllCmd(extractAllHelper& helper);
std::unique_ptr<cli::Command> newRemoteSetupCmd(remoteSetupCmdHelper& helper);

// The run action of a command whose workflow is not built yet: it returns
// InvalidArguments.
base::Error NotYetAvailable(cli::Command& cmd, const std::vector<std::string>& args);

// Marks a command option required; a failure is fatal (status 255).
void MarkRequiredOrExit(cli::Command& cmd, const std::string& name);

}  // namespace baxtrel::cmd
