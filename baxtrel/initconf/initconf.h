// The settings file baxtrel.conf: whether it exists, reading it (once per
// process, then from the cache) and writing it.
//
// The file holds the compact JSON form of one InitConfTempl. It is written
// to a temporary file beside it and renamed into place, so a failed write
// never leaves a half-written settings file; its mode is 0600 (the settings
// steer a tool that runs with administrator rights), its folder's 0755.
//
// Thread-safety: a Config is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/types/types.h"
#include "zarqsdk/base/errors/error.h"

namespace baxtrel::initconf {

inline constexpr mode_t kConfigDirMode = 0755;
inline constexpr mode_t kConfigFileMode = 0600;

class Config {
 public:
  // The settings file and its folder of the start-up state.
  explicit Config(std::shared_ptr<osutil::FileSystem> fs = osutil::NewOsFs());
  Config(std::shared_ptr<osutil::FileSystem> fs, std::string file, std::string dir);

  // true, false when the file does not exist, or ConfigReadError.
  std::expected<bool, zarq::base::Error> ConfigExists();
  // The cached record, else the file's record (then cached). On failure the
  // destination is emptied and the failure returned (the JSON failure as
  // UnmarshalJson maps it); nothing is cached.
  zarq::base::Error GetConfig(types::InitConfTempl& dest);
  // Caches a copy, creates the folder and writes the file. InitRunError when
  // the folder cannot be made or the record encoded; a write failure as it is.
  zarq::base::Error PersistConfig(const types::InitConfTempl& record);

 private:
  std::optional<types::InitConfTempl> cached_;
  std::shared_ptr<osutil::FileSystem> fs_;
  std::string file_;
  std::string dir_;
};

}  // namespace baxtrel::initconf
