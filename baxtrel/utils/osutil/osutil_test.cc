/*
 * Tests the lexical path functions, the file-system wrapper in a temporary folder, and the readers
 * of host facts. The host readers run twice: over an in-memory registry whose values are edited
 * between calls, and over the registry of the POSIX platform. The in-memory registry hands out
 * keys that look back into its maps, so an edit shows in the next read through the same reader.
 */
#include "baxtrel/utils/osutil/osutil.h"

#include <gtest/gtest.h>

#include <map>

#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/osutil/path.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testlog/testlog.h"

namespace baxtrel::osutil {
namespace {

TEST(PathTest, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"a//b/./c/", "a/b/c"}, {"/../x", "/x"},
      {"a/../..", ".."}, {"../a/../b", "../b"},  {"/", "/"},
      {"./", "."},       {"a/b/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"", ".baxtrel-config"}), ".baxtrel-config");
  // The joined text is "/opt/bx/bin/./../resources/windows/cli": "." is dropped and ".." takes
  // "bin" away.
  EXPECT_EQ(JoinPath({"/opt/bx/bin", "./../resources/windows/cli"}),
            "/opt/bx/resources/windows/cli");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // With "\" as separator "C:" is an ordinary element, so ".." removes only "app".
  EXPECT_EQ(JoinPath({"C:\\ws", "app", "..\\x"}, kWindowsSeparator), "C:\\ws\\x");
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(DirName("c"), ".");
}

TEST(FsTest, MkdirAllWriteAndErrors) {
  tempdir::TempDir dir;
  OsFs fs;
  ASSERT_EQ(fs.MkdirAll(dir.Path("a/b/c"), 0755), nullptr);
  // Only the owner bits are compared, because the umask may clear group and other bits of 0755.
  EXPECT_EQ(tempdir::ModeOf(dir.Path("a/b")) & 0700, 0700);
  // Making a folder that already exists succeeds, here also with a trailing separator.
  EXPECT_EQ(fs.MkdirAll(dir.Path("a/b/c/"), 0755), nullptr);
  ASSERT_EQ(fs.WriteFile(dir.Path("a/f"), "data", 0600), nullptr);
  EXPECT_EQ(*fs.ReadFile(dir.Path("a/f")), "data");
  EXPECT_EQ(tempdir::ModeOf(dir.Path("a/f")), 0600u);
  EXPECT_NE(fs.MkdirAll(dir.Path("a/f/g"), 0755), nullptr);

  auto missing = fs.ReadFile(dir.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->Error(), "open " + dir.Path("none") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(*fs.Exists(dir.Path("none")));
  // POSIX reports a path beneath a regular file as "not a directory", not as missing; Exists must
  // still answer false and not an error.
  EXPECT_FALSE(*fs.Exists(dir.Path("a/f/under-a-file")));
  EXPECT_TRUE(*fs.Exists(dir.Path("a")));
}

// Serves as registry and as the values behind its key. The path asked for is ignored, so every key
// shows the same two maps.
class MapRegistry final : public Registry, public RegistryKey {
 public:
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, uint64_t, std::less<>> ints;
  bool open_fails = false;
  std::expected<std::unique_ptr<RegistryKey>, zarq::base::Error> OpenLocalMachineKey(
      std::string_view) override {
    if (open_fails) return std::unexpected(zarq::base::NewError("Access is denied."));
    // The caller owns and destroys the key it gets, so it receives a small forwarding object and
    // not the registry itself. The bare pointer means that the registry must outlive the key.
    struct View final : RegistryKey {
      MapRegistry* r;
      explicit View(MapRegistry* r) : r(r) {}
      std::expected<std::string, zarq::base::Error> GetStringValue(std::string_view n) override {
        return r->GetStringValue(n);
      }
      std::expected<uint64_t, zarq::base::Error> GetIntegerValue(std::string_view n) override {
        return r->GetIntegerValue(n);
      }
    };
    return std::make_unique<View>(this);
  }
  std::expected<std::string, zarq::base::Error> GetStringValue(std::string_view n) override {
    auto it = strings.find(n);
    if (it == strings.end()) return std::unexpected(zarq::base::NewError("not found"));
    return it->second;
  }
  std::expected<uint64_t, zarq::base::Error> GetIntegerValue(std::string_view n) override {
    auto it = ints.find(n);
    if (it == ints.end()) return std::unexpected(zarq::base::NewError("not found"));
    return it->second;
  }
};

TEST(HostInfoTest, ReadsTheCurrentVersionKey) {
  testlog::ScopedCapture log;
  auto reg = std::make_shared<MapRegistry>();
  reg->strings["ProductName"] = "Windows Server 2019 Datacenter";
  reg->strings["SystemRoot"] = "C:\\Windows";
  reg->ints = {{"CurrentMajorVersionNumber", 10}, {"CurrentMinorVersionNumber", 0}};
  util u(reg);
  auto info = u.GetMetricHostInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->HostOs, "Windows Server 2019 Datacenter");
  EXPECT_EQ(info->HostOsVersion, "10.0");
  EXPECT_EQ(ReadSystemRoot(*reg), "C:\\Windows");

  // A missing product name leaves that field empty, while a missing version number fails the whole
  // call.
  reg->strings.erase("ProductName");
  EXPECT_EQ(u.GetMetricHostInfo()->HostOs, "");
  reg->ints.erase("CurrentMinorVersionNumber");
  EXPECT_FALSE(u.GetMetricHostInfo());
  EXPECT_TRUE(log->Has("ERROR", "Failed to get registry value: not found"));
  // The same failed open is an error for the host facts but an empty text for the system root.
  reg->open_fails = true;
  EXPECT_FALSE(u.GetMetricHostInfo());
  EXPECT_TRUE(log->Has("ERROR", "Failed to open registry key: Access is denied."));
  EXPECT_EQ(ReadSystemRoot(*reg), "");
}

TEST(HostInfoTest, PosixStandIn) {
  const char* old = std::getenv("SystemRoot");
  ::setenv("SystemRoot", "/srv/winroot", 1);
  EXPECT_EQ(ReadSystemRoot(*NewSystemRegistry()), "/srv/winroot");
  ::unsetenv("SystemRoot");
  EXPECT_EQ(ReadSystemRoot(*NewSystemRegistry()), "");
  if (old) ::setenv("SystemRoot", old, 1);
  auto info = util().GetMetricHostInfo();
  ASSERT_TRUE(info);
  // The kernel's numbers differ between hosts, so only the dot between major and minor is checked.
  EXPECT_NE(info->HostOsVersion.find('.'), std::string::npos);

  osHelperImpl h;
  auto dir = GetExecutableDir(h);
  ASSERT_TRUE(dir);
  // The last element is this test program's own file name; renaming the program breaks the
  // comparison.
  EXPECT_EQ(*dir + "/baxtrel_osutil_test", *h.Executable());
}

}  // namespace
}  // namespace baxtrel::osutil
