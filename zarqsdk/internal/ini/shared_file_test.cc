// OpenFileShared: a file read once for as long as it stays the same, and
// read again as soon as it changes; and the stop check that ends a parse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/tempdir/tempdir.h"
#include "zarqsdk/internal/ini/ini.h"

namespace zarq::internal::ini {
namespace {

struct timespec ModifiedAt(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// Puts back a modification time, as a copy that keeps times would.
void SetModifiedAt(const std::string& path, const struct timespec& when) {
  const struct timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Waits until the file's last change lies further back than the times of
// two writes can agree (what the cache allows for, 2 s), so that its stamp
// alone tells it apart.
void WaitUntilSettled(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  std::this_thread::sleep_until(changed + std::chrono::milliseconds(2300));
}

std::string ValueOf(const std::shared_ptr<const Sections>& sections) {
  const Section* s = sections->GetSection("default");
  return s ? s->String("k") : "<no section>";
}

TEST(IniSharedFileTest, AnUnchangedFileIsParsedOnce) {
  const tempdir::TempDir dir;
  const std::string path = dir.Write("config", "[default]\nk = 1\n");
  auto first = OpenFileShared(path);
  ASSERT_TRUE(first) << first.error()->Error();
  auto again = OpenFileShared(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(ValueOf(*again), "1");
}

// Each change right after a read, within the time two writes can share: the
// next read gives what the file holds now.
TEST(IniSharedFileTest, AChangedFileIsReadAgain) {
  const tempdir::TempDir dir;
  const struct {
    const char* change;
    std::function<void(const std::string&)> apply;
    const char* want;
  } cases[] = {
      {"the same size",
       [&](const std::string& p) {
         dir.Write("config", "[default]\nk = 2\n");
         (void)p;
       },
       "2"},
      {"the same size, the modification time put back",
       [&](const std::string& p) {
         const auto before = ModifiedAt(p);
         dir.Write("config", "[default]\nk = 3\n");
         SetModifiedAt(p, before);
       },
       "3"},
      {"replaced by another file",
       [&](const std::string& p) {
         const std::string other = dir.Write("other", "[default]\nk = 4\n");
         std::filesystem::rename(other, p);
       },
       "4"},
      {"grown", [&](const std::string&) { dir.Write("config", "[default]\nk = 55\n"); }, "55"},
      {"emptied", [&](const std::string&) { dir.Write("config", ""); }, "<no section>"},
  };
  const std::string path = dir.Write("config", "[default]\nk = 1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    auto before = OpenFileShared(path);
    ASSERT_TRUE(before);
    c.apply(path);
    auto after = OpenFileShared(path);
    ASSERT_TRUE(after) << after.error()->Error();
    EXPECT_EQ(ValueOf(*after), c.want);
    EXPECT_NE(before->get(), after->get());
  }

  // A file that no longer parses fails; mended, it is read again.
  dir.Write("config", "[default]\nk = 6\n");
  ASSERT_TRUE(OpenFileShared(path));
  dir.Write("config", "[default\nk = 7\n");
  EXPECT_FALSE(OpenFileShared(path));
  dir.Write("config", "[default]\nk = 8\n");
  auto mended = OpenFileShared(path);
  ASSERT_TRUE(mended);
  EXPECT_EQ(ValueOf(*mended), "8");
}

// Once the file's stamp alone tells, an unchanged file is not even read;
// a change of content that keeps its size and modification time still is.
TEST(IniSharedFileTest, ASettledFileIsNotReadAgain) {
  if (tempdir::BytesReadSoFar() < 0) GTEST_SKIP() << "no /proc/self/io here";
  const tempdir::TempDir dir;
  std::string text = "[default]\nk = 1\n";
  for (int i = 0; text.size() < (size_t{1} << 20); ++i) text += "[p" + std::to_string(i) + "]\n";
  const std::string path = dir.Write("credentials", text);
  WaitUntilSettled(path);
  auto first = OpenFileShared(path);
  ASSERT_TRUE(first);

  const long long before = tempdir::BytesReadSoFar();
  auto again = OpenFileShared(path);
  const long long read = tempdir::BytesReadSoFar() - before;
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_LT(read, 64 * 1024) << "the unchanged file was read again";

  const auto modified = ModifiedAt(path);
  text[text.find("k = 1") + 4] = '2';
  dir.Write("credentials", text);
  SetModifiedAt(path, modified);
  auto changed = OpenFileShared(path);
  ASSERT_TRUE(changed);
  EXPECT_EQ(ValueOf(*changed), "2");
}

// Readers on other threads while the file is replaced: each gets one of the
// versions written whole, never a mix or a stale one after the last.
TEST(IniSharedFileTest, ThreadsGetAVersionOfTheFile) {
  const tempdir::TempDir dir;
  const std::string path = dir.Write("config", "[default]\nk = 0\n");
  constexpr int kVersions = 40;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::vector<std::set<std::string>> seen(4);
  for (auto& got : seen) {
    readers.emplace_back([&path, &done, &got] {
      while (!done.load()) {
        auto sections = OpenFileShared(path);
        got.insert(sections ? ValueOf(*sections) : sections.error()->Error());
      }
    });
  }
  for (int v = 1; v <= kVersions; ++v) {
    const std::string next = dir.Write("next", "[default]\nk = " + std::to_string(v) + "\n");
    std::filesystem::rename(next, path);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  std::set<std::string> versions;
  for (int v = 0; v <= kVersions; ++v) versions.insert(std::to_string(v));
  for (const auto& got : seen) {
    for (const std::string& value : got) EXPECT_TRUE(versions.contains(value)) << value;
  }
  auto last = OpenFileShared(path);
  ASSERT_TRUE(last);
  EXPECT_EQ(ValueOf(*last), std::to_string(kVersions));
}

// A caller that gives up ends the parse of a large text at once, with its
// own error; what was cut short is not kept.
TEST(IniStopTest, AStopCheckEndsTheParse) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "[p" + std::to_string(i) + "]\nk=v\n";
  const zarq::base::Error stopped = zarq::base::NewError("stopped");
  int asked = 0;
  const StopCheck stop_at_second = [&] { return ++asked >= 2 ? stopped : nullptr; };
  auto cut = Parse(text, stop_at_second);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), stopped);
  EXPECT_EQ(asked, 2);

  asked = 0;
  const StopCheck never = [&] { return ++asked, nullptr; };
  auto whole = Parse(text, never);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 200000u);
  EXPECT_GT(asked, 10);

  const tempdir::TempDir dir;
  const std::string path = dir.Write("credentials", text);
  asked = 0;
  auto file_cut = OpenFileShared(path, stop_at_second);
  ASSERT_FALSE(file_cut);
  EXPECT_EQ(file_cut.error(), stopped);
  auto file_whole = OpenFileShared(path);
  ASSERT_TRUE(file_whole);
  EXPECT_EQ((*file_whole)->size(), 200000u);
}

}  // namespace
}  // namespace zarq::internal::ini
