#include "baxtrel/utils/compress/compress.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <ctime>
#include <thread>

#include "baxtrel/utils/compress/zip_testing.h"
#include "testing/tempdir/tempdir.h"

namespace baxtrel::compress {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace baxtrel::compress::testing;

constexpr int kStored = 0;
constexpr int kDeflated = 8;

void SetMtime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string LocalDateTime(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void MakeSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  close(fd);
}

TEST(CompressTest, FileSourceGivesOneDeflatedEntryNamedByTheFile) {
  TempDir dir;
  std::string content(100000, 'x');
  WriteFile(dir / "x.log", content);
  chmod((dir / "x.log").c_str(), 0640);
  SetMtime(dir / "x.log", 1700000000);

  compressUtilsImpl zip;
  ASSERT_EQ(zip.CompressWind(zarq::Background(), dir / "x.log"), nullptr);

  ZipReport r = InspectZip(dir / "x.log.zip", "x.log");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].name, "x.log");
  EXPECT_EQ(r.entries[0].method, kDeflated);
  EXPECT_EQ(r.entries[0].size, 100000);
  EXPECT_EQ(r.entries[0].mode, 0100640u);
  EXPECT_EQ(r.entries[0].date_time, LocalDateTime(1700000000));
  EXPECT_EQ(r.content, content);
  EXPECT_TRUE(UnzipAccepts(dir / "x.log.zip"));
}

TEST(CompressTest, FolderTreeNamesOrderAndMethods) {
  TempDir dir;
  std::string src = dir / "Artifacts";
  MakeDir(src + "/web", 0750);
  MakeDir(src + "/web/empty");
  WriteFile(src + "/web/site.config", "<config/>");
  WriteFile(src + "/web.txt", "sibling after the folder's contents");
  WriteFile(src + "/B.txt", "upper case sorts first");
  WriteFile(src + "/a.txt", "");

  compressUtilsImpl zip;
  ASSERT_EQ(zip.CompressWithNameWind(zarq::Background(), src, dir / "out.zip"), nullptr);

  ZipReport r = InspectZip(dir / "out.zip", "Artifacts\\web\\site.config");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(Names(r), ElementsAre("Artifacts/", "Artifacts\\B.txt", "Artifacts\\a.txt",
                                    "Artifacts\\web/", "Artifacts\\web\\empty/",
                                    "Artifacts\\web\\site.config", "Artifacts\\web.txt"));
  for (const auto& e : r.entries) {
    bool folder = e.name.back() == '/';
    EXPECT_EQ(e.method, folder ? kStored : kDeflated) << e.name;
  }
  EXPECT_EQ(r.entries[3].mode, 040750u);
  EXPECT_EQ(r.content, "<config/>");
  EXPECT_TRUE(UnzipAccepts(dir / "out.zip"));
}

TEST(CompressTest, EmptyFolderAndMissingSource) {
  TempDir dir;
  MakeDir(dir / "Artifacts");
  compressUtilsImpl zip;

  ASSERT_EQ(zip.CompressWithNameWind(zarq::Background(), dir / "Artifacts/", dir / "empty.zip"),
            nullptr);
  ZipReport r = InspectZip(dir / "empty.zip");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].name, "Artifacts/");
  EXPECT_EQ(r.entries[0].method, kStored);

  ASSERT_EQ(zip.CompressWithNameWind(zarq::Background(), dir / "missing", dir / "none.zip"),
            nullptr);
  r = InspectZip(dir / "none.zip");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(std::filesystem::file_size(dir / "none.zip"), 22u);  // the end record alone
}

TEST(CompressTest, NonAsciiNamesKeepTheirBytes) {
  TempDir dir;
  std::string src = dir / "Artifacts";
  MakeDir(src);
  const std::string utf8 = "caf\xc3\xa9.txt";
  const std::string latin1 = "\xe9t\xe9.txt";
  WriteFile(src + "/" + utf8, "u");
  WriteFile(src + "/" + latin1, "l");

  compressUtilsImpl zip;
  ASSERT_EQ(zip.CompressWithNameWind(zarq::Background(), src, dir / "out.zip"), nullptr);
  ZipReport r = InspectZip(dir / "out.zip");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[1].name, "Artifacts\\" + utf8);
  EXPECT_TRUE(r.entries[1].utf8);
  EXPECT_EQ(r.entries[2].name, "Artifacts\\" + latin1);
  EXPECT_FALSE(r.entries[2].utf8);
  EXPECT_TRUE(UnzipAccepts(dir / "out.zip"));
}

