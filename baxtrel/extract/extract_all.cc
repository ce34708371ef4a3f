/*
 * Runs the batch from the saved analysis summary to the saved extraction summary. The entry call
 * takes workspace, bucket and prefix from the loaded settings, turns the analysis summary into a
 * result with one entry per application, checks the prerequisites, and passes that result by value
 * through the per-application loop and on to the save. The order matters: path and upload helpers
 * rely on the settings copied at the start, and the Kvarn client is made from the session just
 * before the loop. A failing application is recorded in its own entry, while an error returned
 * beside the result ends the whole run. Process-wide counters are written once, after a loop that
 * was not interrupted.
 */
#include "baxtrel/extract/extract_all.h"

#include <chrono>

#include "baxtrel/analyze/analyze.h"
#include "baxtrel/extract/extract.h"
#include "baxtrel/utils/compress/compress.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/powershell/powershell.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/version/version.h"
#include "baxtrel/utils/zarqutils/kvarn/kvarn.h"
#include "baxtrel/utils/zarqutils/kvarn/object_key.h"
#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::extract {
namespace {

constexpr mode_t kSummaryFileMode = 0644;

// The function-local static is built on first use, so the counters do not depend on the start-up
// order of other globals. Writing goes through the setters below; RunCounters gives out a const
// view.
ExtractAllCounts& Counts() {
  static ExtractAllCounts counts;
  return counts;
}

// Gives an empty string when no settings are loaded or no key is set. The check before the batch
// and every upload both read the key through here, so they see the same setting.
std::string SseKmsUrx() {
  auto conf = states::CurrentInitConf();
  return conf ? conf->SseKmsUrx : std::string();
}

// An error that is not an errors::Err, a plain file system error for instance, fails the cast and
// gives false, so the batch counts it as internal.
bool IsUserError(const zarq::base::Error& err) {
  auto entry = std::dynamic_pointer_cast<const errors::Err>(err);
  return entry && entry->IsValidationError();
}

// Lower-case letters, digits and "-", at least one.
bool IsKmsWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Compares against the ASCII range directly, so the result does not depend on the locale. The
// length is not limited.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const ExtractAllCounts& RunCounters() { return Counts(); }

// The setters overwrite and do not add up, so the caller must pass final totals.
void extractAllGlobalImpl::setExtractedAppCount(int n) { Counts().extracted = n; }
void extractAllGlobalImpl::setExtractAllFailedAppCount(int n) { Counts().failed = n; }
void extractAllGlobalImpl::setExtractAllInternalError(int n) { Counts().internal_errors = n; }
void extractAllGlobalImpl::setExtractAllSkippedAppCount(int n) { Counts().skipped = n; }
void extractAllGlobalImpl::setExtractAllSuccessAppCount(int n) { Counts().succeeded = n; }

zarq::base::Error extractAllHelper::runExtractAll(const std::string& run_request_id) {
  const auto conf = states::CurrentInitConf();
  wsHelper = workspace::WorkspaceHelper{conf ? conf->Ws : ""};
  kvarnBucket = conf ? conf->KvarnBucket : "";
  kvarnPrefix = conf ? conf->KvarnPrefix : "";
  auto [result, err] = startExtractAll(run_request_id);
  // Set here as well because the result made when the analysis summary cannot be read comes back
  // without the id, and that result is saved too.
  result.RunRequestId = run_request_id;
  // What the run ended with: what failed because of the interrupt is
  // recorded as the interrupt.
  if (const interrupt::Outcome failed = runCtx.Explain(err)) return saveFailure(result, failed);
  // Only an empty value gets here besides "kvarn"; startExtractAll has already refused any other
  // with an error.
  if (output != "kvarn") {
    if (zarq::base::Error save = saveExtractAllSummaryJson(result)) return save;
  } else {
    // The summary says "success" only once the bucket has it: it is
    // uploaded from beside its place and moved there afterwards.
    interrupt::Outcome up;
    // The upload outcome is kept in `up`, outside the callback, because the save returns a single
    // error and could not otherwise tell a failed upload from a failed write.
    zarq::base::Error save = saveExtractAllSummaryJson(result, [&](const std::string& file) {
      up = runCtx.Explain(uploadExtractAllSummaryJSON(file));
      return up.error();
    });
    // Tested before `save`, since a failed upload sets both. In that case the summary is written a
    // second time, now as a failure; a plain write error is just returned.
    if (up) return saveFailure(result, up);
    if (save) return save;
  }
  progress::Waypointf("Extract-all finished successfully");
  return nullptr;
}

zarq::base::Error extractAllHelper::saveFailure(types::ExtractAllResult& result,
                                                const interrupt::Outcome& failed) {
  addErrorToExtractAllSummary(result, failed);
  if (zarq::base::Error save = saveExtractAllSummaryJson(result)) return save;
  return failed;
}

// The result is filled in before the first check, so each later error return still carries the
// full application list into the saved summary.
zarq::base::WithError<types::ExtractAllResult> extractAllHelper::startExtractAll(
    const std::string& run_request_id) {
  auto summary = parseAnalyzeAllSummary(wsHelper.GetWs());
  if (!summary) {
    // With no readable analysis summary there is nothing to copy, so schema version and system
    // come from this program and the application list stays unset.
    types::ExtractAllResult fresh;
    fresh.Q2VTemplateVersion = version::GetSchemaVersion();
    fresh.Os = os;
    return {std::move(fresh), summary.error()};
  }
  types::ExtractAllResult result;
  result.Q2VTemplateVersion = summary->Q2VTemplateVersion;
  // This is where the final "success" comes from: the batch never sets the run's status, and any
  // value other than "success" is turned into an error below.
  result.Status = summary->Status;
  result.Error = summary->Error;
  result.ErrorType = summary->ErrorType;
  result.Os = summary->Os;
  result.Applications.emplace();
  // value_or returns a vector by value and the loop keeps that temporary alive until it ends. A
  // summary without a list gives no entries.
  for (const analyze::AnalyzeResult& app :
       summary->Applications.value_or(std::vector<analyze::AnalyzeResult>{})) {
    auto entry = std::make_shared<types::ExtractResult>();
    entry->ApplicationId = app.ApplicationId;
    entry->AnalyzeStatus = app.Status;
    entry->ErrorType = app.ErrorType;
    entry->Error = app.Error;
    result.Applications->push_back(std::move(entry));
  }
  result.RunRequestId = run_request_id;
  // Interrupted before (during the upgrade check): nothing is taken up.
  if (zarq::base::Error e = runCtx.Err()) return {std::move(result), e};

  if (summary->Status != "success") {
    // The analysis error text travels as the sub-error, because the Status and Error copied above
    // are overwritten when the failure is saved.
    return {std::move(result),
            errors::AnalyzeAllFailed()->SetSubError(zarq::base::NewError(summary->Error))};
  }
  if (zarq::base::Error e = powershellUtil->PowerShellVersionCheck(
          runCtx.Context(), states::Paths().PowershellPath, "5")) {
    return {std::move(result), e};
  }
  auto conf = states::CurrentInitConf();
  const std::string profile = conf ? conf->ZARQProfile : "";
  if (output == "kvarn") {
    // The bucket is tested before the profile, so a missing setting is reported without making any
    // cloud call.
    if (kvarnBucket.empty()) return {std::move(result), errors::ZARQBucketNotConfigured()};
    if (zarq::base::Error e = profileHelper->ValidateProfile(runCtx.Context(), profile))
      return {std::move(result), e};
    progress::Waypointf("ZARQ prerequisite check succeeded");
    // The key is optional. When it is empty the check is skipped and the uploads pass the empty
    // value on.
    if (const std::string urx = SseKmsUrx(); !urx.empty()) {
      if (zarq::base::Error e = validateKmsKeyUrx(urx)) return {std::move(result), e};
    }
    // With separate files the loop uploads the pieces itself, so extract.ps1 must not receive the
    // upload arguments too. The switch is process-wide and stays off for every application that
    // follows.
    if (separateFiles) UploadSwitch() = false;
  } else if (!output.empty()) {
    return {std::move(result), errors::InvalidArguments()};
  }
  if (zarq::base::Error e = runCtx.Err()) return {std::move(result), e};
  auto sess = profileHelper->CreateSess(runCtx.Context(), profile);
  if (!sess) return {std::move(result), sess.error()};
  // A client that is already bound is kept. The Kvarn client may remain null when there is no
  // factory, which shows up only when something is uploaded.
  if (!extractClient) extractClient = New("windows", fs, *sess, runCtx);
  if (!kvarnClient && newKvarnClient) kvarnClient = newKvarnClient(*sess);
  if (zarq::base::Error e = runCtx.Err()) return {std::move(result), e};
  // The marker works on a copy, so `result` keeps its "success" status for the final summary. It
  // has to come after all checks and before the first extraction.
  if (zarq::base::Error e = markExtractAllUnfinished(result)) return {std::move(result), e};
  result = runExtractToEachApplication(std::move(result));
  // Only an interrupt is returned as an error here. Applications that failed leave the run's
  // status alone and show up in their own entries.
  return {std::move(result), runCtx.Err()};
}

// A missing summary gets its own error, other read errors are passed on unchanged, and a parse
// error is wrapped with its cause.
std::expected<analyze::AnalyzeAllResult, zarq::base::Error>
extractAllHelper::parseAnalyzeAllSummary(const std::string& ws) {
  const std::string path = workspace::WorkspaceHelper{ws}.GetAnalyzeAllSummaryJson();
  auto data = osutil::ReadBoundedFile(*fs, path);
  if (!data) {
    if (osutil::IsNotExist(data.error()))
      return std::unexpected(errors::AnalysisAllSummaryNotFound());
    log::Errorf("Unable to read analyze-all-summary.json, error = %v", data.error());
    return std::unexpected(data.error());
  }
  analyze::AnalyzeAllResult summary;
  if (zarq::base::Error e = zarq::base::json::Unmarshal(*data, summary)) {
    log::Errorf("Unable to unmarshall analyze-all-summary.json, error = %v", e);
    return std::unexpected(errors::InvalidAnalyzeAllFormat()->SetSubError(e));
  }
  // The version must match exactly, so older and newer summaries are both refused.
  if (summary.Q2VTemplateVersion != version::kSchemaVersion) {
    log::Errorf("Schema version of the analyze-all-summary.json: %v, Supported schema version: %v",
                summary.Q2VTemplateVersion, version::GetSchemaVersion());
    return std::unexpected(errors::AnalyzeAllSchemaVersionMismatched());
  }
  return summary;
}

// Splits at each colon and keeps empty pieces. For example "urx:zarq:kms:eu-1:123:key/ab-1" gives
// six parts, with "eu-1" as region, "123" as account and "ab-1" left after "key/". One more colon
// anywhere gives seven parts and is refused, as are upper-case letters in the region or id.
zarq::base::Error extractAllHelper::validateKmsKeyUrx(const std::string& urx) {
  // urx:zarq:kms:<region>:<account>:key/<id>
  std::vector<std::string_view> parts;
  std::string_view rest = urx;
  for (size_t colon; (colon = rest.find(':')) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  // The text after the last colon is not pushed by the loop, so n colons give n + 1 parts.
  parts.push_back(rest);
  // The size test must come first because it guards the indexing, and starts_with guards
  // substr(4), which throws on a shorter part. A bare "key/" leaves an empty word and fails.
  const bool ok = parts.size() == 6 && parts[0] == "urx" && parts[1] == "zarq" &&
                  parts[2] == "kms" && IsKmsWord(parts[3]) && IsDigits(parts[4]) &&
                  parts[5].starts_with("key/") && IsKmsWord(parts[5].substr(4));
  return ok ? nullptr : errors::InvalidKmsKeyUrx();
}

types::ExtractAllResult extractAllHelper::runExtractToEachApplication(
    types::ExtractAllResult result) {
  int failed = 0, internal = 0, skipped = 0;
  const int total = result.Applications ? static_cast<int>(result.Applications->size()) : 0;
  // Gives the conditional below an lvalue on both sides, so the loop works on the real entries
  // through a reference and not on a copy.
  std::vector<std::shared_ptr<types::ExtractResult>> none;
  for (auto& entry_ptr : result.Applications ? *result.Applications : none) {
    // The applications not taken up keep an empty extract status.
    if (runCtx.Stopped()) return result;
    // A null entry is replaced by an empty one, whose analyze status is not "success", so it is
    // counted as skipped.
    if (!entry_ptr) entry_ptr = std::make_shared<types::ExtractResult>();
    types::ExtractResult& entry = *entry_ptr;
    const std::string id = entry.ApplicationId;
    // The error copied from the analysis stays in the entry and explains why it was skipped.
    if (entry.AnalyzeStatus != "success") {
      entry.ExtractStatus = "skipped";
      ++skipped;
      log::Infof("Skipping %s because it has an analyze status as %s", id, entry.AnalyzeStatus);
      continue;
    }
    // Matches the text anywhere in the id. The entry gets an error and a type but counts as
    // skipped, not as failed.
    if (id.find("java-generic") != std::string::npos) {
      entry.ExtractStatus = "skipped";
      entry.Error = "Generic Java applications are not supported";
      entry.ErrorType = "user-validation-error";
      ++skipped;
      log::Infof("Skipping %s because process mode is not supported yet", id);
      continue;
    }
    // Comes before the first log line of the application, so that line already carries its id as
    // context.
    host->InitApp("extract", id);
    log::Infof("Extracting application %v", id);
    // The application's own step: a failure below is shown under it, never
    // under a step an earlier application left (its support bundle upload).
    // It ends with the application, so what fails after the batch is not
    // shown under the last one.
    progress::Initf("Extracting artifacts for application %v", id);
    types::MetricInput input;
    input.AppId = id;
    input.Cmd = "extract";
    input.StartTime = std::chrono::system_clock::now();
    input.RequestId = result.RunRequestId;

    bool archives_to_delete = false;
    // Runs the steps in order and returns the first error. The status becomes "success" only on
    // the last lines, so an early return never leaves it set.
    auto steps = [&]() -> zarq::base::Error {
      if (zarq::base::Error e = extractClient->StartExtraction(id)) {
        log::Errorf("Error in running extract for app %v: %v", id, e);
        return e;
      }
      // No step starts, and no success is claimed, once the run was
      // interrupted: a script may end well after it was told to stop.
      if (zarq::base::Error e = runCtx.Err()) return e;
      if (output == "kvarn" && separateFiles) {
        // Set before the first upload and before archiving, so an archive left by a step that
        // fails halfway is removed as well. If the extraction itself fails, it stays false and
        // nothing is deleted.
        archives_to_delete = true;
        if (zarq::base::Error e = uploadAnalysisJson(id)) return e;
        if (zarq::base::Error e = runCtx.Err()) return e;
        if (zarq::base::Error e = archiveArtifactsForWindows(id)) return e;
        if (zarq::base::Error e = runCtx.Err()) return e;
        if (zarq::base::Error e = uploadContainerFilesArchive(entry)) return e;
      }
      entry.ExtractStatus = "success";
      progress::Waypointf("Successfully extracted application %s", id);
      return nullptr;
    };
    // An exception from a step is held here and not passed on at once, so the archives are deleted
    // before the host's handler receives it.
    std::exception_ptr crash;
    interrupt::Outcome outcome;
    try {
      outcome = runCtx.Explain(steps());
    } catch (...) {
      crash = std::current_exception();
    }
    // Sets both counters: a validation error raises only `failed`, while anything else raises
    // `internal` too, so `internal` is a subset of `failed`.
    if (outcome) {
      entry.ExtractStatus = "failure";
      entry.ErrorType = outcome.Type();
      entry.Error = outcome.Text();
      input.Err = outcome;
      ++failed;
      if (!IsUserError(outcome)) ++internal;
    }
    if (archives_to_delete) deleteContainerFilesArchive(id);
    host->handleMetric(input, crash);
    progress::EndStep();
  }
  // After an interrupt the process-wide counters keep their earlier values, since the local ones
  // cover only part of the list.
  if (runCtx.Stopped()) return result;
  globals->setExtractedAppCount(total);
  globals->setExtractAllFailedAppCount(failed);
  globals->setExtractAllInternalError(internal);
  globals->setExtractAllSkippedAppCount(skipped);
  // Successes are derived, not counted: 10 applications with 2 failed and 3 skipped give 5.
  globals->setExtractAllSuccessAppCount(total - failed - skipped);
  progress::Waypointf(
      "Attempted extraction for %d app(s). %d app(s) succeeded. %d app(s) failed. %d app(s) "
      "skipped",
      total, total - failed - skipped, failed, skipped);
  return result;
}

zarq::base::Error extractAllHelper::uploadAnalysisJson(const std::string& app_id) {
  log::Infof("Uploading analysis.json for %s", app_id);
  // An AppPath holds either a path or an error, so it must be tested before it is dereferenced.
  const workspace::AppPath path = wsHelper.GetAnalysisJson(app_id);
  if (!path) return path.error();
  const std::string key =
      zarqutils::kvarn::ObjectKey(kvarnPrefix, {app_id, workspace::kAnalysisFile});
  auto location = upload(key, *path);
  if (!location) {
    log::Errorf("Failed to upload analysis.json to %s",
                zarq::base::Sprintf("kvarn://%s/%s", kvarnBucket, key));
    return location.error();
  }
  return nullptr;
}

zarq::base::Error extractAllHelper::archiveArtifactsForWindows(const std::string& app_id) {
  const workspace::AppPath source = wsHelper.GetContainerArtifactDirectory(app_id);
  const workspace::AppPath archive = wsHelper.GetContainerArchive(app_id);
  if (!source) return source.error();
  if (!archive) return archive.error();
  log::Infof("Archiving %s to %s", *source, *archive);
  if (zarq::base::Error e =
          compressUtils->CompressWithNameWind(runCtx.Context(), *source, *archive)) {
    log::Errorf("Failed to compress ContainerFiles for app %s: %v", app_id, e);
    // The cause is kept as the sub-error; the outer error decides how the entry is classed.
    return errors::ArchiveCreationFailed()->SetSubError(e);
  }
  log::Infof("Archived %s to %s", *source, *archive);
  return nullptr;
}

zarq::base::Error extractAllHelper::uploadContainerFilesArchive(types::ExtractResult& entry) {
  const std::string& id = entry.ApplicationId;
  log::Infof("Uploading container archive for: %s", id);
  const workspace::AppPath path = wsHelper.GetContainerArchive(id);
  if (!path) return path.error();
  const std::string key =
      zarqutils::kvarn::ObjectKey(kvarnPrefix, {id, workspace::kContainerArchiveFile});
  log::Infof("Uploading container archive at %s", *path);
  auto location = upload(key, *path);
  if (!location) {
    log::Errorf("Failed to upload %s: %v", *path, location.error());
    return location.error();
  }
  // Written only after the upload succeeded, so an entry that names an archive refers to an object
  // that was stored.
  entry.ExtractedArchive = zarq::base::Sprintf("kvarn://%s/%s", kvarnBucket, key);
  log::Infof("Successfully uploaded %s to %s", *path, *location);
  return nullptr;
}

// Returns nothing and only logs, so a failed cleanup cannot change the outcome of the application.
// It does not use the run's context and therefore also works after an interrupt. An id without a
// valid path ends the cleanup, while a failed removal moves on to the next archive.
void extractAllHelper::deleteContainerFilesArchive(const std::string& app_id) {
  log::Infof("Deleting container archive for: %s", app_id);
  for (const workspace::AppPath& archive :
       {wsHelper.GetContainerArchive(app_id), wsHelper.GetApplicationArchive(app_id)}) {
    if (!archive) {
      log::Errorf("Failed to delete container archive of %s: %v", app_id, archive.error());
      return;
    }
    const std::string& path = *archive;
    log::Infof("Deleting container archive at %s", path);
    if (zarq::base::Error e = fs->Remove(path)) {
      log::Errorf("Failed to delete container archive %s: %v", path, e);
      continue;
    }
    log::Infof("Deleted container archive %s", path);
  }
}

zarq::base::Error extractAllHelper::saveExtractAllSummaryJson(
    const types::ExtractAllResult& result,
    const std::function<zarq::base::Error(const std::string& written)>& before_placed) {
  std::string text;
  try {
    text = zarq::base::json::Marshal(result, {.indent = " "});
  } catch (const std::exception& ex) {
    log::Errorf("failed to unmarshall extract all summary: %v", ex.what());
    return errors::ExtractAllSaveError()->SetSubError(zarq::base::NewError(ex.what()));
  }
  const std::string path = wsHelper.GetExtractAllSummaryJson();
  // A failure of `before_placed` is its caller's, returned as it is.
  bool refused = false;
  zarq::base::Error e = before_placed ? osutil::ReplaceFileAfter(*fs, path, text, kSummaryFileMode,
                                                                 [&](const std::string& written) {
                                                                   zarq::base::Error err =
                                                                       before_placed(written);
                                                                   refused = err != nullptr;
                                                                   return err;
                                                                 })
                                      : osutil::ReplaceFile(*fs, path, text, kSummaryFileMode);
  // Only write failures are logged and wrapped. The return below then passes on either null or the
  // callback's own error.
  if (e && !refused) {
    log::Errorf("failed to write extract-all-summary.json due to: %v", e);
    return errors::ExtractAllSaveError()->SetSubError(e);
  }
  return e;
}

zarq::base::Error extractAllHelper::markExtractAllUnfinished(types::ExtractAllResult result) {
  // If the run has stopped by now, Explain puts the interrupt in place of this text.
  addErrorToExtractAllSummary(result,
                              runCtx.Explain(zarq::base::NewError("extract-all has not finished")));
  zarq::base::Error err = saveExtractAllSummaryJson(result);
  if (!err) return nullptr;
  // A summary that is not there claims nothing.
  auto there = fs->Exists(wsHelper.GetExtractAllSummaryJson());
  // After a failed write there are three cases: no summary there gives null and the batch may go
  // on, an existing summary gives the write error because it could still say "success", and a
  // failed lookup gives the write error as well.
  return there && !*there ? nullptr : err;
}

zarq::base::Error extractAllHelper::uploadExtractAllSummaryJSON(const std::string& file) {
  // The key uses the fixed summary name and not that of `file`, which at this point lies beside
  // its final place.
  auto location =
      upload(zarqutils::kvarn::ObjectKey(kvarnPrefix, {workspace::kExtractAllSummaryFile}), file);
  if (!location) {
    log::Errorf("Failed to upload extract-all-summary.json: %v", location.error());
    return location.error();
  }
  log::Infof("Uploaded extract-all-summary.json to %s", *location);
  return nullptr;
}

std::expected<std::string, zarq::base::Error> extractAllHelper::upload(const std::string& key,
                                                                       const std::string& path) {
  // A client that could not be made is reported here as an ordinary error, so it fails the
  // application or the summary upload that needed it.
  if (!kvarnClient)
    return std::unexpected(zarq::base::NewError("no Kvarn client is available in this build"));
  return kvarnClient->Upload(runCtx.Context(), kvarnBucket, key, path, SseKmsUrx());
}

void extractAllHelper::addErrorToExtractAllSummary(types::ExtractAllResult& result,
                                                   const interrupt::Outcome& failed) {
  // Replaces all three fields together, including the values copied from the analysis summary, so
  // status, text and type always describe the same failure.
  result.Status = "failure";
  result.Error = failed.Text();
  result.ErrorType = failed.Type();
}

}  // namespace baxtrel::extract
