// Streams of the SDK: readers, writers, seekers and closers, and the request
// body utilities built on them.
//
// A stream type derives from the capabilities it has (Reader, Seeker, Closer,
// Lenner, Writer); code that needs to know asks with dynamic_cast, which the
// helpers below do. Read follows the usual contract: it returns the bytes it
// put into the buffer (possibly fewer than asked) and an error; ErrEOF() marks
// the regular end of the data, and bytes may come together with an error.
//
// Thread-safety: a stream is used by one thread at a time unless its type
// says otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"

namespace zarq {

// The end of the data: "EOF".
const zarq::base::Error& ErrEOF();
// Data ended before it was complete: "unexpected EOF".
const zarq::base::Error& ErrUnexpectedEOF();
// A reader that keeps returning neither data nor an error.
const zarq::base::Error& ErrNoProgress();
// True when `err` is ErrEOF(), or ErrUnexpectedEOF(). Each is recognised by
// its kind, not by its address: a program and a plugin that each link a
// copy of the SDK have one of each, and each takes the other's readers.
// Compare these errors with these functions, never with ==.
bool IsEOF(const zarq::base::Error& err);
bool IsUnexpectedEOF(const zarq::base::Error& err);

// What Read gives: the bytes it put into the buffer (`value`) and an error.
using ReadResult = zarq::base::WithError<size_t>;

enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<char> buf) = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves to `offset` from `whence`; returns the new position from the start.
  virtual std::expected<int64_t, zarq::base::Error> Seek(int64_t offset, Whence whence) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual zarq::base::Error Close() = 0;
};

// A reader that can tell how many bytes remain unread.
class Lenner {
 public:
  virtual ~Lenner() = default;
  virtual int64_t Len() const = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::expected<size_t, zarq::base::Error> Write(std::string_view data) = 0;
};

class ReadSeeker : public virtual Reader, public virtual Seeker {};
class ReadCloser : public virtual Reader, public virtual Closer {};
class ReadSeekCloser : public virtual ReadSeeker, public virtual ReadCloser {};

// A seekable reader over bytes in memory (it owns a copy of them).
class BytesReader final : public ReadSeeker, public Lenner {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<char> buf) override;
  std::expected<int64_t, zarq::base::Error> Seek(int64_t offset, Whence whence) override;
  int64_t Len() const override;
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// Collects what is written into a text.
class StringWriter final : public Writer {
 public:
  std::expected<size_t, zarq::base::Error> Write(std::string_view data) override {
    text_.append(data);
    return data.size();
  }
  const std::string& str() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// A ReadCloser whose Close does nothing.
class NopCloser final : public ReadCloser {
 public:
  explicit NopCloser(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  ReadResult Read(std::span<char> buf) override {
    return r_ ? r_->Read(buf) : ReadResult{0, ErrEOF()};
  }
  zarq::base::Error Close() override { return nullptr; }

 private:
  std::shared_ptr<Reader> r_;
};

// Wraps any reader (which may or may not seek, close or report its length)
// and offers all of those operations over it.
class ReaderSeekerCloser final : public ReadSeekCloser {
 public:
  explicit ReaderSeekerCloser(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  // Reads from the inner reader; with none, 0 bytes and no error.
  ReadResult Read(std::span<char> buf) override;
  // Seeks the inner reader when it can; otherwise 0 and no error.
  std::expected<int64_t, zarq::base::Error> Seek(int64_t offset, Whence whence) override;
  bool IsSeeker() const;
  // The inner reader's Len when it has one.
  std::pair<int64_t, bool> HasLen() const;
  // HasLen's length, else the remaining length by seeking, else -1.
  std::expected<int64_t, zarq::base::Error> GetLen();
  zarq::base::Error Close() override;
  const std::shared_ptr<Reader>& inner() const { return r_; }

 private:
  std::shared_ptr<Reader> r_;
};

// A ReaderSeekerCloser over `r`.
std::shared_ptr<ReaderSeekerCloser> ReadSeekCloserOf(std::shared_ptr<Reader> r);

// True for a ReaderSeekerCloser whose inner reader seeks, and for any other
// reader that seeks.
bool IsReaderSeekable(const Reader* r);
inline bool IsReaderSeekable(const std::shared_ptr<Reader>& r) { return IsReaderSeekable(r.get()); }

// The bytes from the current position to the end (the position is kept); for
// a ReaderSeekerCloser its GetLen. -1 when the length cannot be known.
std::expected<int64_t, zarq::base::Error> SeekerLen(Reader* r);

// Copies from the current position to the end into `w`, then seeks back to
// where it started. Returns the bytes copied.
std::expected<int64_t, zarq::base::Error> CopySeekableBody(Writer& w, Reader& r);

// Copies everything from `r` into `w`; returns the bytes copied (also on error).
zarq::base::WithError<int64_t> Copy(Writer& w, Reader& r);

// Reads everything; on error returns what was read so far with the error.
zarq::base::WithError<std::string> ReadAll(Reader& r);

// Reads up to `limit` bytes, then stops.
zarq::base::WithError<std::string> ReadAtMost(Reader& r, size_t limit);

}  // namespace zarq
