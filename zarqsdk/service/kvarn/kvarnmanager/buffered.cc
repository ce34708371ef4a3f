/*
 * Buffers the reads of a seekable reader and the writes to a writer, and lends those buffers out
 * from free lists. A provider's Get method takes a free buffer or writer, or makes one, and
 * returns it with a release function that puts it back. The mutex of a free list covers only the
 * list itself, because a lent item belongs to its borrower until release. On the write side an
 * error sticks until Reset, and bytes may stay in the buffer until Flush.
 */
#include "zarqsdk/service/kvarn/kvarnmanager/buffered.h"

#include <algorithm>
#include <cstring>

namespace zarq::service::kvarn::kvarnmanager {

BufferedReadSeeker::BufferedReadSeeker(std::shared_ptr<ReadSeeker> reader, std::vector<char> buf)
    : r(std::move(reader)), buffer(std::move(buf)) {
  if (buffer.empty()) buffer.resize(kDefaultReadBufferSize);
}

std::shared_ptr<BufferedReadSeeker> NewBufferedReadSeeker(std::shared_ptr<ReadSeeker> r,
                                                          std::vector<char> buffer) {
  return std::make_shared<BufferedReadSeeker>(std::move(r), std::move(buffer));
}

// Serves p from the buffer and refills it only when it is used up, so one call makes at most one
// inner read and may return less than p holds. With a 64 KiB buffer, a 4 KiB read fills the buffer
// and the next 15 such reads need no inner read if that fill was complete.
ReadResult BufferedReadSeeker::Read(std::span<char> p) {
  if (p.empty()) return {};
  if (readIdx == writeIdx) {
    if (pending_) return {0, std::exchange(pending_, nullptr)};
    // A read at least as large as the buffer gains nothing from it and goes straight into p. This
    // also covers the state after TakeBuffer, when the buffer's size is 0.
    if (p.size() >= buffer.size()) return r->Read(p);
    readIdx = writeIdx = 0;
    ReadResult fill = r->Read(std::span<char>(buffer));
    if (fill.value == 0) return {0, fill.err};
    writeIdx = fill.value;
    // Bytes and an error can arrive together; the error is held back so that the bytes are
    // delivered first.
    pending_ = fill.err;
  }
  size_t n = std::min(p.size(), writeIdx - readIdx);
  std::memcpy(p.data(), buffer.data() + readIdx, n);
  readIdx += n;
  if (readIdx == writeIdx && pending_) return {n, std::exchange(pending_, nullptr)};
  return {n, nullptr};
}

// Buffered bytes and a held error belong to the old position, so both are dropped before the inner
// reader moves.
std::expected<int64_t, zarq::base::Error> BufferedReadSeeker::Seek(int64_t offset, Whence whence) {
  readIdx = writeIdx = 0;
  pending_ = nullptr;
  return r->Seek(offset, whence);
}

ReadResult BufferedReadSeeker::ReadAt(std::span<char> p, int64_t offset) {
  if (auto pos = Seek(offset, Whence::kStart); !pos) return {0, pos.error()};
  return Read(p);
}

int64_t BufferedReadSeeker::Len() const {
  const auto* l = dynamic_cast<const Lenner*>(r.get());
  if (l == nullptr) return -1;
  // The inner reader is ahead by the bytes still buffered, so they are added back. With 100 KiB in
  // all, a 64 KiB fill and 4 KiB handed out, that is 36 + 60 = 96 KiB.
  return l->Len() + static_cast<int64_t>(writeIdx - readIdx);
}

std::vector<char> BufferedReadSeeker::TakeBuffer() {
  readIdx = writeIdx = 0;
  return std::exchange(buffer, {});
}

zarq::base::WithError<int64_t> BufferedReadSeekerWriteTo::WriteTo(Writer& w) {
  return Copy(w, static_cast<BufferedReadSeeker&>(*this));
}

std::shared_ptr<BufferedReadSeekerWriteToPool> NewBufferedReadSeekerWriteToPool(int64_t size) {
  return std::make_shared<BufferedReadSeekerWriteToPool>(size);
}

std::pair<std::shared_ptr<ReadSeekerWriteTo>, std::function<void()>>
BufferedReadSeekerWriteToPool::GetWriteTo(std::shared_ptr<ReadSeeker> seeker) {
  std::vector<char> buf;
  {
    std::lock_guard lock(pool->mu);
    if (!pool->buffers.empty()) {
      buf = std::move(pool->buffers.back());
      pool->buffers.pop_back();
    }
  }
  if (buf.empty()) buf.resize(static_cast<size_t>(size_ > 0 ? size_ : kDefaultReadBufferSize));
  auto reader = std::make_shared<BufferedReadSeekerWriteTo>(std::move(seeker), std::move(buf));
  // The lambda shares ownership of the free list and the reader, so it works even after the
  // provider is gone. A second call finds the buffer already taken and does nothing.
  auto release = [list = pool, reader] {
    std::vector<char> b = reader->TakeBuffer();
    if (b.empty()) return;
    std::lock_guard lock(list->mu);
    list->buffers.push_back(std::move(b));
  };
  return {reader, std::move(release)};
}

size_t BufferedReadSeekerWriteToPool::FreeBuffers() const {
  std::lock_guard lock(pool->mu);
  return pool->buffers.size();
}

}  // namespace zarq::service::kvarn::kvarnmanager

