/*
 * Builds the paths of workspace files, reads and validates analysis.json, and creates application
 * folders. Paths that contain an application id pass through InAppFolder, which checks the id
 * before joining; the summary and metrics paths are joined directly. Reading goes from file to
 * JSON to validation to schema version and stops at the first failure. Folder creation takes the
 * workspace from the currently loaded settings and reuses the same path check.
 */
#include "baxtrel/utils/workspace/workspace.h"

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/errors/unmarshal.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/version/version.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::workspace {
namespace {

constexpr size_t kMaxTagLength = 128;

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ^[\w][\w.-]*$ with ASCII word characters.
bool MatchesTagPattern(const std::string& tag) {
  // The first character follows a stricter rule than the rest, so ".x" and "-x" are refused while
  // "x.-" passes. Testing for empty first keeps tag[0] meaningful.
  if (tag.empty() || !IsWordChar(tag[0])) return false;
  for (char c : tag) {
    if (!IsWordChar(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// None, or InvalidTag after logging the bad tag.
zarq::base::Error ValidateTag(const std::string& tag) {
  // The limit is inclusive: 128 characters still reach the pattern check. A longer tag goes
  // straight to InvalidTag without the log line.
  if (zarq::base::strfmt::RuneCount(tag) <= kMaxTagLength) {
    if (MatchesTagPattern(tag)) return nullptr;
    log::Errorf("Invalid Tag: %v", tag);
  }
  return errors::InvalidTag();
}

// <ws>/<id>/<name>, or <ws>/<id> for an empty name, once the id is checked.
AppPath InAppFolder(const std::string& ws, const std::string& app_id, std::string_view name) {
  // The check has to precede the join: joining cleans the path, so "/ws" with the id ".." would
  // turn into "/" and no longer show where it came from.
  if (zarq::base::Error bad = CheckAppId(app_id)) return std::unexpected(bad);
  return osutil::JoinPath({ws, app_id, name});
}

}  // namespace

zarq::base::Error CheckAppId(const std::string& app_id) {
  // A NUL ends the name the system sees: "..<NUL>" would be "..".
  constexpr std::string_view kNeverInAnId("/\\:\0", 4);
  // The explicit length 4 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. Dots are refused just as the whole names "." and "..", so "a..b" is accepted.
  if (!app_id.empty() && app_id != "." && app_id != ".." &&
      app_id.find_first_of(kNeverInAnId) == std::string::npos) {
    return nullptr;
  }
  return errors::InvalidArguments()->SetCustomSubUserError(
      zarq::base::Errorf("application id %q is not a valid folder name", app_id));
}

AppPath WorkspaceHelper::GetArtifactDirectory(const std::string& app_id) const {
  return InAppFolder(Ws, app_id, "");
}

AppPath WorkspaceHelper::GetAnalysisJson(const std::string& app_id) const {
  return InAppFolder(Ws, app_id, kAnalysisFile);
}

AppPath WorkspaceHelper::GetContainerArtifactDirectory(const std::string& app_id) const {
  return InAppFolder(Ws, app_id, "Artifacts");
}

AppPath WorkspaceHelper::GetContainerArchive(const std::string& app_id) const {
  return InAppFolder(Ws, app_id, kContainerArchiveFile);
}

AppPath WorkspaceHelper::GetApplicationArchive(const std::string& app_id) const {
  return InAppFolder(Ws, app_id, app_id + ".zip");
}

std::string WorkspaceHelper::GetAnalyzeAllSummaryJson() const {
  return osutil::JoinPath({Ws, kAnalyzeAllSummaryFile});
}

std::string WorkspaceHelper::GetExtractAllSummaryJson() const {
  return osutil::JoinPath({Ws, kExtractAllSummaryFile});
}

std::string WorkspaceHelper::GetMetricsDirectory(const std::string& run_request_id) const {
  return osutil::JoinPath({Ws, "metrics", run_request_id});
}

zarq::base::Error WorkspaceHelper::ParseAnalysisJsonWithFs(const std::string& path,
                                                           types::AppUnitInfo& record,
                                                           osutil::FileSystem& fs) const {
  // The namespace qualifier is required: an unqualified name would find this member first and call
  // itself without end.
  return workspace::ParseAnalysisJsonWithFs(path, record, fs);
}

zarq::base::Error ValidateAppUnit(types::AppUnitInfo& record) {
  if (!record.ContainerParams) {
    return zarq::base::NewError(
        "containerParameters is missing, please check containerParameters provided");
  }
  // A reference, so the default is stored in the caller's record. It must be filled in before
  // ValidateTag, which rejects an empty tag.
  std::string& tag = record.ContainerParams->ImageTag;
  if (tag.empty()) tag = "latest";
  if (zarq::base::Error bad = ValidateTag(tag)) {
    return log::NewErrorf("ImageTag is formatted incorrectly, please check ImageTag provided:%v:%v",
                          tag, bad);
  }
  return nullptr;
}

zarq::base::Error ParseAnalysisJsonWithFs(const std::string& path, types::AppUnitInfo& record,
                                          osutil::FileSystem& fs) {
  log::Debugf("Parsing analysis output at %v", path);
  // Only a missing file is answered here. Another Stat failure falls through to the read, whose
  // own error is then reported as FileOperationFailed.
  if (auto st = fs.Stat(path); !st && osutil::IsNotExist(st.error())) {
    log::Debugf("Analysis file not found: %v", st.error());
    return errors::AnalysisNotFound();
  }
  auto data = osutil::ReadBoundedFile(fs, path);
  if (!data) {
    log::Errorf("Error reading analysis file: %v", data.error());
    return errors::FileOperationFailed()->SetSubError(errors::ReadFileError(data.error()));
  }
  // Decodes straight into the caller's record: members absent from the file keep their earlier
  // values, and values already read stay there when a later check fails.
  if (zarq::base::Error err = errors::UnmarshalJson(&*data, &record)) return err;
  if (zarq::base::Error err = ValidateAppUnit(record)) {
    log::Errorf("Error Validating json: %v, please check analysis.json file", err);
    return errors::InvalidJsonValue()->SetCustomSubUserError(err);
  }
  // Compared as exact text and checked last, so a file with both a bad image tag and another
  // schema version reports InvalidJsonValue, not the mismatch.
  if (record.Q2VTemplateVersion != version::kSchemaVersion) {
    log::Errorf("Schema version of the analysis.json: %v, Supported schema version: %v",
                record.Q2VTemplateVersion, version::GetSchemaVersion());
    return errors::SchemaVersionMismatched();
  }
  return nullptr;
}

std::expected<std::string, zarq::base::Error> createAppDirectoryImpl::CreateAppDirectory(
    const std::string& app_id) {
  auto conf = states::CurrentInitConf();
  // Without loaded settings the workspace is an empty string. A bad id ends the call here, before
  // the file system is touched.
  const AppPath dir = WorkspaceHelper{conf ? conf->Ws : std::string()}.GetArtifactDirectory(app_id);
  if (!dir) return std::unexpected(dir.error());
  const std::string& path = *dir;
  // Three outcomes: an error from the query itself, false, which leads to creation, and true,
  // which skips it. Testing exists asks about the error, testing *exists about the folder.
  auto exists = fs_->Exists(path);
  if (!exists) {
    return std::unexpected(
        errors::CreateArtDirFailed()->SetSubError(errors::DirCreateError(exists.error())));
  }
  if (!*exists) {
    if (zarq::base::Error err = fs_->MkdirAll(path, 0755)) {
      log::Errorf("Failed to create app directory \"%s\": %v", path, err);
      return std::unexpected(
          errors::CreateArtDirFailed()->SetSubError(errors::DirCreateError(err)));
    }
  }
  progress::Waypointf("Created artifacts folder %v", path);
  return path;
}

}  // namespace baxtrel::workspace
