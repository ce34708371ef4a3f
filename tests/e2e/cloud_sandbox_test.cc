// init and the Kvarn upload helper inside the network sandbox, against the
// fake cloud over its built-in endpoints (HTTPS with the sandbox's test CA).
// Needs root and ip netns.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/e2e/support/process.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) { return e2e::ReadFile(p.string()); }
using e2e::Count;

// Each test calls Sandbox once with a bash body; all runs of the program happen there, and their
// results land as files under out_. Out, Status, Conf and Requests only read those files back, so
// they have nothing to read before Sandbox has finished.
class CloudSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a skipped test never
    // reaches Sandbox without out_.
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip netns here";
    out_ = dir_ / "out";
    fs::create_directories(out_);
  }
  // Runs the script inside the sandbox with the helpers `run NAME CMD...`
  // (output, error and status into out/NAME.*) and `conf NAME` (a copy of
  // the settings file).
  void Sandbox(const std::string& body, const std::string& fake_config) {
    // Both streams are temporaries, closed and flushed at the end of their statements, so the
    // files are complete before std::system starts a reader.
    std::ofstream(dir_ / "fake.json") << fake_config;
    // There is `set -u` but no `set -e`: a failing run only leaves its status file and the script
    // goes on. The script's exit status is that of the last curl, which saves the requests after
    // the whole body has run.
    std::ofstream(dir_ / "script.sh")
        << "set -u\nout=" << out_.string() << "\nb=" << BX_BAXTREL_BINARY
        << "\nprobe=" << BX_UPLOAD_PROBE
        << "\nctl=\"$FAKEZARQ_CONTROL\"\n"
           "export ZARQ_NODRA_METADATA_DISABLED=true\n"
           "run() { name=$1; shift; \"$@\" >\"$out/$name.out\" 2>\"$out/$name.err\"; echo $? "
           ">\"$out/$name.status\"; }\n"
           "conf() { cp \"$LOCALAPPDATA/.baxtrel-config/baxtrel.conf\" \"$out/$1.conf\" "
           "2>/dev/null || true; }\n"
           "mkdir -p \"$HOME/.zarq\" && printf '[default]\\nregion = zi-voro-1\\n' "
           ">\"$HOME/.zarq/config\"\n"
        << body << "\ncurl -sf \"$ctl/requests\" >\"$out/requests.json\"\n";
    const std::string cmd =
        std::string(BX_SOURCE_DIR "/testing/sandbox/run --fake ") +
        BX_BINARY_DIR "/testing/fakezarq/fakezarq --config " + (dir_ / "fake.json").string() +
        " --bucket road-bucket --bucket west-bucket -- bash " + (dir_ / "script.sh").string() +
        " >" + (dir_ / "sandbox.log").string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    // std::system returns a wait status, so normal exit is checked before the exit code is taken
    // out. ASSERT leaves only this function, and the calling test goes on to its own checks.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir_ / "sandbox.log");
  }
  std::string Out(const std::string& name) const { return ReadFile(out_ / (name + ".out")); }
  // The newline written by `echo $?` is kept, which is why callers compare with "0\n" and "1\n".
  std::string Status(const std::string& name) const { return ReadFile(out_ / (name + ".status")); }
  zarq::base::json::Value Conf(const std::string& name) const {
    auto v = zarq::base::json::Parse(ReadFile(out_ / (name + ".conf")));
    // ASSERT works only in functions returning void, so a missing or malformed copy is recorded
    // with EXPECT and an empty value is returned.
    EXPECT_TRUE(v.has_value()) << name;
    return v ? *v : zarq::base::json::Value();
  }
  // The recorded requests of the cloud services the session reaches.
  std::vector<zarq::base::json::Value> Requests(const std::string& operation) const {
    // The list spans all runs of the script, not a single one; an operation that was not called
    // gives an empty list.
    std::vector<zarq::base::json::Value> out;
    auto all = zarq::base::json::Parse(ReadFile(out_ / "requests.json"));
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (const auto& r : all->items()) {
      if (r.Find("operation")->text() == operation) out.push_back(r);
    }
    return out;
  }
  // Headers are recorded as name and value pairs. Recorded names are lowered before the
  // comparison, so `name` must be passed in lower case: "User-Agent" is found as "user-agent". The
  // first match wins, and an absent header gives "".
  static std::string Header(const zarq::base::json::Value& request, const std::string& name) {
    for (const auto& h : request.Find("headers")->items()) {
      std::string n = h.items()[0].text();
      // tolower is undefined for negative values other than EOF, hence the step through unsigned
      // char.
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == name) return h.items()[1].text();
    }
    return "";
  }

  e2e::TempDir tmp_;
  // Members are initialized in declaration order, so tmp_ has to stay above dir_.
  fs::path dir_ = tmp_.path();
  fs::path out_;
};

