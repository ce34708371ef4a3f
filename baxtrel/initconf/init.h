// What the init command does: write a skeleton settings file for editing,
// or build a settings record (the defaults, a file given by the user, or a
// dialogue on standard input), save it and create its workspace.
//
//   initconf::Init init(params, "windows", conf, prompter, profiles, versions, fs, default_ws);
//   auto record = init.RunInit();   // the record, or the error
//
// Defaults detect an instance profile: when the profile "default" is not
// usable and the machine has an instance profile with a known region, the
// defaults use the instance profile in that region.
//
// Thread-safety: one Init serves one run on the main thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "baxtrel/initconf/initconf.h"
#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/types/types.h"
#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/binding.h"

namespace baxtrel::prompt {
class prompter;
}
namespace baxtrel::version {
class SchemaVer;
}

namespace baxtrel::initconf {

// The profile helper as the settings layer sees it.
class zarqProfileHelper {
 public:
  virtual ~zarqProfileHelper() = default;
  virtual std::string GetInstanceProfileAttachedToInstance() = 0;
  virtual std::string GetInstanceRegion() = 0;
  virtual bool IsProfileConfigured(const std::string& name) = 0;
  virtual zarq::base::Error ValidateProfile(const std::string& name) = 0;
  virtual zarq::base::Error ValidateRegionWithInstanceProfile(const std::string& region) = 0;
};

// The run's choices.
struct InitParams {
  bool AcceptDefaults = false;
  std::string InputInitFile;
  std::string OutputInitFile;
  bool Advanced = false;
  bool GenerateSkeleton = false;
};

// The members of a skeleton file, every one written.
struct BasicInitConf {
  std::string Q2VTemplateVersion;
  std::string Ws;
  bool UseInstanceProfile = false;
  std::string ProfileRegion;
  std::string ZARQProfile;
  std::string KvarnBucket;
  bool MetricsPerm = false;
  bool UploadPerm = false;
  bool DCT = false;

  static constexpr std::string_view kTypeName = "BasicInitConf";
  static constexpr auto kJsonFields = std::make_tuple(
      zarq::base::json::Field("q2VTemplateVersion", &BasicInitConf::Q2VTemplateVersion),
      zarq::base::json::Field("workspace", &BasicInitConf::Ws),
      zarq::base::json::Field("useInstanceProfile", &BasicInitConf::UseInstanceProfile),
      zarq::base::json::Field("profileRegion", &BasicInitConf::ProfileRegion),
      zarq::base::json::Field("zarqProfile", &BasicInitConf::ZARQProfile),
      zarq::base::json::Field("kvarnBucket", &BasicInitConf::KvarnBucket),
      zarq::base::json::Field("metricsReportPermission", &BasicInitConf::MetricsPerm),
      zarq::base::json::Field("supportBundleUploadPermission", &BasicInitConf::UploadPerm),
      zarq::base::json::Field("dockerContentTrust", &BasicInitConf::DCT));
};

// The further members of the advanced skeleton.
struct AdvInitConf {
  bool UpgradeCheck = false;
  bool Experimental = false;
  bool DisableTermNiceties = false;
  bool AccCerts = false;

  static constexpr std::string_view kTypeName = "AdvInitConf";
  static constexpr auto kJsonFields = std::make_tuple(
      zarq::base::json::Field("checkUpgrade", &AdvInitConf::UpgradeCheck),
      zarq::base::json::Field("enableExperimental", &AdvInitConf::Experimental),
      zarq::base::json::Field("disableTermNiceties", &AdvInitConf::DisableTermNiceties),
      zarq::base::json::Field("acceptCerts", &AdvInitConf::AccCerts));
};

// Both, written as one JSON object (the basic members first).
struct ExternalInitConfTempl {
  BasicInitConf Basic;
  AdvInitConf Adv;
};

class q2vInitHelper {
 public:
  virtual ~q2vInitHelper() = default;
  // The saved record (none after a skeleton run), or the error.
  virtual std::expected<std::shared_ptr<const types::InitConfTempl>, zarq::base::Error>
  RunInit() = 0;
};

class Init final : public q2vInitHelper {
 public:
  Init(InitParams params, std::string vesk_os, std::shared_ptr<Config> conf,
       std::shared_ptr<prompt::prompter> prompt, std::shared_ptr<zarqProfileHelper> profile_helper,
       std::shared_ptr<version::SchemaVer> ver_utils, std::shared_ptr<osutil::FileSystem> fs,
       std::string default_workspace);

  std::expected<std::shared_ptr<const types::InitConfTempl>, zarq::base::Error> RunInit() override;

  // The defaults, with instance-profile detection.
  void GetDefaultConf(types::InitConfTempl& dest);
  zarq::base::Error generateInitSkeleton();
  ExternalInitConfTempl getDefaultAdvancedExtInitConf();
  // The input file's members over `base`.
  std::expected<types::InitConfTempl, zarq::base::Error> parseInputInitFile(
      const types::InitConfTempl& base);
  // The answers over `base`, into `dest` (left alone on an error).
  zarq::base::Error iPrompt(const types::InitConfTempl& base, types::InitConfTempl& dest);

 private:
  InitParams params_;
  std::string veskOs;
  std::shared_ptr<Config> conf;
  std::shared_ptr<prompt::prompter> prompt;
  std::shared_ptr<zarqProfileHelper> profileHelper;
  std::shared_ptr<version::SchemaVer> verUtils;
  std::shared_ptr<osutil::FileSystem> fs_;
  std::string defaultWorkspace_;
};

// None for a valid bucket name (or the empty one), else the catalogue
// entry of the first rule it breaks.
zarq::base::Error validateKvarnSyntax(std::string_view name);

}  // namespace baxtrel::initconf
