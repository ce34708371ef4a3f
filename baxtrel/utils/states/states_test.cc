/*
 * Checks how the start-up paths are derived from three inputs, first with plain values and then
 * with empty ones, and that the inventory paths follow the stored configuration folder. The last
 * test works on process-wide state, so it sets the paths before anything in it reads them and
 * clears the records near its end.
 */
#include "baxtrel/utils/states/states.h"

#include <gtest/gtest.h>

namespace baxtrel::states {
namespace {

TEST(StartupPathsTest, FromProgramFolderLocalDataAndSystemRoot) {
  StartupPaths p = ComputeStartupPaths("/opt/baxtrel/bin", "/home/u/AppData/Local", "/srv/win");
  // The ".." in the joined path cancels bin: /opt/baxtrel/bin plus ./../resources/windows/cli
  // gives /opt/baxtrel/resources/windows/cli.
  EXPECT_EQ(p.ScriptsDir, "/opt/baxtrel/resources/windows/cli");
  EXPECT_EQ(p.AnalyzeScript, "/opt/baxtrel/resources/windows/cli/analyze.ps1");
  EXPECT_EQ(p.ListServicesScript, "/opt/baxtrel/resources/windows/cli/listServices.ps1");
  EXPECT_EQ(p.ExtractScript, "/opt/baxtrel/resources/windows/cli/extract.ps1");
  EXPECT_EQ(p.ConfigDir, "/home/u/AppData/Local/.baxtrel-config");
  EXPECT_EQ(p.ConfigFile, "/home/u/AppData/Local/.baxtrel-config/baxtrel.conf");
  EXPECT_EQ(p.RemoteHostsFile, "/home/u/AppData/Local/.baxtrel-config/remote_hosts.conf");
  EXPECT_EQ(p.DefaultWorkspace, "/home/u/AppData/Local/baxtrel");
  EXPECT_EQ(p.PowershellPath, "/srv/win/System32/WindowsPowerShell/v1.0/powershell.exe");
}

TEST(StartupPathsTest, UnsetValuesGiveRelativePaths) {
  StartupPaths p = ComputeStartupPaths("/opt/bin", "", "");
  EXPECT_EQ(p.ConfigDir, ".baxtrel-config");
  EXPECT_EQ(p.ConfigFile, ".baxtrel-config/baxtrel.conf");
  EXPECT_EQ(p.DefaultWorkspace, "baxtrel");
  EXPECT_EQ(p.PowershellPath, "System32/WindowsPowerShell/v1.0/powershell.exe");
}

TEST(SharedRecordsTest, InventoryPathsFollowTheSettingsFolder) {
  SetPathsForTesting(ComputeStartupPaths("/p", "/l", ""));
  EXPECT_EQ(CurrentInitConf(), nullptr);
  SetInventoryPaths();
  EXPECT_EQ(CurrentInventoryPaths().InventoryFile, "/l/.baxtrel-config/inventory.json");
  EXPECT_EQ(CurrentInventoryPaths().CoopInventoryFile, "/l/.baxtrel-config/coopInventory.json");
  EXPECT_FALSE(LoadedInventory().has_value());
  ResetForTesting();
  // The reset brings back an empty record, but the paths set above stay for later code in the same
  // process.
  EXPECT_EQ(CurrentInventoryPaths().InventoryFile, "");
}

}  // namespace
}  // namespace baxtrel::states
