// The libraries the program needs: every one is needed at start (so that
// ldd and packaging tools see it), and a command run with one of them
// missing, in a private mount namespace where the library's file is hidden
// under an empty one, ends at the loader before anything is touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/elf.h"
#include "tests/e2e/support/winhost.h"

namespace {

namespace fs = std::filesystem;

// Every file below `root`: its kind, size, modification time and, up to
// 16 MiB (the program's copy is larger), its content.
struct FileState {
  fs::file_type type;
  uintmax_t size;
  fs::file_time_type mtime;
  std::string content;
  bool operator==(const FileState&) const = default;
};

std::map<std::string, FileState> Snapshot(const fs::path& root) {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    FileState& state = out[fs::relative(e.path(), root).string()];
    state.type = e.symlink_status().type();
    state.mtime = fs::last_write_time(e.path());
    if (state.type != fs::file_type::regular) continue;
    state.size = e.file_size();
    if (state.size <= 16u << 20) state.content = e2e::ReadFile(e.path().string());
  }
  return out;
}

// The paths whose state differs between two snapshots.
std::string Changes(const std::map<std::string, FileState>& a,
                    const std::map<std::string, FileState>& b) {
  std::string out;
  for (const auto& [path, state] : a) {
    if (auto it = b.find(path); it == b.end() || !(it->second == state)) out += " " + path;
  }
  for (const auto& [path, state] : b) {
    if (!a.contains(path)) out += " +" + path;
  }
  return out;
}

TEST(MissingLibraryTest, NoCommandStartsWithoutALibraryItNeeds) {
  auto needed = e2e::NeededLibraries(BX_BAXTREL_BINARY);
  ASSERT_TRUE(needed) << needed.error();
  // The libraries the SDK and the program call are all linked the ordinary
  // way, none of them opened later.
  for (const char* prefix : {"libarchive.so.", "libcrypto.so.", "libcurl", "libexpat.so.",
                             "libre2.so.", "libutf8proc.so.", "libz.so.", "libstdc++.so."}) {
    EXPECT_TRUE(std::any_of(needed->begin(), needed->end(), [&](const std::string& s) {
      return s.starts_with(prefix);
    })) << prefix;
  }

  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  if (e2e::RunProcess({"unshare", "-m", "true"}).status != 0) GTEST_SKIP() << "no unshare -m";

  e2e::WinHost host(R"json({"machineGuid": "M",
    "iis": {"sites": [{"name": "Default Web Site", "apps": ["/"]}]},
    "services": [{"name": "Spooler"}]})json");
  // A log past the rotation size: starting the log would move and archive it.
  const fs::path log = host.workspace() / "log" / "baxtrel.log";
  e2e::WriteFile(log.string(), std::string(4300 * 1000, 'l') + "\n");
  const auto before = Snapshot(host.home());

  // The program under `unshare -m`, with `file` hidden under an empty file
  // for that run only.
  const auto hidden = [](const std::string& file) {
    return std::vector<std::string>{
        "unshare", "-m", "sh", "-c", "mount --bind /dev/null \"$1\" || exit 99; shift; exec \"$@\"",
        "sh",      file};
  };
  // Every library hidden in turn for inventory, and each other command with
  // one of them hidden (another one for each): the loader stops every one
  // of them before the program runs.
  std::vector<std::pair<std::string, std::vector<std::string>>> cases;
  for (const std::string& soname : *needed) cases.push_back({soname, {"inventory"}});
  const std::vector<std::vector<std::string>> commands = {
      {"analyze", "--application-id", "iis-default-web-site-root"},
      {"analyze-all"},
      {"extract", "--application-id", "iis-default-web-site-root"},
      {"extract-all"},
      {"init"},
      {"remote-system-setup"},
      {"--help"}};
  for (size_t i = 0; i < commands.size(); ++i) {
    cases.push_back({(*needed)[i % needed->size()], commands[i]});
  }
  for (const auto& [soname, command] : cases) {
    const std::string file = e2e::LibraryFile(soname);
    ASSERT_FALSE(file.empty()) << soname;
    const std::string what = command[0] + ", " + soname + " hidden";
    const e2e::Result r = host.RunUnder(hidden(file), command, {{"ENABLE_EXTRACT_ALL", "true"}});
    // The loader's status and message, before the program ran at all.
    EXPECT_EQ(r.status, 127) << what << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_NE(r.err.find(": error while loading shared libraries: "), std::string::npos)
        << what << ": " << r.err;
    EXPECT_NE(r.err.find(soname), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(Changes(before, Snapshot(host.home())), "") << what;
  }

  // With every library there, the same command rotates the log and writes
  // the inventory.
  const e2e::Result r = host.Run({"inventory"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(fs::file_size(log), 4000u * 1000);
  EXPECT_TRUE(fs::exists(host.inventory_file()));
}

}  // namespace
