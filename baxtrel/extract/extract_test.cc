/*
 * Runs the extraction of single applications in a temporary workspace, with the real helper and a
 * runner that records commands in place of starting them. A test writes analysis.json files,
 * adjusts settings and inventory, calls Extract and then compares the error name, the generated
 * entrypoint.ps1 and the recorded command lines. Since no script really runs, the checks cover
 * what the helper decides and writes around the script. Settings, script paths, the loaded
 * inventory and the upload switch are shared by the whole process, so the fixture sets them up
 * afresh for each test.
 */
#include "baxtrel/extract/extract.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "baxtrel/analyze/analyze.h"
#include "baxtrel/inventory/inventory.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/term/term.h"
#include "baxtrel/utils/workspace/workspace.h"
#include "testing/tempdir/tempdir.h"

namespace baxtrel::extract {
namespace {

namespace fs = std::filesystem;

// Records the scripts it is asked to run; fails when told to.
class recordingRunner final : public analyze::scriptRunner {
 public:
  zarq::base::Error ExecAndPipeOutput(const std::vector<std::string>& argv) override {
    // Recorded before the answer, so a command that is made to fail is listed as well.
    calls.push_back(argv);
    return fail;
  }
  std::vector<std::vector<std::string>> calls;
  // Null to begin with, which means success; once set, it answers every later command.
  zarq::base::Error fail;
};

// Null gives an empty string, so the tables below write "" for an extraction that must succeed.
std::string ErrName(const zarq::base::Error& e) {
  auto entry = std::dynamic_pointer_cast<const errors::Err>(e);
  return entry ? entry->Name() : (e ? "plain: " + e->Error() : "");
}

// Joins the text of an analysis.json without escaping anything. The name must therefore already be
// escaped for JSON, and ports and additional are pieces of JSON themselves. The text "null" means
// no additional applications, and an app_port of 0 means that none was chosen.
std::string Analysis(const std::string& id, const std::string& type, const std::string& name,
                     const std::string& ports = R"([{"localPort": 80, "protocol": "TCP"}])",
                     int app_port = 0, const std::string& additional = "null") {
  // The name goes under a different key for a service; any other type, even an unknown one, uses
  // appName.
  const std::string name_key = type == "Service" ? "serviceName" : "appName";
  return R"({"q2VTemplateVersion": "1.0", "containerParameters": {"imageTag": "latest", "applicationPort": )" +
         std::to_string(app_port) + R"(, "additionalApps": )" + additional +
         R"(}, "analysisInfo": {"appId": ")" + id + R"(", "appType": ")" + type +
         R"(", "ports": )" + ports + R"(, ")" + name_key + R"(": ")" + name + R"("}})";
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states::ResetForTesting();
    states::StartupPaths p;
    // These programs need not exist: the paths are only compared in the recorded commands.
    p.PowershellPath = "/ps/powershell.exe";
    p.AnalyzeScript = "/cli/analyze.ps1";
    p.ExtractScript = "/cli/extract.ps1";
    // The file is missing until a test writes it, so most extractions here run without remote
    // hosts.
    p.RemoteHostsFile = dir_.Path("config/remote_hosts.conf");
    states::SetPathsForTesting(p);
    SetSettings([](types::InitConfTempl&) {});
    // Makes an inventory that is loaded but empty, which Inventory() needs before it can add
    // entries.
    states::LoadedInventory().emplace();
    // Set by hand here and in TearDown, because a test below turns it on and another extraction
    // would then get upload arguments.
    UploadSwitch() = false;
  }
  void TearDown() override {
    states::ResetForTesting();
    UploadSwitch() = false;
  }

  // Starts from fresh defaults each time and lets the callback change them before they are
  // installed, so nothing from an earlier call is kept.
  template <class F>
  void SetSettings(F change) {
    types::InitConfTempl conf;
    conf.Ws = dir_.Path("ws");
    conf.ZARQProfile = "deploy";
    conf.KvarnBucket = "bkt";
    change(conf);
    states::SetCurrentInitConf(std::make_shared<const types::InitConfTempl>(conf));
  }
  // Fills the site name or the service name according to the type, the same split that Analysis
  // makes between its two keys.
  void Inventory(const std::string& id, const std::string& type, const std::string& name) {
    types::InventoryInfo entry;
    entry.AppType = type;
    (type == "IIS" ? entry.SiteName : entry.ServiceName) = name;
    (*states::LoadedInventory())[id] = entry;
  }
  std::string WriteAnalysis(const std::string& id, const std::string& text) {
    return dir_.Write("ws/" + id + "/analysis.json", text);
  }
  // Each call builds a new helper around the same runner, so the recorded commands add up over
  // several extractions until a test clears them.
  std::shared_ptr<extractHelperWindows> Helper() {
    auto osfs = osutil::NewOsFs();
    return std::make_shared<extractHelperWindows>(
        osfs, std::make_shared<workspace::createAppDirectoryImpl>(osfs), runner_,
        inventory::InventoryImpl::New(),
        interrupt::RunContext(std::make_shared<interrupt::Latch>()));
  }
  zarq::base::Error Extract(const std::string& id) {
    // The system is passed in as an argument rather than taken from the machine that runs the
    // test.
    return extract("windows", osutil::NewOsFs(), Helper()).StartExtraction(id);
  }
  std::string Entry(const std::string& id) {
    return tempdir::ReadFile(dir_.Path("ws/" + id + "/Artifacts/entrypoint.ps1"));
  }

  tempdir::TempDir dir_;
  std::shared_ptr<recordingRunner> runner_ = std::make_shared<recordingRunner>();
};

