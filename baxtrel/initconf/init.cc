/*
 * Turns the run's choices into either a skeleton JSON file or a saved settings record with its
 * workspace folder. A record starts from the defaults or the current settings and may then pass
 * through an input file or a dialogue. Nothing is saved until that stage has succeeded and the
 * workspace is known to be non-empty. Saving comes before creating the folder, so a failure there
 * leaves the new settings in place. A skeleton run leaves the settings and the workspace alone.
 */
#include "baxtrel/initconf/init.h"

#include <filesystem>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/errors/unmarshal.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/prompt/prompt.h"
#include "baxtrel/utils/term/term.h"
#include "baxtrel/utils/version/version.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::initconf {
namespace {

constexpr mode_t kWorkspaceMode = 0755;
constexpr mode_t kSkeletonMode = 0644;

void Print(const std::string& text) { term::Stdout()->Write(text); }

// Wraps plain text in the InitWrongAns entry, so callers can match on the entry's name while the
// user still reads the specific text.
zarq::base::Error WrongAnswer(const std::string& text) {
  return errors::InitWrongAns()->SetCustomSubUserError(zarq::base::NewError(text));
}

}  // namespace

Init::Init(InitParams params, std::string vesk_os, std::shared_ptr<Config> conf_,
           std::shared_ptr<prompt::prompter> prompt_,
           std::shared_ptr<zarqProfileHelper> profile_helper,
           std::shared_ptr<version::SchemaVer> ver_utils, std::shared_ptr<osutil::FileSystem> fs,
           std::string default_workspace)
    : params_(std::move(params)),
      veskOs(std::move(vesk_os)),
      conf(std::move(conf_)),
      prompt(std::move(prompt_)),
      profileHelper(std::move(profile_helper)),
      verUtils(std::move(ver_utils)),
      fs_(std::move(fs)),
      defaultWorkspace_(std::move(default_workspace)) {}

// The first choice that is set wins: skeleton, then accepted defaults, then input file, then
// dialogue. With both AcceptDefaults and InputInitFile set, the file is not even opened.
std::expected<std::shared_ptr<const types::InitConfTempl>, zarq::base::Error> Init::RunInit() {
  if (params_.GenerateSkeleton) {
    log::Infof("Generating init.json skeleton");
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(params_.OutputInitFile, ec);
    if (ec) return std::unexpected(zarq::base::NewError(ec.message()));
    // The resolved path is stored back because generateInitSkeleton takes its target from params_.
    // Run from /tmp/x, "a/../b.json" becomes /tmp/x/b.json; the ".." is removed from the text
    // alone, without following links.
    params_.OutputInitFile = abs.lexically_normal().string();
    // An Error converts to true when it holds a failure; null means success.
    if (zarq::base::Error err = generateInitSkeleton()) return std::unexpected(err);
    const std::string& path = params_.OutputInitFile;
    progress::AddFinalF(
        "Next Steps:\n1. View the init skeleton file at %v.\n2. Edit the init skeleton file as "
        "needed.\n3. Initialize "
        "Baxtrel using this command: %v init --init-json-file %v\n",
        path, "baxtrel", path);
    progress::Donef("Successfully generated a skeleton for init command at: %v\n", path);
    return nullptr;  // no record: the skeleton is written
  }

  types::InitConfTempl record;
  if (params_.AcceptDefaults) {
    // The current settings are not read on this path, so values saved earlier do not reach the
    // record.
    GetDefaultConf(record);
  } else {
    types::InitConfTempl base;
    // Failing to find out whether settings exist is an error of its own. Treating it as "none"
    // would put defaults in place of settings that may be there.
    auto exists = conf->ConfigExists();
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
      if (zarq::base::Error err = conf->GetConfig(base)) {
        log::Errorf("Failed to get current config: %v", err);
        return std::unexpected(errors::InitRunError()->SetSubError(err));
      }
    } else {
      GetDefaultConf(base);
    }
    if (!params_.InputInitFile.empty()) {
      auto parsed = parseInputInitFile(base);
      if (!parsed) return std::unexpected(parsed.error());
      record = std::move(*parsed);
    } else {
      if (zarq::base::Error err = iPrompt(base, record)) return std::unexpected(err);
    }
  }

  // Tested here, after every source of a record has joined, so that an empty workspace from the
  // input file is refused before PersistConfig.
  if (record.Ws.empty())
    return std::unexpected(WrongAnswer("The workspace cannot be empty string"));
  if (zarq::base::Error err = conf->PersistConfig(record)) return std::unexpected(err);
  Print("Configuration saved\n");
  // An existing workspace is accepted, so init can be repeated with the same path.
  if (zarq::base::Error err = fs_->MkdirAll(record.Ws, kWorkspaceMode)) {
    log::Errorf("Failed to create dir %v with error %v", record.Ws, err);
    return std::unexpected(errors::InitRunError()->SetSubError(err));
  }
  Print(
      zarq::base::Sprintf("All application artifacts will be created under %v. Please ensure that "
                          "the folder permissions are secure.\n",
                          record.Ws));
  return std::make_shared<const types::InitConfTempl>(std::move(record));
}

