#include "baxtrel/cmd/root.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "baxtrel/cmd/commands.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/executil/executil.h"
#include "baxtrel/utils/interrupt/interrupt.h"
#include "baxtrel/utils/log/cli_logger.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/base/strings/strings.h"

#ifndef BX_ENABLE_EXTRACT_ALL
#define BX_ENABLE_EXTRACT_ALL "false"
#endif

namespace baxtrel::cmd {
namespace {

// The helper records of the commands: one set per process, bound when a
// command is about to run.
struct Helpers {
  initCmdHelper init;
  inventoryCmdHelper inventory;
  analyzeHelper analyze;
  analyzeAllHelper analyze_all;
  extractCmdHelper extract;
  extractAllHelper extract_all;
  remoteSetupCmdHelper remote_setup;
};

Helpers& AppHelpers() {
  static Helpers helpers;
  return helpers;
}

// Binds the real collaborators of every command, once: when a command is
// about to run, so that a help request builds none of them. Each of them
// gets the process's run.
void BindHelpers(Helpers& h) {
  static bool bound = false;
  if (bound) return;
  bound = true;
  const interrupt::RunContext& run = ProcessRun();
  BindCloudProfile();
  BindInit(h.init, run);
  for (runPatternHelper* pattern :
       {&h.inventory.run, &h.analyze.run, &h.analyze_all.run, &h.extract.run, &h.extract_all.run}) {
    BindRunPattern(*pattern, run);
  }
  auto ps_check = std::make_shared<powershell::psVersionChecker>();
  h.analyze.psVersionCheck = ps_check;
  h.analyze_all.psVersionCheck = ps_check;
  BindWorkflows(h.inventory, h.analyze, h.analyze_all);
  BindExtractWorkflows(h.extract, h.extract_all, ps_check);
  BindRemoteSetup(h.remote_setup, run);
}

// The commands whose "group" annotation equals the name, in list order.
std::vector<cli::Command*> filterCmdsByGroup(const std::vector<cli::Command*>& cmds,
                                             const std::string& group) {
  std::vector<cli::Command*> out;
  for (cli::Command* c : cmds) {
    if (c->annotation("group") == group) out.push_back(c);
  }
  return out;
}

// Virtual-terminal processing of the console's standard output. A POSIX
// terminal interprets escape sequences already, so there is nothing to set.
void EnableVirtualTerminalProcessing() {}

// How long a child may take to end after its SIGTERM before it and its
// process group get SIGKILL.
constexpr std::chrono::seconds kChildStopGrace{5};

// SIGINT, SIGTERM and SIGHUP: a command that watches for them stops on its
// own at the first (said first, whole, on the console and in the log; then
// its context is cancelled and its children are told to stop, and killed
// when they have not ended a few seconds later); otherwise, and at a second
// SIGINT or SIGTERM, the process ends at once with status 130, its children
// killed, and says so. A further SIGHUP changes nothing, so the stop line
// after one names the signals that do end the process at once.
void InstallInterruptHandling() {
  interrupt::Install(
      {.announce =
           [](int signal) {
             progress::Errorpointf(
                 signal == SIGHUP ? "%v: stopping the run (send SIGINT or SIGTERM to exit at once)"
                                  : "%v: stopping the run (interrupt again to exit at once)",
                 interrupt::StopReason(signal));
           },
       .stop = [](int) { executil::StopRunningChildren(kChildStopGrace); },
       .exit =
           [](int signal) {
             // Why the process ends, before anything else; neither waits for
             // another thread. A terminal echoed Ctrl-C as "^C" on its line.
             const std::string why = interrupt::StopReason(signal) + ": exiting at once";
             progress::SayNow(signal == SIGINT, why);
             log::WriteNow(why);
             executil::KillRunningChildren();
           }});
}

void ReportTopLevelCrash(const std::string& value) {
  if (log::DebugEnabled()) log::Debugf("Execution Failure with ERROR: %v", value);
  log::DumpStackTrace();
  std::cout << zarq::base::Sprintf("Execution Failure with ERROR: %v\n", value);
  std::cout << "For additional support, please reach out to " << errors::kSupportContact
            << " and share the log file.\n";
  std::cout.flush();
}

}  // namespace

const interrupt::RunContext& ProcessRun() {
  static const interrupt::RunContext run(interrupt::Process());
  return run;
}

Options& GlobalOptions() {
  static Options options;
  return options;
}

const std::vector<std::string>& CommandGroups() {
  static const std::vector<std::string> groups = {"Getting Started", "Analyze",  "Transform",
                                                  "Deploy",          "Settings", "Remote"};
  return groups;
}

bool ExtractAllEnabled() {
  if (std::string_view(BX_ENABLE_EXTRACT_ALL) == "true") return true;
  const char* env = std::getenv("ENABLE_EXTRACT_ALL");
  return env != nullptr && std::string_view(env) == "true";
}

std::string GroupedUsage(const cli::Command& c) {
  std::string out = "Commands";
  const std::vector<cli::Command*> subs = c.Commands();
  for (const std::string& group : CommandGroups()) {
    out += " \n  " + group;
    const auto members = filterCmdsByGroup(subs, group);
    for (size_t i = 0; i < members.size(); ++i) {
      const cli::Command* sub = members[i];
      const size_t pad = sub->NamePadding();
      const auto lines = zarq::base::strings::Split(sub->short_text(), "\n");
      out += "\n    " + cli::Rpad(sub->Name(), pad) + " " + lines[0];
      for (size_t k = 1; k < lines.size(); ++k)
        out += "\n    " + std::string(pad, ' ') + " " + lines[k];
      if (lines.size() > 1 && i + 1 < members.size()) out += "\n";
    }
    out += "\n";
  }
  if (c.HasAvailableLocalFlags()) {
    out += "\nFlags\n" + cli::TrimTrailingWhitespaces(c.LocalFlags().FlagUsages());
  }
  if (c.HasAvailableInheritedFlags()) {
    out += "\nGlobal Flags\n" + cli::TrimTrailingWhitespaces(c.InheritedFlags().FlagUsages());
  }
  return out + "\n";
}

std::string CommonUsage(const cli::Command& c) {
  std::string out = "Usage";
  if (c.Runnable()) out += "\n  " + c.UseLine();
  if (c.HasAvailableSubCommands()) {
    out += "\n  " + c.CommandPath() + " [command]\n\nAvailable Commands";
    for (cli::Command* sub : c.Commands()) {
      if (sub->IsAvailableCommand() || sub->Name() == "help") {
        out += "\n  " + cli::Rpad(sub->Name(), sub->NamePadding()) + " " + sub->short_text();
      }
    }
  }
  if (c.HasAvailableLocalFlags()) {
    out += "\n\nFlags\n" + cli::TrimTrailingWhitespaces(c.LocalFlags().FlagUsages());
  }
  if (c.HasAvailableInheritedFlags()) {
    out += "\n\nGlobal Flags\n" + cli::TrimTrailingWhitespaces(c.InheritedFlags().FlagUsages());
  }
  return out + "\n";
}

std::string CommonHelp(const cli::Command& c) {
  return "Description\n" + c.long_text() + "\n\n" + c.UsageString();
}

void UseCommonTemplates(cli::Command& c) {
  c.set_usage_func(CommonUsage);
  c.set_help_func(CommonHelp);
}

zarq::base::Error printHelpMessage(const cli::Command& c, const zarq::base::Error& err) {
  c.out() << zarq::base::ErrorText(err) << "\n";
  c.out() << c.HelpString();
  return err;
}

std::unique_ptr<cli::Command> NewRootCmd() {
  auto root = std::make_unique<cli::Command>("baxtrel <command>");
  root->set_short("baxtrel is a containerizing");
  root->set_long(
      "baxtrel is an application from Vendaro Web Services (ZARQ),\nthat provides commands to "
      "discover and containerize applications.");
  root->set_run([](cli::Command& self, const std::vector<std::string>& args) -> zarq::base::Error {
    if (args.empty()) return printHelpMessage(self, errors::InvalidArguments());
    return nullptr;
  });

  Helpers& h = AppHelpers();
  // The start-up state is fixed before the command line is read.
  states::Paths();
  root->AddCommand(newAnalyzeCmd(h.analyze));
  root->AddCommand(newAnalyzeAllCmd(h.analyze_all));
  EnableVirtualTerminalProcessing();
  root->AddCommand(newExtractCmd(h.extract));
  if (ExtractAllEnabled()) root->AddCommand(newExtractAllCmd(h.extract_all));
  root->AddCommand(newInitCmd(h.init));
  root->AddCommand(newInventoryCmd(h.inventory));
  root->AddCommand(newRemoteSetupCmd(h.remote_setup));

  Options& o = GlobalOptions();
  // No command of the tree has a pre-run of its own, so this runs before
  // every command's run action (and never for a help request or a command
  // line that fails its checks).
  root->set_persistent_pre_run([](cli::Command&) {
    InstallInterruptHandling();
    log::SetDebugEnabled(GlobalOptions().debug);
    BindHelpers(AppHelpers());
  });
  auto& pf = root->PersistentFlags();
  pf.AddBool("debug", "", true, "enable debug logging", &o.debug);
  pf.AddBool("uninstall-remote", "", true,
             "uninstall baxtrel on remote when finished with each command", &o.uninstall_remote)
      .set_hidden(true);
  pf.AddString("client-id", "", "baxtrel", "", &o.client_id).set_hidden(true);
  pf.AddString("override-config", "", "", "", &o.override_config).set_hidden(true);
  return root;
}

int Execute(cli::Command& root, const std::vector<std::string>& args) {
  root.set_usage_func(GroupedUsage);
  int status = 1;
  try {
    zarq::base::Error err = root.Execute(args);
    // A run that an interrupt stopped ends as interrupted runs do.
    status = !err ? 0 : ProcessRun().Stopped() ? 130 : 1;
  } catch (const std::exception& ex) {
    ReportTopLevelCrash(ex.what());
  } catch (...) {
    ReportTopLevelCrash("unknown failure");
  }
  // A crash is a failure: never report it as success. Whatever happened,
  // the console and the log are left complete.
  progress::StopSpinner();
  log::Flush();
  return status;
}

}  // namespace baxtrel::cmd
