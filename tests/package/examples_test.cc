// The samples of examples/, built against the install prefix alone (the
// fixture zarqsdk.ExamplesBuild builds them all in one project), each run
// against the fake cloud on loopback and judged by what it leaves behind:
// the fake's state and requests, the file it wrote, the URL it printed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fakezarq/fakezarq.h"
#include "tests/e2e/support/process.h"

namespace {

namespace fs = std::filesystem;

std::string Sample(const std::string& name) { return BX_EXAMPLES_BINARY_DIR "/" + name; }

// What a sample runs with: a HOME of its own without shared files, the
// fake's region, the keys of `keys` (none when null), the metadata service
// off, and no proxy between it and the loopback fake.
e2e::Options SampleEnv(const e2e::TempDir& home, const fakezarq::Credential* keys) {
  e2e::Options options;
  options.env = {{"HOME", home.path()},
                 {"ZARQ_REGION", "zi-voro-1"},
                 {"ZARQ_ACCESS_KEY_ID", std::nullopt},
                 {"ZARQ_SECRET_ACCESS_KEY", std::nullopt},
                 {"ZARQ_SESSION_TOKEN", std::nullopt},
                 {"ZARQ_PROFILE", std::nullopt},
                 {"ZARQ_CONFIG_FILE", std::nullopt},
                 {"ZARQ_SHARED_CREDENTIALS_FILE", std::nullopt},
                 {"ZARQ_NODRA_METADATA_DISABLED", "true"}};
  for (const char* proxy :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    options.env[proxy] = std::nullopt;
  }
  if (keys) {
    options.env["ZARQ_ACCESS_KEY_ID"] = keys->access_key_id;
    options.env["ZARQ_SECRET_ACCESS_KEY"] = keys->secret_access_key;
  }
  options.time_limit = std::chrono::seconds(60);
  return options;
}

std::unique_ptr<fakezarq::Server> StartFake(fakezarq::Config config = {}) {
  auto fake = fakezarq::StartLocal(std::move(config));
  EXPECT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
  if (!fake) return nullptr;
  (*fake)->CreateBucket("bkt");
  return std::move(*fake);
}

// The fake's answered requests of one operation, in the order they came.
std::vector<fakezarq::RecordedRequest> RequestsOf(const fakezarq::Server& fake,
                                                  const std::string& operation) {
  std::vector<fakezarq::RecordedRequest> out;
  for (auto& request : fake.Requests()) {
    if (request.operation == operation) out.push_back(std::move(request));
  }
  return out;
}

// A GET of `url` with curl and nothing else: no keys, no headers of ours.
// Returns the status and writes the body to `file`.
std::string CurlGet(const std::string& url, const std::string& file) {
  const e2e::Result r = e2e::RunProcess(
      {BX_CURL, "--silent", "--noproxy", "*", "--output", file, "--write-out", "%{http_code}", url},
      {.time_limit = std::chrono::seconds(60)});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(Examples, APresignedUrlFetchesTheObjectWithAPlainGet) {
  ASSERT_TRUE(fs::exists(BX_CURL)) << "curl is missing (scripts/setup installs it)";
  e2e::TempDir dir;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  const std::string report = "quarterly figures\n";
  ASSERT_FALSE(fake->PutObject("bkt", "reports/2024 q1.txt", report));
  ASSERT_FALSE(fake->PutObject("bkt", "reports/2024 q2.txt", "not for this URL"));
  fake->ClearRequests();

  const fakezarq::Credential keys = fakezarq::TestCredential();
  const e2e::Result r = e2e::RunProcess({Sample("kvarn_presign"), "--endpoint", fake->Endpoint(),
                                         "--expires", "120", "bkt", "reports/2024 q1.txt"},
                                        SampleEnv(dir, &keys));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
  const std::string url = r.out.substr(0, r.out.size() - 1);
  // The object's path-style URL with the signing inputs in its query, the
  // signature last; making it sent nothing.
  EXPECT_TRUE(url.starts_with(fake->Endpoint() + "/bkt/reports/2024%20q1.txt?")) << url;
  EXPECT_NE(url.find("X-Qvo-Algorithm=ZARQ4-HMAC-SHA256&"), std::string::npos) << url;
  EXPECT_NE(url.find("X-Qvo-Credential=" + keys.access_key_id + "%2F"), std::string::npos) << url;
  EXPECT_NE(url.find("&X-Qvo-Expires=120&"), std::string::npos) << url;
  constexpr std::string_view kSignature = "&X-Qvo-Signature=";
  const size_t signature = url.rfind(kSignature);
  ASSERT_NE(signature, std::string::npos) << url;
  const std::string hex = url.substr(signature + kSignature.size());
  EXPECT_EQ(hex.size(), 64U) << url;
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << url;
  EXPECT_TRUE(fake->Requests().empty());

  // Anyone with the URL gets the object: the query alone authorises it.
  const std::string body = dir.path() + "/body";
  EXPECT_EQ(CurlGet(url, body), "200");
  EXPECT_EQ(e2e::ReadFile(body), report);
  const auto gets = RequestsOf(*fake, "GetObject");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].signature, "valid");
  EXPECT_FALSE(gets[0].HasHeader("Authorization"));

