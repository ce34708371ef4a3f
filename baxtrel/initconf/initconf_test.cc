/*
 * Drives Config against real files in a temporary folder, checking the written bytes, file modes,
 * caching and the error for each kind of bad input. The tests tell the cache and the disk apart by
 * choosing between one long-lived Config and a fresh one from Make.
 */
#include "baxtrel/initconf/initconf.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "baxtrel/utils/errors/errors.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testlog/testlog.h"

namespace baxtrel::initconf {
namespace {

using tempdir::TempDir;

class ConfigTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_.Path("local/.baxtrel-config/baxtrel.conf"); }
  // Each call builds a Config with an empty cache, so its first GetConfig has to read the disk.
  Config Make() { return Config(osutil::NewOsFs(), File(), dir_.Path("local/.baxtrel-config")); }
  TempDir dir_;
  testlog::ScopedCapture log_;
};

TEST_F(ConfigTest, PersistWritesCompactJsonPrivatelyAndCaches) {
  Config conf = Make();
  EXPECT_FALSE(*conf.ConfigExists());
  types::InitConfTempl rec;
  rec.Q2VTemplateVersion = "1.0";
  rec.Ws = "/ws";
  rec.ZARQProfile = "default";
  rec.AdditionalAppsLimit = 5;
  ASSERT_EQ(conf.PersistConfig(rec), nullptr);
  EXPECT_TRUE(*conf.ConfigExists());
  EXPECT_EQ(tempdir::ModeOf(File()), 0600u);
  // The mask checks that the bits of 0755 are all set and ignores further ones.
  EXPECT_EQ(tempdir::ModeOf(dir_.Path("local/.baxtrel-config")) & 0755, 0755u);
  EXPECT_EQ(
      tempdir::ReadFile(File()),
      R"({"q2VTemplateVersion":"1.0","workspace":"/ws","useInstanceProfile":false,)"
      R"("profileRegion":"","zarqProfile":"default","kvarnBucket":"","checkUpgrade":false,)"
      R"("metricsReportPermission":false,"supportBundleUploadPermission":false,)"
      R"("enableExperimental":false,"dockerContentTrust":false,"acceptCerts":false,)"
      R"("longIdSalt":"","metricsFile":false,"disableTermNiceties":false,"additionalAppsLimit":5})");

  // The cache answers without reading the file again.
  dir_.Write("local/.baxtrel-config/baxtrel.conf", "garbage");
  types::InitConfTempl got;
  ASSERT_EQ(conf.GetConfig(got), nullptr);
  EXPECT_EQ(got, rec);
  // A fresh Config reads the file, replaced as a whole.
  types::InitConfTempl other;
  // The file now holds "garbage", so this read fails; the preset value shows that the destination
  // is emptied and not left as it was.
  other.Ws = "keep?";
  EXPECT_NE(Make().GetConfig(other), nullptr);
  EXPECT_EQ(other, types::InitConfTempl{});
}

TEST_F(ConfigTest, ReadingFailuresEmptyTheDestinationAndCacheNothing) {
  types::InitConfTempl dest;
  dest.Ws = "before";
  Config conf = Make();
  zarq::base::Error missing = conf.GetConfig(dest);
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(osutil::IsNotExist(missing));
  EXPECT_EQ(dest, types::InitConfTempl{});

  dir_.Write("local/.baxtrel-config/baxtrel.conf", R"({"workspace": 5})");
  // The previous failure emptied the destination, so it is filled again to make the next check
  // meaningful.
  dest.Ws = "before";
  auto e = zarq::base::As<errors::Err>(conf.GetConfig(dest));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "JsonValidationFailed");
  EXPECT_EQ(dest, types::InitConfTempl{});

  // The same Config succeeds after two failures, which shows that neither was cached. The key
  // matches despite its different letter case, and the unknown key is ignored.
  dir_.Write("local/.baxtrel-config/baxtrel.conf", R"({"WorkSpace": "/w", "extra": true})");
  ASSERT_EQ(conf.GetConfig(dest), nullptr);
  EXPECT_EQ(dest.Ws, "/w");
}

TEST_F(ConfigTest, HostileSettingsFilesEndInErrors) {
  types::InitConfTempl dest;
  // One million nested arrays under an unknown key: the parser has to give up with an error
  // instead of recursing until the stack runs out.
  dir_.Write(
      "local/.baxtrel-config/baxtrel.conf",
      R"({"workspace":"/w","x":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}");
  auto e = zarq::base::As<errors::Err>(Make().GetConfig(dest));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "JsonValidationFailed");
  std::filesystem::remove(File());
  // Opening a FIFO for reading normally blocks until a writer appears, so the reader must reject
  // it by file type for this test to finish.
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  zarq::base::Error fifo = Make().GetConfig(dest);
  ASSERT_NE(fifo, nullptr);
  EXPECT_EQ(fifo->Error(), "read " + File() + ": not a regular file");
  std::filesystem::remove(File());
  dir_.Write("local/.baxtrel-config/baxtrel.conf", "");
  // Growing the empty file to one byte over the limit tests the size check without writing that
  // much content.
  std::filesystem::resize_file(File(), osutil::kMaxReadFileSize + 1);
  zarq::base::Error huge = Make().GetConfig(dest);
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(huge->Error(), "read " + File() + ": file too large");
}

TEST_F(ConfigTest, FolderFailures) {
  // The settings folder's place is taken by a file.
  dir_.Write("local/.baxtrel-config", "a file");
  Config conf = Make();
  // The folder cannot be made because its last path component is a regular file.
  auto e = zarq::base::As<errors::Err>(conf.PersistConfig(types::InitConfTempl{}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "InitRunError");
  EXPECT_TRUE(
      log_->Has("ERROR", "Failed to create conf dir " + dir_.Path("local/.baxtrel-config")));
  auto exists = conf.ConfigExists();
  EXPECT_FALSE(*exists);  // "not a directory" counts as absent
}

}  // namespace
}  // namespace baxtrel::initconf
