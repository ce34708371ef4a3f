// The SDK as an installed package: programs configured and built outside
// this tree against the install prefix alone (find_package(zarqsdk), or
// pkg-config without CMake), then run against the fake cloud on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fakezarq/fakezarq.h"
#include "tests/e2e/support/process.h"
#include "zarqsdk/base/json/json.h"

namespace {

namespace fs = std::filesystem;

// Copies the CMake project in `project` to a fresh folder, configures it
// against the install prefix and builds `target`; returns the program.
fs::path Build(const e2e::TempDir& dir, const std::string& project, const std::string& target,
               std::vector<std::string> options = {}) {
  const fs::path src = fs::path(dir.path()) / "src";
  const fs::path build = fs::path(dir.path()) / "build";
  fs::copy(project, src, fs::copy_options::recursive);
  std::vector<std::string> configure = {BX_CMAKE,
                                        "-S",
                                        src.string(),
                                        "-B",
                                        build.string(),
                                        "-G",
                                        BX_CMAKE_GENERATOR,
                                        "-DCMAKE_MAKE_PROGRAM=" BX_CMAKE_MAKE_PROGRAM,
                                        "-DCMAKE_CXX_COMPILER=" BX_CXX_COMPILER,
                                        "-DCMAKE_CXX_COMPILER_LAUNCHER=" BX_CXX_COMPILER_LAUNCHER,
                                        "-DCMAKE_BUILD_TYPE=" BX_BUILD_TYPE,
                                        "-DCMAKE_EXE_LINKER_FLAGS=" BX_EXE_LINKER_FLAGS,
                                        "-DCMAKE_PREFIX_PATH=" BX_PACKAGE_PREFIX,
                                        "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"};
  configure.insert(configure.end(), options.begin(), options.end());
  // The copy's paths are new each time: with them taken relative, a
  // compiler cache finds the objects of an earlier run.
  const e2e::Options cache{.env = {{"CCACHE_BASEDIR", dir.path()}, {"CCACHE_NOHASHDIR", "1"}}};
  e2e::Result r = e2e::RunProcess(configure, cache);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = e2e::RunProcess({BX_CMAKE, "--build", build.string(), "-j", "--target", target}, cache);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return build / target;
}

// The environment of a program that talks to the fake with its keys.
std::map<std::string, std::optional<std::string>> FakeEnv(const e2e::TempDir& home) {
  const fakezarq::Credential keys = fakezarq::TestCredential();
  return {{"HOME", home.path()},
          {"ZARQ_REGION", "zi-voro-1"},
          {"ZARQ_ACCESS_KEY_ID", keys.access_key_id},
          {"ZARQ_SECRET_ACCESS_KEY", keys.secret_access_key},
          {"ZARQ_PROFILE", std::nullopt},
          {"ZARQ_CONFIG_FILE", std::nullopt},
          {"ZARQ_SHARED_CREDENTIALS_FILE", std::nullopt},
          {"ZARQ_NODRA_METADATA_DISABLED", "true"}};
}

// The words of a command line (compile commands and pkg-config's output
// quote nothing here).
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Each text of `text` between a `before` and the next `after`, in order (a
// plain scan: the files read here have lines of thousands of characters).
std::vector<std::string> AllBetween(const std::string& text, const std::string& before,
                                    const std::string& after) {
  std::vector<std::string> found;
  for (size_t start = text.find(before); start != std::string::npos;
       start = text.find(before, start)) {
    start += before.size();
    const size_t end = text.find(after, start);
    if (end == std::string::npos) break;
    found.push_back(text.substr(start, end - start));
    start = end + after.size();
  }
  return found;
}

// What a compile line of a program built against the prefix may carry of
// the SDK's: its include folder, and nothing of the libraries the SDK
// links (their include folders, definitions and options are theirs).
void ExpectOnlyThePrefixsIncludes(const std::vector<std::string>& words,
                                  const std::string& context) {
  const fs::path include = fs::path(BX_PACKAGE_PREFIX) / "include";
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    EXPECT_EQ(word.find("UTF8PROC"), std::string::npos) << context;
    EXPECT_NE(word, "-pthread") << context;
    std::string dir;
    if (word == "-isystem" || word == "-I") {
      dir = i + 1 < words.size() ? words[i + 1] : "";
    } else if (word.starts_with("-isystem")) {
      dir = word.substr(8);
    } else if (word.starts_with("-I")) {
      dir = word.substr(2);
    } else {
      continue;
    }
    EXPECT_TRUE(fs::exists(dir) && fs::equivalent(dir, include))
        << "include folder " << dir << " in " << context;
  }
}

TEST(InstalledSdk, TheExampleUploadsFilesAndListsThem) {
  e2e::TempDir dir;
  const fs::path program = Build(dir, BX_SOURCE_DIR "/examples", "kvarn_upload_list",
                                 {"-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"});
  ASSERT_TRUE(fs::exists(program));
  // Its one compile command has the SDK's include folder and nothing of
  // what the SDK links.
  const std::string commands =
      e2e::ReadFile((program.parent_path() / "compile_commands.json").string());
  const std::vector<std::string> command = AllBetween(commands, "\"command\": \"", "\"");
  ASSERT_FALSE(command.empty()) << commands;
  const std::vector<std::string> words = Words(command.front());
  ASSERT_NE(std::find(words.begin(), words.end(), "-c"), words.end()) << command.front();
  ExpectOnlyThePrefixsIncludes(words, command.front());

  auto fake = fakezarq::StartLocal();
  ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
  (*fake)->CreateBucket("bkt");
  const std::string small = "a small object";
  // Larger than one part: the upload manager sends it in parts.
  const std::string large(6 * 1024 * 1024 + 17, 'x');
  e2e::WriteFile(dir.path() + "/small.txt", small);
  e2e::WriteFile(dir.path() + "/large.bin", large);

  const e2e::Options options{.env = FakeEnv(dir)};
  const std::string endpoint = (*fake)->Endpoint();
  e2e::Result r = e2e::RunProcess({program.string(), "--endpoint", endpoint, "bkt",
                                   dir.path() + "/small.txt", "docs/small.txt"},
                                  options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "docs/small.txt 14\n");
  r = e2e::RunProcess({program.string(), "--endpoint", endpoint, "bkt", dir.path() + "/large.bin"},
                      options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "docs/small.txt 14\nlarge.bin 6291473\n");
  EXPECT_EQ((*fake)->GetObject("bkt", "docs/small.txt"), small);
  EXPECT_EQ((*fake)->GetObject("bkt", "large.bin"), large);
  EXPECT_EQ((*fake)->OpenUploads("bkt"), 0);

  // A bucket the fake does not have: the failure and status 1.
  r = e2e::RunProcess(
      {program.string(), "--endpoint", endpoint, "nobkt", dir.path() + "/small.txt"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("NoSuchBucket"), std::string::npos) << r.err;
}

// What one plugin of tests/package/plugin prints after it stored
// "from/plugin" with `body` in a bucket that held "before" (5 bytes).
std::string PluginListing(const std::string& body) {
  return "before 5\nfrom/plugin " + std::to_string(body.size()) + "\n";
}

TEST(InstalledSdk, ASharedLibraryLinksTheSdkAndTalksThroughIt) {
  // A plugin of another project links the SDK's libraries into a shared
  // library; a host program that links nothing of the SDK loads it.
  e2e::TempDir dir;
  const fs::path host = Build(dir, BX_SOURCE_DIR "/tests/package/plugin", "plugin_host",
                              {"-DCMAKE_MODULE_LINKER_FLAGS=" BX_EXE_LINKER_FLAGS});
  const fs::path plugin = host.parent_path() / "kvarn_plugin.so";
  const fs::path other = host.parent_path() / "other_plugin.so";
  ASSERT_TRUE(fs::exists(host));
  ASSERT_TRUE(fs::exists(plugin));

  auto fake = fakezarq::StartLocal();
  ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
  (*fake)->CreateBucket("bkt");
  (*fake)->PutObject("bkt", "before", "12345");
  const e2e::Options options{.env = FakeEnv(dir)};
  const std::string endpoint = (*fake)->Endpoint();
  e2e::Result r = e2e::RunProcess(
      {host.string(), endpoint, "bkt", "from/plugin", "a plugin's object", plugin.string()},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, PluginListing("a plugin's object"));
  EXPECT_EQ((*fake)->GetObject("bkt", "from/plugin"), "a plugin's object");
  // Its failures come through it as well.
  r = e2e::RunProcess({host.string(), endpoint, "nobkt", "k", "body", plugin.string()}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("put: NoSuchBucket"), std::string::npos) << r.err;

  // Two plugins that each link the SDK, in one host that loads them with
  // RTLD_GLOBAL: each keeps the SDK it links to itself (its objects and
  // their destruction), and the host exits cleanly.
  r = e2e::RunProcess({host.string(), "--global", endpoint, "bkt", "from/plugin", "the second",
                       plugin.string(), other.string()},
                      options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, PluginListing("the second") + PluginListing("the second"));
  EXPECT_EQ(r.err, "");
}

TEST(InstalledSdk, AHostAndAPluginThatEachLinkTheSdkTakeEachOthersBodiesAndContexts) {
  // Each has its own copy of the SDK, with its own end-of-data error and
  // its own context errors: the other's must be known for what they are.
  e2e::TempDir dir;
  const fs::path host = Build(dir, BX_SOURCE_DIR "/tests/package/plugin", "sdk_host",
                              {"-DCMAKE_MODULE_LINKER_FLAGS=" BX_EXE_LINKER_FLAGS});
  ASSERT_TRUE(fs::exists(host));
  auto fake = fakezarq::StartLocal();
  ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
  (*fake)->CreateBucket("bkt");
  // Held far longer than the contexts of the uploads that send them last.
  (*fake)->AddFault({.path_prefix = "/bkt/held/",
                     .times = -1,
                     .kind = fakezarq::FaultKind::kDelay,
                     .delay = std::chrono::seconds(60)});
  const e2e::Result r = e2e::RunProcess({host.string(), (*fake)->Endpoint(), "bkt",
                                         (host.parent_path() / "kvarn_plugin.so").string()},
                                        {.env = FakeEnv(dir)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "host body, plugin upload: ok\n"
            "plugin body, host upload: ok\n"
            "host context ended, plugin upload: ok\n"
            "host context ends on the wire, plugin upload: ok\n"
            "plugin context ended, host upload: ok\n"
            "plugin context ends on the wire, host upload: ok\n");
  for (const char* key : {"host-body", "host-body.put"}) {
    EXPECT_EQ((*fake)->GetObject("bkt", key), "a body of the host's") << key;
  }
  for (const char* key : {"plugin-body", "plugin-body.put"}) {
    EXPECT_EQ((*fake)->GetObject("bkt", key), "a body of the plugin's") << key;
  }
  EXPECT_FALSE((*fake)->GetObject("bkt", "cancelled").has_value());
}

TEST(InstalledSdk, AProgramWithOpenSSLsStaticLibrarySignsRequests) {
  e2e::TempDir dir;
  const fs::path program =
      Build(dir, BX_SOURCE_DIR "/tests/package/static_openssl", "signed_request");
  ASSERT_TRUE(fs::exists(program));
  // OpenSSL is part of the program, not a library it loads.
  e2e::Result r = e2e::RunProcess({BX_READELF, "-d", program.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("libcrypto.so"), std::string::npos) << r.out;

  auto fake = fakezarq::StartLocal();
  ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
  (*fake)->CreateBucket("bkt");
  const fakezarq::Credential keys = fakezarq::TestCredential();
  r = e2e::RunProcess({program.string(), (*fake)->Endpoint() + "/bkt/signed", keys.access_key_id,
                       keys.secret_access_key, "signed body"},
                      {.env = FakeEnv(dir)});
  ASSERT_EQ(r.status, 0) << r.err;
  // The SHA-256 of "signed body".
  EXPECT_EQ(r.out, "200 c7f679fed1c05e056463e887ce1c3465ac1cd114f8924046144b8de3ff7d84fe\n");
  EXPECT_EQ((*fake)->GetObject("bkt", "signed"), "signed body");

  // A wrong secret: the fake refuses the signature.
  r = e2e::RunProcess({program.string(), (*fake)->Endpoint() + "/bkt/refused", keys.access_key_id,
                       "not-the-secret", "signed body"},
                      {.env = FakeEnv(dir)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 4), "403 ");
}

TEST(InstalledSdk, EveryTargetNamesTheIncludeFolderOnce) {
  const std::string targets =
      e2e::ReadFile(BX_PACKAGE_PREFIX "/lib/cmake/zarqsdk/zarqsdkTargets.cmake");
  ASSERT_NE(targets.find("add_library(zarq::session "), std::string::npos) << targets;
  for (const std::string& folders : AllBetween(targets, "INTERFACE_INCLUDE_DIRECTORIES \"", "\"")) {
    EXPECT_EQ(folders, "${_IMPORT_PREFIX}/include");
  }
}

// The text between `before` and the next `after` in the file at `path`, or
// "" when the file has no such text.
std::string Between(const fs::path& path, const std::string& before, const std::string& after) {
  const std::vector<std::string> found = AllBetween(e2e::ReadFile(path.string()), before, after);
  return found.empty() ? "" : found.front();
}

// pkg-config reading the prefix's zarqsdk.pc, and the system's modules.
e2e::Options PkgConfig() {
  return {.env = {{"PKG_CONFIG_PATH", BX_PACKAGE_PREFIX "/lib/pkgconfig"}}};
}

// The version the User-Agent carries, and the header, the CMake package and
// the pkg-config file of the prefix with it.
constexpr char kVersion[] = "1.47.10";

TEST(InstalledSdk, TheHeaderAndBothPackageFilesCarryTheOneVersion) {
  const fs::path prefix = BX_PACKAGE_PREFIX;
  const fs::path header = prefix / "include/zarqsdk/zarq/version.h";
  EXPECT_EQ(Between(header, "#define ZARQSDK_VERSION \"", "\""), kVersion);
  EXPECT_EQ(Between(header, "#define ZARQSDK_VERSION_MAJOR ", "\n") + "." +
                Between(header, "#define ZARQSDK_VERSION_MINOR ", "\n") + "." +
                Between(header, "#define ZARQSDK_VERSION_PATCH ", "\n"),
            kVersion);
  EXPECT_EQ(Between(prefix / "lib/cmake/zarqsdk/zarqsdkConfigVersion.cmake",
                    "set(PACKAGE_VERSION \"", "\""),
            kVersion);
  const e2e::Result r = e2e::RunProcess({BX_PKG_CONFIG, "--modversion", "zarqsdk"}, PkgConfig());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kVersion) + "\n");
}

TEST(InstalledSdk, ABuildWithPkgConfigAloneUploadsAndSaysItsVersion) {
  e2e::TempDir dir;
  const std::string program = dir.path() + "/kvarn_upload_list";
  // One command as a makefile would write it, with the flags of
  // `pkg-config --static`: the SDK's libraries are static archives.
  e2e::Options build = PkgConfig();
  build.env.insert({{"PKG_CONFIG", BX_PKG_CONFIG},
                    {"CXX", BX_CXX_COMPILER},
                    {"LDFLAGS", BX_EXE_LINKER_FLAGS},
                    {"SRC", BX_SOURCE_DIR "/examples/kvarn_upload_list.cc"},
                    {"OUT", program}});
  e2e::Result r = e2e::RunProcess(
      {"/bin/sh", "-c",
       R"("$CXX" -std=c++23 -o "$OUT" "$SRC" $LDFLAGS $("$PKG_CONFIG" --cflags --libs --static zarqsdk))"},
      build);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The compile flags are the SDK's include folder alone.
  r = e2e::RunProcess({BX_PKG_CONFIG, "--cflags", "zarqsdk"}, PkgConfig());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> cflags = Words(r.out);
  EXPECT_EQ(cflags.size(), 1u) << r.out;
  ExpectOnlyThePrefixsIncludes(cflags, r.out);

  auto fake = fakezarq::StartLocal();
  ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
  (*fake)->CreateBucket("bkt");
  e2e::WriteFile(dir.path() + "/small.txt", "a small object");
  r = e2e::RunProcess(
      {program, "--endpoint", (*fake)->Endpoint(), "bkt", dir.path() + "/small.txt"},
      {.env = FakeEnv(dir)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "small.txt 14\n");
  EXPECT_EQ((*fake)->GetObject("bkt", "small.txt"), "a small object");
  // Every request names the SDK and its version first.
  const auto requests = (*fake)->Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_TRUE(
        request.Header("User-Agent").starts_with(std::string("zarq-sdk-vesk/") + kVersion + " ("))
        << request.operation << ": " << request.Header("User-Agent");
  }
}

// What the build declares test code, as its graph holds it (bx-graph.json:
// the tests' headers of each library, every header of a TESTONLY library),
// and the libraries' private headers (detail/): none of it is installed.
TEST(InstalledSdk, ThePrefixHoldsNoTestHeader) {
  const auto graph = zarq::base::json::Parse(e2e::ReadFile(BX_GRAPH));
  ASSERT_TRUE(graph.has_value()) << zarq::base::ErrorText(graph.error());
  std::map<std::string, std::string> test_code;  // include path -> what declares it
  for (const auto& target : graph->Find("targets")->items()) {
    const std::string name = target.Find("name")->text();
    const bool testonly = target.Find("testonly")->bool_value();
    for (const std::string_view key : {"test_headers", "private_headers", "headers", "generated"}) {
      const auto* paths = target.Find(key);
      const bool always = key == "test_headers" || key == "private_headers";
      if (paths == nullptr || (!testonly && !always)) continue;
      for (const auto& path : paths->items()) {
        test_code[path.text()] = (testonly                ? "TESTONLY "
                                  : key == "test_headers" ? "TEST_HEADERS of "
                                                          : "a private header of ") +
                                 name;
      }
    }
  }
  EXPECT_TRUE(test_code.contains("zarqsdk/zarq/csm/csm_testcollector.h"));
  EXPECT_TRUE(test_code.contains("zarqsdk/zarq/http/httptest/httptest.h"));
  EXPECT_TRUE(test_code.contains("zarqsdk/zarq/signer/v4/detail/writer.h"));
  const fs::path include = fs::path(BX_PACKAGE_PREFIX) / "include";
  size_t headers = 0;
  for (const auto& entry : fs::recursive_directory_iterator(include)) {
    if (!entry.is_regular_file()) continue;
    ++headers;
    const std::string path = fs::relative(entry.path(), include).generic_string();
    if (const auto found = test_code.find(path); found != test_code.end()) {
      ADD_FAILURE() << path << " is installed, but it is " << found->second;
    }
  }
  // The SDK's own headers of the same folders are there.
  EXPECT_GT(headers, 100u);
  EXPECT_TRUE(fs::exists(include / "zarqsdk/zarq/csm/csm.h"));
  EXPECT_TRUE(fs::exists(include / "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"));
}

// The SDK built alone as shared libraries and installed
// (zarqsdk.CopyConfiguresAndBuildsAlone), with a program and plugins built
// against it by each compiler: they find the SDK's libraries, those they
// link and those these link in turn, without LD_LIBRARY_PATH.
TEST(InstalledSharedSdk, ProgramsAndPluginsOfEitherCompilerFindTheLibraries) {
  if (!std::string_view(BX_EXE_LINKER_FLAGS).empty()) {
    GTEST_SKIP() << "a sanitizer's runtime is its compiler's: the copy's and a consumer's "
                    "would differ";
  }
  auto fake = fakezarq::StartLocal();
  ASSERT_TRUE(fake.has_value()) << zarq::base::ErrorText(fake.error());
  (*fake)->CreateBucket("bkt");
  (*fake)->PutObject("bkt", "before", "12345");
  const std::string endpoint = (*fake)->Endpoint();
  for (const std::string compiler : {BX_GXX, BX_CLANGXX19}) {
    if (compiler.empty()) continue;
    SCOPED_TRACE(compiler);
    e2e::TempDir dir;
    const fs::path build =
        Build(dir, BX_SOURCE_DIR "/tests/package/plugin", "all",
              {"-DCMAKE_CXX_COMPILER=" + compiler,
               "-DCMAKE_BUILD_TYPE=", "-DCMAKE_PREFIX_PATH=" BX_SHARED_PACKAGE_PREFIX})
            .parent_path();
    e2e::Options options{.env = FakeEnv(dir)};
    options.env["LD_LIBRARY_PATH"] = std::nullopt;
    e2e::Result r = e2e::RunProcess(
        {(build / "kvarn_program").string(), endpoint, "bkt", "from/plugin", "program"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, PluginListing("program"));
    // Both plugins share the one SDK, loaded with either flag.
    for (const char* flag : {"--local", "--global"}) {
      r = e2e::RunProcess(
          {(build / "plugin_host").string(), flag, endpoint, "bkt", "from/plugin", "plugins",
           (build / "kvarn_plugin.so").string(), (build / "other_plugin.so").string()},
          options);
      EXPECT_EQ(r.status, 0) << flag << ": " << r.err;
      EXPECT_EQ(r.out, PluginListing("plugins") + PluginListing("plugins")) << flag;
    }
  }
}

}  // namespace
