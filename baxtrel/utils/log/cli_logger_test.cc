/*
 * Checks logging end to end, from the first line of a started log through rotation into zip
 * archives, failed starts, flushing and concurrent writers to the text of stack dumps. A typical
 * test calls InitLog, which installs a logger, writes through the free functions, then reads the
 * file back and compares it with timestamps removed by Message. The logger, the debug switch and
 * the console sink are process-wide, so the LogTest fixture sets them up and puts them back around
 * its tests. Whether a log was ever started is not reset, and one test reruns itself in a child
 * process for that reason.
 */
#include "baxtrel/utils/log/cli_logger.h"

#include <archive.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <string_view>
#include <thread>

#include "baxtrel/utils/compress/zip_testing.h"
#include "baxtrel/utils/log/stack.h"
#include "baxtrel/utils/term/term.h"

namespace baxtrel::log {

// Line of the DumpStackTrace call in StackProbeForTest, set on each run, so that a test can
// compare it with the line a dump reports.
int g_probe_line = 0;

// Outside the unnamed namespace so that its name is in the dynamic symbol
// table that stack dumps read without libdw.
[[gnu::noinline]] void StackProbeForTest() {
  // __LINE__ is the line of this assignment, so adding one names the call below. The two
  // statements must stay on adjacent lines.
  g_probe_line = __LINE__ + 1;
  DumpStackTrace();
  // If the call came last, the compiler could turn it into a jump, and this function's frame would
  // be missing from the dump.
  asm volatile("");  // no tail call
}

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace baxtrel::compress::testing;

// Splits at line feeds and drops them. Empty lines inside the text are kept, but a final line feed
// adds no element: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The message of a log line: what follows "LEVEL [context] date time ".
std::string Message(const std::string& line) {
  // Group 1 is the level and group 2 the text after the time; the context, date and time are
  // matched but not returned.
  static const std::regex kLine(
      R"(^(INFO|ERROR|DEBUG) \[[^\]]*\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::smatch m;
  // A bad line comes back as marked text instead of stopping the test, so a failed comparison
  // shows the line itself.
  if (!std::regex_match(line, m, kLine)) return "<malformed: " + line + ">";
  return m[1].str() + " " + m[2].str();
}

// The line after the frame of `function` in a stack dump: where the frame
// is ("" when the dump has no such frame).
std::string FrameLocation(const std::string& dump, const std::string& function) {
  // The line feeds around the name make it match a whole line. The leading one is always there for
  // a frame, because a dump opens with its thread line.
  const std::string head = "\n" + function + "\n\t";
  size_t at = dump.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  // If no line feed follows, find gives npos and the count becomes larger than the rest, so substr
  // returns everything up to the end.
  return dump.substr(at, dump.find('\n', at) - at);
}

#if !BX_LINE_INFO
// "module+0x1a2b": where a frame is when there is no line information.
bool IsModuleOffset(std::string_view location) {
  // Searches from the right because the module path may itself contain "+0x". Something must stand
  // before the mark and at least one lowercase hex digit after it, as in "a+0x1f"; "+0x1f" and
  // "a+0x" are refused.
  const size_t plus = location.rfind("+0x");
  return plus != std::string_view::npos && plus > 0 && plus + 3 < location.size() &&
         location.find_first_not_of("0123456789abcdef", plus + 3) == std::string_view::npos;
}
#endif

// Empty lines stay "" instead of being reported as malformed, since a message that ends in a line
// feed leaves one in the log.
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& line : Lines(ReadFile(path))) out.push_back(line.empty() ? "" : Message(line));
  return out;
}

// Gives each test its own folder and console sink, since gtest builds a new fixture object per
// test, and resets the process-wide logging state afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the mask so that the modes 0755 and 0644 checked below do not depend on the shell that
    // runs the tests.
    umask(022);
    SetDebugEnabled(true);
    console_ = std::make_shared<term::StringSink>();
    term::SetStdout(console_);
  }
  void TearDown() override {
    // Without this, the logger of a finished test would stay installed and take the lines of the
    // next one.
    Install(nullptr);
    term::SetStdout(nullptr);
    SetDebugEnabled(true);
  }

  std::string LogFolder() const { return dir_ / "ws/log"; }
  std::string LogPath() const { return dir_ / "ws/log/baxtrel.log"; }

  TempDir dir_;
  std::shared_ptr<term::StringSink> console_;
};

