/*
 * Checks how a batch run turns the analyze-all summary of a workspace into extractions, uploads
 * and an extract-all summary. The fixture wires extractAllHelper to fakes that record their calls;
 * a test writes the input summary, sets the output and settings, runs startExtractAll or the whole
 * runExtractAll, and compares the result, the records and the files on disk. startExtractAll hands
 * back a result and an error side by side, while runExtractAll also writes the summary file and
 * uploads it. The current settings are shared by the whole process, so the fixture resets them
 * around a test. The final test puts the real upload helper and a local fake cloud in place of the
 * upload fake.
 */
#include "baxtrel/extract/extract_all.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "baxtrel/analyze/analyze.h"
#include "baxtrel/extract/extract.h"
#include "baxtrel/utils/compress/compress.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/powershell/powershell.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/zarqutils/kvarn/kvarn.h"
#include "baxtrel/utils/zarqutils/zarqprofile/fake_cloud.h"
#include "testing/fakezarq/fakezarq.h"
#include "testing/tempdir/tempdir.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/zarq/session/session_testenv.h"

namespace baxtrel::extract {
namespace {

namespace fs = std::filesystem;

// Turns an error into text a table can hold: the name of an errors::Err, "plain: " and the message
// for another error, and an empty string for null. An expected "" therefore means success, and the
// prefix keeps an unnamed error from matching a name.
std::string ErrName(const zarq::base::Error& e) {
  auto entry = std::dynamic_pointer_cast<const errors::Err>(e);
  return entry ? entry->Name() : (e ? "plain: " + e->Error() : "");
}

// Accepts whatever version is asked for, so that runs get to the later steps without a PowerShell
// on the machine.
class okPowerShell final : public powershell::PSVersionCheck {
 public:
  zarq::base::Error PowerShellVersionCheck(const zarq::Context&, const std::string&,
                                           std::string_view) override {
    return nullptr;
  }
};

// Fills Artifacts like extract.ps1 would, or fails for the listed ids.
class fakeExtraction final : public extractHelper {
 public:
  // The folder must be the helper's own workspace: the files made here are the ones the helper
  // later packs and uploads.
  explicit fakeExtraction(std::string ws) : ws_(std::move(ws)) {}
  zarq::base::Error StartExtraction(const std::string& id) override {
    // Recorded before the failure lookup, so started lists the extractions that fail as well.
    started.push_back(id);
    summaries.push_back(tempdir::ReadFile(ws_ + "/extract-all-summary.json"));
    // A listed id returns before a file is written, so its folder gets neither Artifacts nor
    // analysis.json from this call.
    if (auto it = failures.find(id); it != failures.end()) return it->second;
    fs::create_directories(ws_ + "/" + id + "/Artifacts");
    std::ofstream(ws_ + "/" + id + "/Artifacts/entrypoint.ps1") << "entry of " << id;
    // Two bytes are enough for the upload tests, which expect a size above zero and find "{}"
    // again in the object store.
    std::ofstream(ws_ + "/" + id + "/analysis.json") << "{}";
    return nullptr;
  }
  std::vector<std::string> started;
  // extract-all-summary.json as each extraction found it.
  std::vector<std::string> summaries;
  // Keyed by application id; an id that is not in the map succeeds.
  std::map<std::string, zarq::base::Error> failures;

