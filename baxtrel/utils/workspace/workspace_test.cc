/*
 * Checks how application ids become workspace paths, which analysis files parse and which
 * catalogue error the others end in, and how an application's folder is created. The parse tests
 * share a fixture that writes the given text to a file, parses it and hands back the error, so
 * most expectations compare catalogue names. The folder test depends on process-wide state (the
 * stdout sink, the progress console and the current init configuration), which it sets before the
 * first call and puts back at its end.
 */
#include "baxtrel/utils/workspace/workspace.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/term/term.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testlog/testlog.h"

namespace baxtrel::workspace {
namespace {

using tempdir::TempDir;

// Tag and version go into the JSON unescaped, so a quote or a backslash in them would change the
// document instead of reaching the tag check. Analysis("prod") yields "imageTag":"prod" under
// version "1.0".
std::string Analysis(const std::string& tag, const std::string& version = "1.0") {
  return R"({"q2VTemplateVersion":")" + version +
         R"(","containerParameters":{"imageRepositoryName":"web","imageTag":")" + tag +
         R"("},"analysisInfo":{"appId":"iis-a","ports":[{"localPort":80}]}})";
}

TEST(WorkspaceHelperTest, Paths) {
  WorkspaceHelper ws{"/data//ws/"};
  // The workspace comes back exactly as given, while the paths built from it are cleaned:
  // "/data//ws/" gives "/data/ws/app".
  EXPECT_EQ(ws.GetWs(), "/data//ws/");
  EXPECT_EQ(ws.GetArtifactDirectory("app"), "/data/ws/app");
  EXPECT_EQ(ws.GetAnalysisJson("app"), "/data/ws/app/analysis.json");
  EXPECT_EQ(ws.GetContainerArtifactDirectory("app"), "/data/ws/app/Artifacts");
  EXPECT_EQ(ws.GetContainerArchive("app"), "/data/ws/app/ContainerFiles.zip");
  EXPECT_EQ(ws.GetApplicationArchive("app"), "/data/ws/app/app.zip");
  EXPECT_EQ(ws.GetAnalyzeAllSummaryJson(), "/data/ws/analyze-all-summary.json");
  EXPECT_EQ(ws.GetExtractAllSummaryJson(), "/data/ws/extract-all-summary.json");
  EXPECT_EQ(ws.GetMetricsDirectory("run-1"), "/data/ws/metrics/run-1");
  // A relative workspace stays relative: the leading "./" goes and no working directory is put in
  // front.
  EXPECT_EQ(WorkspaceHelper{"./rel/"}.GetAnalysisJson("a"), "rel/a/analysis.json");
}

// An id names a folder only when it is one path element; every path made
// from one that is not gives the user error and no path.
TEST(WorkspaceHelperTest, IdsThatAreNotOneElementMakeNoPath) {
  const WorkspaceHelper ws{"/ws"};
  const auto paths = [&](const std::string& id) {
    return std::vector<AppPath>{ws.GetArtifactDirectory(id), ws.GetAnalysisJson(id),
                                ws.GetContainerArtifactDirectory(id), ws.GetContainerArchive(id),
                                ws.GetApplicationArchive(id)};
  };
  // Dots and blanks are fine inside a name. Only the exact elements "." and ".." have a meaning of
  // their own in a path, so "..." and "a..b" pass.
  for (const char* ok : {"iis-default-web-site-61767551", "a.b", "...", "a..b", " x"}) {
    EXPECT_EQ(CheckAppId(ok), nullptr) << ok;
    for (const AppPath& p : paths(ok)) EXPECT_TRUE(p.has_value()) << ok;
  }
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL: "a\0b"s has three characters, where a plain literal would
  // end at the NUL and test the valid id "a". Backslash and colon are refused too, although POSIX
  // takes both as ordinary characters of a name.
  for (const std::string& bad : {""s, "."s, ".."s, "../x"s, "a/b"s, "/a"s, "a\\b"s, "..\\x"s,
                                 "C:x"s, "a:"s, "..\0"s, "a\0b"s}) {
    const zarq::base::Error err = CheckAppId(bad);
    ASSERT_NE(err, nullptr) << bad;
    auto e = zarq::base::As<errors::Err>(err);
    ASSERT_NE(e, nullptr) << bad;
    EXPECT_EQ(e->Name(), "InvalidArguments") << bad;
    EXPECT_TRUE(e->IsValidationError()) << bad;
    for (const AppPath& p : paths(bad)) {
      // This must be fatal, since reading error() of an expected that holds a value is undefined
      // behaviour.
      ASSERT_FALSE(p.has_value()) << bad;
      EXPECT_EQ(p.error()->Error(), err->Error());
    }
  }
  // The message quotes the id with its backslash escaped, so one backslash in the id shows as two
  // in the text.
  EXPECT_EQ(CheckAppId("..\\x")->Error(),
            "Invalid arguments provided. Please provide valid arguments: application id "
            "\"..\\\\x\" is not a valid folder name");
}