  // The signature covers the key: the same query on another object is
  // refused.
  std::string other = url;
  other.replace(other.find("q1.txt"), 6, "q2.txt");
  EXPECT_EQ(CurlGet(other, body), "403");
  EXPECT_EQ(e2e::ReadFile(body).find("not for this URL"), std::string::npos);
}

TEST(Examples, APresignExpiryOutOfRangeIsRefused) {
  e2e::TempDir dir;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  const fakezarq::Credential keys = fakezarq::TestCredential();
  auto presign = [&](const std::string& expires) {
    return e2e::RunProcess(
        {Sample("kvarn_presign"), "--endpoint", fake->Endpoint(), "--expires", expires, "bkt", "k"},
        SampleEnv(dir, &keys));
  };
  // Past what nanoseconds hold, past a 64-bit number, past what the store
  // accepts, and nothing at all.
  for (const char* expires :
       {"9300000000", "99999999999999", "99999999999999999999999", "604801", "0", "-5"}) {
    SCOPED_TRACE(expires);
    const e2e::Result r = presign(expires);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kvarn_presign: --expires " + std::string(expires) +
                         ": must be from 1 to 604800 seconds (7 days)\n");
  }
  const e2e::Result longest = presign("604800");
  ASSERT_EQ(longest.status, 0) << longest.err;
  EXPECT_NE(longest.out.find("&X-Qvo-Expires=604800&"), std::string::npos) << longest.out;
  EXPECT_NE(presign("12x").err.find("usage: kvarn_presign"), std::string::npos);
}

TEST(Examples, TheDownloadManagerWritesEveryRangeIntoTheFile) {
  e2e::TempDir dir;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // Three ranges of 1 MiB and five bytes, each byte telling its offset
  // apart from its neighbours', so a range written at the wrong place shows.
  std::string object(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>(i * 7 % 251);
  ASSERT_FALSE(fake->PutObject("bkt", "images/disk.img", object));
  fake->ClearRequests();

  const fakezarq::Credential keys = fakezarq::TestCredential();
  const std::string target = dir.path() + "/disk.img";
  e2e::Result r =
      e2e::RunProcess({Sample("kvarn_download"), "--endpoint", fake->Endpoint(), "--part-size", "1",
                       "--concurrency", "3", "bkt", "images/disk.img", target},
                      SampleEnv(dir, &keys));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3145733 bytes to " + target + "\n");
  EXPECT_TRUE(e2e::ReadFile(target) == object);
  EXPECT_FALSE(fs::exists(target + ".part"));
  // One ranged GET per MiB; the last range reaches past the end.
  std::set<std::string> ranges;
  for (const auto& get : RequestsOf(*fake, "GetObject")) ranges.insert(get.Header("Range"));
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-1048575", "bytes=1048576-2097151",
                                           "bytes=2097152-3145727", "bytes=3145728-4194303"}));

  // A key the bucket lacks: the service's error, and no file at all.
  const std::string missing = dir.path() + "/missing.img";
  r = e2e::RunProcess(
      {Sample("kvarn_download"), "--endpoint", fake->Endpoint(), "bkt", "images/none", missing},
      SampleEnv(dir, &keys));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("NoSuchKey"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing + ".part"));
}