namespace zarq::service::kvarn::kvarnmanager {

// Fills the buffer and flushes whenever it is full. With 96 of 4096 bytes used, a write of 10000
// copies 4000, flushes, then passes the other 6000 straight to the target.
std::expected<size_t, zarq::base::Error> bufferedWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (err_) return std::unexpected(err_);
    if (used_ == 0 && data.size() - done >= buf_.size()) {
      // Nothing buffered and a large write: pass it straight on.
      auto n = w_->Write(data.substr(done));
      if (!n) {
        err_ = n.error();
        return std::unexpected(err_);
      }
      done += *n;
      continue;
    }
    size_t n = std::min(buf_.size() - used_, data.size() - done);
    std::memcpy(buf_.data() + used_, data.data() + done, n);
    used_ += n;
    done += n;
    if (used_ == buf_.size()) {
      if (zarq::base::Error e = Flush()) return std::unexpected(e);
    }
  }
  return done;
}

zarq::base::Error bufferedWriter::Flush() {
  if (err_) return err_;
  if (used_ == 0) return nullptr;
  if (w_ == nullptr) return err_ = zarq::base::NewError("buffered writer has no target");
  auto n = w_->Write(std::string_view(buf_.data(), used_));
  if (!n) return err_ = n.error();
  if (*n < used_) {
    // Keeps the unwritten tail at the front: if 400 of 1000 bytes were taken, 600 remain. The call
    // still counts as failed.
    std::memmove(buf_.data(), buf_.data() + *n, used_ - *n);
    used_ -= *n;
    return err_ = zarq::base::NewError("short write");
  }
  used_ = 0;
  return nullptr;
}

zarq::base::WithError<int64_t> bufferedWriter::ReadFrom(Reader& r) {
  int64_t total = 0;
  int idle = 0;
  for (;;) {
    if (err_) return {total, err_};
    if (used_ == buf_.size()) {
      if (zarq::base::Error e = Flush()) return {total, e};
    }
    // The flush above guarantees room here, so the span is never empty. At the end of r the last
    // bytes stay buffered, and the caller must flush them.
    ReadResult got = r.Read(std::span<char>(buf_.data() + used_, buf_.size() - used_));
    used_ += got.value;
    total += static_cast<int64_t>(got.value);
    if (IsEOF(got.err)) return {total, nullptr};
    if (got.err) return {total, got.err};
    if (got.value == 0 && ++idle >= 100) return {total, ErrNoProgress()};
  }
}

zarq::base::WithError<int64_t> bufferedReadFrom::ReadFrom(Reader& r) {
  auto [n, err] = w.ReadFrom(r);
  // Flushes after a failed read too, so the bytes that did arrive reach the target; the read error
  // takes precedence over a flush error. The count is of bytes read from r.
  zarq::base::Error flushed = w.Flush();
  if (!err) err = flushed;
  return {n, err};
}

std::shared_ptr<PooledBufferedReadFromProvider> NewPooledBufferedWriterReadFromProvider(
    int64_t size) {
  return std::make_shared<PooledBufferedReadFromProvider>(size);
}

std::pair<std::shared_ptr<WriterReadFrom>, std::function<void()>>
PooledBufferedReadFromProvider::GetReadFrom(Writer& target) {
  std::shared_ptr<bufferedReadFrom> w;
  {
    std::lock_guard lock(pool->mu);
    if (!pool->writers.empty()) {
      w = std::move(pool->writers.back());
      pool->writers.pop_back();
    }
  }
  if (!w) w = std::make_shared<bufferedReadFrom>(static_cast<size_t>(size_));
  w->w.Reset(&target);
  // Detaches the target before the writer is listed, so no pooled writer points at a finished
  // range. Run it once per loan, after the last write: each run lists the writer again.
  auto release = [list = pool, w] {
    w->w.Reset(nullptr);
    std::lock_guard lock(list->mu);
    list->writers.push_back(w);
  };
  return {w, std::move(release)};
}

size_t PooledBufferedReadFromProvider::FreeWriters() const {
  std::lock_guard lock(pool->mu);
  return pool->writers.size();
}

}  // namespace zarq::service::kvarn::kvarnmanager
