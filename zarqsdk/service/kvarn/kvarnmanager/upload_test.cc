// The upload manager against the fake cloud over loopback, and at the
// part-count limits against an in-process object store that never reads the
// (sparse or generated) bodies.
#include "zarqsdk/service/kvarn/kvarnmanager/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/tempdir/tempdir.h"
#include "zarqsdk/service/kvarn/client_fixture.h"
#include "zarqsdk/service/kvarn/kvarnmanager/pool.h"
#include "zarqsdk/zarq/http/http.h"

namespace zarq::service::kvarn::kvarnmanager {
namespace {

using ::testing::HasSubstr;
// int64_t, so that products such as 12 * MiB and the sizes of the case tables stay in 64-bit
// arithmetic.
constexpr int64_t MiB = 1024 * 1024;

// An upload's output (null on failure) and its error, as the checks read them.
std::pair<std::shared_ptr<UploadOutput>, zarq::base::Error> Split(
    std::expected<std::shared_ptr<UploadOutput>, zarq::base::Error> r) {
  // The output is null exactly when the error is set, so a check of err alone tells whether out
  // may be dereferenced.
  if (!r) return {nullptr, r.error()};
  return {std::move(*r), nullptr};
}

// Reproducible bytes from a linear congruential generator in wrapping 32-bit arithmetic. The same
// n and seed give the same string, so a test can build the expected object again instead of
// keeping it.
std::string Pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    // The multiplier is 1 modulo 4 and the increment is odd, so the state runs through all 2^32
    // values before it repeats. Parts that were swapped or sent twice therefore show up when the
    // stored object is compared.
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly; the lowest
    // one merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A body that only reads (no seeking, no reads at offsets), in small pieces
// like a pipe.
class PipeBody final : public Reader {
 public:
  // Takes its own copy of the data, so a caller may go on comparing against its string after the
  // upload.
  explicit PipeBody(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<char> p) override {
    // The end is reported by a read of its own, with no bytes, and never along with the last data.
    // A reader that has just filled a part therefore can't tell yet whether more follows.
    if (pos_ >= data_.size()) return {0, ErrEOF()};
    // At most 64 KiB a read, so a 5 MiB part needs at least 80 reads. An uploader that took one
    // short read for a whole part would fail the tests that use this body.
    size_t n = std::min({p.size(), data_.size() - pos_, size_t{64 * 1024}});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Shared ground of the upload tests: an empty bucket "bkt" on the fake store, clients without
// retries unless a test passes its own config, and helpers for bodies, inputs and slow answers.
class UploadTest : public kvarntest::KvarnTest {
 protected:
  void SetUp() override {
    kvarntest::KvarnTest::SetUp();
    fake_->CreateBucket("bkt");
    // Without retries one injected fault means one failed request, so the exact request counts
    // below hold. Tests about retrying hand MakeClient a config with its own maximum.
    provider_.cfg.WithMaxRetries(0);
  }
  // Writes the data to a new file and opens it a second time, so the body starts reading at the
  // beginning. The checks are EXPECTs because ASSERT macros can't be used in a function that
  // returns a value.
  std::shared_ptr<File> FileOf(const std::string& data) {
    // The counter keeps names apart within a test, so a later body doesn't overwrite an earlier
    // one. It has no lock: call FileOf from the test's own thread.
    std::string path = dir_.path() + "/body" + std::to_string(files_++);
    auto f = File::Create(path);
    EXPECT_TRUE(f.has_value());
    EXPECT_TRUE((*f)->Write(data).has_value());
    auto opened = File::Open(path);
    EXPECT_TRUE(opened.has_value());
    return *opened;
  }
  // The default key is shared, so tests that read objects back for several uploads pass a key of
  // their own; those that need another bucket replace it in the returned input.
  std::shared_ptr<UploadInput> Input(std::shared_ptr<Reader> body, std::string key = "obj") {
    auto in = std::make_shared<UploadInput>();
    in->Bucket = "bkt";
    in->Key = std::move(key);
    in->Body = std::move(body);
    return in;
  }
  // Counts the requests in the fake's log. A request held back isn't in it until it has been dealt
  // with, whereas fake_->Arrived counts it on arrival; the cancellation tests depend on that
  // difference.
  int Count(const std::string& op) { return static_cast<int>(RequestsOf(op).size()); }
  // The fake answers every request of `op` only after `delay`.
  void HoldBack(const std::string& op, std::chrono::milliseconds delay) {
    fakezarq::Fault slow;
    slow.operation = op;
    slow.kind = fakezarq::FaultKind::kDelay;
    slow.delay = delay;
    // With -1 the fault keeps applying. Left at its default it is used up by one request, as the
    // test with the slow first part relies on.
    slow.times = -1;
    fake_->AddFault(slow);
  }

  // The error of an upload of a 12 MiB file whose context is cancelled as
  // soon as its CreateMultipartUpload has reached the store.
  zarq::base::Error UploadCancelledAtItsCreation(const Uploader& up) {
    // The caller must clear the recorded requests before each round: an arrival counted earlier
    // would end the wait below at once and cancel before this upload's creation was sent.
    auto [ctx, cancel] = WithCancel(Background());
    // The thread is joined when it goes out of scope, after the upload's result has been taken. If
    // no creation ever arrives, the loop doesn't end and the test hangs here.
    std::jthread canceller([&, c = cancel] {
      while (fake_->Arrived("CreateMultipartUpload") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      c();
    });
    // 12 MiB is more than one 5 MiB part, so the upload goes through CreateMultipartUpload, which
    // the canceller waits for.
    return Split(up.UploadWithContext(ctx, Input(FileOf(Pattern(12 * MiB))))).second;
  }

  tempdir::TempDir dir_;
  int files_ = 0;
};

TEST_F(UploadTest, BodiesOfEveryKindAndSizeArriveWhole) {
  struct Case {
    const char* name;
    const char* kind;  // "file", "seekable", "pipe"
    int64_t size;
    // The two exclude each other. One put means a single PutObject; a nonzero parts count means
    // one creation, that many parts and one completion.
    int puts, parts;
  };
  // A file tells its size, so 5 MiB goes out as one PutObject. A pipe of 5 MiB fills the first
  // part before its end is seen, so it becomes a multipart upload with one part. 12 MiB is cut
  // into 5, 5 and 2 MiB.
  const Case cases[] = {
      {"empty file", "file", 0, 1, 0},
      {"empty pipe", "pipe", 0, 1, 0},
      {"file of exactly one part", "file", 5 * MiB, 1, 0},
      {"pipe of exactly one part: one part, no empty second", "pipe", 5 * MiB, 0, 1},
      {"seekable memory body of one part goes through buffers", "seekable", 5 * MiB, 0, 1},
      {"file of 12 MiB", "file", 12 * MiB, 0, 3},
      {"pipe of 12 MiB", "pipe", 12 * MiB, 0, 3},
      {"small pipe", "pipe", 1000, 1, 0},
  };
  auto up = NewUploaderWithClient(MakeClient());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are per case, so what the previous case sent has to go first.
    fake_->ClearRequests();
    // The size doubles as the seed, so the bodies of different sizes also differ in content from
    // their first byte.
    std::string data = Pattern(static_cast<size_t>(c.size), static_cast<unsigned>(c.size));
    std::shared_ptr<Reader> body;
    if (std::string(c.kind) == "file") body = FileOf(data);
    if (std::string(c.kind) == "pipe") body = std::make_shared<PipeBody>(data);
    if (std::string(c.kind) == "seekable") body = std::make_shared<BytesReader>(data);
    // The case name is the key. Its spaces and punctuation must come back percent-escaped in
    // Location, which the pattern below checks; as the pattern allows no question mark, a query
    // string would fail it too.
    auto in = Input(body, c.name);
    in->ServerSideEncryption = "zarq:kms";
    in->SSEKMSKeyId = "key-1";
    auto [out, err] = Split(up.Upload(in));
    ASSERT_EQ(err, nullptr) << kvarntest::ErrText(err);
    EXPECT_EQ(fake_->GetObject("bkt", c.name), data);
    EXPECT_EQ(Count("PutObject"), c.puts);
    EXPECT_EQ(Count("UploadPart"), c.parts);
    EXPECT_EQ(Count("CompleteMultipartUpload"), c.parts > 0 ? 1 : 0);
    // The output carries an upload id only if the body went up in parts.
    EXPECT_EQ(out->UploadID.empty(), c.parts == 0);
    EXPECT_THAT(out->Location,
                ::testing::MatchesRegex("http://bkt\\.127\\.0\\.0\\.1:[0-9]+/[A-Za-z%0-9]+"));
    EXPECT_EQ(out->Location.find("Signature"), std::string::npos) << out->Location;
    for (const auto& r : fake_->Requests()) {
      EXPECT_THAT(r.Header("User-Agent"), ::testing::EndsWith(" KvarnManager")) << r.operation;
      EXPECT_EQ(r.signature, "valid") << r.operation;
      // The encryption settings belong to the request that creates the object or the upload. For
      // those at least one of the three headers must be set; on parts and completions all three
      // must be absent.
      const bool creates = r.operation == "PutObject" || r.operation == "CreateMultipartUpload";
      EXPECT_EQ(r.Header("x-qvo-server-side-encryption-kvarn-key-id").empty() &&
                    r.Header("x-qvo-server-side-encryption-zarq-kms-key-id").empty() &&
                    r.Header("x-qvo-server-side-encryption").empty(),
                !creates)
          << r.operation;
    }
  }
  // Each multipart upload of the loop was completed, so none is left open at the store.
  EXPECT_EQ(fake_->OpenUploads("bkt"), 0);
}

TEST_F(UploadTest, AFailedPartAbortsUnlessPartsAreLeft) {
  // Aborting comes first on purpose: the second round leaves an upload open, which would spoil the
  // count of zero expected of the first.
  for (bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "leave parts" : "abort");
    fake_->ClearRequests();
    fake_->ClearFaults();
    fakezarq::Fault f;
    f.operation = "UploadPart";
    // The first part is accepted and the second refused. With a single worker that order is fixed,
    // so exactly two of the five parts (four of 5 MiB and one of 3 MiB) reach the store.
    f.skip = 1;
    f.status = 403;
    f.code = "AccessDenied";
    fake_->AddFault(f);
    auto up = NewUploaderWithClient(MakeClient(), {[&](Uploader& u) {
                                      u.LeavePartsOnError = leave;
                                      u.Concurrency = 1;
                                    }});
    auto [out, err] = Split(up.Upload(Input(FileOf(Pattern(23 * MiB)), "failing")));
    // A failure after the creation is wrapped in MultiUploadFailure, which gives the upload id;
    // the store's own error stays reachable through OrigErr.
    auto failure = zarq::base::As<MultiUploadFailure>(err);
    ASSERT_NE(failure, nullptr) << kvarntest::ErrText(err);
    EXPECT_EQ(failure->Code(), "MultipartUpload");
    EXPECT_EQ(failure->Message(), "upload multipart failed");
    EXPECT_EQ(zarqerr::CodeOf(failure->OrigErr()), "AccessDenied");
    EXPECT_FALSE(failure->UploadID().empty());
    EXPECT_THAT(failure->Error(),
                ::testing::StartsWith("MultipartUpload: upload multipart failed\n\tupload id: " +
                                      failure->UploadID() + "\ncaused by: AccessDenied: "));
    EXPECT_EQ(Count("UploadPart"), 2) << "no part starts after the failure";
    EXPECT_EQ(Count("CompleteMultipartUpload"), 0);
    EXPECT_EQ(Count("AbortMultipartUpload"), leave ? 0 : 1);
    EXPECT_EQ(fake_->OpenUploads("bkt"), leave ? 1 : 0);
    // Even if the parts are left in place, no object appears under the key, since only a
    // completion makes one.
    EXPECT_FALSE(fake_->GetObject("bkt", "failing").has_value());
  }
}

TEST_F(UploadTest, FailuresBeforeAnyPart) {
  // One pipe serves both cases, so that the read after the loop can tell whether either of them
  // drained it.
  auto pipe = std::make_shared<PipeBody>(Pattern(10 * MiB));
  struct Case {
    const char* name;
    std::string bucket;
    int64_t part_size;
    std::string text;
  };
  const Case cases[] = {
      {"part size below the minimum", "bkt", MiB,
       "ConfigError: part size must be at least 5242880 bytes"},
      {"fuvio resource name", "urx:zarq:kvarn-object-fuvio:zi-voro-1:123456789012:accesspoint/ap",
       0,
       "ReadRequestBody: unable to initialize upload\ncaused by: manager does not support "
       "kvarn-object-fuvio service URXs"},
  };
  auto up = NewUploaderWithClient(MakeClient());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Input(pipe);
    in->Bucket = c.bucket;
    // The option changes the settings for this call alone; 1 MiB is 1048576 bytes, below the
    // minimum of 5242880.
    auto [out, err] = Split(up.Upload(in, {[&](Uploader& u) { u.PartSize = c.part_size; }}));
    EXPECT_EQ(kvarntest::ErrText(err), c.text);
  }
  EXPECT_EQ(up.PartSize, DefaultUploadPartSize) << "per-call options never reach the Uploader";
  EXPECT_TRUE(fake_->Requests().empty());
  // The temporary one-byte vector lives to the end of the full expression, so the span stays valid
  // during the read.
  ReadResult untouched = pipe->Read(std::span<char>(std::vector<char>(1).data(), 1));
  EXPECT_EQ(untouched.value, 1u) << "nothing was read";