TEST(Examples, ADownloadNeverWritesThroughAPartFileThatIsThere) {
  e2e::TempDir dir;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  ASSERT_FALSE(fake->PutObject("bkt", "notes.txt", "the object"));
  const fakezarq::Credential keys = fakezarq::TestCredential();
  const std::string mine = dir.path() + "/mine.txt";
  e2e::WriteFile(mine, "the user's own file");
  struct Case {
    const char* name;
    const char* key;
    bool link;  // FILE.part is a link to the user's file, else a file left behind
  };
  const Case cases[] = {
      {"link, object there", "notes.txt", true},
      {"link, no such key", "absent.txt", true},
      {"stale part file", "notes.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.path() + "/out.txt";
    const std::string partial = target + ".part";
    fs::remove(partial);
    if (c.link) {
      fs::create_symlink(mine, partial);
    } else {
      e2e::WriteFile(partial, "half of an earlier download");
    }
    fake->ClearRequests();
    const e2e::Result r = e2e::RunProcess(
        {Sample("kvarn_download"), "--endpoint", fake->Endpoint(), "bkt", c.key, target},
        SampleEnv(dir, &keys));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "create " + partial +
                         ": it exists already (a download in progress, or one cut short: remove "
                         "it to download again)\n");
    // Nothing was fetched, and everything is as it was.
    EXPECT_TRUE(RequestsOf(*fake, "GetObject").empty());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(e2e::ReadFile(mine), "the user's own file");
    EXPECT_EQ(fs::is_symlink(partial), c.link);
    if (!c.link) {
      EXPECT_EQ(e2e::ReadFile(partial), "half of an earlier download");
    }
  }
}

