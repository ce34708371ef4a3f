// The batch extraction of every application that analyze-all analyzed:
// analyze-all-summary.json is read and checked, each successful application
// is extracted (one failure does not stop the batch), the outcome of each
// goes into extract-all-summary.json, and with --output kvarn the summary
// (and with --separate-files each application's analysis.json and a ZIP of
// its Artifacts folder, ContainerFiles.zip) is uploaded to Kvarn.
//
// Object keys: <prefix>/<id>/<file> and <prefix>/extract-all-summary.json,
// made by the upload helper's kvarn::ObjectKey.
//
// Every step runs under the run's context (`runCtx`, bound by the command
// layer): the profile check, the session, the scripts, the archives and the
// uploads. When the run stops (its interrupt) the batch stops between its
// steps: no further step or application is taken up, what failed because of
// it is recorded with the run's error, no totals are printed and the run
// ends with that error, so the summary is written with "failure" and not
// uploaded; so it is when the run stopped before the batch (during the
// upgrade check). Before the batch takes up its first application the
// summary already says "failure" ("extract-all has not finished"), and the
// final "success" takes its place only once its upload succeeded, so that
// a run that ends at once (a second interrupt, SIGKILL) leaves no earlier
// run's "success" behind it, nor one the bucket lacks.
//
// Thread-safety: main thread only.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "baxtrel/utils/interrupt/interrupt.h"
#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/types/types.h"
#include "baxtrel/utils/workspace/workspace.h"
#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace zarq::session {
class Session;
}
namespace baxtrel::analyze {
struct AnalyzeAllResult;
}
namespace baxtrel::compress {
class CompressUtils;
}
namespace baxtrel::powershell {
class PSVersionCheck;
}
namespace baxtrel::zarqutils::kvarn {
class KvarnApi;
}

namespace baxtrel::extract {

class extractHelper;

// Uploads of single files to Kvarn: the upload helper's interface.
using zarqutils::kvarn::KvarnApi;

// The cloud sessions of a profile name and the profile check.
class zarqProfileHelper {
 public:
  virtual ~zarqProfileHelper() = default;
  // The process's session for the profile (one per name); the region it
  // looks up is asked under `ctx`.
  virtual std::expected<std::shared_ptr<zarq::session::Session>, zarq::base::Error> CreateSess(
      const zarq::Context& ctx, const std::string& profile) = 0;
  // None when the profile can be used: session, credentials, region,
  // account; its cloud calls are made under `ctx`.
  virtual zarq::base::Error ValidateProfile(const zarq::Context& ctx,
                                            const std::string& profile) = 0;
};

// What the batch needs of the command for each application it takes up.
class extractAllHost {
 public:
  virtual ~extractAllHost() = default;
  // Restarts the log with the command and the application id as context.
  virtual void InitApp(const std::string& command, const std::string& app_id) = 0;
  // The error handler's way out of one application's steps (reports the
  // metrics; shows and reports an error; handles a crash in flight).
  virtual void handleMetric(types::MetricInput& input, std::exception_ptr in_flight) = 0;
};

// The setters of the run counters that the metrics read.
class extractAllGlobals {
 public:
  virtual ~extractAllGlobals() = default;
  virtual void setExtractedAppCount(int n) = 0;
  virtual void setExtractAllFailedAppCount(int n) = 0;
  virtual void setExtractAllInternalError(int n) = 0;
  virtual void setExtractAllSkippedAppCount(int n) = 0;
  virtual void setExtractAllSuccessAppCount(int n) = 0;
};

// The process-wide run counters of extract-all.
struct ExtractAllCounts {
  int extracted = 0;
  int failed = 0;
  int internal_errors = 0;
  int skipped = 0;
  int succeeded = 0;
};
const ExtractAllCounts& RunCounters();

class extractAllGlobalImpl final : public extractAllGlobals {
 public:
  void setExtractedAppCount(int n) override;
  void setExtractAllFailedAppCount(int n) override;
  void setExtractAllInternalError(int n) override;
  void setExtractAllSkippedAppCount(int n) override;
  void setExtractAllSuccessAppCount(int n) override;
};

// The helper of extract-all. The start-up code binds the collaborators;
// the run sets the settings' values and the option values.
struct extractAllHelper {
  std::string os = "windows";
  std::string kvarnBucket;
  std::string kvarnPrefix;
  std::string output;          // --output
  bool separateFiles = false;  // --separate-files
  std::shared_ptr<osutil::FileSystem> fs;
  std::shared_ptr<powershell::PSVersionCheck> powershellUtil;
  std::shared_ptr<zarqProfileHelper> profileHelper;
  std::shared_ptr<compress::CompressUtils> compressUtils;
  workspace::WorkspaceHelper wsHelper;
  std::shared_ptr<extractHelper> extractClient;
  std::shared_ptr<KvarnApi> kvarnClient;
  // Makes kvarnClient over the session when none is bound.
  std::function<std::shared_ptr<KvarnApi>(std::shared_ptr<zarq::session::Session>)> newKvarnClient;
  std::shared_ptr<extractAllHost> host;
  std::shared_ptr<extractAllGlobals> globals;
  // The run: the context of every step, and the error it stopped with. A
  // helper that is not bound to one starts nothing.
  interrupt::RunContext runCtx;