class ParseAnalysisTest : public ::testing::Test {
 protected:
  // The error of parsing `content` as an analysis file, and the record.
  zarq::base::Error Parse(const std::string& content, types::AppUnitInfo* out = nullptr) {
    // Each call writes the same path, so a test can parse many contents in turn.
    const std::string path = dir_.Write("app/analysis.json", content);
    // A new record for each call keeps the values of an earlier parse from passing for the result
    // of this one.
    types::AppUnitInfo record;
    zarq::base::Error err = WorkspaceHelper{dir_.path()}.ParseAnalysisJsonWithFs(path, record, fs_);
    if (out) *out = record;
    return err;
  }
  // Tells three outcomes apart: the catalogue name, "plain" for an error from outside the
  // catalogue, and "none" for success.
  std::string Name(const zarq::base::Error& err) {
    auto e = zarq::base::As<errors::Err>(err);
    return e ? e->Name() : (err ? "plain" : "none");
  }
  TempDir dir_;
  osutil::OsFs fs_;
  testlog::ScopedCapture log_;
};

TEST_F(ParseAnalysisTest, GoodFileAndDefaultTag) {
  types::AppUnitInfo rec;
  ASSERT_EQ(Parse(Analysis("prod"), &rec), nullptr);
  EXPECT_EQ(rec.ContainerParams->GetRepoTag(), "web:prod");
  EXPECT_TRUE(rec.AnalysisInfo->IsContainerizable());

  // An empty tag is no format error. Like a missing one, it is replaced by "latest".
  ASSERT_EQ(Parse(Analysis(""), &rec), nullptr);
  EXPECT_EQ(rec.ContainerParams->ImageTag, "latest");
  ASSERT_EQ(Parse(R"({"q2VTemplateVersion":"1.0","containerParameters":{}})", &rec), nullptr);
  EXPECT_EQ(rec.ContainerParams->ImageTag, "latest");
  EXPECT_TRUE(log_->Has("DEBUG", "Parsing analysis output at " + dir_.Path("app/analysis.json")));
}

TEST_F(ParseAnalysisTest, Tags) {
  // One letter and 127 more make 128 characters, the longest tag accepted. Adding "c" below makes
  // 129, which is refused.
  const std::string longest = "a" + std::string(127, 'b');
  EXPECT_EQ(Parse(Analysis(longest)), nullptr);
  for (const std::string& bad :
       {longest + "c", std::string(".x"), std::string("-x"), std::string("a:b"), std::string("a/b"),
        std::string("t\xc3\xa9")}) {
    zarq::base::Error err = Parse(Analysis(bad));
    EXPECT_EQ(Name(err), "InvalidJsonValue") << bad;
    auto e = zarq::base::As<errors::Err>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->IsValidationError());
    // The refused tag itself stands in the message, between the text of the outer entry and that
    // of the tag error.
    EXPECT_EQ(e->Error(),
              errors::InvalidJsonValue()->Error() +
                  ": ImageTag is formatted incorrectly, please check ImageTag provided:" + bad +
                  ":" + errors::InvalidTag()->Error());
  }
  // A tag refused for its characters is logged by name. The one that is only too long ends in the
  // same error without that line.
  EXPECT_TRUE(log_->Has("ERROR", "Invalid Tag: .x"));
  EXPECT_FALSE(log_->Has("ERROR", "Invalid Tag: " + longest + "c"));
  EXPECT_TRUE(log_->Has("ERROR", "Error Validating json: ImageTag is formatted incorrectly"));
}

TEST_F(ParseAnalysisTest, OrderOfFailures) {
  // Versions are compared as text, not as numbers: "1.00" does not match "1.0".
  EXPECT_EQ(Name(Parse(Analysis("ok", "1.00"))), "SchemaVersionMismatched");
  EXPECT_TRUE(log_->Has(
      "ERROR", "Schema version of the analysis.json: 1.00, Supported schema version: 1.0"));
  // The tag is checked before the version.
  EXPECT_EQ(Name(Parse(Analysis(".bad", "1.00"))), "InvalidJsonValue");
  // A document cut off before its last brace and a string where applicationPort needs a number end
  // in the same entry.
  EXPECT_EQ(Name(Parse("{\"q2VTemplateVersion\":\"1.0\"")), "JsonValidationFailed");
  EXPECT_EQ(Name(Parse(R"({"containerParameters":{"applicationPort":"80"}})")),
            "JsonValidationFailed");
  // Without container parameters there is nothing to validate: a user error.
  EXPECT_EQ(Name(Parse(R"({"q2VTemplateVersion":"1.0"})")), "InvalidJsonValue");
  EXPECT_EQ(Name(Parse(R"({"q2VTemplateVersion":"1.0","containerParameters":null})")),
            "InvalidJsonValue");

  types::AppUnitInfo rec;
  WorkspaceHelper ws{dir_.path()};
  // This compares pointers, so a missing file has to give the catalogue's shared entry itself,
  // with no cause attached.
  EXPECT_EQ(ws.ParseAnalysisJsonWithFs(dir_.Path("none/analysis.json"), rec, fs_),
            errors::AnalysisNotFound());
  // A folder where the file should be cannot be read.
  std::filesystem::create_directories(dir_.Path("dir/analysis.json"));
  zarq::base::Error err = ws.ParseAnalysisJsonWithFs(dir_.Path("dir/analysis.json"), rec, fs_);
  EXPECT_EQ(Name(err), "FileOperationFailed");
  EXPECT_EQ(zarq::base::As<errors::Err>(err)->SubError()->Name(), "ReadFileError");
}