TEST_F(LogTest, StartWritesTheLineLayoutWithModes) {
  InitLogUtilsImpl init;
  ASSERT_EQ(init.InitLog(zarq::Background(), LogFolder(), "baxtrel.log", "extract", "myapp-2f1c"),
            nullptr);
  Infof("copied %d files to %v", 3, "C:\\out");
  Errorf("100% done");  // no arguments: written unformatted
  // The logger ends the line with a line feed of its own, so this message leaves an empty line
  // behind it. That is why four messages and the start line make six lines.
  Infof("ends with a line feed\n");
  Debugf("debug %s", "on");

  auto lines = Lines(ReadFile(LogPath()));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(^INFO \[extract myapp-2f1c\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                           R"(Starting extract myapp-2f1c$)")))
      << lines[0];
  EXPECT_THAT(Messages(LogPath()),
              ElementsAre("INFO Starting extract myapp-2f1c", "INFO copied 3 files to C:\\out",
                          "ERROR 100% done", "INFO ends with a line feed", "", "DEBUG debug on"));
  EXPECT_EQ(CurrentLogPath(), LogPath());
  EXPECT_TRUE(LogInitialised());

  struct stat st;
  ASSERT_EQ(stat(LogFolder().c_str(), &st), 0);
  // The mask 07777 drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A start that succeeds prints nothing to the console.
  EXPECT_EQ(console_->Text(), "");
}

TEST_F(LogTest, InitHasAnEmptyApplicationId) {
  ASSERT_EQ(InitLogUtilsImpl().InitLog(zarq::Background(), LogFolder(), "baxtrel.log", "init", ""),
            nullptr);
  // The space between command and id is written even when the id is empty, hence "[init ] " here
  // and the trailing space in the start line.
  EXPECT_THAT(ReadFile(LogPath()), StartsWith("INFO [init ] "));
  EXPECT_THAT(ReadFile(LogPath()), HasSubstr(" Starting init \n"));
}

TEST_F(LogTest, DebugOffWritesNoDebugLinesAndNoStack) {
  ASSERT_EQ(
      InitLogUtilsImpl().InitLog(zarq::Background(), LogFolder(), "baxtrel.log", "analyze", "a1"),
      nullptr);
  SetDebugEnabled(false);
  Debugf("hidden %d", 1);
  // Called on the logger itself, past the check in the free function Debugf, so the logger has to
  // look at the debug switch too.
  Installed()->Debugf("hidden too", {});
  DumpStackTrace();
  Infof("info");
  Errorf("error");
  EXPECT_THAT(Messages(LogPath()),
              ElementsAre("INFO Starting analyze a1", "INFO info", "ERROR error"));

  SetDebugEnabled(true);
  // DumpStackTrace skips its own frame, so the dump begins with the probe, followed by its caller,
  // this test body.
  StackProbeForTest();
  std::string text = ReadFile(LogPath());
  EXPECT_THAT(text, HasSubstr("DEBUG [analyze a1] "));
  EXPECT_THAT(text, HasSubstr(" [running]:\n"));
  // One function and where it is per frame, the build folders taken out:
  // its source line, or in a build without line information the program
  // and the offset in it.
  const std::string probe = FrameLocation(text, "baxtrel::log::StackProbeForTest()");
  const std::string body =
      FrameLocation(text,
                    "baxtrel::log::(anonymous namespace)::"
                    "LogTest_DebugOffWritesNoDebugLinesAndNoStack_Test::TestBody()");
#if BX_LINE_INFO
  // (A unit taken from a compiler cache names the folder it was first built
  // in.)
  EXPECT_THAT(probe,
              EndsWith("baxtrel/utils/log/cli_logger_test.cc:" + std::to_string(g_probe_line)))
      << text;
  EXPECT_THAT(body, HasSubstr("baxtrel/utils/log/cli_logger_test.cc:")) << text;
#else
  EXPECT_TRUE(IsModuleOffset(probe)) << text;
  EXPECT_TRUE(IsModuleOffset(body)) << text;
  EXPECT_THAT(probe, HasSubstr("/baxtrel_log_test+0x")) << text;
#endif
}

