/*
 * Tests for the shared start of a command, its error handler, the saving of metrics, the upgrade
 * check and the run ids. The fixture points the process-wide paths at a temporary folder and the
 * console at a buffer, so a test writes a settings file, starts a command and then reads the
 * console text and the log. Settings stay loaded for the life of the process, which is why cases
 * that end the process run in child processes and why the shared state is reset around the tests.
 * The last tests work without the fixture.
 */
#include "baxtrel/cmd/run_pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "baxtrel/cmd/commands.h"
#include "baxtrel/cmd/err_handler.h"
#include "baxtrel/upgrade/upgrade.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/term/term.h"
#include "testing/tempdir/tempdir.h"

namespace baxtrel::cmd {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// The two raw literals join into one JSON object, and %s takes the workspace folder. It names no
// profile, which later tests rely on: uploads and metric reports stop with "no profile set yet"
// although both permissions are on.
constexpr char kSettings[] =
    R"({"q2VTemplateVersion":"9.9","workspace":"%s","supportBundleUploadPermission":true,)"
    R"("metricsReportPermission":true})";

class RunPatternTest : public ::testing::Test {
 protected:
  // The buffer is kept in console_ so that a test can read what was printed after the command has
  // returned.
  void SetUp() override {
    // The children share this fixture's folders (no re-execution).
    ::testing::FLAGS_gtest_death_test_style = "fast";
    states::ResetForTesting();
    states::SetPathsForTesting(states::ComputeStartupPaths("/opt/bin", dir_.Path("local"), ""));
    // Console text goes to a buffer here, and to standard error in the
    // children of the death tests (where the matchers read it).
    console_ = std::make_shared<term::StringSink>();
    term::SetStdout(console_);
    progress::ResetConsole();
  }
  // The log is flushed while dir_ still exists: fixture members are destroyed after TearDown, so
  // the log folder is still there for the last lines.
  void TearDown() override {
    log::Flush();
    term::SetStdout(nullptr);
    progress::ResetConsole();
    states::ResetForTesting();
  }
  // Meant for the child of a death test, where descriptor 2 is the stream that EXPECT_EXIT matches
  // against. The change happens in the forked child, so the parent keeps its buffer.
  static void ConsoleToStderr() {
    term::SetStdout(std::make_shared<term::FdSink>(2, false));
    progress::ResetConsole();
  }
  std::string Workspace() const { return dir_.Path("ws"); }
  // The path has to agree with the "local" folder given to ComputeStartupPaths in SetUp, or the
  // start would find no settings.
  void WriteSettings(const std::string& content) {
    dir_.Write("local/.baxtrel-config/baxtrel.conf", content);
  }
  void WriteGoodSettings() { WriteSettings(zarq::base::Sprintf(kSettings, Workspace())); }
  // The log lies under the workspace named in the settings, so there is something to read only
  // after a start with good settings, in this process or in a child.
  std::string Log() const { return tempdir::ReadFile(dir_.Path("ws/log/baxtrel.log")); }