  // The creation fails: returned as it is, nothing to abort.
  auto [out, err] = Split(up.Upload(Input(std::make_shared<PipeBody>(Pattern(6 * MiB)), "x"),
                                    {[](Uploader& u) { u.MaxUploadParts = 1; }}));
  // A pipe has no known length, so the limit is met only when the second part, the last 1 MiB of
  // 6, is reached. By then the upload exists: the error is wrapped and one abort is sent.
  ASSERT_NE(zarq::base::As<MultiUploadFailure>(err), nullptr);
  EXPECT_EQ(zarqerr::CodeOf(zarq::base::As<MultiUploadFailure>(err)->OrigErr()),
            "TotalPartsExceeded");
  EXPECT_THAT(kvarntest::ErrText(err), HasSubstr("exceeded total allowed configured MaxUploadParts "
                                                 "(1). Adjust PartSize to fit in this limit"));
  EXPECT_EQ(Count("AbortMultipartUpload"), 1);

  // Drops the abort counted just above, which would otherwise be counted again for the upload that
  // follows.
  fake_->ClearRequests();
  auto in = Input(std::make_shared<PipeBody>(Pattern(6 * MiB)));
  in->Bucket = "missing-bucket";
  auto [out2, err2] = Split(up.Upload(in));
  EXPECT_EQ(zarqerr::CodeOf(err2), "NoSuchBucket") << kvarntest::ErrText(err2);
  // Without an upload id there is nothing to wrap or abort, so the store's error comes back as it
  // is.
  EXPECT_EQ(zarq::base::As<MultiUploadFailure>(err2), nullptr);
  EXPECT_EQ(Count("AbortMultipartUpload"), 0);
}

// A caller's file body that notes when a part beyond the first is first
// read, and counts the bytes it gives.
class WatchedFile final : public ReaderAtSeeker {
 public:
  // Being a ReaderAtSeeker, this body is read at offsets like a plain file and not copied through
  // part buffers, which is the path the test is about.
  explicit WatchedFile(std::shared_ptr<File> f) : f_(std::move(f)) {}
  ReadResult Read(std::span<char> p) override { return Counted(f_->Read(p)); }
  std::expected<int64_t, zarq::base::Error> Seek(int64_t offset, Whence whence) override {
    return f_->Seek(offset, whence);
  }
  ReadResult ReadAt(std::span<char> p, int64_t offset) override {
    // Parts start at multiples of the part size, so an offset of 5242880 or more belongs to the
    // second part or a later one. Only the first such read is timed; later ones leave the time
    // alone.
    if (offset >= DefaultUploadPartSize) {
      std::lock_guard lock(mu_);
      if (!beyond_first_) beyond_first_ = std::chrono::steady_clock::now();
    }
    return Counted(f_->ReadAt(p, offset));
  }
  std::optional<std::chrono::steady_clock::time_point> BeyondFirst() {
    std::lock_guard lock(mu_);
    return beyond_first_;
  }
  int64_t BytesGiven() const { return given_; }