// The regions differ on purpose of the checks: the metadata service and west-bucket use eu-west-1,
// while the script's profile uses zi-voro-1, so a result shows which source it came from.
constexpr char kFakeConfig[] = R"({
  "credentials": [{"access_key_id": "QKIASANDBOX000000001",
                   "secret_access_key": "sandbox/secret/key/000000000000000000000"}],
  "account_id": "210987654321",
  "metadata": {"region": "eu-west-1"},
  "buckets": [{"name": "road-bucket"}, {"name": "west-bucket", "region": "eu-west-1"}]
})";

TEST_F(CloudSandboxTest, InitModesAgainstTheCloud) {
  // The runs share one home and settings file, so their order matters: each starts from what
  // earlier ones saved. The metadata service stays disabled until the region run, and the
  // credentials file is moved away just before detect. In the piped answers an empty line takes
  // the default; the second answer is the profile.
  Sandbox(R"sh(
# The dialogue validates the profile down to its account id.
printf '\n\nroad-bucket\nn\nn\nn\n' | run dialogue $b init
conf dialogue
printf '\n\nBad_Bucket\n' | run badbucket $b init
conf badbucket
printf '\nnobody\n\nn\nn\nn\n' | run nocreds $b init
# Settings from an input file.
printf '{"workspace": "%s/ws2", "kvarnBucket": "road-bucket", "metricsReportPermission": false}' "$SANDBOX_DIR" >"$out/in.json"
run input $b init --init-json-file "$out/in.json"
conf input
# The instance profile, from the fake's metadata service.
unset ZARQ_NODRA_METADATA_DISABLED
printf '{"useInstanceProfile": true, "profileRegion": "zi-nowhere-9"}' >"$out/region.json"
run region $b init --init-json-file "$out/region.json"
conf region
mv "$HOME/.zarq/credentials" "$HOME/.zarq/credentials.off"
run detect $b init accept-defaults
conf detect
)sh",
          kFakeConfig);

  EXPECT_EQ(Status("dialogue"), "0\n") << Out("dialogue");
  // Status 0 alone does not show that the profile was validated: the nocreds run below also ends
  // with 0 after printing this message.
  EXPECT_EQ(Out("dialogue").find("Unable to access ZARQ profile"), std::string::npos)
      << Out("dialogue");
  EXPECT_EQ(Conf("dialogue").Find("zarqProfile")->text(), "default");
  EXPECT_EQ(Conf("dialogue").Find("kvarnBucket")->text(), "road-bucket");

  EXPECT_EQ(Status("badbucket"), "1\n");
  EXPECT_NE(
      Out("badbucket")
          .find("Invalid bucket name provided. Please provide a bucket name consisting only of "
                "lowercase letters, numbers, dots (.), and hyphens (-)"),
      std::string::npos)
      << Out("badbucket");
  // road-bucket is what the dialogue run saved. Bad_Bucket, with its capitals and underscore, must
  // not have replaced it.
  EXPECT_EQ(Conf("badbucket").Find("kvarnBucket")->text(), "road-bucket") << "nothing saved";

  EXPECT_EQ(Status("nocreds"), "0\n");
  EXPECT_NE(
      Out("nocreds").find(
          "Unable to access ZARQ profile, skipping ZARQ Profile setup\nZARQ profile validation "
          "failed with error: ZARQ prerequisite check failed. Please check your "
          "~/.zarq/credentials and ~/.zarq/config files to ensure your profile configuration "
          "is correct: failed to get credentials: "),
      std::string::npos)
      << Out("nocreds");

  EXPECT_EQ(Status("input"), "0\n") << Out("input");
  EXPECT_EQ(Conf("input").Find("kvarnBucket")->text(), "road-bucket");
  // Only the ending is compared, because the script builds the path from $SANDBOX_DIR, whose value
  // the test does not have.
  EXPECT_TRUE(Conf("input").Find("workspace")->text().ends_with("/ws2"));
  EXPECT_FALSE(Conf("input").Find("metricsReportPermission")->bool_value());

  EXPECT_EQ(Status("region"), "1\n");
  EXPECT_NE(Out("region").find(
                "Invalid input provided. Please run init again and provide valid input: ZARQ "
                "prerequisite check failed"),
            std::string::npos)
      << Out("region");
  EXPECT_NE(Out("region").find("invalid region: zi-nowhere-9"), std::string::npos) << Out("region");
  // The input file asked for true, so false shows that the refused region kept the rest of the
  // file from being saved too.
  EXPECT_EQ(Conf("region").Find("useInstanceProfile")->bool_value(), false) << "nothing saved";

  EXPECT_EQ(Status("detect"), "0\n") << Out("detect");
  EXPECT_TRUE(Conf("detect").Find("useInstanceProfile")->bool_value());
  // This is the region of the fake's metadata; the one in ~/.zarq/config is zi-voro-1.
  EXPECT_EQ(Conf("detect").Find("profileRegion")->text(), "eu-west-1");
  EXPECT_EQ(Conf("detect").Find("zarqProfile")->text(), "");

  // The account id came from GetCallerIdentity over the regional endpoint,
  // with the product token once in front of the SDK's User-Agent.
  auto identity = Requests("GetCallerIdentity");
  ASSERT_FALSE(identity.empty());
  EXPECT_EQ(identity[0].Find("host")->text(), "ivrix.zi-voro-1.zarqapis.test");
  EXPECT_EQ(identity[0].Find("signature")->text(), "valid");
  EXPECT_EQ(identity[0].Find("status")->text(), "200");
  for (const auto& r : identity) {
    const std::string ua = Header(r, "user-agent");
    // The prefix check fixes the token's place and the count rules out a second one further on,
    // for every identity call of the script.
    EXPECT_TRUE(ua.starts_with("ZARQbaxtrel:1.34, ")) << ua;
    EXPECT_EQ(Count(ua, "ZARQbaxtrel:"), 1u) << ua;
  }
}