 private:
  std::string ws_;
};

// Answers uploads from memory. A call goes through the hook, then the lookup in failing, then the
// record, so a refused key is seen by the hook but does not appear in uploads.
class fakeKvarn final : public KvarnApi {
 public:
  std::expected<std::string, zarq::base::Error> Upload(const zarq::Context&,
                                                       const std::string& bucket,
                                                       const std::string& key,
                                                       const std::string& path,
                                                       const std::string& kms) override {
    if (during) during(path);
    if (failing.count(key)) return std::unexpected(errors::ZARQBucketNotFound());
    // The size is taken during the call because the helper may delete the file afterwards. A
    // missing file is recorded as 0, since fs::file_size would throw for it.
    uploads.push_back({bucket, key, fs::exists(path) ? fs::file_size(path) : 0, kms});
    return "https://" + bucket + ".kvarn.test/" + key;
  }
  std::expected<std::string, zarq::base::Error> GetBucketRegion(const zarq::Context&,
                                                                const std::string&) override {
    return "zi-voro-1";
  }
  struct Upload_ {
    std::string bucket, key;
    uintmax_t size;
    std::string kms;
  };
  std::vector<Upload_> uploads;
  // Holds full object keys, prefix included, such as "p/service-c-4/analysis.json".
  std::set<std::string> failing;
  // Called with the local path of each upload, before it is answered.
  std::function<void(const std::string& path)> during;
};

// Both calls go into one list, which lets a test check their order as well as the profile they
// were given.
class fakeProfiles final : public zarqProfileHelper {
 public:
  std::expected<std::shared_ptr<zarq::session::Session>, zarq::base::Error> CreateSess(
      const zarq::Context&, const std::string& p) override {
    calls.push_back("session " + p);
    if (session_error) return std::unexpected(session_error);
    // A null session inside the expected still counts as success; the fakes for extraction and
    // upload have no use for a real one.
    return nullptr;
  }
  zarq::base::Error ValidateProfile(const zarq::Context&, const std::string& p) override {
    calls.push_back("validate " + p);
    // Runs before the answer is given, so a test can interrupt the run while the check is still
    // under way.
    if (during_validate) during_validate();
    return validate_error;
  }
  std::vector<std::string> calls;
  // Both are null to begin with, which means that the calls succeed.
  zarq::base::Error session_error, validate_error;
  std::function<void()> during_validate;
};

// Flattens each call to one string, so a whole batch can be compared as a list.
class recordingHost final : public extractAllHost {
 public:
  void InitApp(const std::string& command, const std::string& id) override {
    contexts.push_back(command + " " + id);
  }
  void handleMetric(types::MetricInput& input, std::exception_ptr) override {
    // The error name comes last, so a success leaves a trailing space, as in "iis-a-1 extract rid
    // ".
    metrics.push_back(input.AppId + " " + input.Cmd + " " + input.RequestId + " " +
                      ErrName(input.Err));
  }
  std::vector<std::string> contexts, metrics;
};

// A clean SDK environment too: the upload test makes a session.
class ExtractAllTest : public zarq::session::SessionEnvTest {
 protected:
  void SetUp() override {
    SessionEnvTest::SetUp();
    states::ResetForTesting();
    ws_ = dir_.Path("ws");
    // The folder has to exist before a run, because saving the summary does not create it.
    fs::create_directories(ws_);
    SetSettings("");
    // This latch is not tripped by the fixture; a test that wants an interrupt brings a latch of
    // its own.
    h_.runCtx = interrupt::RunContext(std::make_shared<interrupt::Latch>());
    h_.fs = osutil::NewOsFs();
    h_.powershellUtil = std::make_shared<okPowerShell>();
    h_.profileHelper = profiles_;
    // The real compressor on the real file system: the archives in the upload tests are true
    // files, which is why their sizes and removal can be checked.
    h_.compressUtils = std::make_shared<compress::compressUtilsImpl>();
    h_.wsHelper = workspace::WorkspaceHelper{ws_};
    h_.extractClient = extraction_;
    h_.kvarnClient = kvarn_;
    h_.host = host_;
    h_.globals = std::make_shared<extractAllGlobalImpl>();
    h_.kvarnBucket = "bkt";
  }
  void TearDown() override {
    states::ResetForTesting();
    SessionEnvTest::TearDown();
  }

  // Replaces the current settings as a whole. runExtractAll takes the bucket and prefix from here,
  // whereas tests that call startExtractAll directly set the fields of h_ themselves.
  void SetSettings(const std::string& kms, const std::string& bucket = "bkt",
                   const std::string& prefix = "") {
    types::InitConfTempl conf;
    conf.Ws = ws_;
    conf.ZARQProfile = "deploy";
    conf.KvarnBucket = bucket;
    conf.KvarnPrefix = prefix;
    conf.SseKmsUrx = kms;
    states::SetCurrentInitConf(std::make_shared<const types::InitConfTempl>(conf));
  }
  // Writes the input of a run, not the extract-all summary that the run produces.
  void Summary(const std::string& text) { dir_.Write("ws/analyze-all-summary.json", text); }