// The UTF-8 byte order mark. Windows PowerShell reads a script without it in the system's legacy
// code page, which would garble names outside ASCII.
constexpr char kBom[] = "\xEF\xBB\xBF";

// Compares whole scripts. Inside single quotes PowerShell expands nothing, and only the quote
// itself has to be doubled: "it's" becomes "it''s", while $x and $(calc) stay as they are.
TEST_F(ExtractTest, EntryPointsCarryNamesAsSingleQuotedLiterals) {
  // A site whose name could end a double-quoted text, expand a variable or
  // run a sub-expression.
  WriteAnalysis("iis-shop-1", Analysis("iis-shop-1", "IIS", R"(Shop \"A\" $(calc) it's $x)",
                                       R"([{"localPort": 81}])", 8080));
  ASSERT_EQ(Extract("iis-shop-1"), nullptr);
  // The request goes to 8080, the application port, although 81 was the port detected.
  EXPECT_EQ(Entry("iis-shop-1"),
            std::string(kBom) +
                "Import-Module WebAdministration\n"
                "$logDir = 'C:\\iislog'\n"
                "$siteName = 'Shop \"A\" $(calc) it''s $x'\n"
                "$sitePath = 'IIS:\\Sites\\' + $siteName\n"
                "Get-ItemProperty -Path $sitePath -Name logFile\n"
                "Set-ItemProperty -Path $sitePath -Name logFile.directory -Value $logDir\n"
                "Set-ItemProperty -Path $sitePath -Name logFile.period -Value 'MaxSize'\n"
                "Set-ItemProperty -Path $sitePath -Name logFile.truncateSize -Value '4294967295'\n"
                "$siteId = (Get-Item -Path $sitePath).id\n"
                "$logFile = $logDir + '\\W3SVC' + $siteId + '\\u_extend1.log'\n"
                "Start-Service W3SVC\n"
                "Invoke-WebRequest -Uri 'http://localhost:8080' -UseBasicParsing -OutFile "
                "tmpRequest.log\n"
                "Remove-Item tmpRequest.log\n"
                "netsh http flush logbuffer\n"
                "Get-Content -Path $logFile -Tail 1 -Wait");
  EXPECT_EQ(tempdir::ModeOf(dir_.Path("ws/iis-shop-1/Artifacts/entrypoint.ps1")), 0644);

  // The typographic single quotes end a PowerShell literal too.
  WriteAnalysis("service-svc-1",
                Analysis("service-svc-1", "Service", "My \u2019Svc\u2019 $env:X (1)"));
  ASSERT_EQ(Extract("service-svc-1"), nullptr);
  // The name is escaped for the pattern because -match takes a regular expression, in which "(1)"
  // would be a group. The loop asks for as many events as the record id has advanced: from 100 to
  // 103 it reads at most 3. It ends when the service is stopped.
  EXPECT_EQ(Entry("service-svc-1"),
            std::string(kBom) +
                "$filter = @{\n"
                "\tLogName = 'System'\n"
                "\tProviderName = 'Service Control Manager'\n"
                "}\n"
                "$serviceName = 'My \u2019\u2019Svc\u2019\u2019 $env:X (1)'\n"
                "$pattern = [regex]::Escape($serviceName)\n"
                "$events = Get-WinEvent -FilterHashtable $filter -ErrorAction SilentlyContinue | "
                "Where-Object { $_.Message -match $pattern } | Sort-Object RecordId\n"
                "$events | Format-Table -Property TimeCreated, MachineName, LevelDisplayName, "
                "Message -Wrap\n"
                "$lastId = 0\n"
                "if ($events) {\n"
                "\t$lastId = @($events)[-1].RecordId\n"
                "}\n"
                "do {\n"
                "\tStart-Sleep -Seconds 1\n"
                "\t$newest = Get-WinEvent -FilterHashtable $filter -MaxEvents 1 -ErrorAction "
                "SilentlyContinue | "
                "Where-Object { $_.Message -match $pattern }\n"
                "\t$nextId = $lastId\n"
                "\tif ($newest) {\n"
                "\t\t$nextId = $newest.RecordId\n"
                "\t}\n"
                "\tif ($nextId -gt $lastId) {\n"
                "\t\tGet-WinEvent -FilterHashtable $filter -MaxEvents ($nextId - $lastId) "
                "-ErrorAction SilentlyContinue | "
                "Where-Object { $_.Message -match $pattern } | Sort-Object RecordId | "
                "Format-Table -Property TimeCreated, MachineName, LevelDisplayName, Message -Wrap\n"
                "\t}\n"
                "\t$lastId = $nextId\n"
                "} while ((Get-Service -Name $serviceName).Status -ne 'Stopped')");
}

