// The application's whole road with the cloud, as the real program on a
// stand-in server inside the network sandbox against the fake cloud: init
// from an input file, analyze, extract --output kvarn, analyze-all and
// extract-all --output kvarn with and without --separate-files, then with
// the summary's upload refused. (inventory reaches no cloud; it runs first,
// outside.) Needs root and ip netns.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/e2e/support/winhost.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReadFile;

using e2e::Count;

// The expectations below spell this name out as "road-bkt", so changing it here means changing
// those strings too.
constexpr char kBucket[] = "road-bkt";

// Nothing can be checked inside the sandbox, so one shell script runs every command there and
// leaves outputs, exit statuses, bucket listings and request logs as files. All checks come after
// it has ended. The order of the script's steps matters, since each snapshot is tied to the run
// just before it.
TEST(RoadSandboxTest, ExtractAndExtractAllUploadToTheBucket) {
  if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
  if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip netns here";
  // The site's name holds a space, a dollar sign and an apostrophe, so it also exercises quoting.
  // The three services give the batch one application for each outcome: Alpha is extracted, Broken
  // fails in extraction, and NoPorts is skipped because its analysis fails.
  e2e::WinHost host(R"json({"machineGuid": "M",
    "iis": {"sites": [{"name": "Shop A $x it's"}]},
    "services": [{"name": "Alpha"}, {"name": "Broken"}, {"name": "NoPorts"}],
    "analysis": {"NoPorts": {"error": {"ErrorType": "AppHasNoPorts", "ErrorMessage": ""}}},
    "extract": {"service-broken": {"error": {"ErrorType": "WindowsServiceBinaryNotFound", "ErrorMessage": ""}}}})json");
  // The ids are fixed by the machine and the names; learn them here.
  std::map<std::string, std::string> ids;
  auto inv = zarq::base::json::Parse(host.Run({"inventory"}).out);
  ASSERT_TRUE(inv);
  // Cutting at the last dash drops only the id's final part and keeps the dashes of the name:
  // "service-alpha-1f2e" would be filed under "service-alpha".
  for (const auto& m : inv->members()) ids[m.key.substr(0, m.key.rfind('-'))] = m.key;
  const std::string site = ids["iis-shop-a-x-it-s"], alpha = ids["service-alpha"];
  // Looking up a name the inventory lacks yields an empty string through operator[], so this check
  // catches a missing application before its id goes into the script.
  ASSERT_FALSE(site.empty() || alpha.empty());
  // init takes the settings from an input file.
  fs::remove(host.settings_file());
  const fs::path input = host.root() / "init.json";
  e2e::WriteFile(input.string(),
                 R"({"q2VTemplateVersion": "1.0", "workspace": ")" + host.workspace().string() +
                     R"(", "useInstanceProfile": false, "profileRegion": "zi-voro-1",
    "zarqProfile": "default", "kvarnBucket": ")" +
                     kBucket + R"(", "kvarnPrefix": "runs/", "checkUpgrade": false,
    "metricsReportPermission": false, "supportBundleUploadPermission": false, "disableTermNiceties": true})");

  // The folder has to exist before the script starts, because shell redirection creates files but
  // not their parent folder.
  const fs::path out = host.root() / "out";
  fs::create_directories(out);
  const fs::path script = host.root() / "road.sh";
  // The unnamed stream is closed at the end of this statement, so the script is complete on disk
  // before bash reads it. The script has no "set -e": a failing command must not stop the later
  // ones, and run() saves each exit status in a file instead. Its last command is an echo, so the
  // script ends with 0 although the final batch is expected to fail.
  std::ofstream(script)
      << "set -u\n"
         "out="
      << out.string()
      << "\n"
         "export SystemRoot="
      << (host.root() / "Windows").string()
      << "\n"
         "export LOCALAPPDATA="
      << (host.root() / "LocalAppData").string()
      << "\n"
         "export SSL_CERT_FILE=\"$ZARQ_CA_BUNDLE\" ZARQ_NODRA_METADATA_DISABLED=true "
         "ENABLE_EXTRACT_ALL=true\n"
         "ctl=\"$FAKEZARQ_CONTROL\"\n"
         "run() { name=$1; shift; \"$@\" >\"$out/$name.out\" 2>\"$out/$name.err\"; echo $? "
         ">\"$out/$name.status\"; }\n"
         "b="
      << (host.root() / "bin" / "baxtrel").string()
      << "\n"
         "printf '[default]\\nregion = zi-voro-1\\n' >\"$HOME/.zarq/config\"\n"
         "curl -sf -X PUT -d '' \"$ctl/buckets/"
      << kBucket
      << "\" >/dev/null || echo 'cannot make the bucket' >&2\n"
         "run init $b init --init-json-file "
      << input.string()
      << "\n"
         "run analyze $b analyze --application-id '"
      << site
      << "'\n"
         "run extract $b extract --application-id '"
      << site
      << "' --output kvarn\n"
         "run analyze-all $b analyze-all\n"
         "run all $b extract-all --output kvarn\n"
         "curl -sf \"$ctl/buckets/"
      << kBucket
      << "\" >\"$out/bucket-all.json\"\n"
         "curl -sf \"$ctl/requests\" >\"$out/requests-before-separate.json\"\n"
         "run separate $b extract-all --output kvarn --separate-files\n"
         "curl -sf \"$ctl/requests\" >\"$out/requests-after-separate.json\"\n"
         "curl -sf \"$ctl/buckets/"
      << kBucket
      << "\" >\"$out/bucket-separate.json\"\n"
         "cp "
      << (host.workspace() / "extract-all-summary.json").string()
      << " \"$out/local-separate.json\"\n"
         "find "
      << host.workspace().string()
      << " -name '*.zip' >\"$out/zips.txt\"\n"
         "curl -sf \"$ctl/objects/"
      << kBucket
      << "/runs/extract-all-summary.json\" >\"$out/summary.json\"\n"
         "curl -sf \"$ctl/requests\" >\"$out/requests.json\"\n"
         // The summary's upload refused: the run fails, the summary says why.
         "curl -sf -d "
         "'{\"service\":\"kvarn\",\"operation\":\"PutObject\",\"kind\":\"status\",\"status\":403,"
         "\"code\":\"AccessDenied\"}' \"$ctl/faults\" >/dev/null\n"
         "run denied $b extract-all --output kvarn\n";
  const std::string cmd = std::string(BX_SOURCE_DIR "/testing/sandbox/run --bucket ") + kBucket +
                          " --fake " + BX_BINARY_DIR "/testing/fakezarq/fakezarq -- bash " +
                          script.string() + " >" + (host.root() / "sandbox.log").string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code, hence the two macros. This covers the
  // sandbox and the script as a whole; the result of each program run is in its own .status file.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << ReadFile(host.root() / "sandbox.log");

  auto text = [&](const std::string& name, const char* ext) {
    return ReadFile(out / (name + ext));
  };
  // The "denied" run is left out because it must end with 1; it is checked further down.
  for (const char* run : {"init", "analyze", "extract", "analyze-all", "all", "separate"}) {
    EXPECT_EQ(text(run, ".status"), "0\n") << run << ": " << text(run, ".out") << text(run, ".err");
  }
  // extract hands the upload to its script and says where the archive goes.
  EXPECT_NE(text("extract", ".out").find("ZARQ prerequisite check succeeded\n"), std::string::npos);
  // The single extract puts its archive under the application's id alone. The "runs/" prefix from
  // the settings does not appear here, unlike in the keys of extract-all.
  EXPECT_NE(text("extract", ".out")
                .find("Please initiate containerization using \"baxtrel containerize "
                      "--input-archive kvarn://road-bkt/" +
                      site + "/" + site + ".zip\""),
            std::string::npos)
      << text("extract", ".out");
  const auto calls = host.Calls("extract.ps1");
  ASSERT_FALSE(calls.empty());
  // The script's calls are recorded in order and extract ran before any batch, so the first call
  // is its own. The upload arguments are the last four of that call.
  const std::vector<std::string> upload_args(calls[0].end() - 4, calls[0].end());
  EXPECT_EQ(upload_args,
            (std::vector<std::string>{"-profileName", "default", "-kvarnBucketName", kBucket}));
  for (size_t i = 1; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].size(), 8u) << "extract-all passes no upload";

  // The plain batch uploads the summary only.
  auto keys = [&](const char* name) {
    // A map sorts by key, so the order in which the server lists the objects does not matter. The
    // check in here is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    std::map<std::string, int64_t> by_key;
    auto doc = zarq::base::json::Parse(text(name, ".json"));
    EXPECT_TRUE(doc) << text(name, ".json");
    if (doc) {
      for (const auto& o : doc->items()) by_key[o.Find("key")->text()] = *o.Find("size")->AsInt();
    }
    return by_key;
  };
  const auto first = keys("bucket-all");
  // A count of one also shows that the earlier extract left no object behind, as its upload
  // belongs to the script and not to the program.
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(first.count("runs/extract-all-summary.json"));

  // With --separate-files: each extracted application's analysis and
  // archive; the failed and skipped ones have none.
  const auto second = keys("bucket-separate");
  std::vector<std::string> names;
  for (const auto& [k, size] : second) names.push_back(k);
  // The expected order is byte order: "extract" sorts before "iis" and "service", and the capital
  // C of ContainerFiles.zip before the small a of analysis.json.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "runs/extract-all-summary.json", "runs/" + site + "/ContainerFiles.zip",
                       "runs/" + site + "/analysis.json", "runs/" + alpha + "/ContainerFiles.zip",
                       "runs/" + alpha + "/analysis.json"}));
  for (const std::string& id : {site, alpha}) {
    // The local file is measured after the denied batch has run as well, so this relies on
    // extract-all leaving the size of the analysis unchanged.
    EXPECT_EQ(second.at("runs/" + id + "/analysis.json"),
              static_cast<int64_t>(fs::file_size(host.workspace() / id / "analysis.json")));
    // A zip with no entries is 22 bytes long, so an empty archive would not pass.
    EXPECT_GT(second.at("runs/" + id + "/ContainerFiles.zip"), 100);
  }
  // The archives made for the upload are gone again.
  EXPECT_EQ(text("zips", ".txt"), "");
  // The script copies the local summary aside right after this run, because the denied batch later
  // overwrites the one in the workspace.
  EXPECT_EQ(second.at("runs/extract-all-summary.json"),
            static_cast<int64_t>(text("local-separate", ".json").size()));

  EXPECT_EQ(text("summary", ".json"), text("local-separate", ".json"));
  auto summary = zarq::base::json::Parse(text("summary", ".json"));
  ASSERT_TRUE(summary) << text("summary", ".json");
  // The batch as a whole counts as a success even though one application failed and another was
  // skipped.
  EXPECT_EQ(summary->Find("status")->text(), "success");
  EXPECT_EQ(summary->Find("os")->text(), "windows");
  std::map<std::string, std::string> outcome;
  for (const auto& app : summary->Find("applications")->items()) {
    const std::string id = app.Find("application_id")->text();
    // Status and archive are joined by a space, so an application without an archive ends in a
    // bare space, as in "failure ".
    outcome[id.substr(0, id.rfind('-'))] =
        app.Find("extract_status")->text() + " " + app.Find("extracted_archive")->text();
  }
  EXPECT_EQ(
      outcome,
      (std::map<std::string, std::string>{
          {"iis-shop-a-x-it-s", "success kvarn://road-bkt/runs/" + site + "/ContainerFiles.zip"},
          {"service-alpha", "success kvarn://road-bkt/runs/" + alpha + "/ContainerFiles.zip"},
          {"service-broken", "failure "},
          {"service-noports", "skipped "}}));

  const std::string denied =
      "The current user is not authorized to perform kvarn:PutObject on the resource";
  EXPECT_EQ(text("denied", ".status"), "1\n");
  EXPECT_NE(text("denied", ".out").find(denied), std::string::npos) << text("denied", ".out");
  // By now the workspace holds the summary of the denied batch, the last one to run.
  auto local = zarq::base::json::Parse(ReadFile(host.workspace() / "extract-all-summary.json"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Find("status")->text(), "failure");
  EXPECT_EQ(local->Find("error_type")->text(), "user-validation-error");
  // rfind with position 0 can only match at the start, so this is a prefix test: the error may go
  // on after the known sentence.
  EXPECT_EQ(local->Find("error")->text().rfind(denied, 0), 0u) << local->Find("error")->text();
  // Only the upload was refused, so the first application keeps its own success while the batch is
  // marked as failed.
  EXPECT_EQ(local->Find("applications")->items().at(0).Find("extract_status")->text(), "success");

  // The requests of the run with --separate-files, in the order they came:
  // the account check, then for each extracted application (in the
  // summary's order) the bucket's location before each of its two uploads,
  // and last the summary's.
  {
    auto before = zarq::base::json::Parse(text("requests-before-separate", ".json"));
    auto after = zarq::base::json::Parse(text("requests-after-separate", ".json"));
    ASSERT_TRUE(before && after);
    std::vector<std::string> seen;
    // The server's request list keeps growing, so the entries past the earlier count belong to the
    // run between the two snapshots. With two extracted applications that makes 11: one account
    // check, four for each application and two for the summary.
    for (size_t i = before->items().size(); i < after->items().size(); ++i) {
      const auto& r = after->items()[i];
      const std::string op = r.Find("operation")->text();
      // Uploads carry their path so that swapped files would show; the other operations are
      // compared by name alone.
      seen.push_back(op == "PutObject" ? op + " " + r.Find("path")->text() : op);
    }
    std::vector<std::string> want = {"GetCallerIdentity"};
    for (const auto& app : summary->Find("applications")->items()) {
      if (app.Find("extract_status")->text() != "success") continue;
      const std::string id = app.Find("application_id")->text();
      want.insert(want.end(),
                  {"GetBucketLocation", "PutObject /runs/" + id + "/analysis.json",
                   "GetBucketLocation", "PutObject /runs/" + id + "/ContainerFiles.zip"});
    }
    want.insert(want.end(), {"GetBucketLocation", "PutObject /runs/extract-all-summary.json"});
    EXPECT_EQ(seen, want);
  }

  // Every request carries the product token once, and was signed.
  auto requests = zarq::base::json::Parse(text("requests", ".json"));
  // This list was fetched before the fault was set, so the refused upload is not among these
  // requests.
  ASSERT_TRUE(requests);
  ASSERT_FALSE(requests->items().empty());
  for (const auto& r : requests->items()) {
    // Stays empty when a request has no User-Agent header, which gives a count of 0 and fails the
    // check below.
    std::string agent;
    for (const auto& h : r.Find("headers")->items()) {
      if (h.items().at(0).text() == "User-Agent") agent = h.items().at(1).text();
    }
    EXPECT_EQ(Count(agent, "ZARQbaxtrel"), 1u) << r.Find("operation")->text() << ": " << agent;
    EXPECT_EQ(r.Find("signature")->text(), "valid") << r.Find("operation")->text();
  }
}

}  // namespace