  // Must stay above extraction_, whose initializer asks it for a path; members are initialized in
  // the order of their declaration.
  tempdir::TempDir dir_;
  std::string ws_;
  extractAllHelper h_;
  // h_ holds these same objects through their interfaces. The fixture keeps the concrete types, so
  // a test can set failures and read the records.
  std::shared_ptr<fakeProfiles> profiles_ = std::make_shared<fakeProfiles>();
  // The path is spelled out because ws_ is still empty at this point; SetUp fills it later.
  std::shared_ptr<fakeExtraction> extraction_ = std::make_shared<fakeExtraction>(dir_.Path("ws"));
  std::shared_ptr<fakeKvarn> kvarn_ = std::make_shared<fakeKvarn>();
  std::shared_ptr<recordingHost> host_ = std::make_shared<recordingHost>();
};

// Five entries that cover the outcomes of a batch: three that can be extracted, one refused by the
// analysis and one generic Java service that is skipped. The last three leave out the error
// fields, which must load all the same, and the request id "old" must give way to that of the run.
constexpr char kFourApps[] =
    R"({"q2VTemplateVersion": "1.0", "status": "success", "error": "", "error_type": "",
  "applications": [
    {"application_id": "iis-a-1", "status": "success", "error_type": "", "error": "", "analysis_file": "x"},
    {"application_id": "iis-b-2", "status": "cannot-containerize", "error_type": "user-validation-error",
     "error": "no ports"},
    {"application_id": "service-java-generic-3", "status": "success"},
    {"application_id": "service-c-4", "status": "success"},
    {"application_id": "service-d-5", "status": "success"}],
  "os": "windows", "run_request-id": "old"})";