TEST(CompressTest, LinksInsideTheTreeAreStoredAsLinksAndNeverFollowed) {
  TempDir dir;
  std::string src = dir / "Artifacts";
  MakeDir(src + "/web");
  WriteFile(src + "/a.txt", "a");
  symlink("../a.txt", (src + "/web/up").c_str());
  symlink("web/./up", (src + "/deep").c_str());
  symlink("gone.txt", (src + "/dangling").c_str());

  compressUtilsImpl zip;
  ASSERT_EQ(zip.CompressWithNameWind(zarq::Background(), src, dir / "out.zip"), nullptr);
  ZipReport r = InspectZip(dir / "out.zip", "Artifacts\\web\\up");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(Names(r), ElementsAre("Artifacts/", "Artifacts\\a.txt", "Artifacts\\dangling",
                                    "Artifacts\\deep", "Artifacts\\web/", "Artifacts\\web\\up"));
  EXPECT_EQ(r.entries[3].mode & 0170000u, 0120000u);
  EXPECT_EQ(r.content, "../a.txt");
  EXPECT_TRUE(UnzipAccepts(dir / "out.zip"));
}

// Nothing in an archive may reach outside the folder it is extracted into,
// on Windows (where "\\" in a POSIX name separates) or elsewhere: the walk
// stops at the first such path, naming it, and the archive stays valid.
TEST(CompressTest, PathsThatWouldLeaveTheArchivedFolderFailTheArchive) {
  struct Case {
    const char* what;
    const char* file;    // a file below the folder Artifacts
    const char* link;    // or a link there, with this target
    const char* source;  // or this source, relative to the folder Artifacts
  };
  const Case cases[] = {
      {"backslash parents", "..\\..\\evil.txt", nullptr, nullptr},
      {"parent inside a name", "a\\..\\b", nullptr, nullptr},
      {"link to the parent", nullptr, "../outside", nullptr},
      {"link climbing through a folder", nullptr, "web/../../x", nullptr},
      {"link with backslashes", nullptr, "..\\x", nullptr},
      {"absolute link", nullptr, "/etc/passwd", nullptr},
      {"link to a drive", nullptr, "C:\\x", nullptr},
      {"file source with backslash parents", "..\\evil.txt", nullptr, "..\\evil.txt"},
      {"rooted file source", "\\evil.txt", nullptr, "\\evil.txt"},
      {"file source on a drive", "C:evil.txt", nullptr, "C:evil.txt"},
      {"folder source named ..", nullptr, nullptr, "web/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string src = dir / "Artifacts";
    MakeDir(src + "/web");
    WriteFile(src + "/0.txt", "before");
    std::string bad = src;
    if (c.file) WriteFile(bad = src + "/" + c.file, "x");
    if (c.link) symlink(c.link, (bad = src + "/link").c_str());
    std::string source = c.source ? src + "/" + c.source : src;

    compressUtilsImpl zip;
    zarq::base::Error err = zip.CompressWithNameWind(zarq::Background(), source, dir / "out.zip");
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Error(), HasSubstr("cannot archive " + (c.source && !c.file ? source : bad)));
    ZipReport r = InspectZip(dir / "out.zip");
    ASSERT_TRUE(r.ok) << r.error;
    for (const auto& e : r.entries) {
      EXPECT_EQ(e.name.find(".."), std::string::npos) << e.name;
      EXPECT_NE(e.name.find("Artifacts"), std::string::npos) << e.name;
    }
  }
}