// Fills a fresh record and assigns it whole, so nothing that dest held before survives.
void Init::GetDefaultConf(types::InitConfTempl& dest) {
  types::InitConfTempl d;
  d.Q2VTemplateVersion = verUtils->GetSchemaVersion();
  d.Ws = defaultWorkspace_;
  d.ZARQProfile = "default";
  d.UpgradeCheck = true;
  d.MetricsPerm = true;
  d.UploadPerm = true;
  d.AccCerts = true;
  d.AdditionalAppsLimit = 5;
  // The machine is asked for its instance profile only when "default" is not usable, because &&
  // stops at the first false.
  const bool detected = !profileHelper->IsProfileConfigured("default") &&
                        !profileHelper->GetInstanceProfileAttachedToInstance().empty();
  if (detected) {
    // Without a region the instance profile is dropped and the name "default" stays, although it
    // was not found usable.
    if (std::string region = profileHelper->GetInstanceRegion(); !region.empty()) {
      d.UseInstanceProfile = true;
      d.ProfileRegion = std::move(region);
      // A record names a profile or uses the instance profile, not both; the input file and the
      // dialogue clear the name in the same way.
      d.ZARQProfile = "";
    }
  }
  dest = std::move(d);
}

// Does no instance-profile detection, so a skeleton has the same values whatever the machine
// offers: the switch is off, and region and profile are empty.
ExternalInitConfTempl Init::getDefaultAdvancedExtInitConf() {
  ExternalInitConfTempl t;
  t.Basic.Q2VTemplateVersion = verUtils->GetSchemaVersion();
  t.Basic.Ws = defaultWorkspace_;
  t.Basic.MetricsPerm = true;
  t.Basic.UploadPerm = true;
  t.Adv.UpgradeCheck = true;
  t.Adv.AccCerts = true;
  return t;
}

zarq::base::Error Init::generateInitSkeleton() {
  const ExternalInitConfTempl t = getDefaultAdvancedExtInitConf();
  zarq::base::json::Value doc = zarq::base::json::Encode(t.Basic);
  if (params_.Advanced) {
    log::Infof("Generating the advanced version of init.json");
    zarq::base::json::Value adv = zarq::base::json::Encode(t.Adv);
    // Appending the members, rather than nesting the second object, keeps the file flat: 9 basic
    // members plus 4 give 13.
    for (auto& m : adv.members()) doc.members().push_back(std::move(m));
  } else {
    log::Infof("Generating the basic version of init.json");
  }
  // Every member is a text or a switch: encoding cannot fail.
  const std::string text = zarq::base::json::Write(doc, {.indent = "\t"});
  return osutil::ReplaceFile(*fs_, params_.OutputInitFile, text, kSkeletonMode);
}

