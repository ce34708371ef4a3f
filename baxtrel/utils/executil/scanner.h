// A line reader over a byte stream.
//
// Lines end at a line feed; a carriage return before it is removed, and the
// last line is yielded even without a line feed. A line longer than
// kMaxLineLength bytes is yielded in pieces of that length, so the stream is
// always read to its end and nothing is lost (a child never blocks on a
// full pipe because its reader gave up).
//
// Thread-safety: one Scanner per thread.
#pragma once

#include <memory>
#include <string>

#include "baxtrel/utils/osutil/fs.h"

namespace baxtrel::executil {

inline constexpr size_t kMaxLineLength = 65536;

class Scanner {
 public:
  virtual ~Scanner() = default;
  // Starts reading `reader` (which must outlive the scan) from its start.
  virtual void InitializeReaderScan(osutil::Reader& reader) = 0;
  // Advances to the next line; false at the end of the stream or on a read
  // failure.
  virtual bool Scan() = 0;
  // The current line.
  virtual std::string Text() = 0;
};

class scannerImpl final : public Scanner {
 public:
  void InitializeReaderScan(osutil::Reader& reader) override;
  bool Scan() override;
  std::string Text() override { return line_; }

 private:
  osutil::Reader* reader_ = nullptr;
  std::string buf_;  // bytes read and not yet yielded
  std::string line_;
  bool eof_ = false;
};

}  // namespace baxtrel::executil