// Goes from a missing file through broken JSON and a wrong version to an analysis that failed. In
// each case the result must still be complete enough to be saved, with version and system filled
// in even when there was no file to read.
TEST_F(ExtractAllTest, SummaryProblemsComeBackWithTheResultToWrite) {
  struct Case {
    std::string summary;  // "-" for none
    std::string error;
    // False means that Applications is unset, not that it is an empty list.
    bool has_list;
  };
  const std::vector<Case> cases = {
      {"-", "AnalysisAllSummaryNotFound", false},
      {"{", "InvalidAnalyzeAllFormat", false},
      {R"({"q2VTemplateVersion": "2.0", "status": "success"})", "AnalyzeAllSchemaVersionMismatched",
       false},
      {R"({"q2VTemplateVersion": "1.0", "status": "failure", "error": "discovery <failed>",
          "applications": [{"application_id": "iis-a-1", "status": "success"}], "os": "windows"})",
       "AnalyzeAllFailed", true},
  };
  for (const Case& c : cases) {
    // Clears the file of the previous case. In the first round there is none, and fs::remove then
    // returns false without throwing.
    fs::remove(ws_ + "/analyze-all-summary.json");
    if (c.summary != "-") Summary(c.summary);
    auto [result, err] = h_.startExtractAll("rid");
    EXPECT_EQ(ErrName(err), c.error) << c.summary;
    EXPECT_EQ(result.Applications.has_value(), c.has_list) << c.summary;
    // The version is that of the summary being written, not a copy of the input: the case with
    // "2.0" expects "1.0" here too.
    EXPECT_EQ(result.Q2VTemplateVersion, "1.0");
    EXPECT_EQ(result.Os, "windows");
    // startExtractAll returned the error beside the result, so it has to be put into the result
    // before the save.
    extractAllHelper::addErrorToExtractAllSummary(result, h_.runCtx.Explain(err));
    result.RunRequestId = "rid";
    ASSERT_EQ(h_.saveExtractAllSummaryJson(result), nullptr);
    auto doc = zarq::base::json::Parse(tempdir::ReadFile(ws_ + "/extract-all-summary.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Find("status")->text(), "failure");
    EXPECT_EQ(doc->Find("error_type")->text(), "user-validation-error");
    // An unset list is written as null rather than as an empty array.
    EXPECT_EQ(doc->Find("applications")->is_null(), !c.has_list);
  }
  // The analyze-all error text is carried over unchanged.
  auto [result, err] = h_.startExtractAll("rid");
  // The file of the last case is still in place, so this run meets the failed analysis once more.
  EXPECT_EQ(
      err->Error(),
      "Not able to proceed with extract-all as analyze-all failed. Please re-run \"analyze-all\" "
      "command: discovery <failed>");
  // An empty status marks an application that the batch did not get to, as distinct from "skipped"
  // or "failure".
  EXPECT_EQ(result.Applications->at(0)->ExtractStatus, "");
  EXPECT_TRUE(extraction_->started.empty());
  EXPECT_TRUE(profiles_->calls.empty());
}

// Fixes the file byte for byte: one space per level, this order of keys, empty strings kept and no
// newline at the end. The characters <, > and & are written as JSON escapes. Programs that read
// the summary depend on the odd key "run_request-id" as it stands.
TEST_F(ExtractAllTest, TheSummaryFileLayout) {
  types::ExtractAllResult r;
  r.Q2VTemplateVersion = "1.0";
  r.Status = "success";
  // Makes an empty list to add to; without it the optional would have no value to push into.
  r.Applications.emplace();
  auto e = std::make_shared<types::ExtractResult>();
  e->ApplicationId = "iis-a-1";
  e->Error = "<a & b>";
  r.Applications->push_back(e);
  r.Os = "windows";
  r.RunRequestId = "rid";
  ASSERT_EQ(h_.saveExtractAllSummaryJson(r), nullptr);
  EXPECT_EQ(tempdir::ReadFile(ws_ + "/extract-all-summary.json"),
            "{\n \"q2VTemplateVersion\": \"1.0\",\n \"status\": \"success\",\n \"error\": \"\",\n "
            "\"error_type\": \"\",\n"
            " \"applications\": [\n  {\n   \"application_id\": \"iis-a-1\",\n   "
            "\"analyze_status\": \"\",\n"
            "   \"error_type\": \"\",\n   \"error\": \"\\u003ca \\u0026 b\\u003e\",\n   "
            "\"extract_status\": \"\",\n"
            "   \"extracted_archive\": \"\"\n  }\n ],\n \"os\": \"windows\",\n \"run_request-id\": "
            "\"rid\"\n}");
  EXPECT_EQ(tempdir::ModeOf(ws_ + "/extract-all-summary.json"), 0644);

  // A summary that cannot be written leaves nothing behind.
  h_.wsHelper = workspace::WorkspaceHelper{dir_.Path("gone")};
  // The missing folder is reported as a save error and is not created on the way.
  EXPECT_EQ(ErrName(h_.saveExtractAllSummaryJson(r)), "ExtractAllSaveError");
  EXPECT_FALSE(fs::exists(dir_.Path("gone")));
}

// One extraction is made to fail in the middle. The first and last applications succeed, the
// second is skipped for its analysis status, the third for its type, and the fourth fails without
// stopping the fifth.
TEST_F(ExtractAllTest, BatchGoesOnAfterAFailureAndCountsEveryOutcome) {
  Summary(kFourApps);
  extraction_->failures["service-c-4"] =
      errors::EntryfileGenFailed()->SetSubError(zarq::base::NewError("disk full"));
  auto [result, err] = h_.startExtractAll("rid");
  // A failed application is recorded in its own entry; the run as a whole still returns no error.
  ASSERT_EQ(err, nullptr);
  const auto& apps = *result.Applications;
  ASSERT_EQ(apps.size(), 5u);
  std::vector<std::string> statuses;
  for (const auto& a : apps) statuses.push_back(a->ExtractStatus);
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"success", "skipped", "skipped", "failure", "success"}));
  // A skipped application keeps the error its analysis gave. The Java service had none, so the
  // batch supplies the text and the type for it.
  EXPECT_EQ(apps[1]->Error, "no ports");
  EXPECT_EQ(apps[2]->Error, "Generic Java applications are not supported");
  EXPECT_EQ(apps[2]->ErrorType, "user-validation-error");
  EXPECT_EQ(apps[3]->ErrorType, "internal-error");
  // The message of the sub-error is joined to that of the outer error with a colon.
  EXPECT_EQ(apps[3]->Error, "Error generating entryfile: disk full");
  EXPECT_EQ(apps[0]->ExtractedArchive, "");
  // Skipped applications reach neither the extraction nor the host, so the three records list the
  // same three ids.
  EXPECT_EQ(extraction_->started,
            (std::vector<std::string>{"iis-a-1", "service-c-4", "service-d-5"}));
  EXPECT_EQ(host_->contexts, (std::vector<std::string>{"extract iis-a-1", "extract service-c-4",
                                                       "extract service-d-5"}));
  EXPECT_EQ(host_->metrics, (std::vector<std::string>{"iis-a-1 extract rid ",
                                                      "service-c-4 extract rid EntryfileGenFailed",
                                                      "service-d-5 extract rid "}));
  const ExtractAllCounts& c = RunCounters();
  // The first number counts the skipped applications as well: 2 succeeded, 1 failed and 2 skipped
  // make 5. The failed one is counted a second time as an internal error.
  EXPECT_EQ(std::vector<int>({c.extracted, c.succeeded, c.failed, c.internal_errors, c.skipped}),
            std::vector<int>({5, 2, 1, 1, 2}));
  // Without --output nothing is checked or uploaded, yet a session is made.
  EXPECT_EQ(profiles_->calls, std::vector<std::string>{"session deploy"});
  EXPECT_TRUE(kvarn_->uploads.empty());
}