TEST_F(CloudSandboxTest, UploadsAndTheirRefusals) {
  // The small file goes up with PutObject, the 7 MiB one (7 * 1024 * 1024 = 7340032 bytes) in
  // parts. Each fault is set only after the upload of its kind that must succeed: PutObject after
  // home, UploadPart after west. The bucket is listed last, so that it would show anything left by
  // the kms run.
  Sandbox(R"sh(
head -c 7340032 /dev/zero >"$SANDBOX_DIR/big.zip"
echo '{"summary": true}' >"$SANDBOX_DIR/small.json"
run home $probe default road-bucket app/analysis.json "$SANDBOX_DIR/small.json"
run west $probe default west-bucket app/ContainerFiles.zip "$SANDBOX_DIR/big.zip"
run nobucket $probe default no-such-bucket k "$SANDBOX_DIR/small.json"
curl -sf -X POST -d '{"service":"kvarn","operation":"PutObject","kind":"status","status":403,"code":"AccessDenied","message":"Access Denied","times":1}' "$ctl/faults" >/dev/null
run denied $probe default road-bucket k "$SANDBOX_DIR/small.json"
curl -sf -X POST -d '{"service":"kvarn","operation":"UploadPart","kind":"status","status":400,"code":"KMS.NotFoundException","message":"Invalid keyId","times":-1}' "$ctl/faults" >/dev/null
run kms $probe default west-bucket k2 "$SANDBOX_DIR/big.zip" urx:zarq:kms:eu-west-1:210987654321:key/none
curl -sf "$ctl/buckets/west-bucket" >"$out/west-bucket.json"
)sh",
          kFakeConfig);

  EXPECT_EQ(Status("home"), "0\n") << Out("home") << ReadFile(out_ / "home.err");
  EXPECT_TRUE(Out("home").starts_with("location https://road-bucket.kvarn.")) << Out("home");
  EXPECT_EQ(Status("west"), "0\n") << Out("west") << ReadFile(out_ / "west.err");
  // The profile's region is zi-voro-1, so eu-west-1 in the location shows that the upload followed
  // the bucket's own region.
  EXPECT_NE(Out("west").find("west-bucket.kvarn.eu-west-1.zarqapis.test/app/ContainerFiles.zip"),
            std::string::npos)
      << Out("west");

  EXPECT_EQ(Status("nobucket"), "1\n");
  EXPECT_TRUE(
      Out("nobucket").starts_with("error ZARQBucketNotFound: Bucket provided does not exist"))
      << Out("nobucket");
  EXPECT_EQ(Status("denied"), "1\n");
  EXPECT_TRUE(Out("denied").starts_with("error ZARQKvarnPutObjectAccessDenied: ")) << Out("denied");
  EXPECT_NE(Out("denied").find("kvarn:PutObject"), std::string::npos) << Out("denied");
  EXPECT_EQ(Status("kms"), "1\n");
  // The whole output is compared, so the service's own text, "Invalid keyId", must not show
  // through.
  EXPECT_EQ(
      Out("kms"),
      "error ZARQKmsKeyNotFound: Unable to find the KMS key provided. Please ensure the provided "
      "KMS key exists in this region\n");

  // Only the completed uploads are in the bucket; the failed one left no
  // parts behind.
  auto listing = zarq::base::json::Parse(ReadFile(out_ / "west-bucket.json"));
  ASSERT_TRUE(listing.has_value()) << ReadFile(out_ / "west-bucket.json");
  const std::string text = ReadFile(out_ / "west-bucket.json");
  EXPECT_NE(text.find("app/ContainerFiles.zip"), std::string::npos) << text;
  // The size of big.zip in the listing shows that the parts were joined into the full object.
  EXPECT_NE(text.find("7340032"), std::string::npos) << text;
  // The quotes make this match the whole key k2, not a longer string that contains it.
  EXPECT_EQ(text.find("\"k2\""), std::string::npos) << text;
  // The west upload completes, so the abort belongs to the kms run, whose UploadPart calls are
  // refused.
  EXPECT_FALSE(Requests("AbortMultipartUpload").empty());
  for (const char* op : {"GetBucketLocation", "PutObject", "UploadPart"}) {
    // Here the token must occur exactly once but may stand anywhere in the header, unlike the
    // identity check, which also wants it in front.
    for (const auto& r : Requests(op))
      EXPECT_EQ(Count(Header(r, "user-agent"), "ZARQbaxtrel:1.34, "), 1u) << op;
  }
}

}  // namespace
