// The download manager against the fake cloud over loopback.
#include "zarqsdk/service/kvarn/kvarnmanager/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "testing/tempdir/tempdir.h"
#include "zarqsdk/service/kvarn/client_fixture.h"

namespace zarq::service::kvarn::kvarnmanager {
namespace {

using ::testing::ElementsAre;
constexpr int64_t MiB = 1024 * 1024;

// The bytes come from a linear congruential generator seeded with the length, so a size gives the
// same content on every run. The top byte of the state is used because its low eight bits repeat
// every 256 steps, which would hide a range written at a wrong multiple of 256.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(n);
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A target in memory that takes writes at any offset from any thread.
class Target final : public WriterAt {
 public:
  // Ranges may land in any order: a write past the end first grows the string, and the gap holds
  // zero bytes until its own range arrives. If the second 5 MiB range comes first, the string
  // grows to 10485760 bytes with its first half still zero.
  std::expected<size_t, zarq::base::Error> WriteAt(std::string_view data, int64_t offset) override {
    std::lock_guard lock(mu_);
    size_t end = static_cast<size_t>(offset) + data.size();
    if (bytes_.size() < end) bytes_.resize(end);
    bytes_.replace(static_cast<size_t>(offset), data.size(), data);
    return data.size();
  }
  std::string bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::string bytes_;
};

class DownloadTest : public kvarntest::KvarnTest {
 protected:
  void SetUp() override {
    kvarntest::KvarnTest::SetUp();
    fake_->CreateBucket("bkt");
  }
  std::shared_ptr<GetObjectInput> Input(std::string key, std::string bucket = "bkt") {
    auto in = std::make_shared<GetObjectInput>();
    in->Bucket = std::move(bucket);
    in->Key = std::move(key);
    return in;
  }
  std::vector<std::string> Ranges() {
    std::vector<std::string> out;
    for (const auto& r : RequestsOf("GetObject")) out.push_back(r.Header("Range"));
    // Requests in flight together arrive in no fixed order. The sort is by text, not by number,
    // which is why the expected list puts 10485760 before 5242880.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// With no options set, the 12 MiB object is cut at 5 MiB, giving three ranges. The last one asks
// up to byte 15728639 though the object ends at 12582911; the reported count is still the bytes
// received, 12 MiB.
TEST_F(DownloadTest, RangesCoverTheObjectAndLandAtTheirOffsets) {
  const std::string big = Pattern(12 * MiB);
  ASSERT_EQ(fake_->PutObject("bkt", "big", big), nullptr);
  ASSERT_EQ(fake_->PutObject("bkt", "small", "tiny"), nullptr);
  ASSERT_EQ(fake_->PutObject("bkt", "empty", ""), nullptr);
  auto down = NewDownloader(provider_);

  Target t;
  auto [n, err] = down.Download(t, Input("big"));
  ASSERT_EQ(err, nullptr) << kvarntest::ErrText(err);
  EXPECT_EQ(n, 12 * MiB);
  EXPECT_TRUE(t.bytes() == big);
  EXPECT_THAT(Ranges(),
              ElementsAre("bytes=0-5242879", "bytes=10485760-15728639", "bytes=5242880-10485759"));
  for (const auto& r : RequestsOf("GetObject"))
    EXPECT_THAT(r.Header("User-Agent"), ::testing::EndsWith(" KvarnManager"));

  struct Case {
    const char* name;
    const char* key;
    const char* range;
    int64_t count;
    std::string bytes;
    int requests;
  };
  // Both ends of a range count, so bytes=100-199 is 100 bytes. They are written from offset 0 of
  // the target, not from 100, and the caller's range is fetched whole with one request.
  const Case cases[] = {
      {"an explicit range lands at offset 0", "big", "bytes=100-199", 100, big.substr(100, 100), 1},
      {"an object below one part is one request", "small", "", 4, "tiny", 1},
      {"an empty object: 416 before any size is no failure", "empty", "", 0, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps recording across cases, so without this the counts below would include
    // earlier requests.
    fake_->ClearRequests();
    Target target;
    auto in = Input(c.key);
    if (*c.range) in->Range = c.range;
    auto [got, e] = down.Download(target, in);
    ASSERT_EQ(e, nullptr) << kvarntest::ErrText(e);
    EXPECT_EQ(got, c.count);
    EXPECT_TRUE(target.bytes() == c.bytes);
    EXPECT_EQ(static_cast<int>(RequestsOf("GetObject").size()), c.requests);
    EXPECT_EQ(in->Range.value_or(""), c.range) << "the caller's record is never sent";
  }
}

// Counts below one are the defaults: the whole object arrives.
TEST_F(DownloadTest, OptionsBelowOneAreTheDefaults) {
  const std::string data = Pattern(12 * MiB);
  ASSERT_EQ(fake_->PutObject("bkt", "obj", data), nullptr);
  auto down = NewDownloader(provider_);
  for (auto [concurrency, part_size] : {std::pair{-2, int64_t{0}}, std::pair{0, int64_t{-1}}}) {
    SCOPED_TRACE(std::to_string(concurrency) + " " + std::to_string(part_size));
    fake_->ClearRequests();
    Target t;
    auto [n, err] = down.Download(t, Input("obj"), {[&](Downloader& d) {
                                    d.Concurrency = concurrency;
                                    d.PartSize = part_size;
                                  }});
    ASSERT_EQ(err, nullptr) << kvarntest::ErrText(err);
    EXPECT_EQ(n, 12 * MiB);
    EXPECT_TRUE(t.bytes() == data);
    // Three requests show that the part size fell back to 5 MiB, as 12 MiB splits into 5, 5 and 2.
    EXPECT_EQ(RequestsOf("GetObject").size(), 3u);
  }
}

TEST_F(DownloadTest, SizeFromContentRange) {
  const std::string data = Pattern(3 * MiB + 5);
  ASSERT_EQ(fake_->PutObject("bkt", "obj", data), nullptr);
  auto down = NewDownloader(provider_, {[](Downloader& d) { d.PartSize = MiB; }});

  // An unknown total: range after range on the calling thread until 416.
  fake_->AddFault({.operation = "GetObject",
                   .times = -1,
                   .kind = fakezarq::FaultKind::kContentRangeTotal,
                   .content_range_total = "*"});
  Target t;
  auto [n, err] = down.Download(t, Input("obj"));
  ASSERT_EQ(err, nullptr) << kvarntest::ErrText(err);
  EXPECT_EQ(n, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(t.bytes() == data);
  // Four ranges bring 1 MiB, 1 MiB, 1 MiB and 5 bytes; with no total to tell that this is the end,
  // a fifth is needed to find it.
  EXPECT_EQ(RequestsOf("GetObject").size(), 5u);
  EXPECT_EQ(fake_->PeakConcurrency("GetObject"), 1);

  // A total that is not a number.
  fake_->ClearFaults();
  fake_->AddFault({.operation = "GetObject",
                   .kind = fakezarq::FaultKind::kContentRangeTotal,
                   .content_range_total = "12x"});
  Target bad;
  auto [m, err2] = down.Download(bad, Input("obj"));
  EXPECT_EQ(kvarntest::ErrText(err2), "strconv.ParseInt: parsing \"12x\": invalid syntax");
  // The first range's body counts although its total cannot be parsed, so a failed download can
  // report bytes.
  EXPECT_EQ(m, MiB);
}

TEST_F(DownloadTest, BrokenBodiesAreFetchedAgain) {
  const std::string data = Pattern(11 * MiB);
  ASSERT_EQ(fake_->PutObject("bkt", "obj", data), nullptr);
  auto down = NewDownloader(provider_);
  struct Case {
    const char* name;
    int times;
    bool ok;
    int requests;
  };
  // The 11 MiB object takes three ranges of 5, 5 and 1 MiB. Two cuts cost two extra requests,
  // hence 5. When the cuts never stop, the first range uses up its four tries and the other two
  // are not asked for.
  const Case cases[] = {
      {"cut twice, then whole", 2, true, 5},
      {"cut on every try: four tries, then the read error", -1, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearFaults();
    fake_->ClearRequests();
    fake_->AddFault({.operation = "GetObject",
                     .times = c.times,
                     .kind = fakezarq::FaultKind::kCutBody,
                     .cut_after = 1000});
    Target t;
    auto [n, err] = down.Download(t, Input("obj"), {[](Downloader& d) { d.Concurrency = 1; }});
    if (c.ok) {
      ASSERT_EQ(err, nullptr) << kvarntest::ErrText(err);
      EXPECT_EQ(n, 11 * MiB);
      EXPECT_TRUE(t.bytes() == data);
    } else {
      EXPECT_EQ(kvarntest::ErrText(err), "unexpected EOF");
      // The four tries deliver 1000 bytes each, yet the count is 1000 and not 4000: a new try
      // replaces the one before.
      EXPECT_EQ(n, 1000) << "the bytes of the last try count";
    }
    EXPECT_EQ(static_cast<int>(RequestsOf("GetObject").size()), c.requests);
  }
}

TEST_F(DownloadTest, FailuresAreReturnedUnchanged) {
  auto down = NewDownloader(provider_);
  Target t;
  auto [n, err] = down.Download(t, Input("missing"));
  EXPECT_EQ(kvarntest::CodeOf(err), "NoSuchKey");
  EXPECT_EQ(n, 0);
  // A missing key is neither retried nor followed by further ranges.
  EXPECT_EQ(RequestsOf("GetObject").size(), 1u);

  auto [m, err2] = down.Download(
      t, Input("k", "urx:zarq:kvarn-object-fuvio:zi-voro-1:123456789012:accesspoint/ap"));
  EXPECT_EQ(kvarntest::ErrText(err2), "manager does not support kvarn-object-fuvio service URXs");
  EXPECT_EQ(m, 0);
}

// Serves a fixed list. index_ is one past the current object, so Next must have returned true
// before DownloadObject is called; before the first Next, index_ - 1 would wrap around to a huge
// index.
class ListIterator final : public BatchDownloadIterator {
 public:
  explicit ListIterator(std::vector<BatchDownloadObject> objects) : objects_(std::move(objects)) {}
  BatchDownloadObject DownloadObject() override { return objects_[index_ - 1]; }
  zarq::base::Error Err() override { return nullptr; }
  bool Next() override { return index_++ < objects_.size(); }

 private:
  std::vector<BatchDownloadObject> objects_;
  size_t index_ = 0;
};

// No object is stored under the first key, so its download fails while the second must still
// arrive. Both callbacks run and report no error, which leaves the failed download as the one
// entry in the batch error.
TEST_F(DownloadTest, BatchGoesOnAfterAFailure) {
  ASSERT_EQ(fake_->PutObject("bkt", "two", "second"), nullptr);
  auto first = std::make_shared<Target>();
  auto second = std::make_shared<Target>();
  int after = 0;
  ListIterator iter({{Input("one"), first,
                      [&] {
                        ++after;
                        return zarq::base::Error();
                      }},
                     {Input("two"), second, [&] {
                        ++after;
                        return zarq::base::Error();
                      }}});
  zarq::base::Error err = NewDownloader(provider_).DownloadWithIterator(Background(), iter);
  auto batch = zarq::base::As<BatchError>(err);
  ASSERT_NE(batch, nullptr) << kvarntest::ErrText(err);
  EXPECT_EQ(batch->Code(), "BatchedDownloadIncomplete");
  EXPECT_EQ(batch->Message(), "some objects have failed to download.");
  ASSERT_EQ(batch->Errors().size(), 1u);
  EXPECT_EQ(kvarntest::CodeOf(batch->Errors()[0].OrigErr), "NoSuchKey");
  EXPECT_EQ(second->bytes(), "second");
  EXPECT_EQ(after, 2);
}

TEST_F(DownloadTest, ConcurrentRangesIntoAFile) {
  // At 5 MiB a range this takes five: four full ones and a last of 1 MiB and 17 bytes.
  const std::string data = Pattern(21 * MiB + 17);
  ASSERT_EQ(fake_->PutObject("bkt", "obj", data), nullptr);
  // The first range tells the size; the second is held for a second, time
  // enough for the other ranges to arrive while it is in flight, however
  // busy the machine.
  fake_->AddFault({.operation = "GetObject",
                   .skip = 1,
                   .kind = fakezarq::FaultKind::kDelay,
                   .delay = std::chrono::seconds(1)});
  // Declared before the file, so it is destroyed after it and the descriptor is closed before the
  // directory goes.
  tempdir::TempDir dir;
  auto file = File::Create(dir.path() + "/out");
  ASSERT_TRUE(file.has_value());
  auto [n, err] = NewDownloader(provider_).Download(**file, Input("obj"));
  ASSERT_EQ(err, nullptr) << kvarntest::ErrText(err);
  EXPECT_EQ(n, static_cast<int64_t>(data.size()));
  std::string back(data.size(), '\0');
  // Create opens for reading too, so the same handle can check what was written without a reopen
  // or a seek.
  ReadResult r = (*file)->ReadAt(std::span<char>(back), 0);
  EXPECT_EQ(r.value, data.size());
  EXPECT_TRUE(back == data);
  EXPECT_GT(fake_->PeakConcurrency("GetObject"), 1);
}

}  // namespace
}  // namespace zarq::service::kvarn::kvarnmanager