  tempdir::TempDir dir_;
  std::shared_ptr<term::StringSink> console_;
  // Declared before init_ because members are initialised in order of declaration and init_ takes
  // its run from run_.
  interrupt::RunContext run_{std::make_shared<interrupt::Latch>()};
  loggerInit init_{run_};
};

TEST_F(RunPatternTest, MissingOrBadSettingsEndWith255) {
  // Nothing has been written yet, so this is the case of the missing file. The exit happens in a
  // child, which leaves the parent without loaded settings for the cases that follow.
  EXPECT_EXIT((ConsoleToStderr(), init_.InitAppWithConf("inventory", "", "")), ExitedWithCode(255),
              HasSubstr("Please run init before running other commands\n"));
  WriteGoodSettings();
  // The override file is read instead of the standard one, which exists.
  EXPECT_EXIT(
      (ConsoleToStderr(), init_.InitAppWithConf("inventory", "", "/nope")), ExitedWithCode(255),
      HasSubstr("unable to read file at /nope, error = open /nope: no such file or directory\n"));
  // In order: a bare null, a null with blanks around it, an empty file, a cut-off object, a wrong
  // top-level type, and a field of the wrong type. Each one is loaded in a new child, since a
  // process that had settings would not read the file again.
  for (const char* bad : {"null", " null\n", "", "{\"workspace\":", "[1]", "{\"workspace\":7}"}) {
    WriteSettings(bad);
    EXPECT_EXIT((ConsoleToStderr(), init_.InitAppWithConf("inventory", "", "")),
                ExitedWithCode(255),
                HasSubstr("Error unmarshalling Init conf. Please run init with proper json\n"))
        << bad;
  }
}

TEST_F(RunPatternTest, LoadsOnceAndStartsTheLog) {
  WriteGoodSettings();
  init_.InitAppWithConf("analyze", "app-1", "");
  ASSERT_NE(states::CurrentInitConf(), nullptr);
  EXPECT_EQ(states::CurrentInitConf()->Ws, Workspace());  // the schema version is not checked
  EXPECT_EQ(states::CurrentInventoryPaths().InventoryFile,
            dir_.Path("local/.baxtrel-config/inventory.json"));
  EXPECT_THAT(Log(), HasSubstr("INFO [analyze app-1] "));
  EXPECT_THAT(Log(), HasSubstr(" Starting analyze app-1\n"));

  // Later starts reuse the settings, whatever the file or the override says.
  WriteSettings("garbage");
  // Reading either source would end the process here: the standard file now holds garbage and
  // /nope does not exist. Getting past this line is part of the test.
  init_.InitAppWithConf("analyze-all", "app-2", "/nope");
  init_.InitApp("analyze-all", "app-3");
  EXPECT_THAT(Log(), HasSubstr(" Starting analyze-all app-3\n"));
  EXPECT_EQ(states::CurrentInitConf()->Ws, Workspace());
}

// The work throws instead of returning an error, and the run must turn that into console text, a
// stack dump in the log and status 1, not the 255 of a failed start.
TEST_F(RunPatternTest, ACrashIsReportedAsPanicErrorWithAStackDumpAndStatus1) {
  WriteGoodSettings();
  auto handler = newErrHandler(osutil::NewOsFs(), run_);
  auto crash = [&] {
    // Has to run inside the lambda, so that it takes effect in the child and not in the test
    // process.
    ConsoleToStderr();
    RunStandardCommand(run_, init_, *handler, "analyze", "analyze", "app-9", "",
                       [](types::MetricInput&) -> zarq::base::Error {
                         // A running spinner lets the test see that the crash closes it with
                         // "Failed Analyzing app-9".
                         progress::StartSpinnerf("Analyzing %v", "app-9");
                         throw std::runtime_error("unsupported appType java");
                       });
  };
  EXPECT_EXIT(crash(), ExitedWithCode(1),
              AllOf(HasSubstr("Execution Failure with ERROR: unsupported appType java\n"),
                    HasSubstr("Failed Analyzing app-9\n"),
                    HasSubstr("Internal error occurred\nRuntime error\n")));
  // The child wrote to the same folder, so the parent can read the child's log once it has exited.
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("INFO [analyze app-9] "));
  EXPECT_THAT(log, HasSubstr("Execution Failure with ERROR: unsupported appType java"));
  EXPECT_THAT(log, HasSubstr("DEBUG [analyze app-9] "));
  EXPECT_THAT(log, HasSubstr("Exiting due to fatal error: Runtime error"));
  // The log was flushed: the stack dump is in it, one function per frame,
  // named from the full symbol table as in the program (this test links
  // without exporting its symbols, like it), and its source line, or in a
  // build without line information the program and the offset in it. (A
  // unit taken from a compiler cache names the folder it was first built
  // in.)
  EXPECT_THAT(log,
              ContainsRegex(std::string("\nbaxtrel::cmd::RunWithErrorHandler\\([^\n]*\\)\n\t") +
                            (BX_LINE_INFO ? "([^\n]*/)?baxtrel/cmd/err_handler\\.cc:[0-9]+\n"
                                          : "[^\n]*/baxtrel_cmd_test\\+0x[0-9a-f]+\n")));
}

