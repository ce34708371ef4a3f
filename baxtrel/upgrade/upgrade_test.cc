/*
 * Checks the upgrade code from the version notice through the manifest to a verified package on
 * disk. The tests of the network paths start a fake server in the same process and point the code
 * at it through environment variables, so a server must be running and its address set before a
 * checker or downloader is used. Results are read back from captured output, captured log lines,
 * the fake's list of requests and the files left on disk. The logger, the output sink and the
 * environment belong to the whole process, so the fixtures install them before a test and reset
 * them afterwards, and two of these tests must not run at once in one process.
 */
#include "baxtrel/upgrade/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/term/term.h"
#include "testing/fakezarq/fakezarq.h"
#include "testing/testlog/testlog.h"
#include "zarqsdk/zarq/crypto/digest.h"

namespace baxtrel::upgrade {
namespace {

// The running version is 1.34 throughout. Versions are compared as texts: 1.2 and 1.34.0 both
// count as a new version simply because they differ from "1.34".
TEST(UpgradeNoticeTest, VersionsAndWarnings) {
  struct Case {
    const char* name;
    std::string published;
    std::vector<std::string> unhealthy;
    std::string want;
  };
  const std::string lines =
      "Your current version: 1.34\nThere is a new version: 1.40 available for upgrade\n"
      "You can run 'baxtrel upgrade' to get the latest version\n";
  // Warnings come before the notice, one for each matching entry. With 1.40 published and the
  // entries "1.34", "1.0" and "*", the first matches the running version, the second matches
  // nothing, and the star matches because 1.34 is not the published version: two times "bad", then
  // the notice. With 1.34 published the star no longer matches, while an entry that names 1.34
  // still does, even though there is nothing to upgrade to.
  const Case cases[] = {
      {"same version", "1.34", {}, ""},
      {"newer version", "1.40", {}, lines},
      {"older published version is also a difference",
       "1.2",
       {},
       "Your current version: 1.34\nThere is a new version: 1.2 available for upgrade\n"
       "You can run 'baxtrel upgrade' to get the latest version\n"},
      {"each matching entry warns", "1.40", {"1.34", "1.0", "*"}, "bad\nbad\n" + lines},
      {"star spares the published version", "1.34", {"*"}, ""},
      {"the running version itself", "1.34", {"1.34"}, "bad\n"},
      {"texts, not numbers",
       "1.34.0",
       {},
       "Your current version: 1.34\nThere is a new version: 1.34.0 "
       "available for upgrade\nYou can run 'baxtrel upgrade' to get "
       "the latest version\n"},
  };
  for (const Case& c : cases) {
    // The manifest is built by hand here, so no template filling or JSON reading is involved.
    VerManifest m;
    m.PackageVer = c.published;
    m.UnhealthyVers = c.unhealthy;
    m.OverrideMsg = "bad";
    EXPECT_EQ(UpgradeNotice("1.34", m), c.want) << c.name;
  }
}

// Runs the checker or a bare downloader against a fake upgrade site, with log and standard output
// captured. A test must call Start before it touches fake_, and must add faults after Start, since
// Start puts a new server in place.
class CheckUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Install(logger_);
    // One test looks for DEBUG lines, which need this switch.
    log::SetDebugEnabled(true);
    term::SetStdout(out_);
  }
  // UPGRADE_LINK would otherwise carry the address of a stopped server into later tests.
  void TearDown() override {
    log::Install(nullptr);
    term::SetStdout(nullptr);
    ::unsetenv("UPGRADE_LINK");
  }

  // A checker pointed at the fake (UPGRADE_LINK with a path of its own).
  std::shared_ptr<UpgradeChecker> Start(const std::string& manifest) {
    fakezarq::Config config;
    config.upgrade_manifest = manifest;
    auto fake = fakezarq::StartLocal(config);
    EXPECT_TRUE(fake.has_value());
    // The assignment destroys the server of an earlier call, so a table test can call Start for
    // each row and begin with no recorded requests and no faults.
    fake_ = std::move(*fake);
    ::setenv("UPGRADE_LINK", (fake_->Endpoint() + "/mirror/baxtrel").c_str(), 1);
    // The checker is made after UPGRADE_LINK is set, so the fake's address is in place whenever
    // the variable is read.
    return NewUpgradeChecker(osutil::NewOsFs());
  }