// Files that cannot be read stop the walk with the open failure; the archive
// keeps what came before plus an empty entry for that file, and stays valid.
TEST(CompressTest, UnreadableFileStopsTheWalkAndTheArchiveIsFinished) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    const char* reason;
  };
  const Case cases[] = {
      {"m.sock", [](const std::string& p) { MakeSocket(p); }, "no such device or address"},
      {"m.fifo", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string src = dir / "Artifacts";
    MakeDir(src);
    WriteFile(src + "/a.txt", "first");
    c.make(src + "/" + c.name);
    WriteFile(src + "/z.txt", "never reached");

    compressUtilsImpl zip;
    zarq::base::Error err = zip.CompressWithNameWind(zarq::Background(), src, dir / "out.zip");
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Error(), HasSubstr(c.name));
    EXPECT_THAT(err->Error(), HasSubstr(c.reason));

    ZipReport r = InspectZip(dir / "out.zip");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_THAT(Names(r),
                ElementsAre("Artifacts/", "Artifacts\\a.txt", std::string("Artifacts\\") + c.name));
    EXPECT_EQ(r.entries[2].size, 0);
    EXPECT_TRUE(UnzipAccepts(dir / "out.zip"));
  }
}

// A helper that runs a hook when an entry is added, and can fail the copy of
// one file after part of it was written.
class HookedZipHelper final : public zipHelper {
 public:
  std::function<void(const FileHeader&)> on_header;
  std::string fail_copy_of;

  FileHeader FileInfoHeader(const FileInfo& info) const override {
    return real_.FileInfoHeader(info);
  }
  zarq::base::Error CreateHeader(ZipArchive& archive, const FileHeader& header) const override {
    if (on_header) on_header(header);
    return real_.CreateHeader(archive, header);
  }
  bool IsDir(const FileInfo& info) const override { return real_.IsDir(info); }
  zarq::base::Error Copy(ZipArchive& archive, InputFile& file,
                         const zarq::Context& ctx) const override {
    if (file.path().ends_with(fail_copy_of) && !fail_copy_of.empty()) {
      if (auto err = archive.Write(std::string_view("partial"))) return err;
      return zarq::base::NewError("read " + file.path() + ": input/output error");
    }
    return real_.Copy(archive, file, ctx);
  }
  zarq::base::Error Walk(const std::string& root, const WalkFunc& fn) const override {
    return real_.Walk(root, fn);
  }

 private:
  zipHelperImpl real_;
};

TEST(CompressTest, SourceVanishingMidWalkStopsWithAValidArchive) {
  TempDir dir;
  std::string src = dir / "Artifacts";
  MakeDir(src + "/b");
  WriteFile(src + "/a.txt", "a");
  WriteFile(src + "/b/c.txt", "c");
  auto helper = std::make_shared<HookedZipHelper>();
  helper->on_header = [&](const FileHeader& h) {
    if (h.name == "Artifacts\\a.txt") std::filesystem::remove_all(src + "/b");
  };

  compressUtilsImpl zip(helper);
  zarq::base::Error err = zip.CompressWithNameWind(zarq::Background(), src, dir / "out.zip");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Error(), HasSubstr("no such file or directory"));
  ZipReport r = InspectZip(dir / "out.zip");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(Names(r), ElementsAre("Artifacts/", "Artifacts\\a.txt"));
  EXPECT_TRUE(UnzipAccepts(dir / "out.zip"));
}

TEST(CompressTest, CopyFailureStopsTheWalkWithThePartialEntry) {
  TempDir dir;
  std::string src = dir / "Artifacts";
  MakeDir(src);
  WriteFile(src + "/a.txt", "whole file");
  WriteFile(src + "/b.txt", "never reached");
  auto helper = std::make_shared<HookedZipHelper>();
  helper->fail_copy_of = "/a.txt";

  compressUtilsImpl zip(helper);
  zarq::base::Error err = zip.CompressWithNameWind(zarq::Background(), src, dir / "out.zip");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Error(), HasSubstr("input/output error"));
  ZipReport r = InspectZip(dir / "out.zip", "Artifacts\\a.txt");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(Names(r), ElementsAre("Artifacts/", "Artifacts\\a.txt"));
  EXPECT_EQ(r.content, "partial");
}