 private:
  // Adds the bytes actually delivered, not those asked for, so short reads and the read that
  // reports the end don't distort the total. The counter is atomic because parts may be read from
  // several threads.
  ReadResult Counted(ReadResult r) {
    given_ += static_cast<int64_t>(r.value);
    return r;
  }

  std::shared_ptr<File> f_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> beyond_first_;
  std::atomic<int64_t> given_ = 0;
};

// With one worker, the second part is read for its digests while the first
// is still at the store, and the digests sent are the parts' own: the store
// checks each part's Content-MD5 and SHA-256 against its body, and no part is
// read for them again (each is read twice: for its digests, on the wire).
TEST_F(UploadTest, TheNextPartIsDigestedWhileAPartIsOnTheWire) {
  // The first part is held for three seconds: reading and digesting the
  // next one takes milliseconds, however busy the machine.
  fakezarq::Fault slow;
  // The fault is used up by the first part; the other two are answered at once.
  slow.operation = "UploadPart";
  slow.kind = fakezarq::FaultKind::kDelay;
  slow.delay = std::chrono::milliseconds(3000);
  fake_->AddFault(slow);
  const std::string data = Pattern(11 * MiB);
  auto body = std::make_shared<WatchedFile>(FileOf(data));
  auto up = NewUploaderWithClient(MakeClient(), {[](Uploader& u) { u.Concurrency = 1; }});
  auto [out, err] = Split(up.Upload(Input(body, "watched")));
  ASSERT_EQ(err, nullptr) << kvarntest::ErrText(err);
  EXPECT_EQ(fake_->GetObject("bkt", "watched"), data);
  auto parts = RequestsOf("UploadPart");
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_TRUE(body->BeyondFirst().has_value());
  // With one worker the first logged part is part 1. Its answer comes three seconds after it
  // arrived, so a first read of part 2 before that moment shows that the two steps overlapped.
  EXPECT_LT(*body->BeyondFirst(), parts[0].finished)
      << "the second part was first read after the first part's answer";
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].signature, "valid");
    EXPECT_EQ(parts[i].status, 200) << "a Content-MD5 the store disagrees with is refused";
    // An MD5 of 16 bytes is 24 characters in base64; a SHA-256 of 32 bytes is 64 characters in
    // hex.
    EXPECT_EQ(parts[i].Header("Content-Md5").size(), 24u);
    EXPECT_EQ(parts[i].Header("X-Qvo-Content-Sha256").size(), 64u);
  }
  // Twice 11 MiB is 23068672 bytes. A third reading of even one part, for example to digest it
  // again, would exceed that.
  EXPECT_EQ(body->BytesGiven(), 2 * static_cast<int64_t>(data.size()));
}

