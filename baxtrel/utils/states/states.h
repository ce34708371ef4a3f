// The process-wide state of the command layer: the paths fixed at start-up
// and the shared records of the running command.
//
// Paths come from the program's own folder, the environment variable
// LOCALAPPDATA (empty when unset, which makes the settings paths relative)
// and the registry value SystemRoot (on POSIX the environment variable of
// that name; empty when unreadable, which makes the PowerShell path
// relative). They are computed once, on first use, which the start-up code
// forces before the command line is read.
//
// Thread-safety: the paths are immutable once computed. The shared records
// have one writer, the main thread; CurrentInitConf may be read from any
// thread (the support-bundle uploads read it after it was loaded), the other
// records belong to the main thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "baxtrel/utils/types/types.h"

namespace baxtrel::states {

struct StartupPaths {
  std::string ProgramDir;          // the folder of the running program
  std::string ScriptsDir;          // <program>/../resources/windows/cli
  std::string ListServicesScript;  // <scripts>/listServices.ps1
  std::string AnalyzeScript;       // <scripts>/analyze.ps1
  std::string ExtractScript;       // <scripts>/extract.ps1
  std::string LocalAppData;        // LOCALAPPDATA, "" when unset
  std::string ConfigDir;           // <local>/.baxtrel-config
  std::string DefaultWorkspace;    // <local>/baxtrel
  std::string ConfigFile;          // <config>/baxtrel.conf
  std::string RemoteHostsFile;     // <config>/remote_hosts.conf
  std::string SystemRoot;          // "" when it cannot be read
  std::string PowershellPath;      // <system root>/System32/WindowsPowerShell/v1.0/powershell.exe
};

// The paths for a program folder, local data folder and system root.
StartupPaths ComputeStartupPaths(std::string_view program_dir, std::string_view local_app_data,
                                 std::string_view system_root);

// The paths of this process (computed on first call).
const StartupPaths& Paths();
// Replaces the paths (tests and stand-in set-ups only; main thread, before use).
void SetPathsForTesting(const StartupPaths& paths);

// The settings record, absent until loaded (or stored by init).
std::shared_ptr<const types::InitConfTempl> CurrentInitConf();
void SetCurrentInitConf(std::shared_ptr<const types::InitConfTempl> conf);

// The paths set each time settings are loaded: <config>/inventory.json and
// <config>/coopInventory.json.
struct InventoryPaths {
  std::string InventoryFile;
  std::string CoopInventoryFile;
};
InventoryPaths CurrentInventoryPaths();
void SetInventoryPaths();

// The current application record and its Windows parts.
types::AppUnitInfo& CurrentAppUnit();
types::WinAppUnitInfo& CurrentWinAppUnit();

// The inventory table the running command works with; absent until read.
std::optional<std::map<std::string, types::InventoryInfo>>& LoadedInventory();

// The remote hosts table, from host name to entry; empty at start.
std::map<std::string, types::RemoteHost>& RemoteHosts();

// The deployments by application id; empty at start, and nothing in this
// program adds to it.
std::map<std::string, types::DeploymentRecord>& Deployments();

// Clears the shared records (tests only).
void ResetForTesting();

}  // namespace baxtrel::states
