/*
 * Tests whole-file replacement and size-limited reading on real files in temporary folders.
 * Failures come from two places: a wrapper around the operating system's files that breaks one
 * chosen step, and a small tmpfs mounted in a forked child, where the disk really fills up. The
 * replacement tests compare the error, the target's content and the sorted folder listing, since a
 * leftover temporary file shows up only in the listing.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "baxtrel/utils/osutil/fs.h"
#include "testing/tempdir/tempdir.h"

namespace baxtrel::osutil {
namespace {

// Sorted because directory_iterator gives the entries in no particular order, while the tests
// compare whole vectors. Folders are listed too.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The operating system's files with one fault injected.
class FaultFs final : public FileSystem {
 public:
  // kCreate and kRename strike in FaultFs itself; kWrite and kSync are passed on to the FaultFile
  // that Create returns. Files from Open are not wrapped and so see no injected fault.
  enum class Fault { kNone, kCreate, kWrite, kSync, kRename };
  explicit FaultFs(Fault fault) : fault_(fault) {}

  std::expected<FileInfo, zarq::base::Error> Stat(const std::string& p) override {
    return os_.Stat(p);
  }
  std::expected<bool, zarq::base::Error> Exists(const std::string& p) override {
    return os_.Exists(p);
  }
  zarq::base::Error MkdirAll(const std::string& p, mode_t m) override { return os_.MkdirAll(p, m); }
  std::expected<std::string, zarq::base::Error> ReadFile(const std::string& p) override {
    return os_.ReadFile(p);
  }
  zarq::base::Error WriteFile(const std::string& p, std::string_view d, mode_t m) override {
    return os_.WriteFile(p, d, m);
  }
  std::expected<std::unique_ptr<File>, zarq::base::Error> Open(const std::string& p) override {
    return os_.Open(p);
  }
  std::expected<std::unique_ptr<File>, zarq::base::Error> Create(const std::string& p,
                                                                 mode_t m) override {
    // Fails before the real call, so no temporary file comes into being in this case.
    if (fault_ == Fault::kCreate)
      return std::unexpected(std::make_shared<PathError>("open", p, EACCES));
    auto f = os_.Create(p, m);
    if (!f) return f;
    // The wrapper keeps the path given to Create, so an injected error names the file being
    // written, as a real one would.
    return std::make_unique<FaultFile>(std::move(*f), fault_, p);
  }
  zarq::base::Error Rename(const std::string& from, const std::string& to) override {
    // The real rename is not tried: the finished temporary file is still there, and the code under
    // test has to remove it.
    if (fault_ == Fault::kRename) return std::make_shared<PathError>("rename", from, EXDEV);
    return os_.Rename(from, to);
  }
  zarq::base::Error Remove(const std::string& p) override { return os_.Remove(p); }

 private:
  // Writes half of the data, then fails as a full disk does.
  class FaultFile final : public File {
   public:
    FaultFile(std::unique_ptr<File> f, Fault fault, std::string path)
        : f_(std::move(f)), fault_(fault), path_(std::move(path)) {}
    std::expected<size_t, zarq::base::Error> Read(char* b, size_t n) override {
      return f_->Read(b, n);
    }
    zarq::base::Error Write(std::string_view d) override {
      if (fault_ != Fault::kWrite) return f_->Write(d);
      // Half of the data really reaches the file, 50000 of 100000 bytes, so a partial file exists
      // that must not end up in place of the old one.
      f_->Write(d.substr(0, d.size() / 2));
      return std::make_shared<PathError>("write", path_, ENOSPC);
    }
    zarq::base::Error Sync() override {
      if (fault_ == Fault::kSync) return std::make_shared<PathError>("sync", path_, EIO);
      return f_->Sync();
    }
    std::expected<FileInfo, zarq::base::Error> Stat() override { return f_->Stat(); }
    zarq::base::Error Close() override { return f_->Close(); }

   private:
    // Owned: destroying the wrapper destroys the real file, which closes its descriptor if Close
    // was not called.
    std::unique_ptr<File> f_;
    Fault fault_;
    std::string path_;
  };

  // Does the real work for all that is not faulted, so the tests can look at the effects on disk.
  OsFs os_;
  Fault fault_;
};

TEST(ReplaceFileTest, ReplacesWholeOrLeavesTheOldFileAndNoTemporaryFile) {
  using Fault = FaultFs::Fault;
  struct Case {
    Fault fault;
    std::string error;  // after the path
  } cases[] = {
      {Fault::kNone, ""},
      {Fault::kCreate, ": permission denied"},
      {Fault::kWrite, ": no space left on device"},
      {Fault::kSync, ": input/output error"},
      {Fault::kRename, ": invalid cross-device link"},
  };
  const std::string big(100000, 'n');
  for (const auto& c : cases) {
    // A new folder for each case, so that a leftover of one cannot show up in the listing of the
    // next.
    tempdir::TempDir dir;
    const std::string path = dir.Write("inventory.json", "old content");
    FaultFs fs(c.fault);
    zarq::base::Error err = ReplaceFile(fs, path, big, 0644);
    if (c.fault == Fault::kNone) {
      ASSERT_EQ(err, nullptr);
      EXPECT_EQ(tempdir::ReadFile(path), big);
      // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
      // umask of 077 the expected mode is 0600.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      EXPECT_EQ(tempdir::ModeOf(path), 0644u & ~mask);
    } else {
      ASSERT_NE(err, nullptr) << static_cast<int>(c.fault);
      // Drops the operation, the text up to the first space, and compares the rest. The injected
      // error carries the path given to Create, so this also checks that the caller is told the
      // target's path and not the temporary one.
      EXPECT_EQ(err->Error().substr(err->Error().find(' ') + 1), path + c.error);
      EXPECT_EQ(tempdir::ReadFile(path), "old content");
    }
    // Checked after success and failure alike: in both cases the target is the only entry left.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"inventory.json"});
  }
  // A file that did not exist yet is created.
  tempdir::TempDir dir;
  OsFs os;
  ASSERT_EQ(ReplaceFile(os, dir.Path("new.json"), "{}", 0644), nullptr);
  EXPECT_EQ(tempdir::ReadFile(dir.Path("new.json")), "{}");
  // The parent folder "no" does not exist; the replacement must fail and not create it.
  EXPECT_NE(ReplaceFile(os, dir.Path("no/folder.json"), "{}", 0644), nullptr);
}

// A process id that names no process any more: a child that has ended and
// was waited for.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of buffers that the child copied from the test
  // process.
  if (pid == 0) ::_exit(0);
  // Until it is waited for, the ended child remains a zombie whose id still counts as an existing
  // process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(ReplaceFileTest, RemovesOnlyTheTemporariesOfDeadWritersOfTheSameFile) {
  tempdir::TempDir dir;
  const std::string path = dir.Write("baxtrel.conf", "old");
  // The parent process serves as the live writer: it is another process than this one and still
  // running.
  const std::string dead = std::to_string(DeadPid()), live = std::to_string(::getppid());
  const std::string mine = std::to_string(::getpid());
  // Most rows that stay differ from the pattern in one point: upper-case hex, no hex digits, no
  // process id, something after the hex, or another file name in front. The row ending in "-0"
  // shows that one hex digit is enough.
  const struct {
    std::string name;
    bool removed;
  } entries[] = {
      {"baxtrel.conf.tmp-" + dead + "-9e3779b97f4a7c15", true},
      {"baxtrel.conf.tmp-" + dead + "-0", true},
      {"baxtrel.conf.tmp-" + live + "-9e3779b97f4a7c15", false},  // its writer still runs
      {"baxtrel.conf.tmp-" + mine + "-1", false},                 // another thread's, maybe
      {"baxtrel.conf.tmp-" + dead + "-9E37", false},              // not the pattern
      {"baxtrel.conf.tmp-" + dead + "-", false},
      {"baxtrel.conf.tmp-" + dead, false},
      {"baxtrel.conf.tmp--1", false},
      {"baxtrel.conf.tmp-" + dead + "-1.bak", false},
      {"xbaxtrel.conf.tmp-" + dead + "-1", false},
      {"inventory.json.tmp-" + dead + "-1", false},  // another file's
  };
  for (const auto& e : entries) dir.Write(e.name, "partial");
  // The name fits and the process is dead, yet the folder must stay. OsFs::Remove would delete an
  // empty folder, so the cleanup has to tell folders from files itself.
  std::filesystem::create_directory(dir.Path("baxtrel.conf.tmp-" + dead + "-2"));  // a folder
  OsFs os;
  ASSERT_EQ(ReplaceFile(os, path, "new", 0600), nullptr);
  EXPECT_EQ(tempdir::ReadFile(path), "new");
  std::vector<std::string> want = {"baxtrel.conf", "baxtrel.conf.tmp-" + dead + "-2"};
  for (const auto& e : entries) {
    if (!e.removed) want.push_back(e.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);
}

// Runs `check` in a child process with a mount namespace of its own; its
// text is the failure, empty for success. Skips the test without the right
// to make one (not root, or a container that forbids it).
void InPrivateMounts(const std::function<std::string()>& check) {
  // GTEST_SKIP and the ASSERT macros return from this helper only, not from the test that called
  // it, so the call should be the last thing the test does.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // A failed gtest check in the child would not reach the parent's results, so the outcome
    // travels as text through the pipe and as the exit code.
    std::string result;
    int code = 0;
    // The new namespace starts as a copy whose mounts may still be shared. Making them all private
    // keeps the tmpfs from spreading to the rest of the system.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      code = 77;
    } else {
      result = check();
      if (result == "skip") code = 77;
    }
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  // Read to the end before waiting: a child with more text than the pipe holds would block in
  // write and never exit. The end is seen only because the parent has closed its own writing end.
  std::string result;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal fails here; its empty text would otherwise pass for success.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a file system here";
  EXPECT_EQ(result, "");
}

TEST(ReplaceFileTest, FullDiskLeavesTheOldFile) {
  tempdir::TempDir dir;
  const std::string mnt = dir.Path("small");
  std::filesystem::create_directory(mnt);
  InPrivateMounts([&]() -> std::string {
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) return "skip";
    const std::string path = mnt + "/inventory.json";
    const std::string old(20000, 'o');
    OsFs os;
    if (os.WriteFile(path, old, 0644)) return "cannot write the old file";
    // Fill what is left.
    {
      // The block scope closes the file before the replacement starts. 1000 blocks of 4096 bytes
      // are far more than 256 KiB, and the flush after each makes the full disk show in the stream
      // state, which ends the loop.
      std::ofstream fill(mnt + "/filler", std::ios::binary);
      const std::string block(4096, 'f');
      for (int i = 0; i < 1000 && fill; ++i) fill << block << std::flush;
    }
    zarq::base::Error err = ReplaceFile(os, path, std::string(100000, 'n'), 0644);
    if (!err) return "replacing on a full disk succeeded";
    // The write that failed went to the temporary file, but the error must name the target.
    if (err->Error() != "write " + path + ": no space left on device") return err->Error();
    if (tempdir::ReadFile(path) != old) return "the old content changed";
    if (Names(mnt) != std::vector<std::string>{"filler", "inventory.json"})
      return "a file was left";
    return "";
  });
}

TEST(ReadBoundedFileTest, RefusesWhatIsNoRegularFileOrTooLarge) {
  tempdir::TempDir dir;
  OsFs os;
  // Opening a pipe without a writer for reading blocks, so this case finishes only if the type is
  // checked before the open.
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir.Path("sparse");
  { std::ofstream(sparse).close(); }
  // Grows the file to 16777217 bytes, one above the limit, without writing data.
  std::filesystem::resize_file(sparse, kMaxReadFileSize + 1);
  const std::string ten = dir.Write("ten", "0123456789");
  // The limit is inclusive: ten bytes pass with limit 10 and fail with 9. /dev/zero has no end, so
  // it must be refused by its type.
  struct Case {
    std::string path;
    int64_t limit;
    std::string error;  // empty: reads
  } cases[] = {
      {fifo, kMaxReadFileSize, "read " + fifo + ": not a regular file"},
      {"/dev/zero", kMaxReadFileSize, "read /dev/zero: not a regular file"},
      {dir.path(), kMaxReadFileSize, "read " + dir.path() + ": not a regular file"},
      {sparse, kMaxReadFileSize, "read " + sparse + ": file too large"},
      {ten, 9, "read " + ten + ": file too large"},
      {ten, 10, ""},
      {dir.Path("none"), kMaxReadFileSize,
       "open " + dir.Path("none") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = ReadBoundedFile(os, c.path, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error()->Error();
      EXPECT_EQ(*got, "0123456789");
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error()->Error(), c.error);
    }
  }
  // The error must still be recognised as a PathError, not just have the right text.
  EXPECT_TRUE(IsNotExist(ReadBoundedFile(os, dir.Path("none")).error()));
}

}  // namespace
}  // namespace baxtrel::osutil
