// Test fixture: a clean SDK environment per test. Every ZARQ_ variable is
// removed, HOME points at a fresh temporary folder (so the default shared
// files are that folder's), and the instance metadata service is switched
// off; everything is restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "testing/tempdir/tempdir.h"

extern char** environ;

namespace zarq::session {

class SessionEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      if (Managed(name)) saved_[name] = entry.substr(eq + 1);
    }
    ClearManaged();
    setenv("HOME", home_.path().c_str(), 1);
    setenv("ZARQ_NODRA_METADATA_DISABLED", "true", 1);
  }
  void TearDown() override {
    ClearManaged();
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  static void Set(const std::map<std::string, std::string>& vars) {
    for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
  }
  // Writes ~/.zarq/config and ~/.zarq/credentials (empty texts: no file).
  void WriteSharedFiles(const std::string& config, const std::string& credentials) {
    if (!config.empty()) home_.Write(".zarq/config", config);
    if (!credentials.empty()) home_.Write(".zarq/credentials", credentials);
  }

  tempdir::TempDir home_;

 private:
  static bool Managed(const std::string& name) {
    return name.starts_with("ZARQ_") || name == "HOME";
  }
  static void ClearManaged() {
    for (char** e = environ; *e != nullptr;) {
      std::string entry = *e;
      if (Managed(entry.substr(0, entry.find('=')))) {
        unsetenv(entry.substr(0, entry.find('=')).c_str());  // shifts environ
      } else {
        ++e;
      }
    }
  }

  std::map<std::string, std::string> saved_;
};

}  // namespace zarq::session