TEST_F(ParseAnalysisTest, HostileFilesEndInTheUsualErrors) {
  const std::string good = Analysis("ok");
  // Values under keys no member claims are not judged.
  EXPECT_EQ(Name(Parse(good.substr(0, good.rfind('}')) +
                       ",\"x\":1e400,\"y\":\"\\ud800\",\"z\":\"caf\xe9\",\"w\":[[[]]]}")),
            "none");
  // A million open brackets would exhaust the stack of a parser that recursed without a limit.
  // Here the depth has to come back as an ordinary error.
  EXPECT_EQ(Name(Parse(R"({"q2VTemplateVersion":"1.0","x":)" + std::string(1000000, '['))),
            "JsonValidationFailed");
  // A pipe, a device or a huge file where the file should be.
  types::AppUnitInfo rec;
  WorkspaceHelper ws{dir_.path()};
  // Opening a pipe that has no writer normally blocks, so this case also shows that the call
  // returns at all.
  const std::string fifo = dir_.Path("fifo/analysis.json");
  std::filesystem::create_directories(dir_.Path("fifo"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir_.Path("zero/analysis.json");
  std::filesystem::create_directories(dir_.Path("zero"));
  // Reading this device never reaches an end of file.
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string huge = dir_.Write("huge/analysis.json", "");
  // One byte over the limit. Setting the size avoids writing that much data.
  std::filesystem::resize_file(huge, osutil::kMaxReadFileSize + 1);
  for (const std::string& path : {fifo, zero, huge}) {
    zarq::base::Error err = ws.ParseAnalysisJsonWithFs(path, rec, fs_);
    EXPECT_EQ(Name(err), "FileOperationFailed") << path;
    EXPECT_EQ(zarq::base::As<errors::Err>(err)->SubError()->Name(), "ReadFileError") << path;
  }
}

}  // namespace
}  // namespace baxtrel::workspace

namespace baxtrel::workspace {
namespace {

TEST(CreateAppDirectoryTest, CreatesOnceAndAlwaysSaysSo) {
  tempdir::TempDir dir;
  testlog::ScopedCapture log;
  auto console = std::make_shared<term::StringSink>();
  term::SetStdout(console);
  progress::ResetConsole();
  // The creator takes no workspace argument; it finds the folder through the current init
  // configuration, which must be set before the first call.
  types::InitConfTempl conf;
  conf.Ws = dir.Path("ws");
  states::SetCurrentInitConf(std::make_shared<const types::InitConfTempl>(conf));

  createAppDirectoryImpl creator;
  auto made = creator.CreateAppDirectory("app-1");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, dir.Path("ws/app-1"));
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  // The mask checks only that these bits are present, so further bits, such as group write, do not
  // fail the test.
  EXPECT_EQ(tempdir::ModeOf(*made) & 0755, 0755u);
  // The folder is already there now, and the call still has to succeed and print its line again.
  auto again = creator.CreateAppDirectory("app-1");
  ASSERT_TRUE(again);
  const std::string line = "Created artifacts folder " + dir.Path("ws/app-1") + "\n";
  const std::string text = console->Text();
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // Searching from one past the first hit demands a second copy of the line. Were there no first
  // hit, npos + 1 would wrap to 0 and this search would fail as well.
  EXPECT_NE(text.find(line, text.find(line) + 1), std::string::npos) << text;

  // A dangling link where the folder should be.
  std::filesystem::create_symlink(dir.Path("nowhere"), dir.Path("ws/app-2"));
  auto failed = creator.CreateAppDirectory("app-2");
  ASSERT_FALSE(failed);
  auto e = zarq::base::As<errors::Err>(failed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "CreateArtDirFailed");
  EXPECT_EQ(e->SubError()->Name(), "DirCreateError");
  EXPECT_TRUE(
      log->Has("ERROR", "Failed to create app directory \"" + dir.Path("ws/app-2") + "\": "));

  // An id that is not one folder name makes nothing, neither beside the
  // workspace nor below a folder of it.
  for (const char* bad : {"../out", "sub/app", ".."}) {
    auto refused = creator.CreateAppDirectory(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(zarq::base::As<errors::Err>(refused.error())->Name(), "InvalidArguments") << bad;
  }
  // "../out" would have landed beside the workspace and "sub/app" below a new folder in it. The
  // ".." case would name the temporary folder, which exists anyway, so only its refusal can be
  // checked.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("out")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("ws/sub")));

  // These are process-wide, so later tests in the same program would otherwise see this test's
  // sink and workspace.
  term::SetStdout(nullptr);
  progress::ResetConsole();
  states::ResetForTesting();
}

}  // namespace
}  // namespace baxtrel::workspace
