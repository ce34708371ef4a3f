/*
 * Keeps one settings record in step between a JSON file and memory. GetConfig fills the cache from
 * the first successful read, PersistConfig fills it from its argument, and later GetConfig calls
 * on the same object copy from it without touching the disk. ConfigExists ignores the cache and
 * asks the file system on each call.
 */
#include "baxtrel/initconf/initconf.h"

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/errors/unmarshal.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/states/states.h"
#include "zarqsdk/base/json/binding.h"

namespace baxtrel::initconf {

Config::Config(std::shared_ptr<osutil::FileSystem> fs)
    : Config(std::move(fs), states::Paths().ConfigFile, states::Paths().ConfigDir) {}

Config::Config(std::shared_ptr<osutil::FileSystem> fs, std::string file, std::string dir)
    : fs_(std::move(fs)), file_(std::move(file)), dir_(std::move(dir)) {}

std::expected<bool, zarq::base::Error> Config::ConfigExists() {
  auto info = fs_->Stat(file_);
  if (info) return true;
  if (osutil::IsNotExist(info.error())) return false;
  return std::unexpected(errors::ConfigReadError()->SetSubError(info.error()));
}

zarq::base::Error Config::GetConfig(types::InitConfTempl& dest) {
  if (cached_) {
    dest = *cached_;
    return nullptr;
  }
  auto data = osutil::ReadBoundedFile(*fs_, file_);
  if (!data) {
    dest = types::InitConfTempl{};
    return data.error();
  }
  // Parsing goes into a local record, so a half-filled result reaches neither the cache nor the
  // caller.
  types::InitConfTempl record;
  if (zarq::base::Error err = errors::UnmarshalJson(&*data, &record)) {
    dest = types::InitConfTempl{};
    return err;
  }
  cached_ = record;
  dest = std::move(record);
  return nullptr;
}

zarq::base::Error Config::PersistConfig(const types::InitConfTempl& record) {
  // The cache is set before the disk is touched, so GetConfig on this object returns this record
  // even when a later step here fails.
  cached_ = record;
  if (zarq::base::Error err = fs_->MkdirAll(dir_, kConfigDirMode)) {
    log::Errorf("Failed to create conf dir %s: %v", dir_, err);
    return errors::InitRunError()->SetSubError(err);
  }
  // Every member type of the record encodes; there is no encoding failure.
  const std::string data = zarq::base::json::Marshal(record);
  return osutil::ReplaceFile(*fs_, file_, data, kConfigFileMode);
}

}  // namespace baxtrel::initconf