// An application port of 0 counts as not set. The first port in the list is then taken, here 8443,
// and not the lowest one or the usual 80.
TEST_F(ExtractTest, PortIsTheApplicationPortElseTheFirstDetected) {
  WriteAnalysis("iis-a-1",
                Analysis("iis-a-1", "IIS", "A", R"([{"localPort": 8443}, {"localPort": 80}])", 0));
  ASSERT_EQ(Extract("iis-a-1"), nullptr);
  EXPECT_NE(Entry("iis-a-1").find("'http://localhost:8443'"), std::string::npos);
}

// The last column tells how far an extraction got. The unknown type "Java" passes the checks and
// fails at the entry file, when the folder has already been made; the others stop before that.
TEST_F(ExtractTest, RefusalsBeforeAndAfterTheFolderIsMade) {
  struct Case {
    std::string id;
    std::string analysis;  // empty: no file
    std::string error;
    bool artifacts;  // whether the Artifacts folder exists afterwards
  };
  // Ids are checked in two places: ".." is refused as an argument, and "../../etc" is refused as a
  // value in a file that itself lies under a valid id.
  const std::vector<Case> cases = {
      {"iis-noports-1", Analysis("iis-noports-1", "IIS", "N", "[]"), "AppHasNoPorts", false},
      {"iis-missing-1", "", "AnalysisNotFound", false},
      {"..", "", "InvalidArguments", false},
      {"iis-other-1", Analysis("../../etc", "IIS", "O"), "InvalidJsonValue", false},
      {"iis-odd-1", Analysis("iis-odd-1", "Java", "O"), "EntryfileGenFailed", true},
  };
  for (const Case& c : cases) {
    if (!c.analysis.empty()) WriteAnalysis(c.id, c.analysis);
    EXPECT_EQ(ErrName(Extract(c.id)), c.error) << c.id;
    // For the id ".." this is a path beside the workspace, so the check also shows that nothing
    // was made outside it.
    EXPECT_EQ(fs::exists(dir_.Path("ws/" + c.id + "/Artifacts")), c.artifacts) << c.id;
  }
  // The entry file comes before the script, so even the case that made a folder ran no command.
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(ExtractTest, ArtifactsAreMadeAnewAndTheScriptGetsItsArguments) {
  WriteAnalysis("iis-a-1", Analysis("iis-a-1", "IIS", "A"));
  // A leftover from an earlier extraction, which would end up among the new artifacts if the
  // folder were merely reused.
  dir_.Write("ws/iis-a-1/Artifacts/stale/old.txt", "old");
  ASSERT_EQ(Extract("iis-a-1"), nullptr);
  EXPECT_FALSE(fs::exists(dir_.Path("ws/iis-a-1/Artifacts/stale")));
  EXPECT_EQ(tempdir::ModeOf(dir_.Path("ws/iis-a-1/Artifacts")), 0755);
  const std::string analysis = dir_.Path("ws/iis-a-1/analysis.json");
  // PowerShell passes everything after -file to the script, so its own options must stand in front
  // of the script path.
  const std::vector<std::string> base = {"/ps/powershell.exe",
                                         "-ExecutionPolicy",
                                         "Bypass",
                                         "-file",
                                         "/cli/extract.ps1",
                                         "-inputScript",
                                         analysis,
                                         "-workspacePath",
                                         dir_.Path("ws"),
                                         "-appId",
                                         "iis-a-1",
                                         "-appType",
                                         "IIS"};
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(runner_->calls[0], base);

  // With the upload switch: the profile, or the region of the instance role,
  // and the end message names the archive's location.
  auto sink = std::make_shared<term::StringSink>();
  // The output is caught here and put back at the end of this part, with a second reset of the
  // console, so later tests do not write to this sink.
  term::SetStdout(sink);
  progress::ResetConsole();
  UploadSwitch() = true;
  for (bool instance : {false, true}) {
    SetSettings([&](types::InitConfTempl& c) {
      c.UseInstanceProfile = instance;
      c.ProfileRegion = "zi-voro-1";
    });
    // Clears the commands of the earlier extractions, so that index 0 is the one made in this
    // round.
    runner_->calls.clear();
    ASSERT_EQ(Extract("iis-a-1"), nullptr);
    std::vector<std::string> want = base;
    // An instance role has no profile name to pass on, so the script gets the region in its place;
    // the bucket follows in both cases.
    want.insert(want.end(), {instance ? "-ipRegion" : "-profileName",
                             instance ? "zi-voro-1" : "deploy", "-kvarnBucketName", "bkt"});
    EXPECT_EQ(runner_->calls.at(0), want);
  }
  progress::Donef("done");
  EXPECT_TRUE(
      sink->Text().ends_with("Please initiate containerization using \"baxtrel containerize "
                             "--input-archive kvarn://bkt/iis-a-1/iis-a-1.zip\"\n"
                             "Please initiate containerization using \"baxtrel containerize "
                             "--input-archive kvarn://bkt/iis-a-1/iis-a-1.zip\"\n"))
      << sink->Text();
  term::SetStdout(nullptr);
  progress::ResetConsole();

  // The script's failure is the extraction's.
  runner_->fail = errors::PSUnknownException();
  EXPECT_EQ(ErrName(Extract("iis-a-1")), "PSUnknownException");
}

// Checks which ids an application may list to be extracted along with it. The table covers the
// refusals and the limit; the part after it covers an application that has yet to be analyzed.
TEST_F(ExtractTest, AdditionalApplications) {
  Inventory("iis-main-1", "IIS", "Main");
  Inventory("service-svc-1", "Service", "Svc One");
  Inventory("iis-other-1", "IIS", "Other");
  Inventory("service-nested-1", "Service", "Nested");
  WriteAnalysis("iis-other-1", Analysis("iis-other-1", "IIS", "Other"));
  // Has an analysis with a list of its own, which is the one thing that makes it unusable as an
  // additional application.
  WriteAnalysis("service-nested-1", Analysis("service-nested-1", "Service", "Nested",
                                             R"([{"localPort": 1}])", 0, R"(["iis-other-1"])"));
  // The file is there to make its folder: an application counts as remote when its id is found
  // under the serverDir of a configured host.
  dir_.Write("remote/host1/service-far-1/x", "");
  dir_.Write("config/remote_hosts.conf",
             R"({"h1": {"fqdn": "h1", "ip": "", "secretUrx": "", "serverDir": ")" +
                 dir_.Path("remote/host1") + R"("}})");

  struct Case {
    std::string main_type;
    std::string list;
    int limit;
    std::string error;
  };
  // A limit of 0 stands for the default of 5, so five entries pass, six fail, and six pass again
  // with a limit of 10. Repeated ids are accepted and counted one by one. An IIS site added to a
  // service is refused for its type even when the inventory does not know it, and
  // "../service-far-1" is refused as an id instead of being found as the remote application.
  const std::vector<Case> cases = {
      {"IIS", "[]", 0, ""},
      {"IIS", R"(["iis-other-1", "iis-other-1", "iis-other-1", "iis-other-1", "iis-other-1"])", 0,
       ""},
      {"IIS",
       R"(["iis-other-1", "iis-other-1", "iis-other-1", "iis-other-1", "iis-other-1", "iis-other-1"])",
       0, "AdditionalAppsExceedsLimit"},
      {"IIS",
       R"(["iis-other-1", "iis-other-1", "iis-other-1", "iis-other-1", "iis-other-1", "iis-other-1"])",
       10, ""},
      {"IIS", R"(["iis-main-1"])", 0, "AdditionalAppCircularRef"},
      {"Service", R"(["iis-not-in-inventory"])", 0, "UnsupportedAdditionalIisSite"},
      {"IIS", R"(["service-unknown-1"])", 0, "InvalidAdditionalAppId"},
      {"IIS", R"(["service-far-1"])", 0, "UnsupportedRemoteAppId"},
      {"IIS", R"(["../service-far-1"])", 0, "InvalidAdditionalAppId"},
      {"IIS", R"(["service-nested-1"])", 0, "UnsupportedNestedAdditionalApps"},
  };
  for (const Case& c : cases) {
    SetSettings([&](types::InitConfTempl& s) { s.AdditionalAppsLimit = c.limit; });
    // Overwrites the main analysis in each round, since its type and its list both come from the
    // case.
    WriteAnalysis("iis-main-1",
                  Analysis("iis-main-1", c.main_type, "Main", R"([{"localPort": 80}])", 0, c.list));
    EXPECT_EQ(ErrName(Extract("iis-main-1")), c.error) << c.list;
  }

  // An additional application without an analysis is analyzed on the spot.
  SetSettings([](types::InitConfTempl& s) { s.DisableTermNiceties = true; });
  WriteAnalysis("iis-main-1", Analysis("iis-main-1", "IIS", "Main", R"([{"localPort": 80}])", 0,
                                       R"(["service-svc-1"])"));
  // Drops the commands that the successful cases above left behind.
  runner_->calls.clear();
  ASSERT_EQ(Extract("iis-main-1"), nullptr);
  // The extraction replaces the 0 in the current settings with the default, where code that runs
  // later will see it.
  EXPECT_EQ(states::CurrentInitConf()->AdditionalAppsLimit, 5);
  // The analysis of the additional application must come first and the extraction of the main one
  // after it.
  ASSERT_EQ(runner_->calls.size(), 2u);
  EXPECT_EQ(
      runner_->calls[0],
      (std::vector<std::string>{"/ps/powershell.exe", "-ExecutionPolicy", "Bypass", "-file",
                                "/cli/analyze.ps1", "-schemaVersion", "1.0", "-appName", "Svc One",
                                "-appId", "service-svc-1", "-appType", "Service", "-workspacePath",
                                dir_.Path("ws"), "-disableTermNiceties", "true"}));
  // The helper makes this folder itself, as the recording runner writes no files.
  EXPECT_TRUE(fs::is_directory(dir_.Path("ws/service-svc-1")));
  // Index 4 is the script path, right after "-file".
  EXPECT_EQ(runner_->calls[1][4], "/cli/extract.ps1");
}

}  // namespace
}  // namespace baxtrel::extract