// Lays the file over a copy of base and then checks the merged result, so a check can fail on a
// value the file never mentions.
std::expected<types::InitConfTempl, zarq::base::Error> Init::parseInputInitFile(
    const types::InitConfTempl& base) {
  const std::string& path = params_.InputInitFile;
  log::Debugf("Parsing init.json at %v", path);
  auto exists = fs_->Exists(path);
  // A failed lookup and an absent file both end as InitNotFound.
  if (!exists || !*exists) return std::unexpected(errors::InitNotFound());
  auto data = osutil::ReadBoundedFile(*fs_, path);
  // Reached when the path exists but cannot be read as a file, for example because it is a folder.
  if (!data)
    return std::unexpected(
        errors::InitWrongAns()->SetSubError(errors::ReadFileError(data.error())));
  log::Debugf("%s", *data);
  types::InitConfTempl r = base;
  // Only members present in the file are overwritten. With base workspace "/old" and profile
  // "default", {"workspace":"/new"} changes the workspace and keeps the profile.
  if (zarq::base::Error err = errors::UnmarshalJson(&*data, &r)) return std::unexpected(err);
  if (r.UseInstanceProfile) {
    log::Debugf("set to use instance profile");
    if (profileHelper->GetInstanceProfileAttachedToInstance().empty()) {
      return std::unexpected(
          WrongAnswer("No instance profile found. Please set useInstanceProfile to false"));
    }
    if (zarq::base::Error err = profileHelper->ValidateRegionWithInstanceProfile(r.ProfileRegion)) {
      return std::unexpected(errors::InitWrongAns()->SetSubError(err));
    }
    r.ZARQProfile = "";
  } else {
    // The file's region counts only with an instance profile. Otherwise "eu-west-1" in the file
    // over a saved "old-region" still gives "old-region".
    r.ProfileRegion = base.ProfileRegion;
    // A true result means that validation failed. It is only logged, and the profile name is kept.
    if (profileHelper->ValidateProfile(r.ZARQProfile)) {
      log::Infof("Unable to access ZARQ profile, skipping ZARQ Profile setup\n");
    }
  }
  // The version may come from base: saved settings at "0.9" with a file that gives only a
  // workspace are refused.
  if (!verUtils->CheckSchemaVer(r.Q2VTemplateVersion))
    return std::unexpected(errors::InitVersionMismatched());
  return r;
}