  // Gives one text such as "GET /mirror/baxtrel" per recorded request, in the order of the fake's
  // list. A request that the fake is still holding back is not in it.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Table tests replace this with a new logger for each row, so that an ERROR line of one row
  // cannot satisfy the check of the next.
  std::shared_ptr<testlog::CapturingLogger> logger_ = std::make_shared<testlog::CapturingLogger>();
  // Shared by the rows of a table test: an expected empty text there also covers the rows before.
  std::shared_ptr<term::StringSink> out_ = std::make_shared<term::StringSink>();
  // Null until Start is called.
  std::unique_ptr<fakezarq::Server> fake_;
};

TEST_F(CheckUpgradeTest, PrintsTheNoticeOfTheFilledManifest) {
  // Three rules meet in this manifest. Section "1.2" is the one that is used and "1.0" is passed
  // over; the member name "packagever" is matched without regard to case; and {{.VER}} becomes
  // 1.34 in the list of unhealthy versions as well as in the message, which is why the warning is
  // printed.
  auto checker = Start(R"({"1.0": {"PackageVer": "0.1"}, "1.2": {"packagever": "1.40",
      "unhealthyVers": ["{{.VER}}"], "OverrideMsg": "Version {{.VER}} loses data, upgrade now"}})");
  checker->CheckUpgrade(zarq::Background());
  // The notice itself ends with one newline, as the UpgradeNotice cases show; printing it adds the
  // second.
  EXPECT_EQ(out_->Text(),
            "Version 1.34 loses data, upgrade now\nYour current version: 1.34\n"
            "There is a new version: 1.40 available for upgrade\n"
            "You can run 'baxtrel upgrade' to get the latest version\n\n");
  // The bare location is probed first, and the manifest is requested after that.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /mirror/baxtrel",
                                               "GET /mirror/baxtrel/ver-latest.json"}));
  EXPECT_TRUE(logger_->Has("DEBUG", "Starting download workflow"));
  // The logged manifest is the filled one: it already holds 1.34 in place of {{.VER}}.
  EXPECT_TRUE(logger_->Has("DEBUG", "\"OverrideMsg\": \"Version 1.34 loses data"));
}

TEST_F(CheckUpgradeTest, TheRunningVersionPrintsNothing) {
  auto checker = Start("");  // the fake's own manifest names 1.34
  checker->CheckUpgrade(zarq::Background());
  EXPECT_EQ(out_->Text(), "");
  // A failed check prints nothing either, so the empty output proves an equal version only
  // together with an empty ERROR log.
  EXPECT_TRUE(logger_->At("ERROR").empty());
}

// CheckUpgrade reports no result to its caller, so the log is the one place where a failure can be
// seen.
TEST_F(CheckUpgradeTest, FailuresAreOnlyLogged) {
  struct Case {
    const char* name;
    std::string manifest;
    // Without a fault the manifest text itself causes the failure.
    std::optional<fakezarq::Fault> fault;
    std::string logged;
  };
  // The status 403 does not end the check by itself. The HTML body goes on to the JSON step, which
  // stops at its first character, and that is the error the first row expects.
  fakezarq::Fault forbidden{.service = fakezarq::Service::kUpgrade,
                            .operation = "GetManifest",
                            .kind = fakezarq::FaultKind::kStatus,
                            .status = 403,
                            .message = "<html><body>403 Forbidden</body></html>"};
  // Naming the operation leaves the probe untouched, so the check gets as far as the manifest
  // request before the connection is reset.
  fakezarq::Fault reset{.service = fakezarq::Service::kUpgrade,
                        .operation = "GetManifest",
                        .kind = fakezarq::FaultKind::kReset};
  const Case cases[] = {
      {"error page instead of the manifest", "", forbidden,
       "Upgrade check failed: Error parsing json. Please examine the edited json file and ensure "
       "it is a "
       "valid json: invalid character '<' looking for beginning of value. Moving on."},
      {"manifest request fails", "", reset, "Error querying uri"},
      {"not a template", "{{define \"x\"}}{}{{end}}", std::nullopt,
       "unsupported action \"define\""},
      {"no section 1.2", R"({"1.1": {"PackageVer": "9"}})", std::nullopt,
       "Upgrade check failed: Cannot find target section in manifest file. Moving on."},
      {"wrong member type", R"({"1.2": {"PackageVer": 9}})", std::nullopt,
       "Error unmarshalling json"},
  };
  for (const Case& c : cases) {
    logger_ = std::make_shared<testlog::CapturingLogger>();
    log::Install(logger_);
    auto checker = Start(c.manifest);
    // This has to follow Start, which replaces the server that holds the faults.
    if (c.fault) fake_->AddFault(*c.fault);
    checker->CheckUpgrade(zarq::Background());
    EXPECT_EQ(out_->Text(), "") << c.name;
    // The expected text may stand in an ERROR line logged by an earlier stage rather than in the
    // closing one, so all the lines are searched.
    bool found = false;
    for (const std::string& line : logger_->At("ERROR"))
      found |= line.find(c.logged) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": " << ::testing::PrintToString(logger_->At("ERROR"));
    EXPECT_TRUE(logger_->At("ERROR").back().ends_with(". Moving on.")) << c.name;
  }
}

