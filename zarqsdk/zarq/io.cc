#include "zarqsdk/zarq/io.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <typeinfo>

namespace zarq {

// The stream errors that each stand for one condition. They are told apart
// by their class and kind, never by address: a program and a plugin that
// each link a copy of the SDK have one ErrEOF() each, and a body that one of
// them made ends with its own. So the class is not in an anonymous
// namespace (its type would be its module's alone), and it is not final (a
// cast to a final class may be compiled to a comparison of vtables, which
// are the module's too).
namespace streamerrors {

enum class Kind { kEOF, kUnexpectedEOF, kNoProgress };

class StreamError : public zarq::base::ErrorBase {
 public:
  StreamError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  std::string text_;
};

bool Is(const zarq::base::Error& err, Kind kind) {
  const auto* e = dynamic_cast<const StreamError*>(err.get());
  return e != nullptr && e->kind() == kind;
}

}  // namespace streamerrors

namespace {

using streamerrors::Kind;
using streamerrors::StreamError;

std::expected<int64_t, zarq::base::Error> RemainingBySeeking(Seeker& s) {
  auto cur = s.Seek(0, Whence::kCurrent);
  if (!cur) return std::unexpected(cur.error());
  auto end = s.Seek(0, Whence::kEnd);
  if (!end) return std::unexpected(end.error());
  auto back = s.Seek(*cur, Whence::kStart);
  if (!back) return std::unexpected(back.error());
  return *end - *cur;
}

}  // namespace

const zarq::base::Error& ErrEOF() {
  static const zarq::base::Error e = std::make_shared<StreamError>(Kind::kEOF, "EOF");
  return e;
}

const zarq::base::Error& ErrUnexpectedEOF() {
  static const zarq::base::Error e =
      std::make_shared<StreamError>(Kind::kUnexpectedEOF, "unexpected EOF");
  return e;
}

const zarq::base::Error& ErrNoProgress() {
  static const zarq::base::Error e = std::make_shared<StreamError>(
      Kind::kNoProgress, "multiple Read calls return no data or error");
  return e;
}

bool IsEOF(const zarq::base::Error& err) { return streamerrors::Is(err, Kind::kEOF); }

bool IsUnexpectedEOF(const zarq::base::Error& err) {
  return streamerrors::Is(err, Kind::kUnexpectedEOF);
}

ReadResult BytesReader::Read(std::span<char> buf) {
  if (pos_ >= Size()) return {0, ErrEOF()};
  if (buf.empty()) return {0, nullptr};
  size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(Size() - pos_));
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return {n, nullptr};
}

std::expected<int64_t, zarq::base::Error> BytesReader::Seek(int64_t offset, Whence whence) {
  int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? pos_ : Size();
  int64_t target = base + offset;
  if (target < 0)
    return std::unexpected(zarq::base::NewError("bytes.Reader.Seek: negative position"));
  pos_ = target;
  return pos_;
}

int64_t BytesReader::Len() const { return pos_ >= Size() ? 0 : Size() - pos_; }

ReadResult ReaderSeekerCloser::Read(std::span<char> buf) {
  if (!r_) return {0, nullptr};
  return r_->Read(buf);
}

std::expected<int64_t, zarq::base::Error> ReaderSeekerCloser::Seek(int64_t offset, Whence whence) {
  if (auto s = dynamic_cast<Seeker*>(r_.get())) return s->Seek(offset, whence);
  return 0;
}

bool ReaderSeekerCloser::IsSeeker() const { return dynamic_cast<Seeker*>(r_.get()) != nullptr; }

std::pair<int64_t, bool> ReaderSeekerCloser::HasLen() const {
  if (auto l = dynamic_cast<const Lenner*>(r_.get())) return {l->Len(), true};
  return {0, false};
}

std::expected<int64_t, zarq::base::Error> ReaderSeekerCloser::GetLen() {
  if (auto [n, ok] = HasLen(); ok) return n;
  if (auto s = dynamic_cast<Seeker*>(r_.get())) return RemainingBySeeking(*s);
  return -1;
}

zarq::base::Error ReaderSeekerCloser::Close() {
  if (auto c = dynamic_cast<Closer*>(r_.get())) return c->Close();
  return nullptr;
}

std::shared_ptr<ReaderSeekerCloser> ReadSeekCloserOf(std::shared_ptr<Reader> r) {
  return std::make_shared<ReaderSeekerCloser>(std::move(r));
}

namespace {

// The reader as a ReaderSeekerCloser, or null. The class is final, so a
// reader of another type is told apart by its type alone, without the walk
// of its bases a failing cast takes (Reader is a virtual base: the cast
// itself stays dynamic).
template <class R>
auto* AsWrapper(R* r) {
  using Wrapper =
      std::conditional_t<std::is_const_v<R>, const ReaderSeekerCloser, ReaderSeekerCloser>;
  return r != nullptr && typeid(*r) == typeid(ReaderSeekerCloser) ? dynamic_cast<Wrapper*>(r)
                                                                  : nullptr;
}

}  // namespace

bool IsReaderSeekable(const Reader* r) {
  if (!r) return false;
  if (auto w = AsWrapper(r)) return w->IsSeeker();
  return dynamic_cast<const Seeker*>(r) != nullptr;
}

std::expected<int64_t, zarq::base::Error> SeekerLen(Reader* r) {
  if (auto w = AsWrapper(r)) return w->GetLen();
  if (auto s = dynamic_cast<Seeker*>(r)) return RemainingBySeeking(*s);
  return -1;
}

std::expected<int64_t, zarq::base::Error> CopySeekableBody(Writer& w, Reader& r) {
  auto* s = dynamic_cast<Seeker*>(&r);
  if (!s) return std::unexpected(zarq::base::NewError("body is not seekable"));
  auto start = s->Seek(0, Whence::kCurrent);
  if (!start) return std::unexpected(start.error());
  auto [n, err] = Copy(w, r);
  if (err) return std::unexpected(err);
  if (auto back = s->Seek(*start, Whence::kStart); !back) return std::unexpected(back.error());
  return n;
}

zarq::base::WithError<int64_t> Copy(Writer& w, Reader& r) {
  char buf[32 * 1024];
  int64_t total = 0;
  int empty_reads = 0;
  for (;;) {
    auto [n, err] = r.Read(std::span<char>(buf, sizeof buf));
    if (n == 0 && !err && ++empty_reads >= 100) return {total, ErrNoProgress()};
    if (n > 0) {
      empty_reads = 0;
      auto wr = w.Write(std::string_view(buf, n));
      if (!wr) return {total, wr.error()};
      total += static_cast<int64_t>(n);
    }
    if (IsEOF(err)) return {total, nullptr};
    if (err) return {total, err};
  }
}

zarq::base::WithError<std::string> ReadAll(Reader& r) { return ReadAtMost(r, SIZE_MAX); }

zarq::base::WithError<std::string> ReadAtMost(Reader& r, size_t limit) {
  std::string out;
  char buf[32 * 1024];
  int empty_reads = 0;
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto [n, err] = r.Read(std::span<char>(buf, want));
    if (n == 0 && !err && ++empty_reads >= 100) return {std::move(out), ErrNoProgress()};
    if (n > 0) empty_reads = 0;
    out.append(buf, n);
    if (IsEOF(err)) return {std::move(out), nullptr};
    if (err) return {std::move(out), err};
  }
  return {std::move(out), nullptr};
}

}  // namespace zarq