TEST_F(LogTest, NothingIsWrittenBeforeTheFirstStart) {
  // TearDown does not reset this flag, so the test can only see the state before a start in a
  // process where no other test has run.
  if (LogInitialised()) {
    // An earlier test of this process started the log: run alone.
    char self[4096];
    // readlink adds no terminating null, so the path is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // The filter selects this test alone. The child therefore finds no started log and takes the
    // path below instead of starting another child.
    CommandResult r = RunCommand(ShellQuote(std::string(self, static_cast<size_t>(n))) +
                                 " --gtest_filter=LogTest.NothingIsWrittenBeforeTheFirstStart");
    EXPECT_EQ(r.status, 0) << r.output;
    return;
  }
  Infof("before anything");
  // Installing a logger without InitLog leaves it with no file to write to; its lines must vanish
  // without reaching the console or creating a file.
  Install(std::make_shared<cliLogger>());
  Infof("installed, not started %d", 1);
  Errorf("error");
  DumpStackTrace();
  Flush();
  EXPECT_EQ(console_->Text(), "");
  EXPECT_FALSE(LogInitialised());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(LogTest, RotationAtTheSizeLimit) {
  // The two sizes sit on either side of the limit: one byte less is appended to, exactly
  // kRotateSize is rotated.
  for (int64_t size : {kRotateSize - 1, kRotateSize}) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string folder = dir / "log";
    MakeDir(folder);
    std::string old_content(static_cast<size_t>(size), 'o');
    WriteFile(folder + "/baxtrel.log", old_content);

    ASSERT_EQ(InitLogUtilsImpl().InitLog(zarq::Background(), folder, "baxtrel.log", "extract",
                                         "myapp-2f1c"),
              nullptr);

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      names.push_back(e.path().filename().string());
    }
    // directory_iterator gives no fixed order. After sorting, "baxtrel.log" comes first because it
    // is a prefix of the archive's name.
    std::sort(names.begin(), names.end());
    if (size < kRotateSize) {
      EXPECT_THAT(names, ElementsAre("baxtrel.log"));
      // The old content has no line feed, so the start line is joined to it; comparing the
      // beginning shows that nothing was overwritten.
      EXPECT_THAT(ReadFile(folder + "/baxtrel.log"), StartsWith(old_content));
      continue;
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "baxtrel.log");
    EXPECT_TRUE(std::regex_match(names[1],
                                 std::regex(R"(baxtrel\.log-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.zip)")))
        << names[1];
    ZipReport zip = InspectZip(folder + "/" + names[1]);
    ASSERT_TRUE(zip.ok) << zip.error;
    ASSERT_EQ(zip.entries.size(), 1u);
    // The entry inside the archive bears the archive's own name without ".zip".
    EXPECT_EQ(zip.entries[0].name + ".zip", names[1]);
    EXPECT_EQ(zip.entries[0].size, kRotateSize);
    EXPECT_THAT(Messages(folder + "/baxtrel.log"), ElementsAre("INFO Starting extract myapp-2f1c"));
  }
  EXPECT_EQ(console_->Text(), "");
}

// The time part of an archive name, in local time and with hyphens between hours, minutes and
// seconds. It must follow the format the rotation uses, or the names set up below would not
// collide.
std::string RotatedStamp(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "-%Y-%m-%dT%H-%M-%S", &tm);
  return buf;
}