// The manifest is a text template over the running version: its actions,
// comparisons and variables are filled before the JSON is read.
TEST_F(CheckUpgradeTest, TheManifestIsFilledAsATextTemplate) {
  struct Case {
    const char* name;
    std::string value;  // the template of "PackageVer"
    // The value of PackageVer once the template is filled and the JSON is read.
    std::string want;
  };
  // "and" yields its first false argument or else its last, "or" its first true argument or else
  // its last: {{and 1 0 2}} gives 0 and {{or 0 ""}} gives the empty text. Both stop there, so
  // .Missing is never evaluated, which would be an error. Texts are ordered by character: "1.10"
  // is less than "1.9" because '1' comes before '9', and "1.34" is not less than "1.2". eq
  // compares its first argument with each of the others, so {{eq 1 2 3}} is false. Inside range
  // and with, dot changes, and $ still reaches the outer data.
  const Case cases[] = {
      {"if and else", R"({{if eq .VER "1.34"}}same{{else}}other{{end}})", "same"},
      {"else if", R"({{if lt .VER "1.2"}}old{{else if eq .VER "1.34"}}this{{else}}new{{end}})",
       "this"},
      {"a false condition takes else", R"({{if eq .VER "9"}}nine{{else}}not nine{{end}})",
       "not nine"},
      {"no else", R"(a{{if ne .VER "1.34"}}b{{end}}c)", "ac"},
      {"not, and, or", R"({{if and (ne .VER "") (not (eq .VER "2.0")) (or false 1)}}ok{{end}})",
       "ok"},
      {"and and or give a value", R"([{{and 1 0 2}}][{{or "" .VER}}][{{or 0 ""}}])", "[0][1.34][]"},
      {"and stops at the first false argument", R"({{and false .Missing}})", "false"},
      {"or stops at the first true argument", R"({{or .VER .Missing}})", "1.34"},
      {"integer order", R"({{and (lt 1 2) (le 2 2) (gt 3 2) (ge 3 3) (not (lt 2 1))}})", "true"},
      {"text order", R"({{lt "1.10" "1.9"}} {{ge .VER "1.34"}})", "true true"},
      {"eq against several", R"({{eq .VER "1.0" "1.34"}} {{eq 1 2 3}})", "true false"},
      {"truth of values", R"({{if 0}}a{{end}}{{if ""}}b{{end}}{{if nil}}c{{end}}{{if .}}d{{end}})",
       "d"},
      {"variables", R"({{$v := .VER}}{{$w := "x"}}{{$w = $v}}{{$w}} {{$.VER}} {{$}})",
       "1.34 1.34 {1.34}"},
      {"a variable lives to the end of its action",
       R"({{$x := "outer"}}{{if true}}{{$x := "inner"}}{{$x}}{{end}} {{$x}})", "inner outer"},
      {"assignment reaches the outer variable",
       R"({{$x := "a"}}{{if true}}{{$x = "b"}}{{end}}{{$x}})", "b"},
      {"a variable declared by if", R"({{if $v := .VER}}{{$v}}{{end}})", "1.34"},
      {"with sets dot", R"({{with .VER}}v{{.}}{{end}}{{with ""}}no{{else}} none{{end}})",
       "v1.34 none"},
      {"range over a count, and its else",
       R"({{range $i := 3}}{{$i}}{{end}}{{range 0}}x{{else}} empty{{end}})", "012 empty"},
      {"range sets dot", R"({{range 2}}<{{.}}>{{end}})", "<0><1>"},
      {"trim markers around actions", "{{if .VER -}}  yes  {{- else -}} no {{- end}}", "yes"},
      {"nested actions",
       R"({{range $i := 2}}{{if eq $i 1}}{{with $.VER}}[{{.}}]{{end}}{{else}}-{{end}}{{end}})",
       "-[1.34]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The quotes inside an action, as in {{if eq .VER "1.34"}}, would end the JSON string early if
    // the JSON were read first. After filling, the first row is plain {"1.2": {"PackageVer":
    // "same"}}.
    Start(R"({"1.2": {"PackageVer": ")" + c.value + R"("}})");
    // Start is called for the server and UPGRADE_LINK; the downloader is used directly, because
    // the checker would not hand back the manifest.
    auto manifest = NewDownloader(osutil::NewOsFs())->DownloadManifest(zarq::Background());
    ASSERT_TRUE(manifest.has_value()) << manifest.error()->Error();
    EXPECT_EQ(manifest->PackageVer, c.want);
  }
}

TEST_F(CheckUpgradeTest, ATemplateThatCannotBeFilledFailsTheCheck) {
  struct Case {
    std::string manifest;
    std::string logged;  // part of the ERROR line of the failing stage
  };
  std::string nested;
  // The 101 actions are all closed again, so the depth is the one thing wrong with this template.
  for (int i = 0; i < 101; ++i) nested += "{{if 1}}";
  for (int i = 0; i < 101; ++i) nested += "{{end}}";
  // The earlier rows fail while the template is parsed, and those from {{range .VER}} on while it
  // is executed; the logged prefix tells the two stages apart. The number after "template:" is the
  // line, hence 2 for the {{end}} that follows a newline. Scope is settled in parsing: $x declared
  // inside an if is undefined after its {{end}}. Two variables are accepted by the parser in a
  // range, but fail in execution when the range is over a count. lt refuses a text against a
  // number as incompatible, and two booleans as having no order.
  const Case cases[] = {
      {"{{if .VER}}x", "Error parsing the template: template: template:1: unexpected EOF"},
      {"x\n{{end}}", "Error parsing the template: template: template:2: unexpected {{end}}"},
      {"{{else}}", "unexpected {{else}}"},
      {"{{if 1}}{{else}}{{else}}{{end}}", "expected end; found {{else}}"},
      {"{{range 1}}{{else if 1}}{{end}}", "else if is only allowed after if"},
      {"{{if}}{{end}}", "missing value for if"},
      {"{{$x}}", "undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "undefined variable \"$x\""},
      {"{{$x = 1}}", "undefined variable \"$x\""},
      {"{{$a, $b := 1}}", "too many declarations in command"},
      {"{{range $a, $b, $c := 1}}{{end}}", "too many declarations in range"},
      {"{{define \"x\"}}{{end}}", "unsupported action \"define\""},
      {"{{range 3}}{{break}}{{end}}", "unsupported action \"break\""},
      {"{{printf \"%s\" .VER}}", "function \"printf\" not defined"},
      {nested, "actions nested too deeply"},
      {"{{range .VER}}{{end}}",
       "Error executing data to the template: template: template:1: executing \"template\" at "
       "<{{range .VER}}>: range can't iterate over 1.34"},
      {"{{range $i, $e := 3}}{{end}}", "can't use 3 to iterate over more than one variable"},
      {"{{lt .VER 2}}", "error calling lt: incompatible types for comparison"},
      {"{{lt true false}}", "error calling lt: invalid type for comparison"},
      {"{{eq .VER}}", "error calling eq: missing argument for comparison"},
      {"{{not}}", "error calling not: wrong number of args for not: want 1 got 0"},
      {"{{and}}", "error calling and: wrong number of args for and: want at least 1 got 0"},
      {"{{if .Nope}}{{end}}", "can't evaluate field Nope in type manifestTemplatePrams"},
  };
  for (const Case& c : cases) {
    // The nested manifest is 1515 characters long (101 times 8 plus 101 times 7), so the trace
    // shows just the start.
    SCOPED_TRACE(c.manifest.substr(0, 60));
    logger_ = std::make_shared<testlog::CapturingLogger>();
    log::Install(logger_);
    Start(c.manifest);
    auto manifest = NewDownloader(osutil::NewOsFs())->DownloadManifest(zarq::Background());
    ASSERT_FALSE(manifest.has_value());
    EXPECT_TRUE(logger_->Has("ERROR", c.logged)) << ::testing::PrintToString(logger_->At("ERROR"));
  }
}

TEST_F(CheckUpgradeTest, AStalledProbeEndsTheCheckAfterFiveSeconds) {
  auto checker = Start("");
  // The probe would be answered after a minute.
  constexpr std::chrono::seconds kAnswerAfter{60};
  fake_->AddFault({.service = fakezarq::Service::kUpgrade,
                   .operation = "Probe",
                   .kind = fakezarq::FaultKind::kDelay,
                   .delay = kAnswerAfter});
  // A steady clock is not moved by changes to the system time, so the difference is real elapsed
  // time.
  const auto start = std::chrono::steady_clock::now();
  checker->CheckUpgrade(zarq::Background());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound allows 100 ms of slack below the five seconds and shows that the check did
  // wait. The upper bound, 30 seconds, is loose enough for a slow machine and still proves that
  // the answer due after 60 was not awaited.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, kAnswerAfter / 2);
  EXPECT_EQ(out_->Text(), "");
  // The whole list is compared, so the timeout must give exactly one ERROR line.
  EXPECT_EQ(logger_->At("ERROR"),
            std::vector<std::string>{"Upgrade check failed: " +
                                     errors::InternetConnectionError()->Error() + ". Moving on."});
  // The probe arrived and is still held by the fake (it is listed once
  // answered); no manifest request was made.
  EXPECT_EQ(fake_->Arrived("Probe"), 1);
  EXPECT_EQ(Paths(), std::vector<std::string>{});
}

TEST_F(CheckUpgradeTest, AnErrorStatusOfTheProbeIsIgnoredAndTheManifestIsFetchedOnce) {
  auto checker = Start(R"({"1.2": {"PackageVer": "2.0"}})");
  fake_->AddFault({.service = fakezarq::Service::kUpgrade,
                   .operation = "Probe",
                   .times = -1,
                   .kind = fakezarq::FaultKind::kStatus,
                   .status = 404});
  auto downloader = NewDownloader(osutil::NewOsFs());
  // The second turn must give the same manifest without a second request.
  for (int i = 0; i < 2; ++i) {
    auto m = downloader->DownloadManifest(zarq::Background());
    ASSERT_TRUE(m.has_value()) << m.error()->Error();
    EXPECT_EQ(m->PackageVer, "2.0");
  }
  checker->CheckUpgrade(zarq::Background());
  EXPECT_NE(out_->Text().find("There is a new version: 2.0"), std::string::npos) << out_->Text();
  // The first request covers both calls of the downloader above, which does not probe when called
  // directly. The other two come from the checker, which probes, passes over the 404 and fetches
  // the manifest for itself.
  EXPECT_EQ(Paths(),
            (std::vector<std::string>{"GET /mirror/baxtrel/ver-latest.json", "GET /mirror/baxtrel",
                                      "GET /mirror/baxtrel/ver-latest.json"}));
}

// A package, its checksum and its signature, and the keys to check them
// with, made by the openssl program in a folder of their own, and served by
// the fake's upgrade site; the downloader finds them through UPGRADE_LINK
// and KEY_LINK.
class PackageTest : public ::testing::Test {
 protected:
  // The order matters: ServeAll needs the files that openssl made as well as the running fake,
  // whose address goes into the key manifest.
  void SetUp() override {
    log::Install(logger_);
    // mkdtemp writes the final name over the X characters, so the text must be writable, and dir_
    // is set only once the folder exists.
    std::string pattern = ::testing::TempDir() + "upgrade-pkg-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Makes two RSA key pairs, one elliptic-curve pair and a package of 300000 random bytes. The
    // package is signed with both RSA keys; pkg.sig is the right signature and other.sig the wrong
    // one. sha256sum prints the digest and the file name, and cut keeps the digest. The steps are
    // joined with &&, so one failing step fails the whole script.
    const std::string script =
        "cd '" + dir_ +
        "' && openssl genrsa -out key.pem 2048 && openssl rsa -in key.pem -pubout -out pub.pem "
        "&& openssl genrsa -out other.pem 2048 && openssl rsa -in other.pem -pubout -out "
        "otherpub.pem && openssl ecparam -name prime256v1 -genkey -noout -out ec.pem && openssl "
        "ec -in ec.pem -pubout -out ecpub.pem && head -c 300000 /dev/urandom > pkg && openssl "
        "dgst -sha256 -sign key.pem -out pkg.sig pkg && openssl dgst -sha256 -sign other.pem "
        "-out other.sig pkg && sha256sum pkg | cut -d' ' -f1 > pkg.sha256";
    // The parentheses make the redirection cover the whole chain and not just its last command. On
    // a machine without a working openssl the tests are skipped rather than failed.
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "openssl could not make the keys";
    }
    auto fake = fakezarq::StartLocal(fakezarq::Config{});
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    ServeAll();
    ::setenv("UPGRADE_LINK", (fake_->Endpoint() + "/rel").c_str(), 1);
    ::setenv("KEY_LINK", (fake_->Endpoint() + "/keys").c_str(), 1);
  }
  void TearDown() override {
    log::Install(nullptr);
    ::unsetenv("UPGRADE_LINK");
    ::unsetenv("KEY_LINK");
    // dir_ is still empty if the folder could not be made; TearDown runs in that case too.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The name is relative to dir_ and may contain a folder, as in "out/baxtrel.zip". A file that
  // cannot be opened reads as an empty text.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Serve(const std::string& path, std::string content) {
    fake_->SetUpgradeFile(path, std::move(content));
  }
  // Everything served as it should be, and no faults.
  void ServeAll() {
    // Table tests call ServeAll again for each row, so faults left by the previous row must go as
    // well.
    fake_->ClearFaults();
    Serve("/keys/keys.json", KeyManifest("/keys/pub.pem"));
    Serve("/keys/pub.pem", Read("pub.pem"));
    Serve("/rel/baxtrel.zip", Read("pkg"));
    Serve("/rel/sums/baxtrel.zip.sha256", Read("pkg.sha256"));
    Serve("/rel/sigs/baxtrel.zip.sig", Read("pkg.sig"));
  }
  // The key's address needs the fake's endpoint, which is known only at run time. Section "1.0" is
  // the one looked up: a manifest with just "0.9" is refused in the failure table.
  std::string KeyManifest(const std::string& key_path) const {
    return R"({"1.0": {"PublicKey": ")" + fake_->Endpoint() + key_path + R"("}})";
  }
  // Gives the addresses of the package, its checksum and its signature, in that order. They lie in
  // different folders, so none can be found by adding a suffix to another.
  VerInfo Package() const {
    const std::string base = fake_->Endpoint() + "/rel/";
    return {base + "baxtrel.zip", base + "sums/baxtrel.zip.sha256", base + "sigs/baxtrel.zip.sig"};
  }
  // The names in the folder of the downloads.
  std::vector<std::string> Downloads() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/out"))
      out.push_back(e.path().filename().string());
    // A directory iterator has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<testlog::CapturingLogger> logger_ = std::make_shared<testlog::CapturingLogger>();
  std::unique_ptr<fakezarq::Server> fake_;
  std::string dir_;
};