// With separateFiles an application sends analysis.json first and ContainerFiles.zip second.
// Refusing the first file of service-c-4 therefore also keeps its archive from being made, and the
// batch goes on to service-d-5.
TEST_F(ExtractAllTest, SeparateFilesUploadUnderThePrefixAndDeleteTheArchives) {
  Summary(kFourApps);
  SetSettings("urx:zarq:kms:zi-voro-1:123456789012:key/k-1");
  h_.output = "kvarn";
  h_.separateFiles = true;
  h_.kvarnPrefix = "p/";
  // Switched on beforehand, so that the check after the run shows that the run itself turned it
  // off.
  UploadSwitch() = true;
  kvarn_->failing = {"p/service-c-4/analysis.json"};
  // A stray file in the workspace; the exact list of keys below would show it if it were uploaded.
  std::ofstream(ws_ + "/stale.txt") << "";
  auto [result, err] = h_.startExtractAll("rid");
  ASSERT_EQ(err, nullptr);
  EXPECT_FALSE(UploadSwitch());
  // The profile is validated before a session is made from it.
  EXPECT_EQ(profiles_->calls, (std::vector<std::string>{"validate deploy", "session deploy"}));
  std::vector<std::string> keys;
  for (const auto& u : kvarn_->uploads) {
    keys.push_back(u.key);
    EXPECT_EQ(u.kms, "urx:zarq:kms:zi-voro-1:123456789012:key/k-1");
    EXPECT_GT(u.size, 0u) << u.key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "p/iis-a-1/analysis.json", "p/iis-a-1/ContainerFiles.zip",
                      "p/service-d-5/analysis.json", "p/service-d-5/ContainerFiles.zip"}));
  const auto& apps = *result.Applications;
  // The location names the archive, not the analysis file that was uploaded before it.
  EXPECT_EQ(apps[0]->ExtractedArchive, "kvarn://bkt/p/iis-a-1/ContainerFiles.zip");
  EXPECT_EQ(apps[3]->ExtractStatus, "failure");
  // A missing bucket is put down to the user, unlike the entry file failure in the batch test,
  // which is internal.
  EXPECT_EQ(apps[3]->ErrorType, "user-validation-error");
  EXPECT_EQ(apps[3]->ExtractedArchive, "");
  // The archives are gone again, and none was made after the failed upload.
  for (const char* id : {"iis-a-1", "service-c-4", "service-d-5"}) {
    EXPECT_FALSE(fs::exists(ws_ + "/" + id + "/ContainerFiles.zip")) << id;
    // Deleting the archive must leave the files it was made from.
    EXPECT_TRUE(fs::exists(ws_ + "/" + id + "/Artifacts/entrypoint.ps1")) << id;
  }

  // The summary goes to the prefix too.
  ASSERT_EQ(h_.saveExtractAllSummaryJson(result), nullptr);
  const std::string summary = ws_ + "/extract-all-summary.json";
  ASSERT_EQ(h_.uploadExtractAllSummaryJSON(summary), nullptr);
  EXPECT_EQ(kvarn_->uploads.back().key, "p/extract-all-summary.json");
  // Without a prefix the key is the bare file name, with no slash in front.
  h_.kvarnPrefix = "";
  ASSERT_EQ(h_.uploadExtractAllSummaryJSON(summary), nullptr);
  EXPECT_EQ(kvarn_->uploads.back().key, "extract-all-summary.json");
}

