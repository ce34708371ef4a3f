/*
 * Both file names are built on UserHomeDir; when that is empty they come out relative, as
 * ".zarq/config".
 */
#include "zarqsdk/internal/shareddefaults/shareddefaults.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace zarq::internal::shareddefaults {

std::string UserHomeDir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // A missing record also returns 0, but with a null result.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return "";
}

std::string SharedCredentialsFilename() {
  return (std::filesystem::path(UserHomeDir()) / ".zarq" / "credentials").string();
}

std::string SharedConfigFilename() {
  return (std::filesystem::path(UserHomeDir()) / ".zarq" / "config").string();
}

}  // namespace zarq::internal::shareddefaults