TEST_F(PackageTest, TheSignatureHelperReadsKeysAndChecksSignatures) {
  signatureHelper h;
  // Text before the block is skipped, and what follows its END line comes back as the rest.
  auto [block, rest] = h.Decode("a line before\n" + Read("pub.pem") + "after\n");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->Type, "PUBLIC KEY");
  EXPECT_EQ(rest, "after\n");
  auto key = h.ParsePKIXPublicKey(block->Bytes);
  ASSERT_TRUE(key.has_value()) << key.error()->Error();
  EXPECT_TRUE((*key)->IsRSA());

  const zarq::crypto::Sha256Sum digest = zarq::crypto::Sha256(Read("pkg"));
  const std::string hashed(zarq::crypto::AsText(digest));
  std::string flipped = hashed;
  // One changed bit keeps the length, so this digest can fail only in the comparison with the
  // signature. The wrong length has its own row.
  flipped[7] ^= 1;
  const std::string sig = Read("pkg.sig");
  struct Case {
    const char* name;
    std::string hashed, sig;
    bool valid;
  };
  const Case cases[] = {
      {"the package's signature", hashed, sig, true},
      {"another key's signature", hashed, Read("other.sig"), false},
      {"another digest", flipped, sig, false},
      {"a cut signature", hashed, sig.substr(0, sig.size() - 1), false},
      {"no signature", hashed, "", false},
      {"a digest of the wrong length", hashed.substr(1), sig, false},
  };
  for (const Case& c : cases) {
    // A null error means that the signature is valid.
    zarq::base::Error err = h.VerifyPKCS1v15(**key, Hash::kSHA256, c.hashed, c.sig);
    EXPECT_EQ(err == nullptr, c.valid) << c.name << ": " << (err ? err->Error() : "valid");
  }

  // A key of another kind is read, but is no key for these signatures.
  auto ec = h.ParsePKIXPublicKey(h.Decode(Read("ecpub.pem")).first.value().Bytes);
  ASSERT_TRUE(ec.has_value());
  EXPECT_FALSE((*ec)->IsRSA());
  zarq::base::Error not_rsa = h.VerifyPKCS1v15(**ec, Hash::kSHA256, hashed, sig);
  ASSERT_NE(not_rsa, nullptr);
  EXPECT_EQ(not_rsa->Error(), "not an RSA public key");

  // Texts without a block, blocks with headers, and DER that is no key.
  auto none = h.Decode("no block here\n");
  EXPECT_FALSE(none.first.has_value());
  EXPECT_EQ(none.second, "no block here\n");
  // The blank line separates the headers from the base64 body, and AAEC decodes to the bytes 0, 1
  // and 2.
  auto headed = h.Decode("-----BEGIN TEST-----\nName: a value\n\nAAEC\n-----END TEST-----\n");
  ASSERT_TRUE(headed.first.has_value());
  EXPECT_EQ(headed.first->Type, "TEST");
  EXPECT_EQ(headed.first->Headers, (std::map<std::string, std::string>{{"Name", "a value"}}));
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  EXPECT_EQ(headed.first->Bytes, std::string("\0\1\2", 3));
  EXPECT_FALSE(h.ParsePKIXPublicKey("no key").has_value());
  // A complete key followed by one more byte is refused, so the parser must account for its whole
  // input.
  EXPECT_FALSE(h.ParsePKIXPublicKey(block->Bytes + "x").has_value());
}

