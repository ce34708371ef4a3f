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

ReadResult BufferedReadSeeker::Read(std::span<char> p) {
  if (p.empty()) return {};
  if (readIdx == writeIdx) {
    if (pending_) return {0, std::exchange(pending_, nullptr)};
    if (p.size() >= buffer.size()) return r->Read(p);
    readIdx = writeIdx = 0;
    ReadResult fill = r->Read(std::span<char>(buffer));
    if (fill.n == 0) return {0, fill.err};
    writeIdx = fill.n;
    pending_ = fill.err;
  }
  size_t n = std::min(p.size(), writeIdx - readIdx);
  std::memcpy(p.data(), buffer.data() + readIdx, n);
  readIdx += n;
  if (readIdx == writeIdx && pending_) return {n, std::exchange(pending_, nullptr)};
  return {n, nullptr};
}

std::expected<int64_t, base::Error> BufferedReadSeeker::Seek(int64_t offset, Whence whence) {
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
  return l->Len() + static_cast<int64_t>(writeIdx - readIdx);
}

std::vector<char> BufferedReadSeeker::TakeBuffer() {
  readIdx = writeIdx = 0;
  return std::exchange(buffer, {});
}

std::pair<int64_t, base::Error> BufferedReadSeekerWriteTo::WriteTo(Writer& w) {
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