// A negative count of workers is the default, for every kind of body.
TEST_F(UploadTest, NegativeConcurrencyIsTheDefault) {
  auto up = NewUploaderWithClient(MakeClient(), {[](Uploader& u) { u.Concurrency = -3; }});
  const std::string data = Pattern(12 * MiB);
  // The two kinds are cut into parts in different ways, by offset and through pooled buffers, so
  // each has to cope with the negative count.
  for (const char* kind : {"file", "pipe"}) {
    SCOPED_TRACE(kind);
    std::shared_ptr<Reader> body = FileOf(data);
    if (std::string(kind) == "pipe") body = std::make_shared<PipeBody>(data);
    auto [out, err] = Split(up.Upload(Input(body, kind)));
    ASSERT_EQ(err, nullptr) << kvarntest::ErrText(err);
    EXPECT_EQ(fake_->GetObject("bkt", kind), data);
  }
}

TEST_F(UploadTest, ConcurrentCallsShareThePoolAndGiveItsCapacityBack) {
  auto up = NewUploaderWithClient(MakeClient(), {[](Uploader& u) { u.Concurrency = 2; }});
  // The cast gets at the pool's counters, which the check at the end needs; null would mean that
  // the uploader uses another kind of pool.
  auto pool = std::dynamic_pointer_cast<maxSlicePool>(up.partPool);
  ASSERT_NE(pool, nullptr);
  std::vector<std::jthread> calls;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value, since the loop changes it while the threads run. It is both
    // the seed and the key's suffix, so a buffer mixed up between calls would spoil an object.
    calls.emplace_back([&, i] {
      auto [out, err] = Split(up.Upload(
          Input(std::make_shared<PipeBody>(Pattern(11 * MiB, i)), "c" + std::to_string(i))));
      if (err) ++failures;
    });
  }
  // Destroying the jthreads joins them; only then are the objects complete and the pool's counters
  // final.
  calls.clear();
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(fake_->GetObject("bkt", "c" + std::to_string(i)), Pattern(11 * MiB, i));
  // Each call must give back the capacity it added, and no slice may linger, or an uploader kept
  // for long would hold on to part buffers.
  EXPECT_EQ(pool->Capacity(), 0);
  EXPECT_EQ(pool->FreeSlices(), 0u);
}