TEST_F(LogTest, RotationNeverReplacesAnEarlierArchive) {
  MakeDir(LogFolder());
  time_t now = time(nullptr);
  std::vector<std::string> taken;
  // Takes the names of three successive seconds, because the clock may move on between reading it
  // here and the rotation.
  for (time_t t = now; t < now + 3; ++t) {
    taken.push_back(LogPath() + RotatedStamp(t) + ".zip");
    WriteFile(taken.back(), "earlier archive");
  }
  WriteFile(LogPath(), std::string(kRotateSize, 'x'));

  CheckAndRotateLogUtilsImpl().CheckAndRotateLog(zarq::Background(), LogPath());

  for (const auto& path : taken) EXPECT_EQ(ReadFile(path), "earlier archive") << path;
  int added = 0;
  for (const auto& e : std::filesystem::directory_iterator(LogFolder())) {
    std::string name = e.path().filename().string();
    // A plain stamp ends in two-digit seconds, so "-01.zip" does not match; the ending "-1.zip"
    // marks the archive that had to avoid a taken name.
    if (name.ends_with("-1.zip")) ++added;
  }
  EXPECT_EQ(added, 1);
  // Rotation moves the log away and leaves no new one; creating it is up to the next start.
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

// Fails both ways of compressing, so that a rotation gets as far as the archive step and breaks
// there.
class FailingCompress final : public compress::CompressUtils {
 public:
  zarq::base::Error CompressWind(const zarq::Context&, const std::string&) override {
    return zarq::base::NewError("disk on fire");
  }
  zarq::base::Error CompressWithNameWind(const zarq::Context&, const std::string&,
                                         const std::string&) override {
    return zarq::base::NewError("disk on fire");
  }
};

TEST_F(LogTest, RotationFailureIsPrintedAndTheStartGoesOn) {
  MakeDir(LogFolder());
  WriteFile(LogPath(), std::string(kRotateSize, 'x'));
  auto rotator = std::make_shared<CheckAndRotateLogUtilsImpl>(std::make_shared<FailingCompress>());
  ASSERT_EQ(InitLogUtilsImpl(rotator).InitLog(zarq::Background(), LogFolder(), "baxtrel.log",
                                              "extract", "a"),
            nullptr);

  EXPECT_EQ(console_->Text(), "Error compressing log file at size limit: disk on fire");
  int rotated_copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(LogFolder())) {
    // The hyphen in the prefix keeps the live "baxtrel.log" out of the count.
    if (e.path().filename().string().starts_with("baxtrel.log-")) ++rotated_copies;
  }
  EXPECT_EQ(rotated_copies, 1);  // the uncompressed copy stays
  EXPECT_THAT(Messages(LogPath()), ElementsAre("INFO Starting extract a"));
}

TEST_F(LogTest, StartFailuresArePrintedAndReturned) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& folder);
    const char* printed;
    const char* failure;  // after the failed path, in the file layer's words
  };
  // In the first case a dangling link occupies the folder's name, so mkdir reports that it exists
  // although no folder is there. In the second the folder is fine, but a folder stands where the
  // log file should be opened.
  const Case cases[] = {
      {"folder cannot be created",
       [](const std::string& folder) { symlink("/nonexistent-target", folder.c_str()); },
       "Failed to create log folder with error:mkdir ", "log: file exists"},
      {"log file is a folder", [](const std::string& folder) { MakeDir(folder + "/baxtrel.log"); },
       "Failed to open log file ", "log/baxtrel.log: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A fresh sink per case keeps the output of one failure out of the checks of the next.
    auto sink = std::make_shared<term::StringSink>();
    term::SetStdout(sink);
    std::string folder = dir / "log";
    c.prepare(folder);
    // Removes the logger of the previous case; otherwise the last check of the loop could pass on
    // that old one.
    Install(nullptr);

    zarq::base::Error err =
        InitLogUtilsImpl().InitLog(zarq::Background(), folder, "baxtrel.log", "extract", "a");
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(sink->Text(), StartsWith(c.printed));
    EXPECT_THAT(sink->Text(), HasSubstr(err->Error() + "\nLogging failed to initialize\n"));
    EXPECT_THAT(err->Error(), EndsWith(std::string("/") + c.failure));
    EXPECT_NE(Installed(), nullptr);  // installed even though the start failed
  }
}

TEST_F(LogTest, FailedRestartKeepsTheEarlierWritersAndRestartSwitchesContext) {
  InitLogUtilsImpl init;
  ASSERT_EQ(init.InitLog(zarq::Background(), LogFolder(), "baxtrel.log", "extract_all", "app1"),
            nullptr);
  // A plain file in the place of a parent folder makes the second start fail when it creates its
  // folder.
  WriteFile(dir_ / "file-not-folder", "");
  ASSERT_NE(init.InitLog(zarq::Background(), dir_ / "file-not-folder/x", "baxtrel.log",
                         "extract_all", "app2"),
            nullptr);
  Infof("still app1");
  ASSERT_EQ(init.InitLog(zarq::Background(), LogFolder(), "baxtrel.log", "extract_all", "app3"),
            nullptr);
  Infof("now app3");

  std::string text = ReadFile(LogPath());
  EXPECT_THAT(text, HasSubstr("INFO [extract_all app1] "));
  auto lines = Lines(text);
  // Two lines each for app1 and app3. The failed start of app2 adds none, and its id must not show
  // in the line that follows it.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[1], StartsWith("INFO [extract_all app1] "));
  EXPECT_THAT(lines[1], HasSubstr("still app1"));
  EXPECT_THAT(lines[2], StartsWith("INFO [extract_all app3] "));
  EXPECT_THAT(lines[3], StartsWith("INFO [extract_all app3] "));
}

