// The program's command tree: the root command "baxtrel", its persistent
// options, the seven commands, the usage and help layouts, and Execute,
// which runs the command line and decides the exit status.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "baxtrel/cmd/cli/command.h"
#include "baxtrel/utils/interrupt/interrupt.h"
#include "zarqsdk/base/errors/error.h"

namespace baxtrel::cmd {

// Process-wide option values, written only by the parser.
struct Options {
  // Persistent options of the root.
  bool debug = true;
  bool uninstall_remote = true;
  std::string client_id = "baxtrel";
  std::string override_config;
  // Shared by analyze and extract.
  std::string application_id;
  // Shared by extract and extract-all.
  std::string output;
  // extract-all's --separate-files.
  bool separate_files = false;
};
Options& GlobalOptions();

// The run of this process: made once, from the interrupt latch, and bound
// into the helper records and collaborators of every command (BindHelpers),
// so every step of a command takes its context from here. An interrupt
// cancels it only while a command watches for one (interrupt::CancelScope).
const interrupt::RunContext& ProcessRun();

// The command groups of the grouped usage layout, in listing order.
const std::vector<std::string>& CommandGroups();

// Whether extract-all is registered: the build's own switch, else the
// environment variable ENABLE_EXTRACT_ALL, each exactly "true".
bool ExtractAllEnabled();

// Builds the whole tree (start-up steps before the command line is read);
// the commands' collaborators are bound when a command is about to run.
std::unique_ptr<cli::Command> NewRootCmd();

// The grouped usage layout of the root and the commands that inherit it.
std::string GroupedUsage(const cli::Command& c);
// The common per-command usage and help layouts.
std::string CommonUsage(const cli::Command& c);
std::string CommonHelp(const cli::Command& c);
// Gives a command the common layouts.
void UseCommonTemplates(cli::Command& c);

// Prints the error's text and the command's help on standard output and
// returns the error.
zarq::base::Error printHelpMessage(const cli::Command& c, const zarq::base::Error& err);

// Runs the command line (without the program name) on `root`, catching a
// crash that reaches this level. Returns the process exit status: 0 on
// success and for help, 130 on an error after an interrupt stopped the
// command, 1 on any other error or caught crash.
int Execute(cli::Command& root, const std::vector<std::string>& args);

}  // namespace baxtrel::cmd
