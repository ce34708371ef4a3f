// init's four modes over real files in a temporary folder; the dialogue reads
// a real pipe. The profile helper is a stand-in that tells what the machine
// has (the helper itself is tested against the fake cloud).
#include "baxtrel/initconf/init.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/prompt/prompt.h"
#include "baxtrel/utils/term/term.h"
#include "baxtrel/utils/version/version.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testlog/testlog.h"
#include "zarqsdk/base/json/json.h"

namespace baxtrel::initconf {
namespace {

// RunInit's record (null on failure) and its error, as the checks read them.
std::pair<std::shared_ptr<const types::InitConfTempl>, zarq::base::Error> Split(
    std::expected<std::shared_ptr<const types::InitConfTempl>, zarq::base::Error> r) {
  // A failed result holds no record to move, so it returns before the dereference below. After a
  // skeleton run both halves of the pair are null, which means success.
  if (!r) return {nullptr, r.error()};
  return {std::move(*r), nullptr};
}

// Tests change these fields through machine_, and an Init sees the change because it holds the
// same object. Empty strings stand for no attached profile and an unknown region.
struct Machine final : zarqProfileHelper {
  bool default_usable = true;
  std::string attached;  // instance profile name
  std::string region;    // instance region
  std::vector<std::string> validated;
  std::string GetInstanceProfileAttachedToInstance() override { return attached; }
  std::string GetInstanceRegion() override { return region; }
  bool IsProfileConfigured(const std::string& name) override {
    // No other name counts as configured, whatever default_usable says.
    return name == "default" && default_usable;
  }
  zarq::base::Error ValidateProfile(const std::string& name) override {
    validated.push_back(name);
    // Every name but "default" fails, which is how "nobody" serves as an unusable profile in the
    // tests below.
    if (name == "default" && default_usable) return nullptr;
    return errors::ZARQPreReqFailed()->SetCustomSubUserError(
        zarq::base::NewError("failed to get credentials: none"));
  }
  zarq::base::Error ValidateRegionWithInstanceProfile(const std::string& r) override {
    // Only these two regions pass; "zz-top-9" is the tests' example of an unknown one.
    if (r == "zi-voro-1" || r == "eu-west-1") return nullptr;
    return errors::ZARQPreReqFailed()->SetCustomSubUserError(
        zarq::base::NewError("invalid region: " + r));
  }
};

// Gives the catalogue name of an errors::Err and the plain text of any other error, so that a
// failed comparison shows what came instead.
std::string Name(const zarq::base::Error& err) {
  auto e = std::dynamic_pointer_cast<const errors::Err>(err);
  return e ? e->Name() : zarq::base::ErrorText(err);
}

// Gives each test its own temporary folder, output sink, machine and pipe. Make ties them into an
// Init; the checks then read the output sink, the log capture and the files left on disk.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<term::StringSink>();
    term::SetStdout(out_);
    progress::ResetConsole();
  }
  void TearDown() override {
    // The sink is shared by the whole process, so it is detached here rather than left for the
    // next test to write into.
    term::SetStdout(nullptr);
    progress::ResetConsole();
    // Only the read end can still be open, since Make closes the write end itself.
    if (fds_[0] >= 0) close(fds_[0]);
  }
  std::string ConfFile() const { return dir_.Path("local/.baxtrel-config/baxtrel.conf"); }
  std::string DefaultWs() const { return dir_.Path("local/baxtrel"); }
  // An Init whose dialogue reads `answers` from a pipe.
  Init Make(InitParams params, const std::string& answers = "", std::string os = "windows") {
    // Tests call Make several times, so the read end of the previous pipe is closed first. An Init
    // from an earlier call therefore must not be run after a later one.
    if (fds_[0] >= 0) close(fds_[0]);
    EXPECT_EQ(pipe(fds_), 0);
    // All answers are written before anything reads them, so they have to fit in the pipe's buffer
    // or this call would block.
    EXPECT_EQ(write(fds_[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    // With the write end closed, the dialogue meets the end of input after the last answer instead
    // of waiting for more. The "input ends early" case depends on it.
    close(fds_[1]);
    auto fs = osutil::NewOsFs();
    return Init(std::move(params), std::move(os),
                std::make_shared<Config>(fs, ConfFile(), dir_.Path("local/.baxtrel-config")),
                std::make_shared<prompt::promptImpl>(fds_[0], out_), machine_,
                std::make_shared<version::versionUtils>(), fs, DefaultWs());
  }
  // Reads the file back from disk, so checks through it cover what was stored and not just the
  // record RunInit returned.
  zarq::base::json::Value Saved() const {
    auto v = zarq::base::json::Parse(tempdir::ReadFile(ConfFile()));
    EXPECT_TRUE(v.has_value());
    return v ? *v : zarq::base::json::Value();
  }
  void WriteSettings(const std::string& json) const {
    dir_.Write("local/.baxtrel-config/baxtrel.conf", json, 0600);
  }

  tempdir::TempDir dir_;
  testlog::ScopedCapture log_;
  std::shared_ptr<term::StringSink> out_;
  std::shared_ptr<Machine> machine_ = std::make_shared<Machine>();
  // -1 marks that no pipe has been opened yet, which keeps Make and TearDown from closing a
  // descriptor that is not theirs.
  int fds_[2] = {-1, -1};
};

// All cases share one folder, so from the second on there are saved settings that the defaults
// must replace. The third wants an empty region although the second has just saved "eu-west-1".
TEST_F(InitTest, AcceptDefaultsDetectsAnInstanceProfile) {
  struct Case {
    std::string name;
    bool default_usable;
    std::string attached, region;
    bool want_instance;
    std::string want_region, want_profile;
  };
  // The first and last rows have a region, yet it stays out of the record: the first because
  // "default" is usable, the last because no instance profile is attached.
  const Case cases[] = {
      {"usable default profile", true, "urx:ip/role", "eu-west-1", false, "", "default"},
      {"instance profile with region", false, "urx:ip/role", "eu-west-1", true, "eu-west-1", ""},
      {"instance profile, region unknown", false, "urx:ip/role", "", false, "", "default"},
      {"nothing at all", false, "", "eu-west-1", false, "", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_->default_usable = c.default_usable;
    machine_->attached = c.attached;
    machine_->region = c.region;
    // An input file is ignored with accept-defaults.
    auto [rec, err] =
        Split(Make({.AcceptDefaults = true, .InputInitFile = dir_.Path("nothing.json")}).RunInit());
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    ASSERT_NE(rec, nullptr);
    const zarq::base::json::Value saved = Saved();
    EXPECT_EQ(saved.Find("useInstanceProfile")->bool_value(), c.want_instance);
    EXPECT_EQ(saved.Find("profileRegion")->text(), c.want_region);
    EXPECT_EQ(saved.Find("zarqProfile")->text(), c.want_profile);
    for (const char* on : {"checkUpgrade", "metricsReportPermission",
                           "supportBundleUploadPermission", "acceptCerts"}) {
      EXPECT_TRUE(saved.Find(on)->bool_value()) << on;
    }
    EXPECT_FALSE(saved.Find("dockerContentTrust")->bool_value());
    EXPECT_EQ(saved.Find("additionalAppsLimit")->text(), "5");
    // These members are missing from the file altogether, while an empty profileRegion above is
    // still written as an empty text.
    for (const char* absent : {"kvarnPrefix", "zarqResourceNameAffix", "sseKmsUrx"}) {
      EXPECT_EQ(saved.Find(absent), nullptr) << absent;
    }
    EXPECT_EQ(saved.Find("workspace")->text(), DefaultWs());
    EXPECT_EQ(saved.Find("q2VTemplateVersion")->text(), "1.0");
  }
  // The mask keeps just the permission bits, as the mode may also carry the file type.
  EXPECT_EQ(tempdir::ModeOf(DefaultWs()) & 0777, 0755u);
  EXPECT_EQ(tempdir::ModeOf(ConfFile()) & 0777, 0600u);
  // Searching for both messages as one text also checks that they follow each other directly.
  EXPECT_NE(
      out_->Text().find("Configuration saved\nAll application artifacts will be created under " +
                        DefaultWs() + ". Please ensure that the folder permissions are secure.\n"),
      std::string::npos);
}

// AcceptDefaults is set as well, which shows that the skeleton choice takes precedence: a record
// would otherwise be returned and saved.
TEST_F(InitTest, SkeletonsNeedNoSettings) {
  struct Case {
    bool advanced;
    size_t members;
  };
  // The basic file has 9 members; the advanced one adds 4, giving 13.
  for (const Case c : {Case{false, 9}, Case{true, 13}}) {
    SCOPED_TRACE(c.advanced);
    const std::string rel = c.advanced ? "adv.json" : "basic.json";
    // The relative output name is resolved against the working directory, so this makes it land in
    // the temporary folder. The checks below expect the absolute path in the message.
    ASSERT_EQ(chdir(dir_.Path("").c_str()), 0);
    auto [rec, err] = Split(Make({.AcceptDefaults = true,
                                  .OutputInitFile = rel,
                                  .Advanced = c.advanced,
                                  .GenerateSkeleton = true})
                                .RunInit());
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(rec, nullptr);
    const std::string text = tempdir::ReadFile(dir_.Path(rel));
    auto doc = zarq::base::json::Parse(text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->members().size(), c.members);
    // Pins the tab indent and the order of the first two members, which a check on the parsed
    // document would not show.
    EXPECT_TRUE(text.starts_with("{\n\t\"q2VTemplateVersion\": \"1.0\",\n\t\"workspace\": "))
        << text;
    // The skeleton leaves the profile empty, unlike the defaults, which name "default".
    EXPECT_EQ(doc->Find("zarqProfile")->text(), "");
    EXPECT_EQ(tempdir::ModeOf(dir_.Path(rel)) & 0777, 0644u);
    EXPECT_NE(out_->Text().find("Successfully generated a skeleton for init command at: " +
                                dir_.Path(rel)),
              std::string::npos);
  }
  // Checked after both runs: neither of them may create the settings file.
  EXPECT_FALSE(std::filesystem::exists(ConfFile()));
}

// Each case lays one input file over saved settings and checks either the merged record or the
// error, and in the latter case that the settings did not change.
TEST_F(InitTest, InputFile) {
  // checkUpgrade false and additionalAppsLimit 7 differ from the defaults true and 5, so finding
  // them in the result proves that they came from these settings.
  const std::string existing =
      R"({"q2VTemplateVersion":"1.0","workspace":"/old","useInstanceProfile":false,"profileRegion":"old-region",)"
      R"("zarqProfile":"default","kvarnBucket":"b1","checkUpgrade":false,"additionalAppsLimit":7})";
  struct Case {
    std::string name, settings, file;  // file "": no input file at all; "/": a folder
    std::string attached;
    std::string want_err;  // catalogue name; "" for success
    std::string want_ws, want_region, want_profile;
  };
  const Case cases[] = {
      {"only the workspace changes", existing, R"({"workspace":"/new"})", "", "", "/new",
       "old-region", "default"},
      {"region ignored without instance profile", existing, R"({"profileRegion":"eu-west-1"})", "",
       "", "/old", "old-region", "default"},
      {"instance profile", existing, R"({"useInstanceProfile":true,"profileRegion":"eu-west-1"})",
       "urx:ip", "", "/old", "eu-west-1", ""},
      {"instance profile not attached", existing,
       R"({"useInstanceProfile":true,"profileRegion":"eu-west-1"})", "", "InitWrongAns", "", "",
       ""},
      {"instance profile, unknown region", existing,
       R"({"useInstanceProfile":true,"profileRegion":"zz-top-9"})", "urx:ip", "InitWrongAns", "",
       "", ""},
      {"old settings of another version", R"({"q2VTemplateVersion":"0.9","workspace":"/old"})",
       R"({"workspace":"/new"})", "", "InitVersionMismatched", "", "", ""},
      {"file of another version", existing, R"({"q2VTemplateVersion":"2.0"})", "",
       "InitVersionMismatched", "", "", ""},
      {"not JSON", existing, "{workspace", "", "JsonUnmarshalFailed", "", "", ""},
      {"missing file", existing, "", "", "InitNotFound", "", "", ""},
      {"a folder, not a file", existing, "/", "", "InitWrongAns", "", "", ""},
      {"broken settings", "{", R"({"workspace":"/new"})", "", "InitRunError", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for every case, because a successful one saves its own record over them.
    WriteSettings(c.settings);
    machine_->attached = c.attached;
    const std::string path = dir_.Path("in.json");
    // An earlier case may have left a file or a folder at this path, and the missing-file case
    // needs nothing there.
    std::filesystem::remove_all(path);
    if (c.file == "/") {
      std::filesystem::create_directory(path);
    } else if (!c.file.empty()) {
      dir_.Write("in.json", c.file);
    }
    auto [rec, err] = Split(Make({.InputInitFile = path}).RunInit());
    if (!c.want_err.empty()) {
      EXPECT_EQ(rec, nullptr);
      // For malformed JSON the test asks only that some error came back; its name is not compared.
      if (c.want_err == "JsonUnmarshalFailed") {
        EXPECT_NE(err, nullptr);
      } else {
        EXPECT_EQ(Name(err), c.want_err) << zarq::base::ErrorText(err);
      }
      // Compares the whole text, so even a rewrite with equal values in another layout would show
      // up.
      EXPECT_EQ(tempdir::ReadFile(ConfFile()), c.settings) << "the settings are left alone";
      continue;
    }
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(rec->Ws, c.want_ws);
    EXPECT_EQ(rec->ProfileRegion, c.want_region);
    EXPECT_EQ(rec->ZARQProfile, c.want_profile);
    // This and the next two checks hold for every successful row, since all of those start from
    // the existing settings and no file changes these members.
    EXPECT_EQ(rec->KvarnBucket, "b1");
    EXPECT_EQ(rec->AdditionalAppsLimit, 7);
    EXPECT_FALSE(rec->UpgradeCheck);
    EXPECT_EQ(Saved().Find("workspace")->text(), c.want_ws);
  }
  // A profile that cannot be validated never stops init.
  WriteSettings(existing);
  // The machine rejects "nobody", yet the run must succeed and store the name as given.
  dir_.Write("in.json", R"({"zarqProfile":"nobody"})");
  auto [rec, err] = Split(Make({.InputInitFile = dir_.Path("in.json")}).RunInit());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(rec->ZARQProfile, "nobody");
  // With an input file this message goes to the log; the dialogue prints it to the output instead.
  EXPECT_TRUE(log_->Has("INFO", "Unable to access ZARQ profile, skipping ZARQ Profile setup"));
}

// Each answer is one line and a blank line takes the default, so every row has to follow the exact
// order of the questions.
TEST_F(InitTest, DialogueFromAPipe) {
  struct Case {
    std::string name;
    bool advanced;
    std::string os, attached, answers;
    std::string want_err;  // "" for success
    std::string want_bucket;
    bool want_upload, want_dct, want_accept_certs, want_instance;
    int questions;
  };
  // In the second row the six lines are workspace, profile, bucket, metrics, upload and signing,
  // so "N" turns upload off and "y" turns signing on. The advanced row on Windows has nine blanks,
  // and its tenth line "n" answers the certificate question. On Linux that question is absent,
  // leaving nine.
  const Case cases[] = {
      {"basic, defaults", false, "windows", "", "\n\n\n\n\n\n", "", "", true, false, true, false,
       6},
      {"basic, answers", false, "windows", "", "/ws\ndev\nmy-bucket.1\nyes\nN\ny\n", "",
       "my-bucket.1", false, true, true, false, 6},
      {"advanced asks about certificates", true, "windows", "", "\n\n\n\n\n\n\n\n\nn\n", "", "",
       true, false, false, false, 10},
      {"advanced elsewhere accepts certificates", true, "linux", "", "\n\n\n\n\n\n\n\n\n", "", "",
       true, false, true, false, 9},
      {"instance profile", false, "windows", "urx:ip", "\ny\n\n\n\n\n\n", "", "", true, false, true,
       true, 7},
      {"instance profile, unknown region", false, "windows", "urx:ip", "\ny\nzz-top-9\n",
       "ZARQPreReqFailed", "", false, false, false, false, 3},
      {"not a yes or no", false, "windows", "", "\n\n\nmaybe\n", "InitWrongAns", "", false, false,
       false, false, 4},
      {"underscore in the bucket", false, "windows", "", "\n\nmy_bucket\n",
       "InvalidKvarnBucketCharError", "", false, false, false, false, 3},
      {"input ends early", false, "windows", "", "\n", "?", "", false, false, false, false, 2},
  };
  // These values are the defaults the dialogue offers. The signing switch is absent, and the rows
  // that answer with blanks expect it to be off.
  const std::string before =
      R"({"q2VTemplateVersion":"1.0","workspace":"/before","zarqProfile":"default",)"
      R"("metricsReportPermission":true,"supportBundleUploadPermission":true,"acceptCerts":true})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(before);
    machine_->attached = c.attached;
    // The machine accepts this region, so a blank answer to the region question passes validation.
    machine_->region = "zi-voro-1";
    // A new sink for each case, set before Make, keeps the count below from including questions
    // asked in earlier cases.
    out_ = std::make_shared<term::StringSink>();
    term::SetStdout(out_);
    auto [rec, err] = Split(Make({.Advanced = c.advanced}, c.answers, c.os).RunInit());
    int asked = 0;
    // Starting one position past the last match makes each mark count once.
    for (size_t at = out_->Text().find("[default: "); at != std::string::npos;
         at = out_->Text().find("[default: ", at + 1)) {
      ++asked;
    }
    // The bucket question has an empty default, so no "[default: " mark.
    asked +=
        out_->Text().find("Optional Kvarn bucket for application artifacts: ") != std::string::npos;
    // For the failing rows the count also shows where the dialogue stopped: "maybe" is the fourth
    // answer, so the fourth question is the last one asked.
    EXPECT_EQ(asked, c.questions) << out_->Text();
    if (!c.want_err.empty()) {
      EXPECT_NE(err, nullptr);
      // "?" accepts any error, so the name is compared only for the other rows.
      if (c.want_err != "?") {
        EXPECT_EQ(Name(err), c.want_err) << zarq::base::ErrorText(err);
      }
      EXPECT_EQ(tempdir::ReadFile(ConfFile()), before) << "nothing saved";
      continue;
    }
    ASSERT_EQ(err, nullptr) << zarq::base::ErrorText(err);
    EXPECT_EQ(rec->KvarnBucket, c.want_bucket);
    EXPECT_EQ(rec->UploadPerm, c.want_upload);
    EXPECT_EQ(rec->DCT, c.want_dct);
    EXPECT_EQ(rec->AccCerts, c.want_accept_certs);
    EXPECT_EQ(rec->UseInstanceProfile, c.want_instance);
    // The settings above name the profile "default", so the empty name shows that choosing the
    // instance profile cleared it.
    if (c.want_instance) {
      EXPECT_EQ(rec->ProfileRegion, "zi-voro-1");
      EXPECT_EQ(rec->ZARQProfile, "");
    }
  }
  // An unusable profile is reported and kept.
  WriteSettings(before);
  out_ = std::make_shared<term::StringSink>();
  term::SetStdout(out_);
  // The last row above left no instance profile attached, so that question is not asked and
  // "nobody" on the second line answers the profile question.
  auto [rec, err] = Split(Make({}, "\nnobody\n\n\n\n\n").RunInit());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(rec->ZARQProfile, "nobody");
  // One search across both printed lines checks that the reason follows directly after the notice.
  EXPECT_NE(
      out_->Text().find(
          "Unable to access ZARQ profile, skipping ZARQ Profile setup\nZARQ profile validation "
          "failed with error: ZARQ prerequisite check failed"),
      std::string::npos);
}

// The file gives the workspace as an empty text, which replaces "/old" instead of falling back to
// it. Parsing succeeds, and the refusal comes from RunInit's own check.
TEST_F(InitTest, EmptyWorkspaceIsRefused) {
  WriteSettings(R"({"q2VTemplateVersion":"1.0","workspace":"/old"})");
  dir_.Write("in.json", R"({"workspace":""})");
  auto [rec, err] = Split(Make({.InputInitFile = dir_.Path("in.json")}).RunInit());
  EXPECT_EQ(Name(err), "InitWrongAns");
  EXPECT_NE(zarq::base::ErrorText(err).find("The workspace cannot be empty string"),
            std::string::npos);
}

TEST_F(InitTest, WorkspaceThatCannotBeMadeKeepsTheSavedSettings) {
  // A plain file where a parent folder is needed makes the creation fail for any user, which
  // permission bits would not do for root.
  const std::string blocker = dir_.Write("a-file", "x");
  dir_.Write("in.json", R"({"q2VTemplateVersion":"1.0","workspace":")" + blocker + R"(/ws"})");
  auto [rec, err] = Split(Make({.InputInitFile = dir_.Path("in.json")}).RunInit());
  EXPECT_EQ(rec, nullptr);
  EXPECT_EQ(Name(err), "InitRunError");
  // The settings are written before the folder is made, so they already hold the new workspace
  // when the run reports its error.
  EXPECT_EQ(Saved().Find("workspace")->text(), blocker + "/ws");
  EXPECT_TRUE(log_->Has("ERROR", "Failed to create dir " + blocker + "/ws with error "));
}

// The rows sit on the edges of the rules: 63 characters pass and 64 fail, 3 pass and 2 fail. Names
// for the later rules satisfy the earlier ones, so "-bucket" has a valid length and valid
// characters and fails only on its start.
TEST(BucketNameTest, Rules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", ""},
      {"my.bucket-1", ""},
      {std::string(63, 'a'), ""},
      {"ab", "InvalidKvarnBucketLengthError"},
      {std::string(64, 'a'), "InvalidKvarnBucketLengthError"},
      {"my_bucket", "InvalidKvarnBucketCharError"},
      {"MyBucket", "InvalidKvarnBucketCharError"},
      {"-bucket", "InvalidKvarnBucketStartEndError"},
      {"bucket.", "InvalidKvarnBucketStartEndError"},
      {"xn--bucket", "InvalidKvarnBucketPrefixError"},
      {"bucket-kvarnalias", "InvalidKvarnBucketSuffixError"},
  };
  for (const auto& [name, want] : cases) {
    zarq::base::Error err = validateKvarnSyntax(name);
    // When no error is wanted, both sides here are empty and the comparison proves nothing; the
    // null check below does the work for those rows.
    EXPECT_EQ(want.empty() ? "" : Name(err), want) << name;
    if (want.empty()) {
      EXPECT_EQ(err, nullptr) << name;
    }
  }
}

}  // namespace
}  // namespace baxtrel::initconf