TEST_F(LogTest, FlushClosesAndRotates) {
  ASSERT_EQ(
      InitLogUtilsImpl().InitLog(zarq::Background(), LogFolder(), "baxtrel.log", "analyze", "a"),
      nullptr);
  {
    // Another writer grows the file past the limit before the flush.
    std::ofstream(LogPath(), std::ios::app) << std::string(kRotateSize, 'x') << "\n";
  }
  // The file is now past the limit, so Flush closes it and then turns it into an archive.
  Flush();
  // Dropped, since the writer is closed: the log file must not come back, as the next check shows.
  Infof("after the flush");
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
  int archives = 0;
  for (const auto& e : std::filesystem::directory_iterator(LogFolder())) {
    if (e.path().extension() == ".zip") ++archives;
  }
  EXPECT_EQ(archives, 1);
}

TEST_F(LogTest, SyncFailureIsLoggedBeforeClosing) {
  MakeDir(LogFolder());
  // fsync does not work on a FIFO, which makes the sync in Flush fail while ordinary writes still
  // succeed.
  ASSERT_EQ(mkfifo(LogPath().c_str(), 0644), 0);
  // The reader must be open before the log starts, because a FIFO without one is refused as an
  // open failure. O_NONBLOCK lets this open return before there is a writer.
  int reader = open(LogPath().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(
      InitLogUtilsImpl().InitLog(zarq::Background(), LogFolder(), "baxtrel.log", "analyze", "a"),
      nullptr);
  Flush();
  std::string text;
  char buf[4096];
  // The lines wait in the pipe's buffer until read here; the loop ends once read returns 0 or an
  // error.
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(reader);
  EXPECT_THAT(text, HasSubstr("ERROR [analyze a] "));
  EXPECT_THAT(text, HasSubstr("Failed to sync log file with error:sync " + LogPath() + ": "));
}

// The folder "/dev" and the name "full" together give /dev/full, the Linux device that can be
// opened but fails writes with "no space left".
TEST_F(LogTest, FullDiskAndReaderlessFifoNeverBreakTheCaller) {
  // Writes to a full disk are dropped without a word.
  ASSERT_EQ(InitLogUtilsImpl().InitLog(zarq::Background(), "/dev", "full", "analyze", "a"),
            nullptr);
  Infof("lost");
  Flush();
  // A FIFO nobody reads is an open failure, not a hang.
  MakeDir(LogFolder());
  ASSERT_EQ(mkfifo(LogPath().c_str(), 0644), 0);
  EXPECT_NE(
      InitLogUtilsImpl().InitLog(zarq::Background(), LogFolder(), "baxtrel.log", "analyze", "a"),
      nullptr);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  ASSERT_EQ(
      InitLogUtilsImpl().InitLog(zarq::Background(), LogFolder(), "baxtrel.log", "extract", "a"),
      nullptr);
  // 8 threads with 2000 lines each make 16000 lines, and the start line brings the file to 16001.
  constexpr int kThreads = 8, kLines = 2000;
  {
    // The threads are joined when this vector is destroyed at the end of the block, so the file is
    // read after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread has its own letter and length, from 200 times 'a' for thread 0 to 270 times
        // 'h' for thread 7, so that mixed lines can be told apart.
        std::string payload(200 + t * 10, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          if (i % 2) {
            Infof("t%d %d %s", t, i, payload);
          } else {
            Errorf("t%d %d %s", t, i, payload);
          }
        }
      });
    }
  }
  auto lines = Lines(ReadFile(LogPath()));
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  // A repeated group keeps its last match, so group 3 is the final letter of the payload. It must
  // belong to the thread in group 2: a line of t3 has to end in 'd'.
  const std::regex kLine(R"(^(INFO|ERROR) \[extract a\] \S+ \S+ t(\d) \d+ ([a-h])+$)");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i].substr(0, 80);
    ASSERT_EQ(m[3].str()[0], 'a' + std::stoi(m[2].str()));
  }
}