TEST_F(PackageTest, CompareChecksumOfAFile) {
  auto downloader = NewDownloader(osutil::NewOsFs());
  // This text ends with the newline written by cut, so even the plain comparison below relies on
  // surrounding white space being ignored.
  const std::string sum = Read("pkg.sha256");
  std::string upper = sum;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(downloader->CompareChecksum(dir_ + "/pkg", sum), nullptr);
  EXPECT_EQ(downloader->CompareChecksum(dir_ + "/pkg", "  " + sum + "\r\n"), nullptr);
  // The hex digits must be in lower case, and an empty checksum counts as a mismatch, not as
  // nothing to check.
  for (const std::string& bad : {upper, std::string(64, '0'), std::string(), sum.substr(1)}) {
    EXPECT_EQ(downloader->CompareChecksum(dir_ + "/pkg", bad), errors::InvalidChecksumError())
        << bad;
  }
  // A file that cannot be found keeps its file system error, so callers can tell it from a wrong
  // checksum.
  zarq::base::Error missing = downloader->CompareChecksum(dir_ + "/none", sum);
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(osutil::IsNotExist(missing)) << missing->Error();
}

TEST_F(PackageTest, DownloadPackageWritesAPackageThatPassesBothChecks) {
  ASSERT_EQ(::mkdir((dir_ + "/out").c_str(), 0755), 0);
  const std::string dest = dir_ + "/out/baxtrel.zip";
  ASSERT_EQ(NewDownloader(osutil::NewOsFs())->DownloadPackage(zarq::Background(), Package(), dest),
            nullptr)
      << ::testing::PrintToString(logger_->At("ERROR"));
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 random bytes.
  EXPECT_TRUE(Read("out/baxtrel.zip") == Read("pkg"));
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask 07777 drops the file type bits. With a umask of 022 the expected mode is 0644, with
  // 077 it is 0600.
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~umask);
  // Neither the checksum, the signature nor a temporary file may remain beside the package.
  EXPECT_EQ(Downloads(), std::vector<std::string>{"baxtrel.zip"});
}

