// The tool version, the schema version of the data files, and version-text
// comparison.
//
// Thread-safety: constants and stateless functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"

namespace baxtrel::version {

inline constexpr std::string_view kCliVersion = "1.34";
inline constexpr std::string_view kSchemaVersion = "1.0";

// "1.0".
std::string GetSchemaVersion();

class CliVer {
 public:
  virtual ~CliVer() = default;
  virtual std::string GetVersion() = 0;
};

class SchemaVer {
 public:
  virtual ~SchemaVer() = default;
  // True exactly when `v` is "1.0", character for character.
  virtual bool CheckSchemaVer(std::string_view v) = 0;
  virtual std::string GetSchemaVersion() = 0;
};

class versionUtils final : public CliVer, public SchemaVer {
 public:
  std::string GetVersion() override { return std::string(kCliVersion); }
  bool CheckSchemaVer(std::string_view v) override { return v == kSchemaVersion; }
  std::string GetSchemaVersion() override { return std::string(kSchemaVersion); }
};

// True when version text `a` is older than `b`. A version text is an
// optional "v", numeric parts separated by dots, an optional "-" pre-release
// and an optional "+" build suffix; missing parts count as zero, parts
// compare as numbers, a pre-release is older than its release and the build
// suffix is ignored. A text that is no version is an error.
std::expected<bool, zarq::base::Error> OlderVersionString(std::string_view a, std::string_view b);

}  // namespace baxtrel::version