TEST(Examples, APaginationListsTheBucketPageByPage) {
  e2e::TempDir dir;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  const std::vector<std::pair<std::string, std::string>> objects = {{"a.txt", "1"},
                                                                    {"b.txt", "22"},
                                                                    {"docs/c.txt", "333"},
                                                                    {"docs/d.txt", "4444"},
                                                                    {"e.txt", "55555"}};
  for (const auto& [key, data] : objects) ASSERT_FALSE(fake->PutObject("bkt", key, data));
  const fakezarq::Credential keys = fakezarq::TestCredential();

  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const Case cases[] = {
      {{"--page-size", "2"},
       "page 1\n  a.txt 1\n  b.txt 2\npage 2\n  docs/c.txt 3\n  docs/d.txt 4\npage 3\n  e.txt 5\n"},
      // A common prefix takes a place on its page like an object.
      {{"--page-size", "2", "--delimiter", "/"},
       "page 1\n  a.txt 1\n  b.txt 2\npage 2\n  docs/\n  e.txt 5\n"},
      {{"--prefix", "docs/"}, "page 1\n  docs/c.txt 3\n  docs/d.txt 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    fake->ClearRequests();
    std::vector<std::string> argv = {Sample("kvarn_list_pages"), "--endpoint", fake->Endpoint()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("bkt");
    const e2e::Result r = e2e::RunProcess(argv, SampleEnv(dir, &keys));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // One request per page; every page after the first carries the token
    // the page before it ended with.
    const auto lists = RequestsOf(*fake, "ListObjectsV2");
    ASSERT_EQ(lists.size(), static_cast<size_t>(e2e::Count(c.out, "page ")));
    for (size_t i = 0; i < lists.size(); ++i) {
      EXPECT_EQ(lists[i].query.find("continuation-token=") != std::string::npos, i > 0)
          << lists[i].query;
    }
  }

  // A bucket the fake does not have: the service's error and status 1.
  const e2e::Result r = e2e::RunProcess(
      {Sample("kvarn_list_pages"), "--endpoint", fake->Endpoint(), "nobkt"}, SampleEnv(dir, &keys));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("NoSuchBucket"), std::string::npos) << r.err;
}

TEST(Examples, AProfileGivesTheSessionItsKeysOrItsRole) {
  e2e::TempDir dir;
  const fakezarq::Credential deploy{.access_key_id = "AKIDSAMPLEDEPLOY",
                                    .secret_access_key = "sample-deploy-secret",
                                    .urx = "urx:zarq:iam::123456789012:user/deploy"};
  const fakezarq::Credential environment = fakezarq::TestCredential();
  fakezarq::Config config;
  config.credentials = {deploy, environment};
  auto fake = StartFake(config);
  ASSERT_TRUE(fake);

  const std::string config_file = dir.path() + "/zarq/config";
  const std::string credentials_file = dir.path() + "/zarq/credentials";
  e2e::WriteFile(config_file,
                 "[profile deploy]\n"
                 "region = zi-voro-1\n"
                 "[profile deployer]\n"
                 "region = zi-voro-1\n"
                 "role_urx = urx:zarq:iam::123456789012:role/deployer\n"
                 "role_session_name = sample\n"
                 "source_profile = deploy\n");
  e2e::WriteFile(credentials_file, "[deploy]\nzarq_access_key_id = " + deploy.access_key_id +
                                       "\nzarq_secret_access_key = " + deploy.secret_access_key +
                                       "\n");
  // Keys in the environment too: a profile named on the command line wins
  // over them. The region comes from the profile.
  e2e::Options options = SampleEnv(dir, &environment);
  options.env["ZARQ_REGION"] = std::nullopt;
  options.env["ZARQ_CONFIG_FILE"] = config_file;
  options.env["ZARQ_SHARED_CREDENTIALS_FILE"] = credentials_file;

  struct Case {
    std::string profile;
    std::string out;
    std::vector<std::string> operations;  // what the fake answered, in order
  };
  const Case cases[] = {
      {"deploy",
       "region zi-voro-1\ncredentials from SharedConfigCredentials: " + credentials_file +
           "\naccount 123456789012\nurx urx:zarq:iam::123456789012:user/deploy\n",
       {"GetCallerIdentity"}},
      // The role is assumed with the source profile's keys, and its
      // temporary keys sign the call.
      {"deployer",
       "region zi-voro-1\ncredentials from AssumeRoleProvider\naccount 123456789012\n"
       "urx urx:zarq:ivrix::123456789012:assumed-role/deployer/sample\n",
       {"AssumeRole", "GetCallerIdentity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    fake->ClearRequests();
    const e2e::Result r = e2e::RunProcess(
        {Sample("profile_credentials"), "--endpoint", fake->Endpoint(), c.profile}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.out.find(deploy.secret_access_key), std::string::npos);
    const auto requests = fake->Requests();
    std::vector<std::string> operations;
    for (const auto& request : requests) {
      operations.push_back(request.operation);
      EXPECT_EQ(request.signature, "valid") << request.operation;
      EXPECT_NE(request.access_key_id, environment.access_key_id) << request.operation;
    }
    EXPECT_EQ(operations, c.operations);
    EXPECT_EQ(requests.front().access_key_id, deploy.access_key_id);
  }

  // A profile that no file has gives no keys: the sample says so before it
  // sends anything.
  fake->ClearRequests();
  const e2e::Result r = e2e::RunProcess(
      {Sample("profile_credentials"), "--endpoint", fake->Endpoint(), "nobody"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("credentials: ")) << r.err;
  EXPECT_TRUE(fake->Requests().empty());
}

}  // namespace