// A download that fails leaves the old file as it was and nothing beside it.
TEST_F(PackageTest, AFailedDownloadLeavesNothingThatCouldBeRun) {
  ASSERT_EQ(::mkdir((dir_ + "/out").c_str(), 0755), 0);
  const std::string dest = dir_ + "/out/baxtrel.zip";
  struct Case {
    const char* name;
    // Spoils one thing in the set of files that ServeAll has just put up.
    std::function<void()> arrange;
    zarq::base::Error want;  // the catalogue entry
    std::string detail;      // part of the error text
  };
  const Case cases[] = {
      {"the checksum of another file",
       [&] { Serve("/rel/sums/baxtrel.zip.sha256", std::string(64, 'a') + "\n"); },
       errors::InvalidChecksumError(), ""},
      {"the signature of another key",
       [&] { Serve("/rel/sigs/baxtrel.zip.sig", Read("other.sig")); }, errors::UpgradeRunError(),
       "verification error"},
      {"the key of another signer", [&] { Serve("/keys/pub.pem", Read("otherpub.pem")); },
       errors::UpgradeRunError(), "verification error"},
      {"a key that is not an RSA key", [&] { Serve("/keys/pub.pem", Read("ecpub.pem")); },
       errors::UpgradeRunError(), "not an RSA key"},
      {"a key file without a key", [&] { Serve("/keys/pub.pem", "nothing"); },
       errors::UpgradeRunError(), "no PUBLIC KEY block"},
      {"a key manifest without its section",
       [&] { Serve("/keys/keys.json", R"({"0.9": {"PublicKey": "x"}})"); },
       errors::ManifestMissingSectionError(), ""},
      {"a package that is not there",
       [&] {
         // The prefix matches the package alone; the checksum and signature lie under /rel/sums/
         // and /rel/sigs/ and are still served.
         fake_->AddFault({.service = fakezarq::Service::kUpgrade,
                          .path_prefix = "/rel/baxtrel.zip",
                          .kind = fakezarq::FaultKind::kStatus,
                          .status = 404});
       },
       errors::UpgradeRunError(), "unexpected status 404"},
      {"a package cut off half-way",
       [&] {
         // The body stops after 100000 of the 300000 bytes.
         fake_->AddFault({.service = fakezarq::Service::kUpgrade,
                          .path_prefix = "/rel/baxtrel.zip",
                          .kind = fakezarq::FaultKind::kCutBody,
                          .cut_after = 100000});
       },
       errors::UpgradeRunError(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a known old file in place, so that a row cannot pass or fail because of what the one
    // before left behind.
    ASSERT_EQ(osutil::ReplaceFile(*osutil::NewOsFs(), dest, "the old package", 0644), nullptr);
    // This must come before arrange; the other way round it would undo the change and the download
    // would succeed.
    ServeAll();
    c.arrange();
    zarq::base::Error err =
        NewDownloader(osutil::NewOsFs())->DownloadPackage(zarq::Background(), Package(), dest);
    ASSERT_NE(err, nullptr);
    auto got = zarq::base::As<errors::Err>(err);
    ASSERT_NE(got, nullptr) << err->Error();
    // The names are compared because the error text carries details that differ from case to case.
    EXPECT_EQ(got->Name(), zarq::base::As<errors::Err>(c.want)->Name()) << err->Error();
    // An empty detail is found in any text, so for those rows the name alone decides.
    EXPECT_NE(err->Error().find(c.detail), std::string::npos) << err->Error();
    EXPECT_EQ(Read("out/baxtrel.zip"), "the old package");
    EXPECT_EQ(Downloads(), std::vector<std::string>{"baxtrel.zip"});
    EXPECT_TRUE(logger_->Has("ERROR", "Error downloading package")) << c.name;
  }
}

TEST(UpgradeLocationsTest, BuiltInAndOverridden) {
  auto logger = std::make_shared<testlog::CapturingLogger>();
  log::Install(logger);
  ::unsetenv("UPGRADE_LINK");
  ::unsetenv("KEY_LINK");
  auto d = NewDownloader(osutil::NewOsFs());
  EXPECT_EQ(d->UpgradeLocation(), "https://releases.baxtrel.example.com/baxtrel");
  EXPECT_EQ(d->KeyLocation(), "https://releases.baxtrel.example.com/baxtrel/keys");
  ::setenv("UPGRADE_LINK", "https://mirror.example.com/u", 1);
  ::setenv("KEY_LINK", "https://mirror.example.com/k", 1);
  // A new downloader is made once the variables are set; the first one was made without them and
  // gave the built-in addresses.
  d = NewDownloader(osutil::NewOsFs());
  EXPECT_EQ(d->UpgradeLocation(), "https://mirror.example.com/u");
  EXPECT_EQ(d->KeyLocation(), "https://mirror.example.com/k");
  // The exact list also shows that the downloader without overrides logged nothing at INFO.
  EXPECT_EQ(
      logger->At("INFO"),
      (std::vector<std::string>{
          "Detected UPGRADE_LINK var. Overriding UpgradeBucket to https://mirror.example.com/u",
          "Detected KEY_LINK var. Overriding KeyBucket to https://mirror.example.com/k"}));
  ::unsetenv("UPGRADE_LINK");
  ::unsetenv("KEY_LINK");
  log::Install(nullptr);
}

TEST(GetLogDirTest, UnderTheHomeFolder) {
  const char* old = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/admin", 1);
  // The "?" makes a missing result fail as an ordinary mismatch.
  EXPECT_EQ(GetLogDir().value_or("?"), "/home/admin/baxtrel/log");
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace baxtrel::upgrade
