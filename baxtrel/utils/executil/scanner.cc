#include "baxtrel/utils/executil/scanner.h"

namespace baxtrel::executil {

void scannerImpl::InitializeReaderScan(osutil::Reader& reader) {
  reader_ = &reader;
  buf_.clear();
  line_.clear();
  eof_ = false;
}

bool scannerImpl::Scan() {
  line_.clear();
  if (reader_ == nullptr) return false;
  for (;;) {
    // The line's content ends before an LF, or before a CR that precedes it.
    const size_t lf = buf_.find('\n');
    size_t content = std::string::npos;  // length of a complete line's content
    if (lf != std::string::npos) {
      content = (lf > 0 && buf_[lf - 1] == '\r') ? lf - 1 : lf;
    } else if (eof_ && !buf_.empty()) {
      content = buf_.back() == '\r' ? buf_.size() - 1 : buf_.size();
    }
    if (content <= kMaxLineLength) {  // npos, no complete line, is above it
      line_.assign(buf_, 0, content);
      buf_.erase(0, lf != std::string::npos ? lf + 1 : buf_.size());
      return true;
    }
    // Over-long content (certain once more than one byte past the limit is
    // here without an LF, since only a final CR would not count).
    if (content != std::string::npos || buf_.size() > kMaxLineLength + 1) {
      line_.assign(buf_, 0, kMaxLineLength);
      buf_.erase(0, kMaxLineLength);
      return true;
    }
    if (eof_) return false;
    char chunk[16384];
    auto n = reader_->Read(chunk, sizeof chunk);
    if (!n || *n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, *n);
  }
}

}  // namespace baxtrel::executil
