/*
 * Answers registry-style questions about the host from POSIX sources and finds the running
 * program. The system registry knows a single key, whose values come from the environment,
 * /etc/os-release and uname; GetMetricHostInfo opens that key and builds the host's name and
 * version from it. A missing value travels as an error worded like the registry's, until a caller
 * passes it on or settles for an empty string.
 */
#include "baxtrel/utils/osutil/osutil.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/osutil/path.h"

namespace baxtrel::osutil {
namespace {

// A value that does not exist, as the registry reports it.
zarq::base::Error ValueNotFound(std::string_view name) {
  return zarq::base::Errorf("registry value %s: The system cannot find the file specified.", name);
}

// The NAME of /etc/os-release, unquoted.
std::string OsReleaseName() {
  // If the file cannot be opened, the loop reads nothing and the result is empty, the same as for
  // a file without NAME.
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // Matches at the start of the line only, so "PRETTY_NAME=" is passed over. The first match
    // wins.
    if (line.rfind("NAME=", 0) != 0) continue;
    std::string v = line.substr(5);
    // Removes one pair of equal quotes. The size check keeps a lone quote from counting as both
    // the opening and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return v;
  }
  return "";
}

// Part `index` (0 major, 1 minor) of the kernel release "6.1.0-18-amd64".
std::expected<uint64_t, zarq::base::Error> KernelVersionPart(std::string_view name, int index) {
  struct utsname u;
  if (::uname(&u) != 0) return std::unexpected(ValueNotFound(name));
  std::string_view rel(u.release);
  // Drops one leading part per round: for index 1, "6.1.0-18-amd64" becomes "1.0-18-amd64".
  for (int i = 0; i < index; ++i) {
    const size_t dot = rel.find('.');
    if (dot == std::string_view::npos) return std::unexpected(ValueNotFound(name));
    rel.remove_prefix(dot + 1);
  }
  uint64_t v = 0;
  // Parsing stops at the first character that is no digit, so "1.0-18-amd64" gives 1. A part
  // without leading digits, or too large for 64 bits, is reported as not found.
  auto [p, ec] = std::from_chars(rel.data(), rel.data() + rel.size(), v);
  if (ec != std::errc() || p == rel.data()) return std::unexpected(ValueNotFound(name));
  return v;
}

class PosixCurrentVersionKey final : public RegistryKey {
 public:
  std::expected<std::string, zarq::base::Error> GetStringValue(std::string_view name) override {
    if (name == "SystemRoot") {
      // A variable that is set but empty is returned as an empty string; only an unset one is an
      // error.
      const char* v = std::getenv("SystemRoot");
      if (v == nullptr) return std::unexpected(ValueNotFound(name));
      return std::string(v);
    }
    if (name == "ProductName") {
      std::string v = OsReleaseName();
      if (v.empty()) return std::unexpected(ValueNotFound(name));
      return v;
    }
    return std::unexpected(ValueNotFound(name));
  }
  std::expected<uint64_t, zarq::base::Error> GetIntegerValue(std::string_view name) override {
    // The version numbers exist only as integers: asking for them with GetStringValue fails, as
    // asking for ProductName does here.
    if (name == "CurrentMajorVersionNumber") return KernelVersionPart(name, 0);
    if (name == "CurrentMinorVersionNumber") return KernelVersionPart(name, 1);
    return std::unexpected(ValueNotFound(name));
  }
};

class PosixRegistry final : public Registry {
 public:
  std::expected<std::unique_ptr<RegistryKey>, zarq::base::Error> OpenLocalMachineKey(
      std::string_view path) override {
    // The path must match exactly, including case.
    if (path != kCurrentVersionKey) {
      return std::unexpected(zarq::base::Errorf(
          "open registry key %s: The system cannot find the file specified.", path));
    }
    return std::make_unique<PosixCurrentVersionKey>();
  }
};

}  // namespace

std::shared_ptr<Registry> NewSystemRegistry() { return std::make_shared<PosixRegistry>(); }

// A missing key, a missing value and an empty value all give "", so the caller cannot tell them
// apart.
std::string ReadSystemRoot(Registry& registry) {
  auto key = registry.OpenLocalMachineKey(kCurrentVersionKey);
  if (!key) return "";
  auto v = (*key)->GetStringValue("SystemRoot");
  return v ? *v : "";
}

std::expected<types::MetricHostInfo, zarq::base::Error> util::GetMetricHostInfo() {
  auto key = registry_->OpenLocalMachineKey(kCurrentVersionKey);
  if (!key) {
    log::Errorf("Failed to open registry key: %v", key.error());
    return std::unexpected(key.error());
  }
  types::MetricHostInfo info;
  // The name is optional: without it HostOs keeps its default and nothing is logged. A missing
  // version part below fails the whole call.
  if (auto name = (*key)->GetStringValue("ProductName")) info.HostOs = *name;
  auto major = (*key)->GetIntegerValue("CurrentMajorVersionNumber");
  if (!major) {
    log::Errorf("Failed to get registry value: %v", major.error());
    return std::unexpected(major.error());
  }
  auto minor = (*key)->GetIntegerValue("CurrentMinorVersionNumber");
  if (!minor) {
    log::Errorf("Failed to get registry value: %v", minor.error());
    return std::unexpected(minor.error());
  }
  // Kernel release "6.1.0-18-amd64" gives "6.1".
  info.HostOsVersion = std::to_string(*major) + "." + std::to_string(*minor);
  return info;
}

std::expected<std::string, zarq::base::Error> osHelperImpl::Executable() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0)
    return std::unexpected(std::make_shared<PathError>("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// A failure of the helper is passed on unchanged.
std::expected<std::string, zarq::base::Error> GetExecutableDir(OsHelper& helper) {
  auto exe = helper.Executable();
  if (!exe) return std::unexpected(exe.error());
  return DirName(*exe);
}

}  // namespace baxtrel::osutil