// In each case one check refuses the run. The result still holds all five applications, because
// the summary is read before these checks.
TEST_F(ExtractAllTest, KvarnChecksRunInOrderAfterTheSummaryAndPowerShell) {
  struct Case {
    std::string output;
    std::string bucket;
    std::string kms;
    zarq::base::Error validate;
    std::string error;
  };
  // The output name is case-sensitive, so "KVARN" is refused. The rows with a key URX try, in
  // turn, capitals in the key id, another partition, a letter in the account number, an alias in
  // place of a key, and a colon after the key id.
  const std::vector<Case> cases = {
      {"KVARN", "bkt", "", nullptr, "InvalidArguments"},
      {"kvarn", "", "", nullptr, "ZARQBucketNotConfigured"},
      {"kvarn", "bkt", "", errors::ZARQPreReqFailed(), "ZARQPreReqFailed"},
      {"kvarn", "bkt", "urx:zarq:kms:zi-voro-1:12:key/UPPER", nullptr, "InvalidKmsKeyUrx"},
      {"kvarn", "bkt", "urx:zarq-cn:kms:zi-voro-1:12:key/k", nullptr, "InvalidKmsKeyUrx"},
      {"kvarn", "bkt", "urx:zarq:kms:zi-voro-1:12a:key/k", nullptr, "InvalidKmsKeyUrx"},
      {"kvarn", "bkt", "urx:zarq:kms:zi-voro-1:12:alias/k", nullptr, "InvalidKmsKeyUrx"},
      {"kvarn", "bkt", "urx:zarq:kms:zi-voro-1:12:key/k:x", nullptr, "InvalidKmsKeyUrx"},
  };
  Summary(kFourApps);
  for (const Case& c : cases) {
    h_.output = c.output;
    // The bucket check looks at this field: SetSettings below leaves "bkt" in the settings even
    // for the case with an empty bucket.
    h_.kvarnBucket = c.bucket;
    SetSettings(c.kms);
    // Set in every round, null included, so that the error of one case does not carry over into
    // the next.
    profiles_->validate_error = c.validate;
    auto [result, err] = h_.startExtractAll("rid");
    EXPECT_EQ(ErrName(err), c.error) << c.output << " " << c.kms;
    EXPECT_EQ(result.Applications->size(), 5u);
  }
  EXPECT_TRUE(extraction_->started.empty());

  // A session that cannot be made ends the run before the batch.
  h_.output = "";
  profiles_->session_error = zarq::base::NewError("no credentials");
  auto [result, err] = h_.startExtractAll("rid");
  // The session's error comes back as it is and not inside an errors::Err, hence the "plain: "
  // prefix.
  EXPECT_EQ(ErrName(err), "plain: no credentials");
  EXPECT_TRUE(extraction_->started.empty());
}