// Works on a copy and assigns dest at the very end, so the first failing question leaves it
// untouched. The order of questions matters to piped input, where each answer is one line.
zarq::base::Error Init::iPrompt(const types::InitConfTempl& b, types::InitConfTempl& dest) {
  types::InitConfTempl r = b;
  auto answer = [&](std::string_view question, std::string_view def,
                    std::string& into) -> zarq::base::Error {
    auto a = prompt->GetAnswer(question, def);
    if (!a) return a.error();
    // An empty answer takes the default. It is copied because def is only a view, in one call of a
    // temporary string.
    into = a->empty() ? std::string(def) : *a;
    return nullptr;
  };
  auto yes_or_no = [&](std::string_view question, bool def, bool& into) -> zarq::base::Error {
    auto a = prompt->GetYorN(question, def);
    if (!a) return a.error();
    into = *a;
    return nullptr;
  };

  if (zarq::base::Error err = answer("Workspace directory path for artifacts", b.Ws, r.Ws))
    return err;
  if (std::string n = profileHelper->GetInstanceProfileAttachedToInstance(); !n.empty()) {
    if (zarq::base::Error err = yes_or_no(
            zarq::base::Sprintf(
                "Use ZARQ Nodra Instance profile '%s' configured with this instance? (Y/N)", n),
            b.UseInstanceProfile, r.UseInstanceProfile)) {
      return err;
    }
    if (r.UseInstanceProfile) {
      if (zarq::base::Error err = answer("Which ZARQ Region to use?",
                                         profileHelper->GetInstanceRegion(), r.ProfileRegion)) {
        return err;
      }
      // Returned as it is, while parseInputInitFile wraps the same failure in InitWrongAns.
      if (zarq::base::Error err = profileHelper->ValidateRegionWithInstanceProfile(r.ProfileRegion))
        return err;
      r.ZARQProfile = "";
    }
  }
  // Tests the new answer rather than the old setting, so declining the instance profile leads to
  // this question.
  if (!r.UseInstanceProfile) {
    // A record that used the instance profile has an empty name, so "default" is offered in its
    // place.
    const std::string def = b.ZARQProfile.empty() ? "default" : b.ZARQProfile;
    if (zarq::base::Error err =
            answer("Optional ZARQ Profile (configured using 'zarq configure --profile')", def,
                   r.ZARQProfile)) {
      return err;
    }
    if (zarq::base::Error err = profileHelper->ValidateProfile(r.ZARQProfile)) {
      Print("Unable to access ZARQ profile, skipping ZARQ Profile setup\n");
      Print(zarq::base::Sprintf("ZARQ profile validation failed with error: %v\n", err));
    }
  }
  if (zarq::base::Error err =
          answer("Optional Kvarn bucket for application artifacts", b.KvarnBucket, r.KvarnBucket)) {
    return err;
  }
  // Runs on the saved bucket too when the answer was empty, and a bad name ends the dialogue
  // before the remaining questions.
  if (zarq::base::Error err = validateKvarnSyntax(r.KvarnBucket)) return err;
  if (zarq::base::Error err =
          yes_or_no("Report usage metrics to ZARQ? (Y/N)", b.MetricsPerm, r.MetricsPerm))
    return err;
  if (zarq::base::Error err = yes_or_no("Automatically upload logs and Baxtrel generated artifacts "
                                        "on crashes and internal errors? (Y/N)",
                                        b.UploadPerm, r.UploadPerm)) {
    return err;
  }
  if (zarq::base::Error err = yes_or_no(
          "Require images to be signed using Docker Content Trust (DCT)? (Y/N)", b.DCT, r.DCT)) {
    return err;
  }
  // Without Advanced these settings keep the values from b.
  if (params_.Advanced) {
    if (zarq::base::Error err = yes_or_no("Enable automatic checking for upgrades? (Y/N)",
                                          b.UpgradeCheck, r.UpgradeCheck)) {
      return err;
    }
    if (zarq::base::Error err =
            yes_or_no("Enable experimental features? (Y/N)", b.Experimental, r.Experimental)) {
      return err;
    }
    if (zarq::base::Error err = yes_or_no("Disable terminal niceties such as the progress spinner? "
                                          "It is recommended to disable this for "
                                          "automated workflows. (Y/N)",
                                          b.DisableTermNiceties, r.DisableTermNiceties)) {
      return err;
    }
    if (veskOs == "windows") {
      if (zarq::base::Error err =
              yes_or_no("Automatically accept certificates retrieved from remote connection (Y/N)",
                        b.AccCerts, r.AccCerts)) {
        return err;
      }
    } else {
      // Other systems get no question, and a false value from b is overridden.
      r.AccCerts = true;
    }
  }
  dest = std::move(r);
  return nullptr;
}

// The first broken rule decides the error, so the order of the checks is part of the result: "A_"
// is reported for its length, not its characters.
zarq::base::Error validateKvarnSyntax(std::string_view name) {
  if (name.empty()) return nullptr;
  if (name.size() < 3 || name.size() > 63) return errors::InvalidKvarnBucketLengthError();
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : name) {
    if (!lower_or_digit(c) && c != '.' && c != '-') return errors::InvalidKvarnBucketCharError();
  }
  // front() and back() need a non-empty name, which the checks above ensure.
  if (!lower_or_digit(name.front()) || !lower_or_digit(name.back()))
    return errors::InvalidKvarnBucketStartEndError();
  if (name.starts_with("xn--")) return errors::InvalidKvarnBucketPrefixError();
  if (name.ends_with("-kvarnalias")) return errors::InvalidKvarnBucketSuffixError();
  return nullptr;
}

}  // namespace baxtrel::initconf
