// Facts about the host: the registry values the application reads under
// the current-version key, and the host facts of the run metrics.
//
// On POSIX the registry is a stand-in: `SystemRoot` is the environment
// variable of that name, `ProductName` the NAME of /etc/os-release, and the
// major and minor version numbers those of the running kernel.
//
// Thread-safety: the implementations have no state of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "baxtrel/utils/types/types.h"
#include "zarqsdk/base/errors/error.h"

namespace baxtrel::osutil {

// The key the application reads, under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kCurrentVersionKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// One open registry key; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual std::expected<std::string, zarq::base::Error> GetStringValue(std::string_view name) = 0;
  virtual std::expected<uint64_t, zarq::base::Error> GetIntegerValue(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens a key of the local machine for reading values.
  virtual std::expected<std::unique_ptr<RegistryKey>, zarq::base::Error> OpenLocalMachineKey(
      std::string_view path) = 0;
};

// The platform's registry (the POSIX stand-in described above).
std::shared_ptr<Registry> NewSystemRegistry();

// The value SystemRoot of the current-version key, or "" when the key or
// the value cannot be read.
std::string ReadSystemRoot(Registry& registry);

// The host facts of the run metrics.
class OsUtil {
 public:
  virtual ~OsUtil() = default;
  virtual std::expected<types::MetricHostInfo, zarq::base::Error> GetMetricHostInfo() = 0;
};

// Reads the host facts from the registry's current-version key.
class util final : public OsUtil {
 public:
  explicit util(std::shared_ptr<Registry> registry = NewSystemRegistry())
      : registry_(std::move(registry)) {}
  std::expected<types::MetricHostInfo, zarq::base::Error> GetMetricHostInfo() override;

 private:
  std::shared_ptr<Registry> registry_;
};

// The running program's own path; the folder that holds it.
class OsHelper {
 public:
  virtual ~OsHelper() = default;
  virtual std::expected<std::string, zarq::base::Error> Executable() = 0;
};

class osHelperImpl final : public OsHelper {
 public:
  std::expected<std::string, zarq::base::Error> Executable() override;
};

std::expected<std::string, zarq::base::Error> GetExecutableDir(OsHelper& helper);

}  // namespace baxtrel::osutil
