// The libraries the program opens itself: what its ELF note declares, and a
// command run with one of them missing, in a private mount namespace where
// the library's file is hidden under an empty one.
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

TEST(DlopenNoteTest, TheProgramDeclaresEveryLibraryItOpens) {
  auto notes = e2e::ReadDlopenNotes(BX_BAXTREL_BINARY);
  ASSERT_TRUE(notes) << notes.error();
  struct Want {
    std::string feature, priority, soname_prefix;
  };
  const std::vector<Want> want = {
      {"archive", "required", "libarchive.so."},  {"crypto", "required", "libcrypto.so."},
      {"xml", "required", "libexpat.so."},        {"http", "required", "libcurl"},
      {"endpoints", "required", "libre2.so."},    {"event-stream", "suggested", "libz.so."},
      {"unicode", "required", "libutf8proc.so."}, {"stack-dump", "suggested", "libdw.so.1"}};
  ASSERT_EQ(notes->size(), want.size());
  const e2e::Result dynamic = e2e::RunProcess({"readelf", "-d", BX_BAXTREL_BINARY});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  for (const Want& w : want) {
    auto it = std::find_if(notes->begin(), notes->end(),
                           [&](const e2e::DlopenEntry& e) { return e.feature == w.feature; });
    ASSERT_NE(it, notes->end()) << w.feature;
    EXPECT_EQ(it->priority, w.priority) << w.feature;
    EXPECT_FALSE(it->description.empty()) << w.feature;
    ASSERT_EQ(it->sonames.size(), 1u) << w.feature;
    const std::string& soname = it->sonames[0];
    EXPECT_TRUE(soname.starts_with(w.soname_prefix)) << w.feature << ": " << soname;
    // Opened, not loaded at start; and the loader finds it here.
    EXPECT_EQ(dynamic.out.find("[" + soname + "]"), std::string::npos) << soname;
    EXPECT_FALSE(e2e::LibraryFile(soname).empty()) << soname;
  }
}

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

TEST(MissingLibraryTest, ACommandEndsBeforeItTouchesAnyFile) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  if (e2e::RunProcess({"unshare", "-m", "true"}).status != 0) GTEST_SKIP() << "no unshare -m";
  auto notes = e2e::ReadDlopenNotes(BX_BAXTREL_BINARY);
  ASSERT_TRUE(notes) << notes.error();
  std::vector<std::string> required;
  for (const auto& e : *notes) {
    if (e.priority == "required")
      required.insert(required.end(), e.sonames.begin(), e.sonames.end());
  }
  ASSERT_FALSE(required.empty());

  e2e::WinHost host(R"json({"machineGuid": "M",
    "iis": {"sites": [{"name": "Default Web Site", "apps": ["/"]}]},
    "services": [{"name": "Spooler"}]})json");
  // A log past the rotation size: starting the log would move and archive it.
  const fs::path log = host.workspace() / "log" / "baxtrel.log";
  e2e::WriteFile(log.string(), std::string(4300 * 1000, 'l') + "\n");
  const auto before = Snapshot(host.home());

  // The program under `unshare -m`, with each of `files` hidden under an
  // empty file for that run only.
  const auto hidden = [](const std::vector<std::string>& files) {
    std::vector<std::string> wrapper = {
        "unshare",
        "-m",
        "sh",
        "-c",
        "while [ \"$1\" != -- ]; do mount --bind /dev/null \"$1\" || exit 99; shift; done; "
        "shift; exec \"$@\"",
        "sh"};
    wrapper.insert(wrapper.end(), files.begin(), files.end());
    wrapper.push_back("--");
    return wrapper;
  };
  const auto expect_refused = [&](const e2e::Result& r, const std::string& what) {
    EXPECT_EQ(r.status, 255) << what << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("cannot load ")) << what << ": " << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << what << ": " << r.out;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(Changes(before, Snapshot(host.home())), "") << what;
  };

  std::vector<std::string> files;
  for (const std::string& soname : required) {
    const std::string file = e2e::LibraryFile(soname);
    ASSERT_FALSE(file.empty()) << soname;
    files.push_back(file);
    const e2e::Result r = host.RunUnder(hidden({file}), {"inventory"});
    expect_refused(r, "inventory, " + soname + " hidden");
    EXPECT_NE(r.out.find(soname), std::string::npos) << r.out;
  }
  // Every other command that touches files, with all of them hidden: none
  // calls into one of them before the check.
  const std::vector<std::vector<std::string>> commands = {
      {"analyze", "--application-id", "iis-default-web-site-root"},
      {"analyze-all"},
      {"extract", "--application-id", "iis-default-web-site-root"},
      {"extract-all"},
      {"init"},
      {"remote-system-setup"}};
  for (const auto& command : commands) {
    const e2e::Result r = host.RunUnder(hidden(files), command, {{"ENABLE_EXTRACT_ALL", "true"}});
    expect_refused(r, command[0]);
  }

  // With every library there, the same command rotates the log and writes
  // the inventory.
  const e2e::Result r = host.Run({"inventory"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(fs::file_size(log), 4000u * 1000);
  EXPECT_TRUE(fs::exists(host.inventory_file()));
}

}  // namespace
