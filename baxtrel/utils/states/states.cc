/*
 * Holds the process-wide paths and records in function-local statics, created on first use.
 * Paths() fills its slot once from the program folder, the environment and the registry, and later
 * calls return the stored value. One mutex guards the path slot, the settings record and the
 * inventory paths, while the accessors that return references to the other records take no lock.
 * SetInventoryPaths builds on Paths(), so it computes the start-up paths if nothing has done so
 * before.
 */
#include "baxtrel/utils/states/states.h"

#include <cstdlib>
#include <mutex>

#include "baxtrel/utils/osutil/osutil.h"
#include "baxtrel/utils/osutil/path.h"

namespace baxtrel::states {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::optional<StartupPaths>& PathsSlot() {
  static std::optional<StartupPaths> slot;
  return slot;
}

struct Records {
  std::shared_ptr<const types::InitConfTempl> init_conf;
  InventoryPaths inventory_paths;
  types::AppUnitInfo app_unit;
  types::WinAppUnitInfo win_app_unit;
  std::optional<std::map<std::string, types::InventoryInfo>> inventory;
  std::map<std::string, types::RemoteHost> remote_hosts;
  std::map<std::string, types::DeploymentRecord> deployments;
};

Records& State() {
  static Records records;
  return records;
}

StartupPaths ProcessPaths() {
  osutil::osHelperImpl helper;
  // When the folder can't be found, "." makes the script paths relative to the working directory.
  auto dir = osutil::GetExecutableDir(helper);
  const char* local = std::getenv("LOCALAPPDATA");
  auto registry = osutil::NewSystemRegistry();
  // getenv gives null for an unset variable, and a string_view can't be built from null, hence the
  // empty string.
  return ComputeStartupPaths(dir ? *dir : std::string("."), local ? local : "",
                             osutil::ReadSystemRoot(*registry));
}

}  // namespace

StartupPaths ComputeStartupPaths(std::string_view program_dir, std::string_view local_app_data,
                                 std::string_view system_root) {
  using osutil::JoinPath;
  StartupPaths p;
  p.ProgramDir = std::string(program_dir);
  p.ScriptsDir = JoinPath({program_dir, "./../resources/windows/cli"});
  p.ListServicesScript = JoinPath({p.ScriptsDir, "listServices.ps1"});
  p.AnalyzeScript = JoinPath({p.ScriptsDir, "analyze.ps1"});
  p.ExtractScript = JoinPath({p.ScriptsDir, "extract.ps1"});
  p.LocalAppData = std::string(local_app_data);
  p.ConfigDir = JoinPath({local_app_data, ".baxtrel-config"});
  p.DefaultWorkspace = JoinPath({local_app_data, "baxtrel"});
  p.ConfigFile = JoinPath({p.ConfigDir, "baxtrel.conf"});
  p.RemoteHostsFile = JoinPath({p.ConfigDir, "remote_hosts.conf"});
  p.SystemRoot = std::string(system_root);
  p.PowershellPath = JoinPath({system_root, "System32/WindowsPowerShell/v1.0/powershell.exe"});
  return p;
}

const StartupPaths& Paths() {
  std::lock_guard lock(Mu());
  // ProcessPaths runs with the mutex held, so nothing it calls may come back to Paths() or the
  // other locking accessors.
  if (!PathsSlot()) PathsSlot() = ProcessPaths();
  return *PathsSlot();
}

void SetPathsForTesting(const StartupPaths& paths) {
  std::lock_guard lock(Mu());
  PathsSlot() = paths;
}

std::shared_ptr<const types::InitConfTempl> CurrentInitConf() {
  std::lock_guard lock(Mu());
  // The pointer is copied under the lock, so a reader keeps its record alive even if another one
  // is stored meanwhile.
  return State().init_conf;
}

void SetCurrentInitConf(std::shared_ptr<const types::InitConfTempl> conf) {
  std::lock_guard lock(Mu());
  State().init_conf = std::move(conf);
}

InventoryPaths CurrentInventoryPaths() {
  std::lock_guard lock(Mu());
  return State().inventory_paths;
}

void SetInventoryPaths() {
  // Paths() takes the same mutex, which isn't recursive, so it must return before the lock below
  // is taken; the other order would deadlock.
  const std::string dir = Paths().ConfigDir;
  std::lock_guard lock(Mu());
  State().inventory_paths = {osutil::JoinPath({dir, "inventory.json"}),
                             osutil::JoinPath({dir, "coopInventory.json"})};
}

types::AppUnitInfo& CurrentAppUnit() { return State().app_unit; }
types::WinAppUnitInfo& CurrentWinAppUnit() { return State().win_app_unit; }

std::optional<std::map<std::string, types::InventoryInfo>>& LoadedInventory() {
  return State().inventory;
}

std::map<std::string, types::RemoteHost>& RemoteHosts() { return State().remote_hosts; }

std::map<std::string, types::DeploymentRecord>& Deployments() { return State().deployments; }

void ResetForTesting() {
  std::lock_guard lock(Mu());
  // The path slot is separate and keeps its value.
  State() = Records{};
}

}  // namespace baxtrel::states
