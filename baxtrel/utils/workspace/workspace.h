// Workspace paths and the reading and validation of analysis.json.
//
// WorkspaceHelper is a small value with the workspace folder of the
// settings; its paths are native paths joined and cleaned lexically.
// Callers see it through narrow interfaces of their own. Every path of a
// workspace file is made here; the names below also end the object keys
// under which extract-all uploads the files.
//
// Application ids come from outside (the command line, analysis.json and
// its additionalApps, the batch summaries) and name folders. Every path made
// from an id checks it first: the id must be one path element (CheckAppId),
// else the call gives the user error InvalidArguments and no path, so an id
// such as "..\x" or "C:x" never reaches a file outside the workspace.
//
// Thread-safety: WorkspaceHelper is immutable; the functions are reentrant.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/types/types.h"
#include "zarqsdk/base/errors/error.h"

namespace baxtrel::workspace {

inline constexpr std::string_view kAnalysisFile = "analysis.json";
inline constexpr std::string_view kAnalyzeAllSummaryFile = "analyze-all-summary.json";
inline constexpr std::string_view kExtractAllSummaryFile = "extract-all-summary.json";
inline constexpr std::string_view kContainerArchiveFile = "ContainerFiles.zip";

// None when `app_id` can name one folder: not empty, not "." or "..", and
// without "/", "\", ":" or a NUL. Otherwise InvalidArguments, a user error, whose
// detail is `application id "<id>" is not a valid folder name`.
zarq::base::Error CheckAppId(const std::string& app_id);

// A path made from an application id, or CheckAppId's error.
using AppPath = std::expected<std::string, zarq::base::Error>;

struct WorkspaceHelper {
  std::string Ws;

  std::string GetWs() const { return Ws; }
  // <ws>/<id>
  AppPath GetArtifactDirectory(const std::string& app_id) const;
  // <ws>/<id>/analysis.json
  AppPath GetAnalysisJson(const std::string& app_id) const;
  // <ws>/<id>/Artifacts
  AppPath GetContainerArtifactDirectory(const std::string& app_id) const;
  // <ws>/<id>/ContainerFiles.zip
  AppPath GetContainerArchive(const std::string& app_id) const;
  // <ws>/<id>/<id>.zip: the archive extract.ps1 leaves.
  AppPath GetApplicationArchive(const std::string& app_id) const;
  // <ws>/analyze-all-summary.json
  std::string GetAnalyzeAllSummaryJson() const;
  // <ws>/extract-all-summary.json
  std::string GetExtractAllSummaryJson() const;
  // <ws>/metrics/<run request id>: the metric files of a batch run.
  std::string GetMetricsDirectory(const std::string& run_request_id) const;
  zarq::base::Error ParseAnalysisJsonWithFs(const std::string& path, types::AppUnitInfo& record,
                                            osutil::FileSystem& fs) const;
};

// Reads the analysis file at `path` into `record` and checks it:
// AnalysisNotFound when it does not exist, FileOperationFailed when it
// cannot be read, the JSON failure of UnmarshalJson, InvalidJsonValue when
// validation fails, SchemaVersionMismatched for another schema version. An
// empty image tag becomes "latest" in the record.
zarq::base::Error ParseAnalysisJsonWithFs(const std::string& path, types::AppUnitInfo& record,
                                          osutil::FileSystem& fs);

// Creates an application's folder in the workspace of the loaded settings.
// (The interface cannot share its method's name in C++.)
class AppDirectoryCreator {
 public:
  virtual ~AppDirectoryCreator() = default;
  // <ws>/<id>, created with its parents (0755) when missing; prints the
  // sub-step "Created artifacts folder <path>" also when it existed.
  // CheckAppId's error for an id that is not one path element (nothing
  // is made); CreateArtDirFailed with a DirCreateError on failure.
  virtual std::expected<std::string, zarq::base::Error> CreateAppDirectory(
      const std::string& app_id) = 0;
};

class createAppDirectoryImpl final : public AppDirectoryCreator {
 public:
  explicit createAppDirectoryImpl(std::shared_ptr<osutil::FileSystem> fs = osutil::NewOsFs())
      : fs_(std::move(fs)) {}
  std::expected<std::string, zarq::base::Error> CreateAppDirectory(
      const std::string& app_id) override;

 private:
  std::shared_ptr<osutil::FileSystem> fs_;
};

// Validates an analysis record (defaulting an empty image tag to "latest");
// the failure is a plain error whose text the caller shows.
zarq::base::Error ValidateAppUnit(types::AppUnitInfo& record);

}  // namespace baxtrel::workspace