TEST_F(RunPatternTest, ErrorsAreShownReportedAndReturned) {
  WriteGoodSettings();
  auto handler = newErrHandler(osutil::NewOsFs(), run_);
  zarq::base::Error err = RunStandardCommand(run_, init_, *handler, "inventory", "inventory", "",
                                             "", [](types::MetricInput& in) -> zarq::base::Error {
                                               EXPECT_EQ(in.Cmd, "inventory");
                                               EXPECT_TRUE(in.StartTime.has_value());
                                               return errors::InventoryRunError();
                                             });
  // The caller gets back the very error that the work returned, although the handler has already
  // shown and logged it.
  EXPECT_EQ(err, errors::InventoryRunError());
  EXPECT_THAT(console_->Text(), HasSubstr("Failed\n"));
  EXPECT_THAT(console_->Text(), HasSubstr("Internal error occurred\nError running inventory\n"));
  // A copy of the log up to this point. Its length serves below as the offset from which new lines
  // are searched.
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Exiting due to fatal error: Error running inventory"));
  // The internal error asked for a support bundle: the log was gathered,
  // and with no profile in the settings its upload fails, which is shown
  // and logged.
  EXPECT_THAT(console_->Text(),
              HasSubstr("Failed Uploading logs and supporting artifacts to Baxtrel support\n"));
  EXPECT_THAT(log, HasSubstr("Concurrently uploading 1 logs"));
  EXPECT_THAT(log,
              HasSubstr("failed to upload support bundle to Baxtrel support: Failed to send log " +
                        Workspace() + "/log/baxtrel.log due to no profile set yet"));

  // A user error never asks for a support bundle.
  err = RunStandardCommand(run_, init_, *handler, "analyze", "analyze", "a", "",
                           [](types::MetricInput&) { return errors::AppIdDoesNotExist(); });
  EXPECT_THAT(console_->Text(), HasSubstr(errors::AppIdDoesNotExist()->Error()));
  // The search starts at the old length, because the first run already logged "Concurrently
  // uploading" and would match otherwise.
  EXPECT_EQ(Log().find("Concurrently uploading", log.size()), std::string::npos);

  // Success reports the run.
  EXPECT_EQ(RunStandardCommand(run_, init_, *handler, "analyze", "analyze", "a", "",
                               [](types::MetricInput&) -> zarq::base::Error { return nullptr; }),
            nullptr);
  // (No profile is set, so the report stops before anything is sent.)
  EXPECT_THAT(Log(), HasSubstr("Failed to send metrics analyze due to no profile set yet"));
}

TEST_F(RunPatternTest, ACrashAfterAnErrorWasRecordedGoesOnToTheTop) {
  WriteGoodSettings();
  init_.InitApp("extract", "x");
  auto handler = newErrHandler(osutil::NewOsFs(), run_);
  types::MetricInput in;
  in.Cmd = "extract";
  // The error is recorded before the handler sees the exception. That is the difference from the
  // crash test above, where the exception itself becomes the reported error.
  in.Err = run_.Explain(errors::ExecFailed());
  // The recorded error is still shown, but the late exception is thrown on to the caller and not
  // printed as an "Execution Failure".
  EXPECT_THROW(handler->handleMetric(in, std::make_exception_ptr(std::runtime_error("late"))),
               std::runtime_error);
  EXPECT_THAT(console_->Text(),
              HasSubstr("Internal error occurred\nError running exec commands\n"));
  EXPECT_THAT(console_->Text(), Not(HasSubstr("Execution Failure")));
}