// Four runs share the workspace and the fakes, so their order matters: the first needs the
// analyze-all summary to be missing, and each later one finds the files of the run before.
TEST_F(ExtractAllTest, TheCommandWritesTheSummaryAndUploadsIt) {
  const std::string path = ws_ + "/extract-all-summary.json";
  // Reads the file again on each call, so it shows the state after the latest run.
  const auto summary = [&] { return zarq::base::json::Parse(tempdir::ReadFile(path)); };

  // A run-level error: written with the failure, nothing uploaded.
  h_.output = "kvarn";
  EXPECT_EQ(ErrName(h_.runExtractAll("rid-1")), "AnalysisAllSummaryNotFound");
  EXPECT_EQ(summary()->Find("run_request-id")->text(), "rid-1");
  EXPECT_EQ(summary()->Find("error")->text(),
            "analyze-all-summary.json does not exist. Please run \"analyze-all\" "
            "command first");
  EXPECT_TRUE(kvarn_->uploads.empty());

  Summary(kFourApps);
  ASSERT_EQ(h_.runExtractAll("rid-2"), nullptr);
  // Without separateFiles the summary is the one file sent through this client.
  ASSERT_EQ(kvarn_->uploads.size(), 1u);
  EXPECT_EQ(kvarn_->uploads[0].key, "extract-all-summary.json");
  EXPECT_EQ(kvarn_->uploads[0].size, fs::file_size(path));
  EXPECT_EQ(summary()->Find("status")->text(), "success");
  EXPECT_EQ(summary()->Find("applications")->items()[0].Find("extract_status")->text(), "success");

  // The success takes the summary's place only once the bucket has it:
  // while it is uploaded, from beside its place, the file there still says
  // that the run has not finished.
  std::vector<std::string> seen;
  kvarn_->during = [&](const std::string& file) {
    // Takes both files at the moment of the upload: the one being sent and the one at the final
    // path.
    seen = {tempdir::ReadFile(file), tempdir::ReadFile(path)};
  };
  ASSERT_EQ(h_.runExtractAll("rid-3"), nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(zarq::base::json::Parse(seen[0])->Find("status")->text(), "success");
  EXPECT_EQ(zarq::base::json::Parse(seen[1])->Find("error")->text(),
            "extract-all has not finished");
  // The bytes that were uploaded are the bytes that end up at the final path.
  EXPECT_EQ(tempdir::ReadFile(path), seen[0]);

  // A failed summary upload fails the run although every application
  // succeeded; the summary on disk says so, and nothing is left beside it.
  kvarn_->failing = {"extract-all-summary.json"};
  EXPECT_EQ(ErrName(h_.runExtractAll("rid-4")), "ZARQBucketNotFound");
  // A full listing, so a leftover temporary file would show as an extra name. The two skipped
  // applications have no folder.
  EXPECT_EQ(osutil::ReadDirNames(ws_).value(),
            (std::vector<std::string>{"analyze-all-summary.json", "extract-all-summary.json",
                                      "iis-a-1", "service-c-4", "service-d-5"}));
  // No application's step is current once the batch is over: the failure
  // is not shown under the last one.
  EXPECT_EQ(progress::Console()->SpinnerMsg(), "");
  EXPECT_EQ(summary()->Find("status")->text(), "failure");
  EXPECT_EQ(summary()->Find("error")->text(), errors::ZARQBucketNotFound()->Error());
  // The failed upload changes the status of the run, not that of the applications.
  EXPECT_EQ(summary()->Find("applications")->items()[0].Find("extract_status")->text(), "success");
}

// Starts with the success of an earlier run on disk and reads the file at the start of each
// extraction, through the copies that the fake extraction keeps.
TEST_F(ExtractAllTest, UntilTheRunWritesItsSummaryTheFileSaysItHasNotFinished) {
  Summary(kFourApps);
  dir_.Write("ws/extract-all-summary.json", R"({"status": "success", "run_request-id": "old"})");
  ASSERT_EQ(h_.runExtractAll("rid-1"), nullptr);
  ASSERT_EQ(extraction_->summaries.size(), 3u);
  for (const std::string& seen : extraction_->summaries) {
    auto doc = zarq::base::json::Parse(seen);
    ASSERT_TRUE(doc) << seen;
    EXPECT_EQ(doc->Find("status")->text(), "failure");
    EXPECT_EQ(doc->Find("error")->text(), "extract-all has not finished");
    EXPECT_EQ(doc->Find("error_type")->text(), "internal-error");
    EXPECT_EQ(doc->Find("run_request-id")->text(), "rid-1");
    ASSERT_EQ(doc->Find("applications")->items().size(), 5u) << seen;
    // Still empty when the second and third extractions start, although the first has succeeded by
    // then: the interim file is not updated as the batch goes on.
    EXPECT_EQ(doc->Find("applications")->items()[0].Find("extract_status")->text(), "");
  }
  auto end = zarq::base::json::Parse(tempdir::ReadFile(ws_ + "/extract-all-summary.json"));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Find("status")->text(), "success");
}

// What the interrupt cut is recorded as the interrupt: a profile check
// that failed because of it, or, when the run stopped before the batch
// (during the upgrade check), the batch itself, which takes up nothing. An
// earlier run's success never stays.
TEST_F(ExtractAllTest, AnInterruptedRunRecordsTheInterruptWhateverTheStepItCutReturned) {
  auto latch = std::make_shared<interrupt::Latch>();
  h_.runCtx = interrupt::RunContext(latch);
  h_.output = "kvarn";
  Summary(kFourApps);
  const std::string path = ws_ + "/extract-all-summary.json";
  // The order of the rounds matters. The profile check must begin with an untripped latch, and
  // nothing here resets it afterwards.
  for (const bool before_the_batch : {false, true}) {
    SCOPED_TRACE(before_the_batch ? "stopped before the batch" : "stopped in the profile check");
    dir_.Write("ws/extract-all-summary.json", R"({"status": "success", "run_request-id": "old"})");
    if (before_the_batch) {
      latch->Trip(SIGTERM);
    } else {
      profiles_->validate_error = errors::ZARQPreReqFailed()->SetSubError(
          zarq::base::NewError("failed to get account ID: RequestCanceled"));
      // The latch is tripped before the check returns its error, so the run can tell by then that
      // the error came from an interrupt.
      profiles_->during_validate = [&] { latch->Trip(SIGTERM); };
    }
    EXPECT_EQ(zarq::base::ErrorText(h_.runExtractAll("rid")), "Interrupted by SIGTERM");
    auto summary = zarq::base::json::Parse(tempdir::ReadFile(path));
    ASSERT_TRUE(summary) << tempdir::ReadFile(path);
    EXPECT_EQ(summary->Find("status")->text(), "failure");
    EXPECT_EQ(summary->Find("error")->text(), "Interrupted by SIGTERM");
    EXPECT_EQ(summary->Find("error_type")->text(), "user-validation-error");
    EXPECT_EQ(summary->Find("run_request-id")->text(), "rid");
    ASSERT_EQ(summary->Find("applications")->items().size(), 5u);
    // The list was loaded from the input, but no application has an outcome.
    for (const auto& app : summary->Find("applications")->items()) {
      EXPECT_EQ(app.Find("extract_status")->text(), "");
    }
  }
  EXPECT_TRUE(extraction_->started.empty());
  EXPECT_TRUE(kvarn_->uploads.empty());
  // Stopped already, the batch asks the profile nothing.
  EXPECT_EQ(profiles_->calls, (std::vector<std::string>{"validate deploy"}));
}

