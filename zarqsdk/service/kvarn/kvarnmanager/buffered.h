// Buffered readers of upload parts and buffered writers of download ranges,
// and the pools that lend them their buffers.
//
// Thread-safety: a buffered reader or writer is used by one thread at a time;
// the providers (their free lists) may be used from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zarqsdk/zarq/io.h"

namespace zarq::service::kvarn::kvarnmanager {

// The buffer size of the default providers: 1 MiB.
inline constexpr int64_t kDefaultBufferSize = 1024 * 1024;
// The buffer a BufferedReadSeeker gets when it is given an empty one: 64 KiB.
inline constexpr int64_t kDefaultReadBufferSize = 64 * 1024;

// A seekable reader that can also copy all that remains into a writer.
class ReadSeekerWriteTo : public virtual ReadSeeker {
 public:
  virtual zarq::base::WithError<int64_t> WriteTo(Writer& w) = 0;
};

// Wraps each part of a body that reads at offsets; the release function
// gives back what the wrapper took. Thread-safe.
class ReadSeekerWriteToProvider {
 public:
  virtual ~ReadSeekerWriteToProvider() = default;
  virtual std::pair<std::shared_ptr<ReadSeekerWriteTo>, std::function<void()>> GetWriteTo(
      std::shared_ptr<ReadSeeker> seeker) = 0;
};

// Reads `r` through a buffer: small reads are served from one large read.
// An error of a fill read is returned once the bytes read with it are used up.
class BufferedReadSeeker : public virtual ReadSeeker, public Lenner {
 public:
  BufferedReadSeeker(std::shared_ptr<ReadSeeker> r, std::vector<char> buffer);
  ReadResult Read(std::span<char> p) override;
  std::expected<int64_t, zarq::base::Error> Seek(int64_t offset, Whence whence) override;
  // Seeks to `offset` from the start, then reads once.
  ReadResult ReadAt(std::span<char> p, int64_t offset);
  // The bytes left, when the inner reader can tell (else -1).
  int64_t Len() const override;
  // Takes the buffer away; reads then go straight to the inner reader.
  std::vector<char> TakeBuffer();

 private:
  std::shared_ptr<ReadSeeker> r;
  std::vector<char> buffer;
  size_t readIdx = 0, writeIdx = 0;
  zarq::base::Error pending_;
};

std::shared_ptr<BufferedReadSeeker> NewBufferedReadSeeker(std::shared_ptr<ReadSeeker> r,
                                                          std::vector<char> buffer);

class BufferedReadSeekerWriteTo final : public BufferedReadSeeker, public ReadSeekerWriteTo {
 public:
  using BufferedReadSeeker::BufferedReadSeeker;
  ReadResult Read(std::span<char> p) override { return BufferedReadSeeker::Read(p); }
  std::expected<int64_t, zarq::base::Error> Seek(int64_t offset, Whence whence) override {
    return BufferedReadSeeker::Seek(offset, whence);
  }
  zarq::base::WithError<int64_t> WriteTo(Writer& w) override;
};

// A provider over a free list of buffers of one size.
class BufferedReadSeekerWriteToPool final : public ReadSeekerWriteToProvider {
 public:
  explicit BufferedReadSeekerWriteToPool(int64_t size) : size_(size) {}
  std::pair<std::shared_ptr<ReadSeekerWriteTo>, std::function<void()>> GetWriteTo(
      std::shared_ptr<ReadSeeker> seeker) override;
  // Buffers in the free list (for inspection).
  size_t FreeBuffers() const;

 private:
  struct FreeList {
    std::mutex mu;
    std::vector<std::vector<char>> buffers;
  };
  int64_t size_;
  std::shared_ptr<FreeList> pool = std::make_shared<FreeList>();
};

std::shared_ptr<BufferedReadSeekerWriteToPool> NewBufferedReadSeekerWriteToPool(int64_t size);

}  // namespace zarq::service::kvarn::kvarnmanager

namespace zarq::service::kvarn::kvarnmanager {

// A writer that can also read a whole reader into itself.
class WriterReadFrom : public virtual Writer {
 public:
  virtual zarq::base::WithError<int64_t> ReadFrom(Reader& r) = 0;
};

// Puts a buffered writer in front of each range's target; the release
// function gives it back. Thread-safe.
class WriterReadFromProvider {
 public:
  virtual ~WriterReadFromProvider() = default;
  virtual std::pair<std::shared_ptr<WriterReadFrom>, std::function<void()>> GetReadFrom(
      Writer& w) = 0;
};

// A buffered writer with a fixed buffer over a writer that Reset replaces.
class bufferedWriter {
 public:
  explicit bufferedWriter(size_t size) : buf_(size > 0 ? size : 4096) {}
  void Reset(Writer* w) {
    w_ = w;
    used_ = 0;
    err_ = nullptr;
  }
  std::expected<size_t, zarq::base::Error> Write(std::string_view data);
  zarq::base::Error Flush();
  // Reads `r` into the buffer and writes it out each time the buffer fills.
  zarq::base::WithError<int64_t> ReadFrom(Reader& r);

 private:
  std::vector<char> buf_;
  size_t used_ = 0;
  Writer* w_ = nullptr;
  zarq::base::Error err_;
};

// A buffered writer that flushes at the end of ReadFrom.
class bufferedReadFrom final : public WriterReadFrom {
 public:
  explicit bufferedReadFrom(size_t size) : w(size) {}
  std::expected<size_t, zarq::base::Error> Write(std::string_view data) override {
    return w.Write(data);
  }
  zarq::base::WithError<int64_t> ReadFrom(Reader& r) override;
  bufferedWriter w;
};

// A provider over a free list of buffered writers of one size.
class PooledBufferedReadFromProvider final : public WriterReadFromProvider {
 public:
  explicit PooledBufferedReadFromProvider(int64_t size) : size_(size) {}
  std::pair<std::shared_ptr<WriterReadFrom>, std::function<void()>> GetReadFrom(Writer& w) override;
  size_t FreeWriters() const;

 private:
  struct FreeList {
    std::mutex mu;
    std::vector<std::shared_ptr<bufferedReadFrom>> writers;
  };
  int64_t size_;
  std::shared_ptr<FreeList> pool = std::make_shared<FreeList>();
};

std::shared_ptr<PooledBufferedReadFromProvider> NewPooledBufferedWriterReadFromProvider(
    int64_t size);

// Shows only the Read of a reader (so a copy goes through the target's
// ReadFrom and never through abilities of the source).
class suppressWriterAt final : public Reader {
 public:
  explicit suppressWriterAt(Reader& r) : suppressed(r) {}
  ReadResult Read(std::span<char> p) override { return suppressed.Read(p); }

 private:
  Reader& suppressed;
};

}  // namespace zarq::service::kvarn::kvarnmanager