TEST_F(UploadTest, BatchGathersFailuresInOrder) {
  auto up = NewUploaderWithClient(MakeClient());
  std::vector<std::string> ran;
  auto ok = [&](std::string key) -> std::function<zarq::base::Error()> {
    // The key is copied because the outer lambda's parameter is gone when the hook runs; ran is a
    // reference and must outlive the iterator.
    return [&ran, key] {
      ran.push_back(key);
      return nullptr;
    };
  };
  auto bad = Input(std::make_shared<PipeBody>("b"), "two");
  bad->Bucket = "nope";
  UploadObjectsIterator iter({
      {Input(std::make_shared<PipeBody>("a"), "one"), ok("one")},
      {bad, ok("two")},
      {Input(std::make_shared<PipeBody>("c"), "three"),
       [&]() -> zarq::base::Error { return zarq::base::NewError("hook failed"); }},
  });
  // One failing object doesn't stop the batch. "two" fails at the store and "three" in its hook,
  // so the error holds two entries in the iterator's order.
  zarq::base::Error err = up.UploadWithIterator(Background(), iter);
  auto batch = zarq::base::As<BatchError>(err);
  ASSERT_NE(batch, nullptr) << kvarntest::ErrText(err);
  EXPECT_EQ(batch->Code(), "BatchedUploadIncomplete");
  ASSERT_EQ(batch->Errors().size(), 2u);
  EXPECT_EQ(zarqerr::CodeOf(batch->Errors()[0].OrigErr), "NoSuchBucket");
  EXPECT_THAT(err->Error(),
              ::testing::StartsWith(
                  "BatchedUploadIncomplete: some objects have failed to upload.\n"
                  "caused by: failed to perform batch operation on \"two\" to \"nope\":\n"));
  EXPECT_THAT(err->Error(),
              ::testing::EndsWith(
                  "\nfailed to perform batch operation on \"three\" to \"bkt\":\nhook failed"));
  // The hook of "two" ran although its upload had failed. The hook of "three" records nothing and
  // only returns its error.
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(fake_->GetObject("bkt", "one"), "a");
  // The hook runs after the upload, so its failure is reported while the object stays stored.
  EXPECT_EQ(fake_->GetObject("bkt", "three"), "c");
}