// extract-all --output kvarn --separate-files through the real upload
// helper to the fake cloud over loopback: the keys the object store holds
// for each form of the settings' prefix, and the locations the summary names.
TEST_F(ExtractAllTest, TheObjectStoreHoldsEachFileUnderItsKey) {
  struct Case {
    std::string prefix, bucket, under;  // under: what every key begins with
  };
  // A missing slash is added at the end, doubled slashes and "." parts are dropped, and a leading
  // slash stays: "/top//runs/./" gives "/top/runs/". A bucket for each form keeps the keys of one
  // run out of the listing of another.
  const std::vector<Case> cases = {{"", "plain", ""},
                                   {"runs", "bare", "runs/"},
                                   {"runs/", "slashed", "runs/"},
                                   {"/top//runs/./", "rooted", "/top/runs/"}};
  fakezarq::Config config;
  for (const Case& c : cases) config.buckets.push_back({c.bucket, ""});
  auto fake = fakezarq::StartLocal(std::move(config));
  ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
  // Declared after the server it points to, so it is destroyed before it.
  zarqutils::zarqprofile::ScopedFakeCloud cloud((*fake)->Endpoint(), 0);
  const fakezarq::Credential k = fakezarq::TestCredential();
  // The profile name must be the one that SetSettings puts into the settings and that the session
  // below is made for.
  WriteSharedFiles("[profile deploy]\nregion = zi-voro-1\n",
                   "[deploy]\nzarq_access_key_id = " + k.access_key_id +
                       "\nzarq_secret_access_key = " + k.secret_access_key + "\n");
  auto session = zarqutils::zarqprofile::profileHelper().CreateSess(zarq::Background(), "deploy");
  ASSERT_TRUE(session.has_value()) << zarq::base::ErrorText(session.error());
  // Only the upload client is replaced; the extraction and the profile checks of the run are still
  // the fakes.
  h_.kvarnClient = std::make_shared<zarqutils::kvarn::kvarn>(
      std::make_shared<zarqutils::kvarn::clientGenImpl>(*session));
  Summary(kFourApps);
  h_.output = "kvarn";
  h_.separateFiles = true;

  for (const Case& c : cases) {
    SCOPED_TRACE("prefix " + c.prefix);
    SetSettings("", c.bucket, c.prefix);
    ASSERT_EQ(h_.runExtractAll("rid"), nullptr);
    std::set<std::string> keys;
    for (const fakezarq::ObjectInfo& o : (*fake)->ListObjects(c.bucket)) keys.insert(o.key);
    // Two files for each of three applications and the summary make seven keys. Comparing the
    // whole set also catches an object that should not be there.
    std::set<std::string> want = {c.under + "extract-all-summary.json"};
    for (const char* id : {"iis-a-1", "service-c-4", "service-d-5"}) {
      want.insert(c.under + id + "/analysis.json");
      want.insert(c.under + id + "/ContainerFiles.zip");
    }
    EXPECT_EQ(keys, want);
    EXPECT_EQ((*fake)->GetObject(c.bucket, c.under + "service-c-4/analysis.json"), "{}");
    auto summary = zarq::base::json::Parse(tempdir::ReadFile(ws_ + "/extract-all-summary.json"));
    ASSERT_TRUE(summary);
    EXPECT_EQ((*fake)->GetObject(c.bucket, c.under + "extract-all-summary.json"),
              tempdir::ReadFile(ws_ + "/extract-all-summary.json"));
    EXPECT_EQ(summary->Find("applications")->items()[0].Find("extracted_archive")->text(),
              "kvarn://" + c.bucket + "/" + c.under + "iis-a-1/ContainerFiles.zip");
  }
}

}  // namespace
}  // namespace baxtrel::extract