TEST(CompressTest, ArchiveFileFailures) {
  TempDir dir;
  WriteFile(dir / "x.log", "data");
  compressUtilsImpl zip;

  // The archive cannot be created: nothing is written.
  zarq::base::Error err =
      zip.CompressWithNameWind(zarq::Background(), dir / "x.log", dir / "no/such/dir/x.zip");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Error(), HasSubstr("no such file or directory"));

  // The disk is full: the failure to finish is reported, not hidden.
  err = zip.CompressWithNameWind(zarq::Background(), dir / "x.log", "/dev/full");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "write /dev/full: no space left on device");

  // An existing archive is replaced.
  WriteFile(dir / "x.log.zip", std::string(100000, 'j'));
  ASSERT_EQ(zip.CompressWind(zarq::Background(), dir / "x.log"), nullptr);
  ZipReport r = InspectZip(dir / "x.log.zip");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(Names(r), ElementsAre("x.log"));
}

TEST(CompressTest, CancellationStopsBetweenEntriesAndRemovesTheArchive) {
  TempDir dir;
  std::string src = dir / "Artifacts";
  MakeDir(src);
  for (int i = 0; i < 20; ++i) WriteFile(src + "/f" + std::to_string(100 + i) + ".txt", "data");
  auto [ctx, cancel] = zarq::WithCancel(zarq::Background());
  auto helper = std::make_shared<HookedZipHelper>();
  std::vector<std::string> added;
  helper->on_header = [&, cancel = cancel](const FileHeader& h) {
    added.push_back(h.name);
    if (h.name == "Artifacts\\f104.txt") cancel();
  };

  compressUtilsImpl zip(helper);
  zarq::base::Error err = zip.CompressWithNameWind(ctx, src, dir / "out.zip");
  EXPECT_EQ(err, zarq::ErrCanceled());
  // The entry being written when the cancellation came was the last one.
  EXPECT_EQ(added.size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.zip"));

  // A context done before the call: nothing is created, an existing file of
  // that name is left alone.
  WriteFile(dir / "out.zip", "earlier");
  EXPECT_EQ(zip.CompressWithNameWind(ctx, src, dir / "out.zip"), zarq::ErrCanceled());
  EXPECT_TRUE(ReadFile(dir / "out.zip") == "earlier");

  // The same writer archives in full again under a live context.
  ASSERT_EQ(zip.CompressWithNameWind(zarq::Background(), src, dir / "out.zip"), nullptr);
  ZipReport r = InspectZip(dir / "out.zip");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.entries.size(), 21u);
}

TEST(CompressTest, CancellationStopsInsideALargeFileAndRemovesTheArchive) {
  TempDir dir;
  std::string src = dir / "Artifacts";
  MakeDir(src);
  constexpr long long kSize = 64LL << 20;  // random: deflate cannot shrink it
  ASSERT_EQ(RunCommand("head -c " + std::to_string(kSize) + " /dev/urandom >" +
                       ShellQuote(src + "/payload.bin"))
                .status,
            0);
  const std::string archive = dir / "out.zip";
  auto [ctx, cancel] = zarq::WithCancel(zarq::Background());
  // Cancels once the archive holds a megabyte of the file's data.
  std::thread watcher([&, cancel = cancel] {
    std::error_code ec;
    while (!ctx.Done()) {
      if (std::filesystem::exists(archive, ec) &&
          std::filesystem::file_size(archive, ec) >= 1 << 20)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel();
  });
  const long long before = tempdir::BytesReadSoFar();
  compressUtilsImpl zip;
  zarq::base::Error err = zip.CompressWithNameWind(ctx, src, archive);
  const long long read = tempdir::BytesReadSoFar() - before;
  cancel();
  watcher.join();
  EXPECT_EQ(err, zarq::ErrCanceled());
  EXPECT_FALSE(std::filesystem::exists(archive));
  // It stopped well inside the file: most of it was never read.
  EXPECT_LT(read, kSize / 2);
}

TEST(CompressTest, WinJoinClean) {
  struct Case {
    const char* base;
    const char* rest;
    const char* want;
  };
  const Case cases[] = {
      {"Artifacts", "", "Artifacts"},
      {"Artifacts", "/web/site.config", "Artifacts\\web\\site.config"},
      {"Artifacts", "web//x\\y", "Artifacts\\web\\x\\y"},
      {"a", "/b/../c/./d", "a\\c\\d"},
      {".", "/web", "web"},
      {".", "", "."},
      {"..", "/x", "..\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WinJoinClean(c.base, c.rest), c.want) << c.base << " + " << c.rest;
  }
}

}  // namespace
}  // namespace baxtrel::compress
