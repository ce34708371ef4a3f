// Discovery of the server's applications (IIS sites through the IIS tool,
// Windows services through listServices.ps1), their stable application
// ids, and the inventory file inventory.json in the settings folder.
//
// Thread-safety: main thread only; discovery writes the process-wide
// loaded inventory.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "baxtrel/utils/executil/executil.h"
#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/types/types.h"
#include "zarqsdk/base/errors/error.h"

namespace baxtrel::inventory {

using AppInventoryInfo = std::map<std::string, types::InventoryInfo>;

// The JSON text of an inventory table as inventory.json holds it: ids in
// byte order, each nesting level indented by two tabs, no final line break.
std::string EncodeInventory(const AppInventoryInfo& table);

class invUtil {
 public:
  virtual ~invUtil() = default;
  // The hash of an application's name and the machine identity (8
  // hexadecimal characters, 12 when the settings carry a salt).
  virtual std::string GetHash(const std::vector<std::string>& values) = 0;
  // The id made of a prefixed name and a hash.
  virtual std::string getAppId(const std::string& name, const std::string& hash) = 0;
};

// Reads longIdSalt from the loaded settings.
class invUtilImpl final : public invUtil {
 public:
  std::string GetHash(const std::vector<std::string>& values) override;
  std::string getAppId(const std::string& name, const std::string& hash) override;
};

// GetHash with an explicit salt: the text hashed is what "%v" prints for
// the values (the name, then "%!(EXTRA string=<id>[, string=<salt>])").
std::string HashWithSalt(const std::string& name, const std::string& machine_id,
                         const std::string& salt);

// Where the discovery finds the IIS tool, PowerShell and listServices.ps1.
struct DiscoveryPaths {
  std::string AppCmd;  // <system root>/System32/inetsrv/appcmd
  std::string PowerShell;
  std::string ListServices;
};
// The paths of the start-up state.
DiscoveryPaths DefaultDiscoveryPaths();

class invHelper {
 public:
  virtual ~invHelper() = default;
  virtual std::expected<AppInventoryInfo, zarq::base::Error> getCurrentInventory(
      const std::string& type, bool no_filter) = 0;
  virtual std::expected<AppInventoryInfo, zarq::base::Error> getSiteInventory(
      const std::vector<std::string>& lines) = 0;
  virtual std::expected<AppInventoryInfo, zarq::base::Error> getServiceInventory(
      const std::vector<std::string>& lines) = 0;
};

class invHelperImpl final : public invHelper {
 public:
  invHelperImpl(std::shared_ptr<invUtil> util, std::shared_ptr<executil::ExecUtil> exec,
                std::shared_ptr<osutil::FileSystem> fs, DiscoveryPaths paths);
  std::expected<AppInventoryInfo, zarq::base::Error> getCurrentInventory(const std::string& type,
                                                                         bool no_filter) override;
  std::expected<AppInventoryInfo, zarq::base::Error> getSiteInventory(
      const std::vector<std::string>& lines) override;
  std::expected<AppInventoryInfo, zarq::base::Error> getServiceInventory(
      const std::vector<std::string>& lines) override;

  // The listings behind the discovery.
  std::expected<std::vector<std::string>, zarq::base::Error> listSites();
  std::expected<std::vector<std::string>, zarq::base::Error> listServices(bool list_all);
  std::expected<std::vector<std::string>, zarq::base::Error> listWebApps(const std::string& site);
  std::string getMachineId();

 private:
  std::expected<AppInventoryInfo, zarq::base::Error> DiscoverSites();
  std::expected<AppInventoryInfo, zarq::base::Error> DiscoverServices(bool no_filter);

  std::shared_ptr<invUtil> util_;
  std::shared_ptr<executil::ExecUtil> exec_;
  std::shared_ptr<osutil::FileSystem> fs_;
  DiscoveryPaths paths_;
};

class ReadInventoryFileHelper {
 public:
  virtual ~ReadInventoryFileHelper() = default;
  virtual std::expected<AppInventoryInfo, zarq::base::Error> ReadInventoryFile(
      const std::string& path) = 0;
};

class ReadInventoryFileImpl final : public ReadInventoryFileHelper {
 public:
  explicit ReadInventoryFileImpl(std::shared_ptr<osutil::FileSystem> fs) : fs_(std::move(fs)) {}
  std::expected<AppInventoryInfo, zarq::base::Error> ReadInventoryFile(
      const std::string& path) override;

 private:
  std::shared_ptr<osutil::FileSystem> fs_;
};

class Inventory {
 public:
  virtual ~Inventory() = default;
  // Discovers, merges into inventory.json and returns this run's
  // applications as JSON text.
  virtual std::expected<std::string, zarq::base::Error> StartInventory(const std::string& type,
                                                                       bool no_filter) = 0;
  // None when the id is in the loaded inventory (read from inventory.json
  // when empty), else AppIdDoesNotExist or AnalysisRunError.
  virtual zarq::base::Error VerifyAppId(const std::string& app_id) = 0;
};

class InventoryImpl final : public Inventory {
 public:
  InventoryImpl(std::shared_ptr<osutil::FileSystem> fs, std::shared_ptr<invHelper> helper,
                std::shared_ptr<ReadInventoryFileHelper> reader);
  // The real implementation over the file system and the start-up paths.
  static std::shared_ptr<InventoryImpl> New();

  std::expected<std::string, zarq::base::Error> StartInventory(const std::string& type,
                                                               bool no_filter) override;
  zarq::base::Error VerifyAppId(const std::string& app_id) override;

  std::shared_ptr<invHelper> InvHelper;

 private:
  std::shared_ptr<osutil::FileSystem> fs_;
  std::shared_ptr<ReadInventoryFileHelper> reader_;
};

}  // namespace baxtrel::inventory