// A collector and request builder with fixed answers.
class FixedMetrics final : public q2vCollectMetrics, public opsClientCreateMetrics {
 public:
  // Filled by the test between calls. Empty at first, which is the case of nothing to save.
  std::vector<MetricTable> tables;
  std::vector<MetricTable> CollectMetrics(types::MetricInput&) override { return tables; }
  void ReportMetrics(types::MetricInput&) override { ++reported; }
  std::expected<std::string, zarq::base::Error> CreateMetricBytes(
      const std::vector<MetricTable>& t,
      std::optional<std::chrono::system_clock::time_point>) override {
    // The number of tables is the whole content, so the saved file shows that the collected tables
    // reached the builder.
    return "{\"n\":" + std::to_string(t.size()) + "}";
  }
  int reported = 0;
};

TEST_F(RunPatternTest, CollectAndSaveMetrics) {
  auto fixed = std::make_shared<FixedMetrics>();
  // The same object is passed twice, once as collector and once as request builder.
  metricsAnalyzeAll saver(osutil::NewOsFs(), fixed, fixed);
  types::MetricInput in;
  const std::string folder = dir_.Path("metrics/run1");
  EXPECT_EQ(saver.collectAndSaveMetrics(in, folder, "analyze-all.json"), nullptr);
  // With no tables the call succeeds without creating even the parent folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("metrics")));

  fixed->tables = {{{"metricName", "m"}}, {{"metricName", "n"}}};
  EXPECT_EQ(saver.collectAndSaveMetrics(in, folder, "analyze-all.json"), nullptr);
  // Two tables were collected, so the builder returned {"n":2} and the file holds exactly that.
  EXPECT_EQ(tempdir::ReadFile(folder + "/analyze-all.json"), "{\"n\":2}");
  // The mask ignores bits outside 0755, while the file mode below has to match in full.
  EXPECT_EQ(tempdir::ModeOf(folder) & 0755, 0755u);
  EXPECT_EQ(tempdir::ModeOf(folder + "/analyze-all.json"), 0644u);
  saver.reportMetrics(in);
  EXPECT_EQ(fixed->reported, 1);

  // A plain file stands where a parent folder is needed, so creating "blocked/sub" fails and the
  // error must come back.
  dir_.Write("blocked", "a file");
  EXPECT_NE(saver.collectAndSaveMetrics(in, dir_.Path("blocked/sub"), "analyze-all.json"), nullptr);
}

TEST(UpgradeCheckTest, RunsOnlyWhenTheLoadedSettingsAskForIt) {
  struct Counting final : upgrade::UpgradeChecker {
    int runs = 0;
    void CheckUpgrade(const zarq::Context&) override { ++runs; }
  };
  auto checker = std::make_shared<Counting>();
  runPatternHelper run;
  run.upgrade = checker;
  states::ResetForTesting();
  // Without loaded settings the check must neither run nor crash.
  CheckUpgradeIfAsked(run);  // no settings loaded
  types::InitConfTempl conf;
  conf.UpgradeCheck = false;
  states::SetCurrentInitConf(std::make_shared<const types::InitConfTempl>(conf));
  CheckUpgradeIfAsked(run);
  EXPECT_EQ(checker->runs, 0);
  conf.UpgradeCheck = true;
  // The settings are stored as a const copy, so changing conf has no effect until a new copy is
  // set.
  states::SetCurrentInitConf(std::make_shared<const types::InitConfTempl>(conf));
  CheckUpgradeIfAsked(run);
  EXPECT_EQ(checker->runs, 1);
  // The settings are process-wide; left in place they would leak into tests that run later.
  states::ResetForTesting();
}

TEST(UuidTest, VersionFourCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = genUuid();
    ASSERT_EQ(id.size(), 36u);
    // The groups have 8, 4, 4, 4 and 12 digits, so the dashes fall at 8, 13, 18 and 23, and 32
    // digits with 4 dashes give the 36 characters.
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-');
    // Position 14 opens the third group and holds the version digit.
    EXPECT_EQ(id[14], '4');
    // Position 19 opens the fourth group. Its top two bits are fixed to 10, which leaves 8, 9, a
    // or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace baxtrel::cmd