TEST_F(UploadTest, CancellationStopsTheWorkersPromptly) {
  // Every part is answered only after a minute: workers that went on would
  // keep the upload that long.
  constexpr std::chrono::seconds kHeld{60};
  HoldBack("UploadPart", kHeld);
  auto up = NewUploaderWithClient(MakeClient());
  auto in = Input(std::make_shared<PipeBody>(Pattern(40 * MiB)));
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled once the multipart upload exists and parts are at the store,
  // so the failure is the upload's and not its creation's, however busy the
  // machine is.
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  std::jthread canceller([&, c = cancel] {
    // The creation must have been answered, so that the id is known, whereas a part need only have
    // arrived, because its answer is held back for a minute.
    while (Count("CreateMultipartUpload") == 0 || fake_->Arrived("UploadPart") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Noted before the cancel, so the measured time covers the whole reaction to it.
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    c();
  });
  auto [out, err] = Split(up.UploadWithContext(ctx, in));
  // Taken before the join, which would otherwise count as time spent in the upload.
  const auto returned = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_NE(zarq::base::As<MultiUploadFailure>(err), nullptr) << kvarntest::ErrText(err);
  const std::chrono::steady_clock::time_point cancelled{
      std::chrono::steady_clock::duration(cancelled_at.load())};
  // Less than 30 seconds, where waiting for even one held part would take 60.
  EXPECT_LT(returned - cancelled, kHeld / 2);
  // No part was answered, none completed the upload.
  EXPECT_EQ(Count("UploadPart"), 0);
  EXPECT_EQ(Count("CompleteMultipartUpload"), 0);
}

TEST_F(UploadTest, ACancelledMultipartUploadIsStillAborted) {
  HoldBack("UploadPart", std::chrono::minutes(5));
  auto up = NewUploaderWithClient(MakeClient());
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled once a part is on the wire, so the upload has its id.
  std::jthread canceller([&, c = cancel] {
    // The peak stays above zero once a part has been in progress, so polling can't miss it.
    while (fake_->PeakConcurrency("UploadPart") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c();
  });
  auto [out, err] = Split(up.UploadWithContext(ctx, Input(FileOf(Pattern(12 * MiB)))));
  ASSERT_NE(zarq::base::As<MultiUploadFailure>(err), nullptr) << kvarntest::ErrText(err);
  EXPECT_EQ(Count("CompleteMultipartUpload"), 0);
  // The abort has to be sent although the call's own context has already ended; otherwise the
  // store would keep the upload open.
  EXPECT_EQ(Count("AbortMultipartUpload"), 1);
  EXPECT_EQ(fake_->OpenUploads("bkt"), 0);
}

TEST_F(UploadTest, AnUploadCancelledWhileItIsCreatedIsAbortedOnceItsIdArrives) {
  // The store creates the upload and answers a second after the request
  // arrived: long after the cancel, well within the abort's time limit.
  HoldBack("CreateMultipartUpload", std::chrono::seconds(1));
  for (bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "parts left on error" : "aborted on error");
    fake_->ClearRequests();
    auto up =
        NewUploaderWithClient(MakeClient(), {[&](Uploader& u) { u.LeavePartsOnError = leave; }});
    const zarq::base::Error err = UploadCancelledAtItsCreation(up);
    // Whatever the store did with the creation is over before the checks.
    for (int i = 0; i < 6000 && Count("CreateMultipartUpload") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above polls for up to 60 seconds, because the creation's answer may be logged only
    // after the call has returned.
    ASSERT_EQ(Count("CreateMultipartUpload"), 1);
    EXPECT_EQ(Count("UploadPart"), 0);
    EXPECT_EQ(Count("CompleteMultipartUpload"), 0);
    // When the upload is aborted the cancellation is the returned error itself; when parts are
    // left it is the cause inside the MultiUploadFailure, so the variable is set again there.
    auto canceled = zarq::base::As<zarqerr::CodedError>(err);
    if (leave) {
      // Nothing aborted: the failure names the upload for the caller.
      auto failure = zarq::base::As<MultiUploadFailure>(err);
      ASSERT_NE(failure, nullptr) << kvarntest::ErrText(err);
      EXPECT_FALSE(failure->UploadID().empty());
      EXPECT_EQ(Count("AbortMultipartUpload"), 0);
      EXPECT_EQ(fake_->OpenUploads("bkt"), 1);
      canceled = zarq::base::As<zarqerr::CodedError>(failure->OrigErr());
    } else {
      auto aborts = RequestsOf("AbortMultipartUpload");
      ASSERT_EQ(aborts.size(), 1u);
      // The id can only have come from the late answer, which shows that the answer was awaited
      // despite the cancel.
      EXPECT_NE(aborts[0].query.find("uploadId="), std::string::npos) << aborts[0].query;
      EXPECT_EQ(fake_->OpenUploads("bkt"), 0);
    }
    ASSERT_NE(canceled, nullptr) << kvarntest::ErrText(err);
    EXPECT_EQ(canceled->Code(), "RequestCanceled");
    EXPECT_EQ(canceled->Message(), "request context canceled");
    EXPECT_EQ(canceled->OrigErr(), ErrCanceled());
  }
}

// The creation is kept on the wire past the cancel for its answer; an answer
// that would ordinarily be tried again is not, once the caller has given up.
TEST_F(UploadTest, ACreationThatFailsAfterTheCancelIsNotTriedAgain) {
  struct Case {
    const char* name;
    fakezarq::FaultKind kind;
    int status;
    // True only for the cut answer: the store has made the upload, but its id never reached the
    // client, so the upload stays open and can't be aborted.
    bool creates;  // the store made the upload before the answer failed
  };
  const Case cases[] = {
      {"500", fakezarq::FaultKind::kStatus, 500, false},
      {"503", fakezarq::FaultKind::kThrottle, 0, false},
      // On a connection kept alive from the cases before: the transport
      // itself would send the request again, on a new one.
      {"connection reset", fakezarq::FaultKind::kReset, 0, false},
      {"answer cut", fakezarq::FaultKind::kCutBody, 0, true},
  };
  // Retries are switched on here, or a missing second attempt would prove nothing.
  zarq::Config retries;
  retries.WithMaxRetries(3);
  for (const auto& c : cases) {
    for (bool leave : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (leave ? ", parts left on error" : ""));
      fake_->ClearRequests();
      fake_->ClearFaults();
      // The cut answer leaves an upload behind in each round, so the count is compared with the
      // one before: its second round starts at 1 and expects 2.
      const int open = fake_->OpenUploads("bkt");
      // Answered a second after it arrived, long after the cancel; a second
      // creation would succeed.
      fakezarq::Fault f;
      f.operation = "CreateMultipartUpload";
      f.kind = c.kind;
      f.status = c.status;
      f.delay = std::chrono::seconds(1);
      fake_->AddFault(f);
      auto up = NewUploaderWithClient(MakeClient(&retries),
                                      {[&](Uploader& u) { u.LeavePartsOnError = leave; }});
      const zarq::base::Error err = UploadCancelledAtItsCreation(up);
      // The fault is used up by the first creation, so a retry would arrive, succeed and make this
      // 2.
      EXPECT_EQ(fake_->Arrived("CreateMultipartUpload"), 1);
      EXPECT_EQ(fake_->Arrived("UploadPart"), 0);
      EXPECT_EQ(fake_->Arrived("AbortMultipartUpload"), 0) << "no id arrived to abort";
      EXPECT_EQ(fake_->OpenUploads("bkt"), open + (c.creates ? 1 : 0));
      EXPECT_EQ(zarq::base::As<MultiUploadFailure>(err), nullptr) << kvarntest::ErrText(err);
      EXPECT_EQ(kvarntest::CodeOf(err), "RequestCanceled") << kvarntest::ErrText(err);
    }
  }
}

// A cancel during the back-off after a failed creation ends the upload: the
// next attempt is not sent, and a long wait is not sat out.
TEST_F(UploadTest, ACancelDuringTheCreationsBackOffEndsTheUpload) {
  fakezarq::Fault busy;
  busy.operation = "CreateMultipartUpload";
  busy.kind = fakezarq::FaultKind::kThrottle;
  // The throttled answer asks for a wait of 60 seconds before the next attempt.
  busy.retry_after = "60";
  // The hook round goes first because the other one clears the provider's SleepDelay for the rest
  // of the test.
  for (bool real_wait : {false, true}) {
    SCOPED_TRACE(real_wait ? "back-off slept" : "back-off hook");
    fake_->ClearRequests();
    fake_->ClearFaults();
    fake_->AddFault(busy);
    auto [ctx, cancel] = WithCancel(Background());
    zarq::Config cfg;
    cfg.WithMaxRetries(3);
    // Optional, since only the round with the real wait needs a second thread; in the other the
    // hook cancels from within the back-off.
    std::optional<std::jthread> canceller;
    std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
    auto cancel_now = [&, c = cancel] {
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      c();
    };
    if (real_wait) {
      provider_.cfg.SleepDelay = nullptr;
      canceller.emplace([&] {
        // A logged creation has been answered with the throttle, so the client is at or near the
        // start of its wait when the cancel comes.
        while (Count("CreateMultipartUpload") == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel_now();
      });
    } else {
      // The caller gives up while the request waits to be tried again.
      cfg.WithSleepDelay([&](Duration) { cancel_now(); });
    }
    auto up = NewUploaderWithClient(MakeClient(&cfg));
    auto [out, err] = Split(up.UploadWithContext(ctx, Input(FileOf(Pattern(12 * MiB)))));
    const auto returned = std::chrono::steady_clock::now();
    // Joins the thread while cancel_now, which it uses by reference, still exists; cancel_now is
    // declared later and would be destroyed first. Harmless in the round without a thread.
    canceller.reset();
    EXPECT_EQ(kvarntest::CodeOf(err), "RequestCanceled") << kvarntest::ErrText(err);
    EXPECT_EQ(fake_->Arrived("CreateMultipartUpload"), 1);
    EXPECT_EQ(fake_->Arrived("AbortMultipartUpload"), 0);
    EXPECT_EQ(fake_->OpenUploads("bkt"), 0);
    const std::chrono::steady_clock::time_point cancelled{
        std::chrono::steady_clock::duration(cancelled_at.load())};
    EXPECT_LT(returned - cancelled, kAbortTimeout / 2);
  }
}

// A body that ends the call's context on its first read: the context ends
// while the first part is read, before anything is sent.
class CancelOnRead final : public Reader {
 public:
  // Offers reading only, so the wrapped body is treated as a pipe whatever it was before.
  CancelOnRead(std::shared_ptr<Reader> body, CancelFunc cancel)
      : body_(std::move(body)), cancel_(std::move(cancel)) {}
  ReadResult Read(std::span<char> p) override {
    // Runs at each read, ahead of the data. The read itself still succeeds, so the uploader has to
    // notice the ended context by itself and not through an error of the body.
    cancel_();
    return body_->Read(p);
  }

 private:
  std::shared_ptr<Reader> body_;
  CancelFunc cancel_;
};

TEST_F(UploadTest, AnUploadWhoseCallerHasGivenUpSendsNothing) {
  struct Case {
    const char* name;
    const char* kind;  // "file", "pipe"
    int64_t size;
    bool cancel_on_read;  // else cancelled before the call
  };
  // The 1 MiB file would take the single PutObject and the 12 MiB bodies the multipart path; both
  // must stop before their first request.
  const Case cases[] = {
      {"multipart file", "file", 12 * MiB, false},
      {"single PutObject", "file", 1 * MiB, false},
      {"multipart pipe", "pipe", 12 * MiB, false},
      {"cancelled while the first part is read", "pipe", 12 * MiB, true},
  };
  for (const auto& c : cases) {
    for (bool leave : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (leave ? ", parts left on error" : ""));
      fake_->ClearRequests();
      const int open = fake_->OpenUploads("bkt");
      auto up =
          NewUploaderWithClient(MakeClient(), {[&](Uploader& u) { u.LeavePartsOnError = leave; }});
      auto [ctx, cancel] = WithCancel(Background());
      std::shared_ptr<Reader> body;
      if (std::string(c.kind) == "file") {
        body = FileOf(Pattern(static_cast<size_t>(c.size)));
      } else {
        body = std::make_shared<PipeBody>(Pattern(static_cast<size_t>(c.size)));
      }
      if (c.cancel_on_read) {
        body = std::make_shared<CancelOnRead>(body, cancel);
      } else {
        cancel();
      }
      auto [out, err] = Split(up.UploadWithContext(ctx, Input(body)));
      auto canceled = zarq::base::As<zarqerr::CodedError>(err);
      ASSERT_NE(canceled, nullptr) << kvarntest::ErrText(err);
      // No upload was created, so there is no id to report and the cancellation comes back
      // unwrapped, even with LeavePartsOnError set.
      EXPECT_EQ(zarq::base::As<MultiUploadFailure>(err), nullptr) << kvarntest::ErrText(err);
      EXPECT_EQ(canceled->Code(), "RequestCanceled") << kvarntest::ErrText(err);
      EXPECT_EQ(canceled->Message(), "request context canceled");
      EXPECT_EQ(canceled->OrigErr(), ErrCanceled());
      for (const char* op : {"PutObject", "CreateMultipartUpload", "UploadPart",
                             "CompleteMultipartUpload", "AbortMultipartUpload"}) {
        // Arrived also counts requests that were never answered, so one sent and then dropped
        // would show here.
        EXPECT_EQ(fake_->Arrived(op), 0) << op;
      }
      EXPECT_TRUE(fake_->Requests().empty());
      EXPECT_EQ(fake_->OpenUploads("bkt"), open);
    }
  }
}

TEST_F(UploadTest, AnAbortThatHangsIsGivenUpAfterItsTimeLimit) {
  fakezarq::Fault broken;
  broken.operation = "UploadPart";
  broken.status = 500;
  // Whichever part is sent fails with a 500, so the upload must go on to its abort.
  broken.times = -1;
  fake_->AddFault(broken);
  const std::chrono::minutes hang(10);
  HoldBack("AbortMultipartUpload", hang);
  auto up = NewUploaderWithClient(MakeClient());
  const auto start = std::chrono::steady_clock::now();
  auto [out, err] = Split(up.Upload(Input(FileOf(Pattern(12 * MiB)))));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(zarq::base::As<MultiUploadFailure>(err), nullptr) << kvarntest::ErrText(err);
  // The abort was waited for, up to its limit and not until its answer.
  EXPECT_GE(took, kAbortTimeout);
  EXPECT_LT(took, hang / 2);
}

// An object store inside the process: it answers from the request line and
// headers alone and never reads a body, so parts of sparse or generated
// bodies cost nothing.
class CountingStore final : public http::Client {
 public:
  // Both ways into the client end in RoundTrip, so requests are counted alike whichever one the
  // SDK uses.
  std::expected<std::shared_ptr<http::Response>, zarq::base::Error> Do(
      const http::Request& req) override {
    return RoundTrip(req);
  }
  std::expected<std::shared_ptr<http::Response>, zarq::base::Error> RoundTrip(
      const http::Request& req) override {
    auto resp = std::make_shared<http::Response>();
    resp->StatusCode = 200;
    resp->Status = "200 OK";
    std::string body;
    const std::string q = req.URL.RawQuery;
    // Parts arrive from several workers at once, and the map and the counters are plain members.
    std::lock_guard lock(mu);
    // Must be tested before the plain POST below. The creation's query has "uploads", while the
    // completion's has only "uploadId=up-1", which doesn't contain that word, and so falls
    // through.
    if (req.Method == "POST" && q.find("uploads") != std::string::npos) {
      body =
          "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></"
          "InitiateMultipartUploadResult>";
    } else if (req.Method == "PUT" && q.find("partNumber=") != std::string::npos) {
      // Skips the 11 characters of "partNumber="; stoi stops at the first non-digit, so
      // "partNumber=12&uploadId=up-1" gives 12.
      int n = std::stoi(q.substr(q.find("partNumber=") + 11));
      // The size is what the header declares, as the body isn't read.
      part_sizes[n] = req.ContentLength;
      resp->Header.Set("ETag", "\"e" + std::to_string(n) + "\"");
    } else if (req.Method == "POST") {
      ++completions;
      body = "<CompleteMultipartUploadResult><ETag>\"done\"</ETag></CompleteMultipartUploadResult>";
    } else if (req.Method == "DELETE") {
      ++aborts;
      resp->StatusCode = 204;
      resp->Status = "204 No Content";
    }
    resp->ContentLength = static_cast<int64_t>(body.size());
    resp->Body = std::make_shared<NopCloser>(std::make_shared<BytesReader>(body));
    return resp;
  }

  std::mutex mu;
  // Ordered by part number, so the first entry is the lowest part and the last entry the highest,
  // in whatever order they arrived.
  std::map<int, int64_t> part_sizes;
  int completions = 0, aborts = 0;
};

// Claims to fill every read without touching the buffer: a huge body that
// cannot seek or read at offsets.
class EndlessBody final : public Reader {
 public:
  // Never reports an end, so only a limit on the number of parts can stop an upload of it. The
  // buffer's content doesn't matter, since the store doesn't read it.
  ReadResult Read(std::span<char> p) override { return {p.size(), nullptr}; }
};

TEST(UploadLimits, PartCountLimitsAreKept) {
  tempdir::TempDir dir;
  struct Case {
    const char* name;
    int64_t size;  // of a sparse file; -1: an endless pipe
    std::vector<UploaderOption> options;
    int parts;
    int64_t part_size, last_size;
    std::string error;
  };
  // 52428800000 bytes are exactly 10,000 times 5242880; the size then becomes 52428800000 / 10000
  // + 1 = 5242881, leaving 5232881 for the last part. One byte less still fits with 5242880. In
  // the third case 1 MiB is raised to 6291457 before the minimum is checked, so it isn't refused.
  const Case cases[] = {
      {"10,000 parts of 5 MiB raise the part size", 52428800000, {}, 10000, 5242881, 5232881, ""},
      {"one byte less keeps 5 MiB", 52428799999, {}, 10000, 5242880, 5242879, ""},
      {"the size rule comes before the minimum",
       62914560000,
       {[](Uploader& u) { u.PartSize = MiB; }},
       10000,
       6291457,
       62914560000 - 9999 * int64_t{6291457},
       ""},
      {"a pipe is stopped at part 10,001 by the service limit",
       -1,
       {[](Uploader& u) { u.MaxUploadParts = 20000; }},
       10000,
       5242880,
       5242880,
       "exceeded total allowed Kvarn limit MaxUploadParts (10000). Adjust PartSize to fit in this "
       "limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<CountingStore>();
    kvarntest::TestProvider provider;
    provider.cfg = defaults::Config();
    provider.cfg.WithRegion("zi-voro-1")
        .WithHTTPClient(store)
        .WithCredentials(credentials::UnsignedCredentials());
    // Together with the unsigned credentials this keeps the client from reading the bodies for
    // digests; for files of some 50 GB that would dominate the test.
    provider.cfg.KvarnDisableContentMD5Validation = true;
    // The name is never looked up, because the store answers inside the process.
    provider.endpoint = "http://kvarn.test";
    std::shared_ptr<Reader> body;
    if (c.size >= 0) {
      std::string path = dir.path() + "/sparse";
      ASSERT_TRUE(File::Create(path).has_value());
      // Sets the length without writing data, so the file takes almost no room where the file
      // system supports holes. The cases share the path, and each sets its own length.
      ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
      auto opened = File::Open(path);
      ASSERT_TRUE(opened.has_value());
      body = *opened;
    } else {
      body = std::make_shared<EndlessBody>();
    }
    auto in = std::make_shared<UploadInput>();
    in->Bucket = "bkt";
    in->Key = "big";
    in->Body = body;
    auto up = NewUploaderWithClient(New(provider));
    auto [out, err] = Split(up.Upload(in, c.options));
    if (c.error.empty()) {
      ASSERT_EQ(err, nullptr) << kvarntest::ErrText(err);
      EXPECT_EQ(store->completions, 1);
    } else {
      ASSERT_NE(zarq::base::As<MultiUploadFailure>(err), nullptr) << kvarntest::ErrText(err);
      EXPECT_THAT(err->Error(), HasSubstr(c.error));
      EXPECT_EQ(store->aborts, 1);
    }
    ASSERT_FALSE(store->part_sizes.empty());
    // Part 1 shows the size chosen for the upload; only the last part may be smaller.
    EXPECT_EQ(store->part_sizes.begin()->second, c.part_size);
    if (c.error.empty()) {
      ASSERT_EQ(static_cast<int>(store->part_sizes.size()), c.parts);
      EXPECT_EQ(store->part_sizes.rbegin()->second, c.last_size);
    } else {
      // Parts still queued when the limit is met are dropped unsent.
      EXPECT_LE(store->part_sizes.rbegin()->first, c.parts);
    }
  }
}

}  // namespace
}  // namespace zarq::service::kvarn::kvarnmanager