  // The command's steps once the settings are loaded: the workspace, bucket
  // and prefix from the settings, the batch, the summary written (once on
  // success, once after a run-level error, twice when its upload fails) and
  // uploaded with --output kvarn. A run-level error is recorded as the run
  // explains it: once the run has stopped, as its interrupt, whatever the
  // step it cut returned (a profile check, a session). With --output kvarn
  // the summary is uploaded from a file beside its place and takes that
  // place only once the upload succeeded, so a run that ends during the
  // upload, killed included, leaves no local "success" that the bucket
  // lacks.
  zarq::base::Error runExtractAll(const std::string& run_request_id);
  // Reads the analyze-all summary, builds the result, runs the checks, makes
  // the session and collaborators and runs the batch. The result comes back
  // also with an error. A run that has stopped already (during the upgrade
  // check) takes up nothing and returns its error with the result.
  zarq::base::WithError<types::ExtractAllResult> startExtractAll(const std::string& run_request_id);
  std::expected<analyze::AnalyzeAllResult, zarq::base::Error> parseAnalyzeAllSummary(
      const std::string& ws);
  zarq::base::Error validateKmsKeyUrx(const std::string& urx);
  types::ExtractAllResult runExtractToEachApplication(types::ExtractAllResult result);
  zarq::base::Error uploadAnalysisJson(const std::string& app_id);
  zarq::base::Error archiveArtifactsForWindows(const std::string& app_id);
  zarq::base::Error uploadContainerFilesArchive(types::ExtractResult& entry);
  void deleteContainerFilesArchive(const std::string& app_id);
  // Writes the summary. With `before_placed`, it gets the written file
  // before the file takes the summary's place, and a failure of it leaves
  // the old summary and is returned as it is.
  zarq::base::Error saveExtractAllSummaryJson(
      const types::ExtractAllResult& result,
      const std::function<zarq::base::Error(const std::string& written)>& before_placed = {});
  // Writes `result` as a failure, "extract-all has not finished": before
  // the batch replaces its first file, so that an earlier run's summary does
  // not stay saying "success" however this run ends, until the run writes
  // its own. None when it was written or when there is no summary to
  // replace (and the folder is not there to hold one).
  zarq::base::Error markExtractAllUnfinished(types::ExtractAllResult result);
  // Uploads `file` as the summary.
  zarq::base::Error uploadExtractAllSummaryJSON(const std::string& file);
  static void addErrorToExtractAllSummary(types::ExtractAllResult& result,
                                          const interrupt::Outcome& failed);

 private:
  // Records the run-level failure in `result` and writes it; returns the
  // failure, or the failure to write.
  zarq::base::Error saveFailure(types::ExtractAllResult& result, const interrupt::Outcome& failed);
  // Upload of a local file to the key with the settings' KMS key.
  std::expected<std::string, zarq::base::Error> upload(const std::string& key,
                                                       const std::string& path);
};

}  // namespace baxtrel::extract