// Without a usable libdw the frames show the module and the offset in it.
// The check runs in a child of this test program whose library path puts a
// library without libdw's functions (libarchive's) under libdw's name; once
// more with a stand-in for backtrace that adds a frame of its own on top, as
// a sanitizer's runtime does.
TEST(StackTest, WithoutLibdwFramesShowModulesAndOffsets) {
  // The branch the child takes: it prints its trace between markers, so that the parent can cut it
  // out of gtest's own output.
  if (getenv("BX_STACK_CHILD") != nullptr) {
    std::cout << "<<" << StackTrace() << ">>\n";
    return;
  }
  Dl_info archive{};
  // Finds the file that holds a libarchive function in this process, to be copied under libdw's
  // name.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&archive_version_number), &archive), 0);
  TempDir dir;
  ASSERT_TRUE(std::filesystem::copy_file(archive.dli_fname, dir / "libdw.so.1"));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // Each entry is a prefix of environment settings for the shell command. The second keeps the
  // caller's ASAN_OPTIONS and turns off the link order check, which would otherwise stop a
  // sanitizer build when another library is preloaded.
  for (std::string preload :
       {"", "LD_PRELOAD=" BX_BACKTRACE_SHIM
            " ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:verify_asan_link_order=0\" "}) {
    SCOPED_TRACE(preload);
    const std::string command =
        preload + "BX_STACK_CHILD=1 LD_LIBRARY_PATH=" + std::string(dir / "") + " " + self +
        " --gtest_filter=StackTest.WithoutLibdwFramesShowModulesAndOffsets";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, child)) > 0;) out.append(buf, n);
    ASSERT_EQ(pclose(child), 0) << out;
    const size_t from = out.find("<<"), to = out.find(">>");
    ASSERT_NE(to, std::string::npos) << out;
    const std::string text = out.substr(from, to - from);
    // The test body is not in the dynamic symbol table; gtest's functions
    // are, and so is StackTrace, which leaves its own frame out.
    EXPECT_THAT(text, HasSubstr("[running]:\n??\n\t" + self + "+0x"));
    EXPECT_THAT(text, HasSubstr("\ntesting::Test::Run()\n\t" + self + "+0x"));
    // A source position would mean that line information was found after all.
    EXPECT_EQ(text.find(".cc:"), std::string::npos) << text;
    EXPECT_EQ(text.find("StackTrace"), std::string::npos) << text;
  }
}

TEST(StackTest, CleanStackTraceTakesOutBuildFolders) {
  // In each line the text from the first slash through the last "/src/" goes, which also removes
  // what lies between two paths: "x /a/src/b /c/src/d" becomes "x d". The libc line has no "/src/"
  // and stays.
  EXPECT_EQ(
      CleanStackTrace("main\n\t/home/u/go/src/example.test/baxtrel/cmd/root.go:12 +0x1d\n"
                      "x /a/src/b /c/src/d\n"
                      "\t/usr/lib/libc.so.6+0x29d90\n"),
      "main\n\texample.test/baxtrel/cmd/root.go:12 +0x1d\nx d\n\t/usr/lib/libc.so.6+0x29d90\n");
  EXPECT_EQ(CleanStackTrace(std::string(BX_SOURCE_DIR) + "/build/baxtrel+0x10\n"),
            "build/baxtrel+0x10\n");
  // Here the first slash is itself the start of "/src/", so there is no folder before it and the
  // line is kept.
  EXPECT_EQ(CleanStackTrace("/src/ alone\n"), "/src/ alone\n");
}

TEST(NewErrorfTest, ReturnsThePlainErrorAndLogsItVerbatim) {
  // Keeps error texts in memory. It formats them with MessageText, because a logger receives the
  // format and its arguments separately.
  class Recorder final : public Logger {
   public:
    std::vector<std::string> errors;
    void Debugf(std::string_view, Args) override {}
    void Infof(std::string_view, Args) override {}
    void Errorf(std::string_view format, Args args) override {
      errors.push_back(MessageText(format, args));
    }
  };
  auto recorder = std::make_shared<Recorder>();
  Install(recorder);
  // The finished text contains a bare "%". NewErrorf logs it as the argument of "%v", so it is not
  // read as a format a second time.
  zarq::base::Error err = NewErrorf("bad value %q at 100%%", "x");
  // Done before the checks, since this test has no fixture to remove the logger if an assertion
  // ends it early.
  Install(nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "bad value \"x\" at 100%");
  EXPECT_THAT(recorder->errors, ElementsAre("bad value \"x\" at 100%"));
}

}  // namespace
}  // namespace baxtrel::log
